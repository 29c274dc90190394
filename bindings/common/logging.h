// Routes the core's log seam to the host's Python loggers.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "velmora/common/log.h"

namespace velmora::pyb {
namespace py = pybind11;

// A Logger calling a fixed Python logging.Logger (debug/info/warning/error/exception).
// Callable from any thread: it takes the GIL. A Python error raised by the logger is dropped,
// as logging itself does. At exception level, called from a C++ handler whose exception carries
// a Python error (errors.h: PythonError, throw_carrying), the record gets that error as exc_info.
log::Logger logger_from(py::object python_logger);

// A Logger that looks the host's logger up at every message: `attribute` of `module`, called
// first when `call` is true (for `get_logger()`), so a host that swaps its logger is followed.
log::Logger host_logger(std::string module, std::string attribute, bool call = false);

// The GUI side's logger (velmora_gui.utils.log.logger).
log::Logger gui_logger();

// Emits one message on a Python logger object right now (GIL held).
void log_now(py::handle python_logger, log::Level level, const std::string& message);

// Logs `message` at error level with the traceback of `error`, as logger.exception does inside
// an except block (for C++ code that caught a Python error, e.g. on a worker thread).
void log_exception(py::handle python_logger, const std::string& message,
                   py::error_already_set& error);

}  // namespace velmora::pyb
