// Outside libraries that a module imports while it loads: the import error that names the
// library and the extra of the wheel that installs it, and the module entry that lets that
// error reach the importer.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::pyb {
namespace py = pybind11;

// `from <module> import <name>` of an outside library, or the module itself when `name` is
// null; `extra` is the extra of the velmora wheel that installs the library (pyproject.toml).
// Imports through import_parking. When the import fails, raises with the import's own error as
// __cause__:
//   ModuleNotFoundError "<library> is not installed; install it with
//     `pip install 'velmora[<extra>]'`" (its name is the library) when the library's top-level
//     package is absent;
//   ImportError "<library> cannot be imported (<the error>); install it with ..." otherwise (a
//     missing dependency of the library, a version without `module` or `name`).
// <library> is the top-level package of `module`. Errors other than import errors pass
// through unchanged. GIL held.
py::object import_outside(const char* module, const char* name, const char* extra);

namespace detail {
// Called by the entry of a module made with VELMORA_MODULE_IMPORTING_OUTSIDE with the result of
// pybind11's own entry. When that failed on an ImportError of the module's body, pybind11 has
// put ImportError "initialization failed" in its place (the body's error as its cause): the
// body's error becomes the pending error again. Returns `result`.
int pass_import_error_through(int result);
}  // namespace detail

}  // namespace velmora::pyb

// PYBIND11_MODULE(name, variable) for a module that imports an outside library while it loads
// (import_outside): an ImportError of its body reaches the importer as raised, so the last line
// the importer sees names the library and its extra, where pybind11's entry alone would end on
// "ImportError: initialization failed". Every other error of the body is left as pybind11 makes
// it.
#define VELMORA_MODULE_IMPORTING_OUTSIDE(name, variable)                                           \
  PYBIND11_MODULE_PYINIT(name)                                                                     \
  static int pybind11_exec_##name##_pybind11(PyObject*);                                           \
  static int pybind11_exec_##name(PyObject* pm) {                                                  \
    return ::velmora::pyb::detail::pass_import_error_through(pybind11_exec_##name##_pybind11(pm)); \
  }                                                                                                \
  PYBIND11_MODULE_EXEC(name##_pybind11, variable)
