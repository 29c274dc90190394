// The error that goes with a message, for Loggers that show tracebacks.
#include "velmora/common/log.h"

namespace velmora::log {
namespace {

// A plain pointer, trivially destructible: it only points at the emitting caller's error while
// that caller's Logger runs.
thread_local const std::exception_ptr* reported = nullptr;

class Reporting {
 public:
  explicit Reporting(const std::exception_ptr& error) : outer_(reported) { reported = &error; }
  ~Reporting() { reported = outer_; }
  Reporting(const Reporting&) = delete;
  Reporting& operator=(const Reporting&) = delete;

 private:
  const std::exception_ptr* outer_;
};

}  // namespace

void emit(const Logger& logger, Level level, const std::string& message,
          const std::exception_ptr& error) {
  if (!logger) return;
  Reporting reporting(error);
  logger(level, message);
}

const std::exception_ptr* reported_error() { return reported; }

}  // namespace velmora::log
