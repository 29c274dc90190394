// The host's Python services as the ports of velmora_qt (qt/host_ports.h): the configuration
// store, id generator and logger (threads: threads.h, python_thread_factory). Each port reads the
// module global it was bound to at call time (so tests and hosts may replace `module.cfg` and the
// like) and takes the GIL around every Python call, so it may be called from any thread, with or
// without the lock (from QML while PyQt6 has released it, from a worker thread).
#pragma once

#include <pybind11/pybind11.h>

#include <QString>
#include <functional>
#include <memory>

#include "errors.h"
#include "gil.h"
#include "velmora/common/error.h"
#include "velmora/qt/host_ports.h"
#include "velmora/qt/ordered_map.h"

namespace velmora::pyb {
namespace py = pybind11;

// A module whose globals the ports read.
class ModuleGlobals {
 public:
  explicit ModuleGlobals(py::module_ module);
  // The global `name` (GIL held by the caller).
  py::object get(const char* name) const;

 private:
  std::shared_ptr<py::object> module_;
};

// `cfg` of the module: get(key, default), __setitem__, save_config().
std::shared_ptr<qt::ConfigStore> config_store(ModuleGlobals globals, const char* name = "cfg");
// A global callable taking a text and giving a text (generate_id, tr).
std::function<QString(const QString&)> text_function(ModuleGlobals globals, const char* name);
// The global logger object (info, warning, error, ...).
log::Logger global_logger(ModuleGlobals globals, const char* name = "logger");
// cfg, generate_id and logger of the module.
qt::BackendHost backend_host(ModuleGlobals globals);
}  // namespace velmora::pyb

namespace velmora::pyb {

// A global sequence of mappings (BUILTIN_TRANSLATORS, ...) read at each call.
std::function<QList<qt::OrderedMap>()> map_list(ModuleGlobals globals, const char* name);

// Runs `fn` with the GIL; a Python error comes out as a velmora::Error whose text is the
// error's str() (for messages that show "the error's text"), carrying the Python error.
template <typename F>
auto with_python_text_errors(F&& fn) {
  gil_acquire gil;
  try {
    return fn();
  } catch (py::error_already_set& e) {
    throw_carrying(velmora::Error(py::str(e.value()).cast<std::string>()), e);
  }
}

}  // namespace velmora::pyb
