// The re-entrant lock with its holder recorded.
#include "velmora/common/reentrant_lock.h"

#include "velmora/common/timed_wait.h"

namespace velmora {

bool ReentrantLock::acquire(std::optional<std::chrono::duration<double>> timeout) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(mutex_);
  // A thread that already holds the lock only deepens the count and never waits, so taking the
  // lock twice on one thread does not block on itself.
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  // Other threads wait until depth_ falls to 0; false means the timeout passed first.
  if (!wait_seconds(free_, guard, timeout, [&] { return depth_ == 0; })) return false;
  owner_ = self;
  depth_ = 1;
  return true;
}

bool ReentrantLock::release() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A release by a thread that does not hold the lock returns false and changes nothing.
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--depth_ > 0) return true;
    owner_ = std::thread::id();
  }
  // One waiter is woken only once the count reaches 0, after the mutex is released.
  free_.notify_one();
  return true;
}

}  // namespace velmora
