// Bridge from the core's Logger to Python logging.
#include "logging.h"

#include <functional>
#include <memory>
#include <utility>

#include "checks.h"
#include "errors.h"
#include "gil.h"

namespace velmora::pyb {

void log_now(py::handle python_logger, log::Level level, const std::string& message) {
  static const char* const kMethods[] = {"debug", "info", "warning", "error", "exception"};
  py::dict kwargs;
  if (level == log::Level::kException) {
    // logger.exception shows the exception being handled: inside a Python except block that is
    // Python's own; for a message about an error a C++ catch-all took, the Python error that
    // error carries (errors.h). With neither, the line keeps its level without a traceback.
    py::object handled = import_parking("sys").attr("exc_info")()[py::int_(1)];
    if (handled.is_none()) {
      const std::exception_ptr* reported = log::reported_error();
      if (reported) handled = python_error_in(*reported);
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

log::Logger logger_found_by(std::function<py::object()> find) {
  return [find = std::move(find)](log::Level level, const std::string& message) {
    gil_acquire gil;
    try {
      log_now(find(), level, message);
    } catch (py::error_already_set&) {
      // A failing logger must not break the operation that logs (as logging itself does).
    }
  };
}

log::Logger logger_from(py::object python_logger) {
  auto held = share_object(std::move(python_logger));
  return logger_found_by([held] { return *held; });
}

log::Logger host_logger(std::string module, std::string attribute, bool call) {
  return logger_found_by([module = std::move(module), attribute = std::move(attribute), call] {
    py::object target = import_parking(module.c_str()).attr(attribute.c_str());
    return call ? call_parking(target) : target;
  });
}

log::Logger gui_logger() { return host_logger("velmora_gui.utils.log", "logger"); }

}  // namespace velmora::pyb
