// Condition waits bounded by a time-out in seconds, as Python callers give them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace velmora {

// Waits on `cv` (with `lock` held) until `ready()` holds or `timeout` has passed, and returns
// ready(). nullopt waits without limit; zero or less only looks; one that reaches beyond what
// the clock counts (centuries) waits without limit too.
template <typename Ready>
bool wait_seconds(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  std::optional<std::chrono::duration<double>> timeout, Ready ready) {
  if (!timeout) {
    cv.wait(lock, ready);
  } else if (timeout->count() > 0) {
    // The deadline is counted here rather than by wait_for, whose now + timeout overflows
    // (and ends the wait at once) for a time-out near or beyond the clock's range.
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const std::chrono::duration<double> room =
        Clock::time_point::max() - now - std::chrono::seconds(1);
    if (*timeout >= room) {
      cv.wait(lock, ready);
    } else {
      cv.wait_until(lock, now + std::chrono::duration_cast<Clock::duration>(*timeout), ready);
    }
  }
  return ready();
}

}  // namespace velmora
