// Typed parameters for binding functions: each checks and converts its Python value with the
// rules of checks.h, naming the argument in its TypeError, before the bound function runs.
//
//   m.def("remove", [](pyb::Str<"model_id"> id, pyb::OptPath<"models_root"> root) {...},
//         py::arg("model_id"), py::arg("models_root") = py::none());
//
// The arguments convert in order, all of them before the call, exactly as the explicit
// require_* calls at the top of a body would; with py::call_guard<pyb::gil_release>() the call
// itself then runs without the interpreter lock. Each type is (or derives from) the C++ value
// it yields and converts from it, so it passes to and from core functions as it is. Signatures
// still read "object".
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "checks.h"
#include "pyjson.h"

namespace velmora::pyb {

// An argument name as a template argument: pyb::Str<"model_id">.
template <std::size_t N>
struct ArgName {
  constexpr ArgName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  char text[N];
};

namespace typed_detail {

// A checked value that is a C++ class (a text, an optional): the parameter derives from it.
template <typename Base, Base (*Check)(py::handle, const char*), ArgName Name>
struct Object : Base {
  Object() = default;
  template <typename T>
  requires std::is_constructible_v<Base, T&&> Object(T&& value) : Base(std::forward<T>(value)) {}
  static constexpr bool kTypedArg = true;
  static Object load(py::handle value) { return Check(value, Name.text); }
  operator std::filesystem::path() const requires std::is_same_v<Base, std::string> {
    return std::filesystem::path(static_cast<const std::string&>(*this));
  }
};

// A checked scalar (a number, a flag): the parameter converts to and from it.
template <typename T, T (*Check)(py::handle, const char*), ArgName Name>
struct Scalar {
  Scalar(T v = {}) : value(v) {}
  static constexpr bool kTypedArg = true;
  static Scalar load(py::handle value) { return Check(value, Name.text); }
  operator T() const { return value; }
  T value;
};

inline std::int64_t exact_int(py::handle value, const char* name) {
  return require_int(value, name);
}
inline std::int64_t whole(py::handle value, const char* name) {
  return require_whole_number(value, name);
}
inline bool truth_of(py::handle value, const char*) { return truth(value); }

}  // namespace typed_detail

// Exactly a text (require_str).
template <ArgName Name>
using Str = typed_detail::Object<std::string, require_str, Name>;
// None or a text (optional_str).
template <ArgName Name>
using OptStr = typed_detail::Object<std::optional<std::string>, optional_str, Name>;
// A text or a path object, as file-system bytes (require_str_or_path).
template <ArgName Name>
using Path = typed_detail::Object<std::string, require_str_or_path, Name>;
// None, a text or a path object (optional_str_or_path).
template <ArgName Name>
using OptPath = typed_detail::Object<std::optional<std::string>, optional_str_or_path, Name>;
// Exactly a text naming a path, as file-system bytes (require_path_str).
template <ArgName Name>
using PathText = typed_detail::Object<std::string, require_path_str, Name>;
// None or any real number (optional_number).
template <ArgName Name>
using OptNumber = typed_detail::Object<std::optional<double>, optional_number, Name>;
// Exactly an int (require_int; a bool is refused).
template <ArgName Name>
using Int = typed_detail::Scalar<std::int64_t, typed_detail::exact_int, Name>;
// An int as it is, any other real number cut toward zero (require_whole_number).
template <ArgName Name>
using WholeNumber = typed_detail::Scalar<std::int64_t, typed_detail::whole, Name>;
// Any real number (require_number).
template <ArgName Name>
using Number = typed_detail::Scalar<double, require_number, Name>;
// Any value judged by its truth (truth).
using Truth = typed_detail::Scalar<bool, typed_detail::truth_of, "">;

// A value of a binding's own type that `Check(value, name)` reads from its Python form (a
// record read from a Python data class, say).
template <typename T, T (*Check)(py::handle, const char*), ArgName Name>
using Checked = typed_detail::Object<T, Check, Name>;

// None, or an int as it is and any other real number cut toward zero (require_whole_number).
inline std::optional<std::int64_t> optional_whole_number(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return require_whole_number(value, name);
}
template <ArgName Name>
using OptWholeNumber =
    typed_detail::Object<std::optional<std::int64_t>, optional_whole_number, Name>;

// None or exactly a set whose members are all texts (TypeError naming the argument otherwise);
// with SkipOthers, members that are no texts are left out instead.
template <bool SkipOthers = false>
std::optional<std::set<std::string>> optional_str_set(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PySet_Check(value.ptr())) raise_kind(name, "a set or None", value);
  std::set<std::string> out;
  for (py::handle item : value) {
    if (!SkipOthers || PyUnicode_Check(item.ptr())) out.insert(require_str(item, name));
  }
  return out;
}
template <ArgName Name>
using OptStrSet =
    typed_detail::Object<std::optional<std::set<std::string>>, optional_str_set<false>, Name>;
template <ArgName Name>
using OptTextMembers =
    typed_detail::Object<std::optional<std::set<std::string>>, optional_str_set<true>, Name>;

// Exactly a dict (require_dict), read as a JSON value (to_json).
inline json::Value json_dict(py::handle value, const char* name) {
  return to_json(require_dict(value, name));
}
template <ArgName Name>
using JsonDict = typed_detail::Object<json::Value, json_dict, Name>;

// Any mapping with text keys (require_str_map), read as a JSON value (to_json).
inline json::Value json_map(py::handle value, const char* name) {
  return to_json(require_str_map(value, name));
}
template <ArgName Name>
using JsonMap = typed_detail::Object<json::Value, json_map, Name>;

// A typed parameter that also keeps the caller's object, for calls that pass it on unchanged:
// pyb::Held<pyb::OptPath<"catalog_dir">> dir; core(*dir.value); python_api(dir.object).
template <typename Arg>
struct Held {
  static constexpr bool kTypedArg = true;
  static Held load(py::handle value) {
    return {Arg::load(value), py::reinterpret_borrow<py::object>(value)};
  }
  Arg value;
  py::object object;
};

template <typename T>
concept TypedArg = T::kTypedArg;

}  // namespace velmora::pyb

namespace pybind11::detail {

// One caster for every typed parameter: the type's own load() does the check, and its errors
// reach Python as raised.
template <typename T>
struct type_caster<T, std::enable_if_t<velmora::pyb::TypedArg<T>>> {
  PYBIND11_TYPE_CASTER(T, const_name("object"));
  bool load(handle source, bool) {
    value = T::load(source);
    return true;
  }
};

}  // namespace pybind11::detail
