// Names a module takes from the host's modules at load time, bound as module globals the way
// `from <module> import <name>` binds them, so callers may replace them as they would in Python.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "checks.h"
#include "gil.h"

namespace velmora::pyb {
namespace py = pybind11;

// `from <from> import <names...>` into `m`. A missing module raises ModuleNotFoundError, a
// missing name ImportError "cannot import name 'X' from 'mod' (file)", as Python does.
inline void import_names(py::module_& m, const char* from,
                         std::initializer_list<const char*> names) {
  py::module_ source = import_parking(from);
  for (const char* name : names) {
    if (!py::hasattr(source, name)) {
      const std::string file = py::hasattr(source, "__file__")
                                   ? py::str(source.attr("__file__")).cast<std::string>()
                                   : std::string("unknown location");
      const std::string message =
          std::string("cannot import name '") + name + "' from '" + from + "' (" + file + ")";
      py::str msg(message);
      py::str mod(from);
      PyErr_SetImportError(msg.ptr(), mod.ptr(), py::str(file).ptr());
      throw py::error_already_set();
    }
    m.attr(name) = source.attr(name);
  }
}

// `from <from> import <name>` into `m`; while `from` cannot be loaded yet (it may import this
// module in turn), a function of that name instead that imports it at first use and forwards
// the call.
inline void import_or_forward(py::module_& m, const char* from, const char* name) {
  try {
    import_names(m, from, {name});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    m.def(name, [from, name](const py::args& args, const py::kwargs& kwargs) {
      return import_parking(from).attr(name)(*args, **kwargs);
    });
  }
}

// A module global read at call time, required to be a text.
inline std::string global_str(const py::dict& globals, const char* name) {
  return require_str(globals[name], name);
}

// A module global holding a path text, read at call time, as file-system bytes.
inline std::string global_path(const py::dict& globals, const char* name) {
  return require_path_str(globals[name], name);
}

}  // namespace velmora::pyb
