// Routes the core's log seam to the host's Python loggers.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

#include "velmora/common/log.h"

namespace velmora::pyb {
namespace py = pybind11;

// A Logger calling a fixed Python logging.Logger (debug/info/warning/error/exception).
// Callable from any thread: it takes the GIL. A Python error raised by the logger is dropped,
// as logging itself does. At exception level, for a message about an error that carries a
// Python error (log::emit with the error a catch-all took; errors.h: PythonError,
// throw_carrying), the record gets that error as exc_info.
log::Logger logger_from(py::object python_logger);

// A Logger emitting on the Python logger that `find()` gives (called with the GIL held) at every
// message; every Logger of the bindings is one. A Python error of the lookup or of the logger is
// dropped, as logging itself drops its handlers' errors.
log::Logger logger_found_by(std::function<py::object()> find);

// A Logger that looks the host's logger up at every message: `attribute` of `module`, called
// first when `call` is true (for `get_logger()`), so a host that swaps its logger is followed.
log::Logger host_logger(std::string module, std::string attribute, bool call = false);

// The GUI side's logger (velmora_gui.utils.log.logger).
log::Logger gui_logger();

// Emits one message on a Python logger object right now (GIL held). At exception level the
// record shows the exception Python is handling, else the Python error that the message's
// error carries (log::reported_error), else none: the line keeps its level without a traceback.
void log_now(py::handle python_logger, log::Level level, const std::string& message);

}  // namespace velmora::pyb
