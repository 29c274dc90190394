// Exceptions of exact Python type and message, chaining, and the system's own error classes.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "velmora/common/error.h"

namespace velmora::pyb {
namespace py = pybind11;

// A Python error on its way through C++ code that knows only the core's errors. Its text is the
// error's str(); it keeps the exception object, traceback included, so that a logging call at
// exception level shows the stack (logging.h) and a Python caller gets the error back unchanged
// (register_core_translators). Made with the GIL held; copied and dropped on any thread. The
// refusal of the process's exit (outside_calls.h) is never made one: the constructor throws
// velmora::ThreadEnds for it instead, which ends the thread unreported.
class PythonError : public velmora::Error {
 public:
  explicit PythonError(py::error_already_set& error);
  // The exception object (GIL held).
  py::object exception() const;
  // Sets it as the pending Python error, with its traceback (GIL held).
  void restore() const;

 private:
  std::shared_ptr<py::object> value_;
};

// Throws `core_error` (a core error type such as velmora::Error or OsError) with `error`, the
// Python error being handled, nested in it as a PythonError: the core sees its own type, the
// logging bridge and python_exception_from find the Python error. GIL held.
template <typename E>
[[noreturn]] void throw_carrying(E core_error, py::error_already_set& error) {
  try {
    throw PythonError(error);
  } catch (const PythonError&) {
    std::throw_with_nested(std::move(core_error));
  }
}

// The Python exception that `error` carries (an error_already_set, a PythonError, or either
// nested by throw_carrying), or None. GIL held.
py::object python_error_in(const std::exception_ptr& error);

// Sets `type(message)` as the pending Python error and throws error_already_set.
[[noreturn]] void raise(py::handle type, const std::string& message);

// Same, with the currently handled error `cause` attached as __cause__ (as `raise ... from`).
[[noreturn]] void raise_from(py::handle type, const std::string& message,
                             py::error_already_set& cause);

// Same, when the cause is a C++ exception: it is first turned into its Python form.
[[noreturn]] void raise_from_current(py::handle type, const std::string& message);

// Creates a real exception class `<module>.<name>` deriving from `base` and sets it on the
// module. Returns the class.
py::object add_exception_class(py::module_& m, const char* name, py::handle base,
                               const char* doc = nullptr);

// The one table of Python forms for the core's errors, in this module (every module calls it
// once at init; pyb::init_module does). A cause kept by the core error (a nested exception, or
// the cause a not-installed model carries) becomes __cause__.
//   velmora::OsError               the errno's OSError subclass: OSError(errno, os_text, filename)
//   velmora::KindError             TypeError
//   velmora::KeyError              KeyError(key)
//   velmora::NotFoundError         FileNotFoundError
//   models::InstallDirTakenError   RuntimeError
//   models::ZipError               zipfile.BadZipFile
//   audio::LibraryLoadError        ImportError
//   audio::AudioLibraryError       OSError
//   audio::NotImplementedFeature   NotImplementedError
//   realtime::ModelNotInstalled    RuntimeError
//   translate::TranslationError    tindra.base.TranslationError(message, retryable=...)
//   translate::TimeoutError        tindra.base.TimeoutError
//   translate::ApiError            tindra.base.APIError
//   translate::RequestError        OSError
//   PythonError                    the original Python error
//   velmora::ThreadEnds            SystemExit(kOutsideCallsClosed): the refusal of the exit
void register_core_translators();

// The Python exception object for a C++ exception_ptr (for chaining or re-raising from a
// thread). Needs the GIL.
py::object python_exception_from(std::exception_ptr error);

}  // namespace velmora::pyb
