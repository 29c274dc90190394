// Real Python data classes and Python subclasses made from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::pyb {
namespace py = pybind11;

struct Field {
  std::string name;
  std::string annotation = "typing.Any";  // shown in __annotations__ / repr of fields
  std::optional<py::object> default_value = std::nullopt;
  std::optional<py::object> default_factory = std::nullopt;  // a callable, e.g. list
};

// dataclasses.make_dataclass(name, fields, frozen=frozen), owned by module `m`
// (__module__ and __qualname__ set), and set on the module. Returns the class.
py::object add_dataclass(py::module_& m, const char* name, const std::vector<Field>& fields,
                         bool frozen, const char* doc = nullptr);

// type(name, bases, namespace) owned by module `m` and set on it. Methods are added after
// with add_method.
py::object add_subclass(py::module_& m, const char* name, py::tuple bases, py::dict ns = py::dict(),
                        const char* doc = nullptr);

// Adds a C++ function as a real method (bound to instances) of a Python class. The first
// parameter receives `self`. Wrapped as an instance method rather than through pybind11's
// is_method, which would treat "__init__" as a pybind11 constructor.
template <typename F, typename... Extra>
void add_method(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  // pybind11 also takes any function named "__init__" for one of its constructors.
  const bool is_init = std::string_view(name) == "__init__";
  py::cpp_function function(std::forward<F>(f), py::name(is_init ? "init" : name), extra...);
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, method);
}

// Builds a dict with keys in the order given.
py::dict ordered_dict(std::initializer_list<std::pair<const char*, py::object>> items);

}  // namespace velmora::pyb
