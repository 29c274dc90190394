// Exception helpers shared by every module.
#include "errors.h"

#include <exception>

#include "checks.h"
#include "gil.h"
#include "outside_calls.h"
#include "velmora/audio/backend.h"
#include "velmora/audio/loopback_capture.h"
#include "velmora/common/error.h"
#include "velmora/model_service/service.h"
#include "velmora/models/errors.h"
#include "velmora/realtime/transcriber.h"
#include "velmora/translate/deepl.h"
#include "velmora/translate/errors.h"

namespace velmora::pyb {

namespace {

// The exception object of `error`, its traceback set on it (as `raise` leaves it).
py::object exception_with_trace(py::error_already_set& error) {
  py::object value = error.value();
  // An error raised by C++ code has no traceback (a null handle).
  const py::object& trace = error.trace();
  if (trace && !trace.is_none() && PyException_SetTraceback(value.ptr(), trace.ptr()) != 0) {
    PyErr_Clear();
  }
  return value;
}

// The text of `error` as a core error carries it. The refusal of the process's exit is no error
// to carry: it ends the thread (velmora::ThreadEnds).
std::string carried_text(py::error_already_set& error) {
  if (is_refusal(error)) throw ThreadEnds{};
  return str_of(error.value()).cast<std::string>();
}

}  // namespace

PythonError::PythonError(py::error_already_set& error)
    : Error(carried_text(error)), value_(share_object(exception_with_trace(error))) {}

py::object PythonError::exception() const { return *value_; }

void PythonError::restore() const {
  py::object value = *value_;
  py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(value));
  PyObject* trace = PyException_GetTraceback(value.ptr());  // new reference or null
  PyErr_Restore(type.release().ptr(), value.release().ptr(), trace);
}

py::object python_error_in(const std::exception_ptr& error) {
  std::exception_ptr current = error;
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const PythonError& e) {
      return e.exception();
    } catch (py::error_already_set& e) {
      return exception_with_trace(e);
    } catch (const std::nested_exception& e) {
      current = e.nested_ptr();
    } catch (...) {
      rethrow_if_thread_ends();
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

namespace {

py::object builtin(PyObject* type) { return py::reinterpret_borrow<py::object>(type); }

py::object host_class(const char* module, const char* name) {
  return import_parking(module).attr(name);
}

// The error a core error was raised from: the one nested in it (std::throw_with_nested), or
// the loader's error for a model that is not installed. A DeepL client failure only carries
// the library's own error, which is then the cause.
std::exception_ptr cause_of(const std::exception& error) {
  if (const auto* missing = dynamic_cast<const realtime::ModelNotInstalled*>(&error)) {
    return missing->cause();
  }
  if (const auto* failed = dynamic_cast<const model_service::ModelDownloadFailed*>(&error)) {
    return failed->cause();
  }
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (!nested || !nested->nested_ptr()) return nullptr;
  std::exception_ptr inner = nested->nested_ptr();
  try {
    std::rethrow_exception(inner);
  } catch (const translate::deepl::ClientFailure& failure) {
    const auto* wrapped = dynamic_cast<const std::nested_exception*>(&failure);
    if (wrapped && wrapped->nested_ptr()) inner = wrapped->nested_ptr();
  } catch (...) {
    rethrow_if_thread_ends();
  }
  return inner;
}

// Sets `error` as the pending Python error, with the Python form of the core error's cause as
// its __cause__.
void set_error(py::object error, const std::exception& core_error) {
  if (std::exception_ptr cause = cause_of(core_error)) {
    PyException_SetCause(error.ptr(), python_exception_from(cause).release().ptr());
  }
  PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
}

// The Python form of a core error. The most derived types come first.
void translate_core_error(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const ThreadEnds&) {
    PyErr_SetObject(PyExc_SystemExit, py::str(kOutsideCallsClosed).ptr());
  } catch (PythonError& e) {
    e.restore();
  } catch (const velmora::OsError& e) {
    // OSError(errno, strerror, filename) picks the matching subclass by itself.
    py::object error = e.filename().empty() ? builtin(PyExc_OSError)(e.errnum(), e.os_text())
                                            : builtin(PyExc_OSError)(e.errnum(), e.os_text(),
                                                                     path_str(e.filename()));
    set_error(error, e);
  } catch (const velmora::KindError& e) {
    set_error(builtin(PyExc_TypeError)(e.what()), e);
  } catch (const velmora::KeyError& e) {
    set_error(builtin(PyExc_KeyError)(py::str(e.key())), e);
  } catch (const velmora::NotFoundError& e) {
    set_error(builtin(PyExc_FileNotFoundError)(e.what()), e);
  } catch (const models::InstallDirTakenError& e) {
    set_error(builtin(PyExc_RuntimeError)(e.what()), e);
  } catch (const models::ZipError& e) {
    set_error(host_class("zipfile", "BadZipFile")(e.what()), e);
  } catch (const audio::LibraryLoadError& e) {
    set_error(builtin(PyExc_ImportError)(e.what()), e);
  } catch (const audio::AudioLibraryError& e) {
    set_error(builtin(PyExc_OSError)(e.what()), e);
  } catch (const audio::NotImplementedFeature& e) {
    set_error(builtin(PyExc_NotImplementedError)(e.what()), e);
  } catch (const realtime::ModelNotInstalled& e) {
    set_error(builtin(PyExc_RuntimeError)(e.what()), e);
  } catch (const model_service::ModelDownloadFailed& e) {
    set_error(host_class("velmora_engine.utils.model_service", "ModelDownloadError")(e.what()), e);
  } catch (const model_service::UnknownLegacyAlias& e) {
    // Raised from the KeyError of the alias table's lookup.
    py::object error = builtin(PyExc_ValueError)(e.what());
    PyException_SetCause(error.ptr(), builtin(PyExc_KeyError)(e.alias()).release().ptr());
    PyErr_SetObject(PyExc_ValueError, error.ptr());
  } catch (const translate::TranslationError& e) {
    set_error(host_class("tindra.base", "TranslationError")(e.what(),
                                                            py::arg("retryable") = e.retryable()),
              e);
  } catch (const translate::TimeoutError& e) {
    set_error(host_class("tindra.base", "TimeoutError")(e.what()), e);
  } catch (const translate::ApiError& e) {
    set_error(host_class("tindra.base", "APIError")(e.what()), e);
  } catch (const translate::RequestError& e) {
    set_error(builtin(PyExc_OSError)(e.what()), e);
  }
}

}  // namespace

void register_core_translators() { py::register_local_exception_translator(translate_core_error); }

}  // namespace velmora::pyb
