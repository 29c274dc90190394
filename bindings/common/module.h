// Everything a module binding includes, and the per-module set-up.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "checks.h"
#include "errors.h"
#include "exit_policy.h"
#include "gil.h"
#include "logging.h"
#include "outside_calls.h"
#include "pyjson.h"
#include "records.h"
#include "signature.h"
#include "static_object.h"
#include "typed_args.h"
#include "velmora/common/platform_paths.h"

namespace velmora::pyb {

// Once per module, first thing in PYBIND11_MODULE. The first of our modules imported in the
// process registers the closing of the outside-call gate at exit (exit_policy.h).
inline void init_module(py::module_&) {
  register_core_translators();
  note_main_thread();
  close_outside_calls_at_exit();
}

namespace detail {
template <typename T>
struct is_tuple : std::false_type {};
template <typename... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};

template <typename T>
auto as_tuple(const T& extra) {
  if constexpr (is_tuple<T>::value) {
    return extra;
  } else {
    return std::make_tuple(extra);
  }
}
}  // namespace detail

// scope.def(name, f, extras...) where an extra may also be a std::tuple of extras: an argument
// table that several functions share (py::arg, py::kw_only, defaults) is written once.
template <typename Scope, typename F, typename... Extras>
void def(Scope& scope, const char* name, F&& f, const Extras&... extras) {
  std::apply([&](const auto&... all) { scope.def(name, std::forward<F>(f), all...); },
             std::tuple_cat(detail::as_tuple(extras)...));
}

// __all__ from names in order.
inline py::list names(std::initializer_list<const char*> items) {
  py::list out;
  for (const char* n : items) out.append(n);
  return out;
}

// sys.platform as the host reports it (tests may replace it).
inline std::string host_platform() {
  return py::module_::import("sys").attr("platform").cast<std::string>();
}

// The host platform as the core's platform identifier.
inline paths::Platform host_platform_id() { return paths::platform_from_id(host_platform()); }

// f(platform) for the host platform, called with the interpreter lock released (its result must
// hold no Python object): the usual shape of a core call that reads or writes files.
template <typename F>
auto without_gil_on_host(F&& f) {
  const paths::Platform platform = host_platform_id();
  gil_release nogil;
  return std::forward<F>(f)(platform);
}

// An environment variable's value, "" when it is not set.
inline std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The packaged-run test: sys.frozen judged by its truth, missing counts as false.
inline bool host_is_frozen() {
  return truth(py::getattr(py::module_::import("sys"), "frozen", py::bool_(false)));
}

}  // namespace velmora::pyb
