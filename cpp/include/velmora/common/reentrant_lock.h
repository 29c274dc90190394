// A re-entrant lock that knows its holder, as Python's threading.RLock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {

// The holding thread may take it again; each take needs its release, and only the holder may
// release. Usable with std::lock_guard. Thread-safe.
class ReentrantLock {
 public:
  void lock() { acquire(std::nullopt); }
  void unlock() { release(); }

  // Takes the lock, waiting up to `timeout`: nullopt waits without limit, zero or less only
  // tries, one beyond what the clock counts waits without limit. Returns whether it was taken.
  bool acquire(std::optional<std::chrono::duration<double>> timeout);

  // Gives up one take. False, with nothing changed, when the calling thread does not hold it.
  bool release();

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  std::thread::id owner_;  // guarded by mutex_; no thread while depth_ is 0
  std::size_t depth_ = 0;  // guarded by mutex_
};

}  // namespace velmora
