// Outside libraries imported while a module loads, and their import errors.
#include "outside_imports.h"

#include <string>

#include "gil.h"

namespace velmora::pyb {

namespace {

// The package name of the wheel, whose extras install the outside libraries.
constexpr const char* kDistribution = "velmora";

// `from <module> import <name>` as Python does it, with Python's ImportError for a missing name.
py::object import_from(const char* module, const char* name) {
  py::module_ source = import_parking(module);
  if (name == nullptr) return source;
  if (py::hasattr(source, name)) return source.attr(name);
  const std::string file = py::hasattr(source, "__file__")
                               ? py::str(source.attr("__file__")).cast<std::string>()
                               : std::string("unknown location");
  const std::string message =
      std::string("cannot import name '") + name + "' from '" + module + "' (" + file + ")";
  PyErr_SetImportError(py::str(message).ptr(), py::str(module).ptr(), py::str(file).ptr());
  throw py::error_already_set();
}

}  // namespace

py::object import_outside(const char* module, const char* name, const char* extra) {
  try {
    return import_from(module, name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    const std::string path = module;
    const std::string library = path.substr(0, path.find('.'));
    const std::string install =
        std::string("install it with `pip install '") + kDistribution + "[" + extra + "]'`";
    py::object cause = error.value();
    // Absent means the library's own package, not a module inside it or one it imports.
    const bool absent = error.matches(PyExc_ModuleNotFoundError) &&
                        py::str(py::getattr(cause, "name", py::none())).equal(py::str(library));
    py::object type =
        py::reinterpret_borrow<py::object>(absent ? PyExc_ModuleNotFoundError : PyExc_ImportError);
    const std::string message = absent ? library + " is not installed; " + install
                                       : library + " cannot be imported (" +
                                             py::str(cause).cast<std::string>() + "); " + install;
    py::object raised = type(message, py::arg("name") = library);
    PyException_SetCause(raised.ptr(), cause.inc_ref().ptr());  // steals the reference
    PyException_SetContext(raised.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(type.ptr(), raised.ptr());
    throw py::error_already_set();
  }
}

namespace detail {

int pass_import_error_through(int result) {
  if (result == 0 || !PyErr_Occurred()) return result;
  py::error_already_set wrapped;
  PyObject* cause = PyException_GetCause(wrapped.value().ptr());  // new reference or null
  py::object body_error = py::reinterpret_steal<py::object>(cause);
  if (body_error && PyErr_GivenExceptionMatches(body_error.ptr(), PyExc_ImportError)) {
    // Raised again as it stands, its traceback and its own cause kept.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(body_error.ptr())), body_error.ptr());
  } else {
    wrapped.restore();
  }
  return result;
}

}  // namespace detail

}  // namespace velmora::pyb
