// A gate in front of calls that must not be running past some point (the process's exit): once
// closed it turns new calls away and waits, for a bounded time, for the ones already inside.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace velmora {

// Calls pass while it is open. Closing it names the one thread that still passes (the one that
// runs the exit: it may have work of its own to finish); every other thread is turned away from
// then on. Calls nest: a call that a thread makes while it is inside another (of any gate; the
// process has one) passes uncounted, since the closer waits for the outer one. Threads are named
// by a key the caller chooses (the interpreter's thread ident). Thread-safe; an open gate costs a
// call one thread-local check, one atomic counter and one flag.
//
//   if (!gate.enter(current_key)) refuse();  // closed to this thread: never entered
//   run_the_call();
//   gate.leave();                            // once for each enter() that returned true
//
// A process forked while calls are inside starts with a gate that counts only the forking
// thread's own calls: the child has no other thread.
class CallGate {
 public:
  using ThreadKey = unsigned long;

  // True when the call may go on (and must leave() afterwards); false when the gate is closed
  // to this thread, with nothing to undo. `current` gives the calling thread's key; it is only
  // called once the gate has closed.
  bool enter(ThreadKey (*current)());
  void leave();

  // Closes the gate to every thread but `closer`, without waiting. Later closings keep the first
  // closer.
  void close(ThreadKey closer);

  // Closes the gate (as close) and waits until no call is inside, until `limit` has passed, or
  // until `interrupted()` (called every `slice`, without the gate's lock) says to stop. True when
  // no call was left inside.
  bool close_and_wait(ThreadKey closer, std::chrono::steady_clock::duration limit,
                      const std::function<bool()>& interrupted,
                      std::chrono::steady_clock::duration slice = std::chrono::milliseconds(20));

  // True once the gate has been closed.
  bool closed() const { return closed_.load(); }

  // True when no call is inside but the calling thread's own. Lock-free: safe where the process
  // is ending (inside exit()).
  bool idle() const;

  // True for the first caller only: the one that arranges for the gate's closing.
  bool claim_closing();

  // In a child process just forked (only the forking thread runs there): the count becomes that
  // thread's own calls, and the lock and condition are made anew (another thread may have held
  // them at the fork).
  void reset_after_fork();

 private:
  void left_one();

  std::atomic<std::size_t> inside_ = 0;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> claimed_ = false;
  std::atomic<ThreadKey> closer_ = 0;  // set before closed_
  std::mutex mutex_;
  std::condition_variable empty_;
};

// The process's gate for calls into outside libraries that give the interpreter lock away on
// their own; never destroyed, so threads still inside a call while the process ends may use it.
CallGate& outside_call_gate();

}  // namespace velmora
