// Host ports: logging helpers, the slot guard and the worker lifeline.
#include "velmora/qt/host_ports.h"

#include <exception>
#include <stdexcept>

namespace velmora::qt {
namespace {
// One counter per thread, so a guard on one thread does not mark another as active.
thread_local int rethrow_depth = 0;
}

void log_info(const log::Logger& logger, const QString& message) {
  // toStdString gives UTF-8 bytes.
  log::emit(logger, log::Level::kInfo, message.toStdString());
}
void log_warning(const log::Logger& logger, const QString& message) {
  log::emit(logger, log::Level::kWarning, message.toStdString());
}
void log_error(const log::Logger& logger, const QString& message) {
  log::emit(logger, log::Level::kError, message.toStdString());
}

// Guards nest: active() is true while at least one instance is alive on the calling thread.
ScopedRethrow::ScopedRethrow() { ++rethrow_depth; }
ScopedRethrow::~ScopedRethrow() { --rethrow_depth; }
bool ScopedRethrow::active() { return rethrow_depth > 0; }

QString error_text(const std::exception_ptr& error) {
  return QString::fromStdString(exception_text(error));
}

bool Lifeline::with_owner(const std::function<void(QObject*)>& fn) {
  // fn runs with the mutex held, so close() waits until a running callback finishes.
  std::lock_guard lock(mutex_);
  if (!owner_) return false;
  fn(owner_);
  return true;
}

void Lifeline::close() {
  std::lock_guard lock(mutex_);
  // After this, with_owner returns false and no longer calls fn.
  owner_ = nullptr;
}

}  // namespace velmora::qt
