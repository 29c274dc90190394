// Logging seam of the core: code that logs takes a Logger; the bindings route it to the
// host's Python loggers. The default Logger is silent.
#pragma once

#include <functional>
#include <string>

namespace velmora::log {

enum class Level { kDebug, kInfo, kWarning, kError, kException };

// Receives one finished message. Must be callable from any thread.
using Logger = std::function<void(Level, const std::string&)>;

inline void emit(const Logger& logger, Level level, const std::string& message) {
  if (logger) logger(level, message);
}

}  // namespace velmora::log
