// Argument checks shared by every module.
#include "checks.h"

#include "gil.h"
#include "static_object.h"

namespace velmora::pyb {

namespace {

// Float and int (bool included, being an int subclass) answer at once without an import; anything
// else is checked against numbers.Real, fetched through static_object.
bool is_real(py::handle value) {
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return true;
  return py::isinstance(value,
                        static_object([] { return import_from_parking("numbers", "Real"); }));
}

// os.fsencode of a str: the file-system encoding with surrogate escapes.
std::string fs_bytes(py::handle text) {
  // The reference is stolen, so a null result means the encoder set a Python error, which is
  // rethrown as is (a str argument always reaches here from the callers below).
  py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
  if (!bytes) throw py::error_already_set();
  // The length comes from the bytes object rather than strlen, so an embedded NUL is kept in the
  // returned string.
  return std::string(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace

// Only `__name__` of the type is used, unqualified: a pathlib.Path instance prints as "PosixPath".
std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__"));
}

void raise_kind(const char* name, const char* expected, py::handle value) {
  throw py::type_error(std::string(name) + " must be " + expected + ", not " + type_name(value));
}

// The UTF-8 buffer belongs to the str object; it is copied out together with its length, so
// embedded NULs survive.
std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// With surrogateescape an undecodable byte such as 0xFF becomes U+DCFF instead of raising, so a
// quoted path never fails to print.
py::str text_of(const std::string& utf8) {
  PyObject* text =
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string require_str(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raise_kind(name, "str", value);
  return utf8_of(value);
}

std::optional<std::string> optional_str(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) raise_kind(name, "str or None", value);
  return utf8_of(value);
}

// A str goes straight to the file-system bytes; otherwise `__fspath__` is tried, except on None
// and bytes, and only a str result is accepted, so a bytes-returning path object ends in the
// TypeError below.
std::string require_str_or_path(py::handle value, const char* name) {
  if (PyUnicode_Check(value.ptr())) return fs_bytes(value);
  if (!value.is_none() && !PyBytes_Check(value.ptr()) && py::hasattr(value, "__fspath__")) {
    py::object text = value.attr("__fspath__")();
    if (PyUnicode_Check(text.ptr())) return fs_bytes(text);
  }
  // raise_kind is [[noreturn]], so no return is needed after it.
  raise_kind(name, "str or os.PathLike", value);
}

std::optional<std::string> optional_str_or_path(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return require_str_or_path(value, name);
}

std::string require_path_str(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raise_kind(name, "str", value);
  return fs_bytes(value);
}

// Undecodable bytes come back as surrogate escapes, so a name produced by fs_bytes maps back to
// the same Python text.
py::str path_str(const std::string& path) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::object path_object(py::handle value) {
  return static_object([] { return import_from_parking("pathlib", "Path"); })(value);
}

py::object path_object(const std::string& path) { return path_object(path_str(path)); }

// The dict is borrowed, not copied, so the caller sees later changes to it; dict subclasses pass.
py::dict require_dict(py::handle value, const char* name) {
  if (!PyDict_Check(value.ptr())) raise_kind(name, "a dict", value);
  return py::reinterpret_borrow<py::dict>(value);
}

bool is_mapping(py::handle value) {
  if (PyDict_Check(value.ptr())) return true;
  return py::isinstance(
      value, static_object([] { return import_from_parking("collections.abc", "Mapping"); }));
}

// Iterating a mapping yields its keys, so every key is checked before any work starts; the first
// non-str key raises.
py::object require_str_map(py::handle value, const char* name) {
  if (!is_mapping(value)) {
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

// PyFloat_AsDouble also takes an int: 10**400 raises OverflowError. Since -1.0 is a valid result,
// only PyErr_Occurred tells it apart from a failure.
double require_number(py::handle value, const char* name) {
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  // A numbers.Real such as fractions.Fraction(1, 3) goes through float() and gives 0.333….
  if (is_real(value)) return py::float_(py::reinterpret_borrow<py::object>(value));
  raise_kind(name, "a number", value);
}

std::optional<double> optional_number(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return require_number(value, name);
}

void raise_int_overflow(const char* c_type) {
  PyErr_Format(PyExc_OverflowError, "Python int too large to convert to C %s", c_type);
  throw py::error_already_set();
}

void raise_negative_to_unsigned() {
  PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
  throw py::error_already_set();
}

std::int64_t int64_of(py::handle python_int) {
  int overflow = 0;
  // The overflow flag is set instead of an error when the value passes 64 bits: 2**63 gives
  // overflow 1, then OverflowError "… C long".
  const long long v = PyLong_AsLongLongAndOverflow(python_int.ptr(), &overflow);
  if (overflow != 0) raise_int_overflow("long");
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::int64_t clamped_int64(py::handle python_int) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(python_int.ptr(), &overflow);
  // 2**70 clamps to INT64_MAX and -(2**70) to INT64_MIN; no error is raised.
  if (overflow != 0) {
    return overflow > 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::int64_t require_int(py::handle value, const char* name, bool allow_bool) {
  // bool passes PyLong_Check, so True is refused only by the explicit PyBool_Check unless
  // allow_bool is set.
  if (!PyLong_Check(value.ptr()) || (!allow_bool && PyBool_Check(value.ptr()))) {
    raise_kind(name, "int", value);
  }
  return int64_of(value);
}

py::int_ whole_number(py::handle value, const char* name, const char* expected) {
  if (PyLong_Check(value.ptr())) {
    // bool is an int; int() of it gives the plain int.
    PyObject* plain = PyNumber_Index(value.ptr());
    if (plain == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(plain);
  }
  if (!is_real(value)) raise_kind(name, expected, value);
  // int() truncates toward zero: 2.7 gives 2 and -2.7 gives -2.
  PyObject* whole = PyNumber_Long(value.ptr());
  if (whole == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(whole);
}

std::int64_t require_whole_number(py::handle value, const char* name, const char* expected) {
  return int64_of(whole_number(value, name, expected));
}

bool truth(py::handle value) {
  // PyObject_IsTrue returns -1 when `__bool__` or `__len__` raises; that error is rethrown.
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace velmora::pyb
