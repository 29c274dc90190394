// Bridge from the core's Logger to Python logging.
#include "logging.h"

#include <memory>

#include "gil.h"

namespace velmora::pyb {

void log_now(py::handle python_logger, log::Level level, const std::string& message) {
  static const char* const kMethods[] = {"debug", "info", "warning", "error", "exception"};
  const char* method = kMethods[static_cast<int>(level)];
  if (level == log::Level::kException && !PyErr_Occurred()) {
    // Outside a Python except block there is no traceback to show; keep the level.
    method = "error";
  }
  python_logger.attr(method)(message);
}

log::Logger logger_from(py::object python_logger) {
  auto held = share_object(std::move(python_logger));
  return [held](log::Level level, const std::string& message) {
    py::gil_scoped_acquire gil;
    try {
      log_now(*held, level, message);
    } catch (py::error_already_set&) {
    }
  };
}

log::Logger host_logger(std::string module, std::string attribute, bool call) {
  return [module, attribute, call](log::Level level, const std::string& message) {
    py::gil_scoped_acquire gil;
    try {
      py::object target = py::module_::import(module.c_str()).attr(attribute.c_str());
      if (call) target = target();
      log_now(target, level, message);
    } catch (py::error_already_set&) {
    }
  };
}

log::Logger gui_logger() { return host_logger("velmora_gui.utils.log", "logger"); }
log::Logger engine_logger() { return host_logger("velmora_engine.utils.log", "get_logger", true); }

}  // namespace velmora::pyb
