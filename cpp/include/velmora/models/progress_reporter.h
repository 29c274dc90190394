// Download progress aggregation: per-file reports of the repository client folded into one
// stream of (bytes done, total, file name) calls, with increments throttled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::models {

// Seconds between two calls caused by increments, unless the caller picks another interval.
inline constexpr double kDefaultEmitInterval = 0.2;

// Thread-safe. Byte counts saturate at the int64 maximum instead of wrapping. Every report holds
// the reporter's lock for its whole work, the call of `emit` included, so calls never overlap and
// arrive in the order the reports took the lock. `emit` must not report to the same reporter (the
// lock is not re-entrant).
class DownloadProgressReporter {
 public:
  // (bytes done, total or 0, file name or none). May throw; the throw leaves the report.
  using Emit = std::function<void(std::int64_t, std::int64_t, const std::optional<std::string>&)>;
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;

  static double steady_seconds();

  // target_size: the declared total (none or negative count as 0). has_callback false makes
  // every report only update the counts. interval: seconds between two increment calls.
  DownloadProgressReporter(std::optional<std::int64_t> target_size, bool has_callback,
                           double interval, Clock clock = &steady_seconds);

  void register_file(const std::string& filename, std::int64_t file_size, const Emit& emit);
  void update(const std::string& filename, std::int64_t delta_size, const Emit& emit);
  void finish(const std::string& filename, const Emit& emit);

  // For callers that take the lock themselves (acquire/release mark the owning thread).
  void acquire();
  void release();
  std::int64_t current_size_locked() const;
  std::int64_t target_size_locked() const;
  void emit_locked(bool force, const std::optional<std::string>& filename, const Emit& emit);

  std::int64_t target_size() const { return target_size_; }
  double interval() const { return interval_; }
  bool has_callback() const { return has_callback_; }
  // Snapshots, in announcement order. Safe from any thread, the lock holder's included.
  std::vector<std::pair<std::string, std::int64_t>> file_sizes() const;
  std::vector<std::pair<std::string, std::int64_t>> file_progress() const;
  double last_emit_at() const;

 private:
  struct Entry {
    std::string name;
    std::int64_t value = 0;
  };
  static std::int64_t* find(std::vector<Entry>& entries, const std::string& name);
  class Held;  // the lock, with the holding thread recorded
  bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

  const std::int64_t target_size_;
  const bool has_callback_;
  const double interval_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::vector<Entry> file_sizes_;     // guarded by mutex_
  std::vector<Entry> file_progress_;  // guarded by mutex_
  double last_emit_at_ = 0.0;         // guarded by mutex_
};

}  // namespace velmora::models
