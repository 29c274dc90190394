// What the Qt backends need of the host (its configuration store, id generator, logger,
// threads), as plain interfaces; the Python bindings implement them. Also the two rules every
// backend keeps: no exception leaves a slot called by Qt, and a detached worker emits only
// while its backend lives.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "velmora/common/error.h"
#include "velmora/common/log.h"

namespace velmora::qt {

// The host's configuration store, addressed by dotted keys. Tables come back as OrderedMap.
// Every call may throw (the host's error, e.g. a Python one); callable from any thread.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // The value at `key`, or `fallback` when the store holds none there.
  virtual QVariant get(const QString& key, const QVariant& fallback = QVariant()) = 0;
  // Stores `value` at `key`, creating the tables on the way (in memory).
  virtual void set(const QString& key, const QVariant& value) = 0;
  // Writes the file; the store logs and swallows its own failures.
  virtual void save() = 0;
};

// The host services every configuration backend uses.
struct BackendHost {
  std::shared_ptr<ConfigStore> config;
  std::function<QString(const QString&)> generate_id;  // a new record id from a name
  log::Logger logger;
};

void log_info(const log::Logger& logger, const QString& message);
void log_warning(const log::Logger& logger, const QString& message);
void log_error(const log::Logger& logger, const QString& message);

// Slots run from two kinds of callers: Qt (QML, signal delivery), where an exception must not
// pass, and the Python bindings, which want the error raised to their caller. The bindings
// mark their calls with a ScopedRethrow on the calling thread; everywhere else guard_slot
// logs the error and returns the neutral value.
class ScopedRethrow {
 public:
  ScopedRethrow();
  ~ScopedRethrow();
  ScopedRethrow(const ScopedRethrow&) = delete;
  ScopedRethrow& operator=(const ScopedRethrow&) = delete;
  static bool active();
};

// Text of an error a catch-all took (velmora::catching), for log lines and failure messages.
QString error_text(const std::exception_ptr& error);

template <typename R, typename F>
R guard_slot(const log::Logger& logger, const char* slot, F&& body, R neutral) {
  if (ScopedRethrow::active()) return body();
  std::optional<R> result;
  const std::exception_ptr error = catching([&] { result.emplace(body()); });
  if (!error) return std::move(*result);
  log_error(logger, QString::fromUtf8(slot) + ": " + error_text(error));
  return neutral;
}

template <typename F>
void guard_slot(const log::Logger& logger, const char* slot, F&& body) {
  if (ScopedRethrow::active()) return body();
  const std::exception_ptr error = catching(body);
  if (error) log_error(logger, QString::fromUtf8(slot) + ": " + error_text(error));
}

// Lets a detached worker reach its backend only while the backend lives: the backend's
// destructor calls close(), which waits for a running emit() and refuses later ones. Workers
// hold the shared_ptr, never the backend. emit() must be called without the interpreter lock
// (a direct connection's receiver may need it while the destructor waits).
class Lifeline {
 public:
  explicit Lifeline(QObject* owner) : owner_(owner) {}
  // Runs `fn(owner)` when the owner is still alive; returns whether it ran.
  bool with_owner(const std::function<void(QObject*)>& fn);
  void close();

 private:
  std::mutex mutex_;
  QObject* owner_;
};

}  // namespace velmora::qt
