// Exceptions of exact Python type and message, chaining, and the system's own error classes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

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

// Turns core exceptions into their Python forms inside this module: velmora::OsError becomes
// the errno's OSError subclass (FileNotFoundError, ...), velmora::KindError TypeError.
// Every module calls it once at init (pyb::init_module does).
void register_core_translators();

// The Python exception object for a C++ exception_ptr (for chaining or re-raising from a
// thread). Needs the GIL.
py::object python_exception_from(std::exception_ptr error);

}  // namespace velmora::pyb
