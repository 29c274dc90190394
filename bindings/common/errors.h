// Exceptions of exact Python type and message, chaining, and the system's own error classes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "velmora/common/error.h"

namespace velmora::pyb {
namespace py = pybind11;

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

// A Python error on its way through core or Qt code: its text is the error's str() (for log
// lines and messages); when it reaches Python again the original error is restored.
class PythonError : public velmora::Error {
 public:
  explicit PythonError(py::error_already_set error)
      : velmora::Error(py::str(error.value()).cast<std::string>()), error_(std::move(error)) {}
  void restore() { error_.restore(); }

 private:
  py::error_already_set error_;
};

// The one table of Python forms for the core's errors, in this module (every module calls it
// once at init; pyb::init_module does). A cause kept by the core error (a nested exception, or
// the cause a not-installed model carries) becomes __cause__.
//   velmora::OsError               the errno's OSError subclass: OSError(errno, os_text, filename)
//   velmora::KindError             TypeError
//   velmora::KeyError              KeyError(key)
//   velmora::NotFoundError         FileNotFoundError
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
void register_core_translators();

// The Python exception object for a C++ exception_ptr (for chaining or re-raising from a
// thread). Needs the GIL.
py::object python_exception_from(std::exception_ptr error);

}  // namespace velmora::pyb
