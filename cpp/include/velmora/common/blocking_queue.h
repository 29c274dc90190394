// Unbounded thread-safe FIFO with blocking, time-limited gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "velmora/common/timed_wait.h"

namespace velmora {

// Any thread may put or get. get() waits until an item arrives, the time-out passes or the
// queue is woken by wake_all(); it returns nothing in the last two cases.
template <typename T>
class BlockingQueue {
 public:
  void put(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  // Puts an item back at the head, for a taker that must return what it took.
  void put_front(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_front(std::move(item));
    }
    ready_.notify_one();
  }

  // timeout: nullopt waits without limit; zero or less only looks; one that reaches beyond what
  // the clock counts (centuries) waits without limit too.
  std::optional<T> get(std::optional<std::chrono::duration<double>> timeout = std::nullopt) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto seen_wakes = wakes_;
    wait_seconds(ready_, lock, timeout, [&] { return !items_.empty() || wakes_ != seen_wakes; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<T> try_get() { return get(std::chrono::duration<double>(0)); }

  // Wakes every waiting get(); they return nothing unless an item is there.
  void wake_all() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wakes_;
    }
    ready_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  unsigned long wakes_ = 0;
};

}  // namespace velmora
