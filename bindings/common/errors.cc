// Exception helpers shared by every module.
#include "errors.h"

#include "checks.h"
#include "gil.h"
#include "velmora/common/error.h"

namespace velmora::pyb {

PythonError::PythonError(py::error_already_set& error)
    : Error(py::str(error.value()).cast<std::string>()) {
  py::object value = error.value();
  // An error raised by C++ code has no traceback (a null handle).
  const py::object& trace = error.trace();
  if (trace && !trace.is_none() && PyException_SetTraceback(value.ptr(), trace.ptr()) != 0) {
    PyErr_Clear();
  }
  value_ = share_object(std::move(value));
}

py::object PythonError::exception() const { return *value_; }

void PythonError::restore() const {
  py::object value = *value_;
  py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(value));
  PyObject* trace = PyException_GetTraceback(value.ptr());  // new reference or null
  PyErr_Restore(type.release().ptr(), value.release().ptr(), trace);
}

py::object handled_python_exception() {
  std::exception_ptr current = std::current_exception();
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const PythonError& e) {
      return e.exception();
    } catch (py::error_already_set& e) {
      return e.value();
    } catch (const std::nested_exception& e) {
      current = e.nested_ptr();
    } catch (...) {
      break;
    }
  }
  return py::none();
}

void raise(py::handle type, const std::string& message) {
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise_from(py::handle type, const std::string& message, py::error_already_set& cause) {
  cause.restore();
  py::raise_from(type.ptr(), message.c_str());
  throw py::error_already_set();
}

py::object python_exception_from(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (const PythonError& e) {
    return e.exception();
  } catch (...) {
    // Let pybind11's translators (this module's and the global ones, ours included) make the
    // Python exception, then fetch it.
    py::detail::try_translate_exceptions();
    py::error_already_set fetched;
    return fetched.value();
  }
}

void raise_from_current(py::handle type, const std::string& message) {
  py::object cause = python_exception_from(std::current_exception());
  PyErr_SetObject(py::type::handle_of(cause).ptr(), cause.ptr());
  py::raise_from(type.ptr(), message.c_str());
  throw py::error_already_set();
}

py::object add_exception_class(py::module_& m, const char* name, py::handle base, const char* doc) {
  const std::string full = py::str(m.attr("__name__")).cast<std::string>() + "." + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
  if (!cls) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(cls);
  m.attr(name) = result;
  return result;
}

void register_core_translators() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const velmora::OsError& e) {
      // OSError(errno, strerror, filename) picks the matching subclass by itself.
      const std::string what = e.what();
      auto pos = what.find("] ");
      std::string text = pos == std::string::npos ? what : what.substr(pos + 2);
      if (!e.filename().empty()) text = text.substr(0, text.rfind(": '"));
      py::object err = e.filename().empty()
                           ? py::reinterpret_borrow<py::object>(PyExc_OSError)(e.errnum(), text)
                           : py::reinterpret_borrow<py::object>(PyExc_OSError)(
                                 e.errnum(), text, path_str(e.filename()));
      PyErr_SetObject(py::type::handle_of(err).ptr(), err.ptr());
    } catch (const velmora::KindError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const PythonError& e) {
      e.restore();
    }
  });
}

}  // namespace velmora::pyb
