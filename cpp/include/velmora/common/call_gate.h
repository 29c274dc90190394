// A gate in front of calls that must not be running past some point (the process's exit): once
// closed it turns new calls away and waits for the ones already inside.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace velmora {

// Calls pass while it is open. close_and_wait() closes it and returns once every call that had
// entered has left; from then on enter() turns calls of other threads away, while the thread
// that closed it still passes (it may have work of its own to finish). Calls nest: a call that a
// thread makes while it is inside another (of any gate; the process has one) passes uncounted,
// since the closer waits for the outer one. Thread-safe; an open gate costs a call one atomic
// counter and flag.
//
//   if (!gate.enter()) park();  // closed: never enter
//   run_the_call();
//   gate.leave();               // once for each enter() that returned true
class CallGate {
 public:
  // True when the call may go on (and must leave() afterwards); false when the gate is closed
  // to this thread, with nothing to undo.
  bool enter();
  void leave();

  // Closes the gate and waits, without limit, until no call is inside. Returns at once when the
  // gate is already closed.
  void close_and_wait();

  // True for the first caller only: the one that arranges for close_and_wait() to run.
  bool claim_closing();

 private:
  void left_one();

  std::atomic<std::size_t> inside_ = 0;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> claimed_ = false;
  std::mutex mutex_;
  std::condition_variable empty_;
  std::thread::id closer_;  // guarded by mutex_, set before closed_
};

// The process's gate for calls into outside libraries that give the interpreter lock away on
// their own; never destroyed, so threads still inside a call while the process ends may use it.
CallGate& outside_call_gate();

}  // namespace velmora
