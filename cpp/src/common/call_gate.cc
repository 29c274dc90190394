// A gate that turns calls away once closed and waits, for a bounded time, for the ones inside.
#include "velmora/common/call_gate.h"

#include <new>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace velmora {
namespace {

// Calls of this thread that are inside a gate (any gate: calls nest within one library call).
thread_local std::size_t calls_inside = 0;

}  // namespace

bool CallGate::enter(ThreadKey (*current)()) {
  if (calls_inside > 0) {
    ++calls_inside;
    return true;
  }
  // Counted before the flag is read: a closer that sets the flag after this read sees the count.
  inside_.fetch_add(1);
  if (closed_.load() && current() != closer_.load()) {
    left_one();
    return false;
  }
  ++calls_inside;
  return true;
}

void CallGate::leave() {
  if (--calls_inside == 0) left_one();
}

void CallGate::left_one() {
  inside_.fetch_sub(1);
  if (closed_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    empty_.notify_all();
  }
}

void CallGate::close(ThreadKey closer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_.load()) return;
  closer_.store(closer);
  closed_.store(true);
}

bool CallGate::close_and_wait(ThreadKey closer, std::chrono::steady_clock::duration limit,
                              const std::function<bool()>& interrupted,
                              std::chrono::steady_clock::duration slice) {
  close(closer);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (idle()) return true;
      if (now >= deadline) return false;
      if (empty_.wait_for(lock, std::min(slice, deadline - now), [this] { return idle(); })) {
        return true;
      }
    }
    if (interrupted()) return idle();
  }
}

// The closer's own calls (it may close from inside one) are not waited for.
bool CallGate::idle() const { return inside_.load() <= (calls_inside > 0 ? 1u : 0u); }

bool CallGate::claim_closing() { return !claimed_.exchange(true); }

void CallGate::reset_after_fork() {
  new (&mutex_) std::mutex();
  new (&empty_) std::condition_variable();
  inside_.store(calls_inside > 0 ? 1 : 0);
}

CallGate& outside_call_gate() {
  static CallGate& gate = []() -> CallGate& {
    CallGate& made = *new CallGate();
#ifndef _WIN32
    pthread_atfork(nullptr, nullptr, [] { outside_call_gate().reset_after_fork(); });
#endif
    return made;
  }();
  return gate;
}

}  // namespace velmora
