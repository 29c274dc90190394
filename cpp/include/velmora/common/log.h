// Logging seam of the core: code that logs takes a Logger; the bindings route it to the
// host's Python loggers. The default Logger is silent.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace velmora::log {

enum class Level { kDebug, kInfo, kWarning, kError, kException };

// Receives one finished message. Must be callable from any thread.
using Logger = std::function<void(Level, const std::string&)>;

inline void emit(const Logger& logger, Level level, const std::string& message) {
  if (logger) logger(level, message);
}

// Emits a message about `error`, an exception a catch-all took (velmora::catching), after its
// handler: while the Logger runs, reported_error() gives `error` to it, so that a line at
// kException level shows that error's trace as the host's logger.exception would.
void emit(const Logger& logger, Level level, const std::string& message,
          const std::exception_ptr& error);

// The error of the message a Logger is receiving on this thread through the emit above, or
// null. For Loggers: read it during the call, synchronously.
const std::exception_ptr* reported_error();

}  // namespace velmora::log
