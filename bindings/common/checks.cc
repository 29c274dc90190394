// Argument checks shared by every module.
#include "checks.h"

#include <cmath>

namespace velmora::pyb {

std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

void raise_kind(const char* name, const char* expected, py::handle value) {
  throw py::type_error(std::string(name) + " must be " + expected + ", not " + type_name(value));
}

std::string require_str(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raise_kind(name, "str", value);
  return value.cast<std::string>();
}

std::optional<std::string> optional_str(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) raise_kind(name, "str or None", value);
  return value.cast<std::string>();
}

std::string require_str_or_path(py::handle value, const char* name) {
  if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
  if (!value.is_none() && !PyBytes_Check(value.ptr()) && py::hasattr(value, "__fspath__")) {
    py::object text = value.attr("__fspath__")();
    if (PyUnicode_Check(text.ptr())) return text.cast<std::string>();
  }
  raise_kind(name, "str or os.PathLike", value);
}

std::optional<std::string> optional_str_or_path(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return require_str_or_path(value, name);
}

py::object require_str_map(py::handle value, const char* name) {
  static const auto& mapping_type =
      *new py::object(py::module_::import("collections.abc").attr("Mapping"));
  if (!PyDict_Check(value.ptr()) && !py::isinstance(value, mapping_type)) {
    raise_kind(name, "a mapping with str keys", value);
  }
  for (py::handle key : value) {
    if (!PyUnicode_Check(key.ptr())) {
      throw py::type_error(std::string(name) + " must have str keys, not " + type_name(key));
    }
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object optional_str_map(py::handle value, const char* name) {
  if (value.is_none()) return py::none();
  return require_str_map(value, name);
}

double require_number(py::handle value, const char* name) {
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  static const auto& real_type = *new py::object(py::module_::import("numbers").attr("Real"));
  if (py::isinstance(value, real_type))
    return py::float_(py::reinterpret_borrow<py::object>(value));
  raise_kind(name, "a number", value);
}

std::optional<double> optional_number(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return require_number(value, name);
}

std::int64_t require_int(py::handle value, const char* name, bool allow_bool) {
  if (!PyLong_Check(value.ptr()) || (!allow_bool && PyBool_Check(value.ptr()))) {
    raise_kind(name, "int", value);
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) throw py::value_error(std::string(name) + " is out of range");
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::optional<std::int64_t> optional_int(py::handle value, const char* name, bool allow_bool) {
  if (value.is_none()) return std::nullopt;
  return require_int(value, name, allow_bool);
}

bool truth(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace velmora::pyb

namespace velmora::pyb {

std::int64_t require_whole_number(py::handle value, const char* name) {
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) throw py::value_error(std::string(name) + " is out of range");
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  const double d = require_number(value, name);
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
    throw py::value_error(std::string(name) + " is out of range");
  }
  return static_cast<std::int64_t>(std::trunc(d));
}

}  // namespace velmora::pyb
