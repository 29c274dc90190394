// Conversion between Python values and the core's JSON values.
#include "pyjson.h"

#include "checks.h"

namespace velmora::pyb {
namespace {

// Turns a dict key into object-key text the way json.dumps does. A str stays as it is, None
// becomes "null", True and False become "true" and "false", an int becomes its decimal str() and a
// float goes through json::float_repr. The bool check comes before the int check, or True would
// become "True".
std::string key_text(py::handle key) {
  if (PyUnicode_Check(key.ptr())) return utf8_of(key);
  if (key.is_none()) return "null";
  if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
  if (PyLong_Check(key.ptr())) return py::str(key);
  if (PyFloat_Check(key.ptr())) return json::float_repr(key.cast<double>());
  throw py::type_error("keys must be str, int, float, bool or None, not " + type_name(key));
}

// depth: the number of enclosing lists and dicts.
json::Value to_json_at(py::handle value, int depth) {
  PyObject* o = value.ptr();
  if (o == Py_None) return nullptr;
  // PyBool_Check must come before PyLong_Check because bool is a subclass of int; in the other
  // order, True would be encoded as the integer 1 rather than true.
  if (PyBool_Check(o)) return o == Py_True;
  // A lone surrogate has no UTF-8 form: UnicodeEncodeError, as writing it out would give.
  if (PyUnicode_Check(o)) return utf8_of(value);
  // The value is tried as a signed 64-bit integer first. On overflow in either direction it is
  // retried as unsigned. For example, 2**63 overflows long long but fits as uint64
  // 9223372036854775808, while -2**63-1 or 2**64 fails both ways and ends in ValueError.
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) return static_cast<std::int64_t>(v);
    unsigned long long u = PyLong_AsUnsignedLongLong(o);
    // PyLong_AsUnsignedLongLong leaves an OverflowError pending. It is cleared here so that only
    // the ValueError thrown next reaches Python.
    if (PyErr_Occurred()) {
      PyErr_Clear();
      throw py::value_error("integer out of range for JSON: " + py::str(value).cast<std::string>());
    }
    return static_cast<std::uint64_t>(u);
  }
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  // PyDict_Check, PyList_Check and PyTuple_Check also accept subclasses. Sets, bytes and other
  // objects fall through to the TypeError.
  const bool is_dict = PyDict_Check(o);
  if (!is_dict && !PyList_Check(o) && !PyTuple_Check(o)) {
    throw py::type_error("Object of type " + type_name(value) + " is not JSON serializable");
  }
  // Only containers are checked against the bound. The top-level value is at depth 0, so a scalar
  // inside the deepest allowed list still converts, but a list or dict that would sit at depth
  // kMaxDepth raises.
  if (depth >= json::kMaxDepth) raise_too_deep("encoding a JSON object");
  if (is_dict) {
    json::Value obj = json::Value::object();
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) {
      // Keys are assigned through operator[], so two Python keys with the same text (1 and "1")
      // write one entry. The one iterated later wins.
      obj[key_text(k)] = to_json_at(v, depth + 1);
    }
    return obj;
  }
  json::Value arr = json::Value::array();
  // Tuples are encoded as arrays, as json.dumps does.
  for (py::handle item : value) arr.push_back(to_json_at(item, depth + 1));
  return arr;
}

py::object from_json_at(const json::Value& value, int depth) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return py::none();
    case json::Value::value_t::boolean:
      return py::bool_(value.get<bool>());
    case json::Value::value_t::number_integer:
      return py::int_(value.get<std::int64_t>());
    // number_unsigned holds values above the int64 range, so both integer kinds become a Python
    // int with no loss.
    case json::Value::value_t::number_unsigned:
      return py::int_(value.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return py::float_(value.get<double>());
    case json::Value::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      if (depth >= json::kMaxDepth) raise_too_deep("decoding a JSON array");
      py::list out;
      for (const auto& item : value) out.append(from_json_at(item, depth + 1));
      return out;
    }
    case json::Value::value_t::object: {
      if (depth >= json::kMaxDepth) raise_too_deep("decoding a JSON object");
      py::dict out;
      for (auto it = value.begin(); it != value.end(); ++it)
        out[py::str(it.key())] = from_json_at(it.value(), depth + 1);
      return out;
    }
    // Any other value kind has no Python counterpart here.
    default:
      throw py::value_error("unsupported JSON value");
  }
}

}  // namespace

// Python's json raises RecursionError for values nested too deep; so do we, at the core's bound.
void raise_too_deep(const std::string& doing) {
  // The error is set as the pending Python error before throwing error_already_set, so pybind11
  // hands this RecursionError to the caller as it stands.
  PyErr_SetString(PyExc_RecursionError,
                  ("maximum recursion depth exceeded while " + doing).c_str());
  throw py::error_already_set();
}

json::Value to_json(py::handle value) { return to_json_at(value, 0); }

py::object from_json(const json::Value& value) { return from_json_at(value, 0); }

// The whole value is converted first, so a TypeError or RecursionError is raised before any text
// is produced.
std::string dumps_indent2(py::handle value) { return json::dumps_indent2(to_json(value)); }

}  // namespace velmora::pyb
