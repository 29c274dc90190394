// Bridge from the core's Logger to Python logging.
#include "logging.h"

#include <memory>

#include "checks.h"
#include "errors.h"
#include "gil.h"

namespace velmora::pyb {

void log_now(py::handle python_logger, log::Level level, const std::string& message) {
  static const char* const kMethods[] = {"debug", "info", "warning", "error", "exception"};
  py::dict kwargs;
  if (level == log::Level::kException) {
    // logger.exception shows the exception being handled: inside a Python except block that is
    // Python's own; in a C++ handler, the Python error the C++ exception carries (errors.h). With
    // neither, the line keeps its level without a traceback.
    py::object handled = py::module_::import("sys").attr("exc_info")()[py::int_(1)];
    if (handled.is_none()) {
      handled = handled_python_exception();
      if (handled.is_none()) {
        level = log::Level::kError;
      } else {
        kwargs["exc_info"] = handled;
      }
    }
  }
  // Messages may quote file names that are not UTF-8: they keep them as surrogate escapes,
  // as the text of a Python path would.
  call_parking(python_logger.attr(kMethods[static_cast<int>(level)]),
               py::make_tuple(text_of(message)), kwargs);
}

void log_exception(py::handle python_logger, const std::string& message,
                   py::error_already_set& error) {
  python_logger.attr("error")(
      message, py::arg("exc_info") = py::make_tuple(error.type(), error.value(), error.trace()));
}

log::Logger logger_from(py::object python_logger) {
  auto held = share_object(std::move(python_logger));
  return [held](log::Level level, const std::string& message) {
    gil_acquire gil;
    try {
      log_now(*held, level, message);
    } catch (py::error_already_set&) {
    }
  };
}

log::Logger host_logger(std::string module, std::string attribute, bool call) {
  return [module, attribute, call](log::Level level, const std::string& message) {
    gil_acquire gil;
    try {
      py::object target = py::module_::import(module.c_str()).attr(attribute.c_str());
      if (call) target = call_parking(target);
      log_now(target, level, message);
    } catch (py::error_already_set&) {
    }
  };
}

log::Logger gui_logger() { return host_logger("velmora_gui.utils.log", "logger"); }

}  // namespace velmora::pyb
