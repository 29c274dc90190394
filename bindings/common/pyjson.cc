// Conversion between Python values and the core's JSON values.
#include "pyjson.h"

#include "checks.h"

namespace velmora::pyb {
namespace {

std::string key_text(py::handle key) {
  if (PyUnicode_Check(key.ptr())) return utf8_of(key);
  if (key.is_none()) return "null";
  if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
  if (PyLong_Check(key.ptr())) return py::str(key);
  if (PyFloat_Check(key.ptr())) return json::float_repr(key.cast<double>());
  throw py::type_error("keys must be str, int, float, bool or None, not " + type_name(key));
}

}  // namespace

json::Value to_json(py::handle value) {
  PyObject* o = value.ptr();
  if (o == Py_None) return nullptr;
  if (PyBool_Check(o)) return o == Py_True;
  // A lone surrogate has no UTF-8 form: UnicodeEncodeError, as writing it out would give.
  if (PyUnicode_Check(o)) return utf8_of(value);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) return static_cast<std::int64_t>(v);
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      throw py::value_error("integer out of range for JSON: " + py::str(value).cast<std::string>());
    }
    return static_cast<std::uint64_t>(u);
  }
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyDict_Check(o)) {
    json::Value obj = json::Value::object();
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) obj[key_text(k)] = to_json(v);
    return obj;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    json::Value arr = json::Value::array();
    for (py::handle item : value) arr.push_back(to_json(item));
    return arr;
  }
  throw py::type_error("Object of type " + type_name(value) + " is not JSON serializable");
}

py::object from_json(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return py::none();
    case json::Value::value_t::boolean:
      return py::bool_(value.get<bool>());
    case json::Value::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return py::float_(value.get<double>());
    case json::Value::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      py::list out;
      for (const auto& item : value) out.append(from_json(item));
      return out;
    }
    case json::Value::value_t::object: {
      py::dict out;
      for (auto it = value.begin(); it != value.end(); ++it)
        out[py::str(it.key())] = from_json(it.value());
      return out;
    }
    default:
      throw py::value_error("unsupported JSON value");
  }
}

std::string dumps_indent2(py::handle value) { return json::dumps_indent2(to_json(value)); }

}  // namespace velmora::pyb
