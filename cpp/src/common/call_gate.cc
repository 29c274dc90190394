// A gate that turns calls away once closed and waits for the ones inside.
#include "velmora/common/call_gate.h"

namespace velmora {
namespace {

// Calls of this thread that are inside a gate (any gate: calls nest within one library call).
thread_local std::size_t calls_inside = 0;

}  // namespace

bool CallGate::enter() {
  if (calls_inside > 0) {
    ++calls_inside;
    return true;
  }
  // Counted before the flag is read: a closer that sets the flag after this read sees the count.
  inside_.fetch_add(1);
  if (closed_.load()) {
    bool closer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closer = closer_ == std::this_thread::get_id();
    }
    if (!closer) {
      left_one();
      return false;
    }
  }
  ++calls_inside;
  return true;
}

void CallGate::leave() {
  if (--calls_inside == 0) left_one();
}

void CallGate::left_one() {
  if (inside_.fetch_sub(1) == 1 && closed_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    empty_.notify_all();
  }
}

void CallGate::close_and_wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_.load()) return;
  closer_ = std::this_thread::get_id();
  closed_.store(true);
  empty_.wait(lock, [this] { return inside_.load() == 0; });
}

bool CallGate::claim_closing() { return !claimed_.exchange(true); }

CallGate& outside_call_gate() {
  static CallGate& gate = *new CallGate();
  return gate;
}

}  // namespace velmora
