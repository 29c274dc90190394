// The process's exit around calls into outside libraries: the wait, its signals, the terminate
// handler and the end past the wait.
//
// Each handler below says in what context it runs and what it may therefore do. Only the signal
// handler runs asynchronously; the terminate handler runs on a thread that is being unwound, and
// the end past the wait runs inside exit(), while other threads may still run.
#include "exit_policy.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#ifndef _WIN32
#include <dlfcn.h>
#include <execinfo.h>
#endif

#include "checks.h"
#include "gil.h"
#include "outside_calls.h"
#include "velmora/common/call_gate.h"

namespace velmora::pyb {
namespace {

// --- The terminate handler -----------------------------------------------------------------

// True when the calling thread is being ended by CPython's own unwinding: it took the lock back
// while the interpreter finalised, and the interpreter ended it there (PyThread_exit_thread,
// which unwinds it through pthread_exit). A frame that may not throw then turns that unwinding
// into std::terminate. Told by what a terminate handler sees: a thread of the interpreter's (it
// has a thread state), not the main one, the interpreter finalising, and that exit on its stack.
// backtrace loads its unwinder on its first call, which allocates: install_terminate_handler
// makes that first call. dladdr takes the dynamic loader's lock.
bool ended_by_the_interpreter() {
  if (!thread_ends_at_exit() || PyGILState_GetThisThreadState() == nullptr) return false;
#ifdef _WIN32
  return false;
#else
  void* frames[128];
  const int count = backtrace(frames, 128);
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_sname == nullptr) continue;
    if (std::strcmp(info.dli_sname, "PyThread_exit_thread") == 0 ||
        std::strcmp(info.dli_sname, "pthread_exit") == 0) {
      return true;
    }
  }
  return false;
#endif
}

// The handlers a terminate goes on to: the one that was there when ours was installed (the C++
// runtime's, or that of a library loaded before our modules), and the one to pass it to now.
// That is the first until the wait ends with a call still inside: ours then goes back in front of
// whatever a library installed since (whose handler passes on to the one it found: ours).
constinit std::atomic<std::terminate_handler> handler_before_ours{nullptr};
constinit std::atomic<std::terminate_handler> handler_after_ours{nullptr};
// Set on a thread once our handler runs there, so that a library's handler that passes the
// terminate back to ours goes on to the one before ours instead of round again.
constinit thread_local bool terminating = false;

// Runs on the thread that terminates, instead of returning from a frame that may not throw; may
// not return. A thread that CPython ends at exit parks for good, as CPython's own later versions
// hang such a thread, and the exit goes on. Every other terminate (a native thread's, a C++
// exception through a frame that may not throw) goes on to the handlers, message and abort
// included.
[[noreturn]] void park_or_terminate() {
  std::terminate_handler next = handler_before_ours.load();
  if (!terminating) {
    terminating = true;
    if (ended_by_the_interpreter()) park_forever();
    next = handler_after_ours.load();
  }
  if (next) next();
  std::abort();
}

// Once, at the first import.
void install_terminate_handler() {
#ifndef _WIN32
  void* frame = nullptr;
  backtrace(&frame, 1);  // its first call loads the unwinder: here, not in the handler
#endif
  const std::terminate_handler before = std::set_terminate(&park_or_terminate);
  handler_before_ours.store(before);
  handler_after_ours.store(before);
}

// Puts our handler in front again, before whatever a library has installed since.
void put_terminate_handler_first() {
  const std::terminate_handler now = std::get_terminate();
  if (now == &park_or_terminate) return;
  handler_after_ours.store(now);
  std::set_terminate(&park_or_terminate);
}

// --- The signals that end the wait ---------------------------------------------------------

// Notes a Ctrl-C (SIGINT) or a SIGTERM for its scope in place of the handler installed
// (Python's, whose KeyboardInterrupt or handler could not run in a wait without the lock).
// Where a signal is ignored it stays ignored; where it has its default action, it ends the
// process as it always does.
class StopSignals {
 public:
  StopSignals() {
#ifndef _WIN32
    for (std::size_t i = 0; i < kCount; ++i) {
      struct sigaction current {};
      if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
      const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                           (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
      if (!handled) continue;
      struct sigaction note {};
      note.sa_handler = &StopSignals::note;
      sigemptyset(&note.sa_mask);
      installed_[i] = sigaction(kSignals[i], &note, &earlier_[i]) == 0;
    }
#endif
  }
  ~StopSignals() { restore(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool came() const {
    for (const auto& came : came_) {
      if (came.load()) return true;
    }
    return false;
  }

  // Puts the earlier handlers back. A SIGTERM that came is then raised again, for Python's
  // handler, which notes it for Python's next look at its signals. A Ctrl-C only ended the wait.
  void restore() {
#ifndef _WIN32
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!installed_[i]) continue;
      installed_[i] = false;
      sigaction(kSignals[i], &earlier_[i], nullptr);
      if (kSignals[i] == SIGTERM && came_[i].load()) raise(SIGTERM);
    }
#endif
  }

 private:
#ifndef _WIN32
  static constexpr std::size_t kCount = 2;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM};
  // The signal handler. Async-signal-safe: it only stores to a lock-free atomic.
  static void note(int signum) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (kSignals[i] == signum) came_[i].store(true);
    }
  }
  struct sigaction earlier_[kCount] {};
  bool installed_[kCount] = {};
#else
  static constexpr std::size_t kCount = 0;
#endif
  static constinit inline std::atomic<bool> came_[kCount > 0 ? kCount : 1] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free);

// --- The end past the wait -----------------------------------------------------------------

#if defined(__GLIBC__)
// Flushes `stream` unless another thread holds its lock (inside a write, or blocked on a full
// pipe): the process is ending, and that thread may never give it back.
void flush_unless_held(std::FILE* stream) {
  if (ftrylockfile(stream) != 0) return;
  fflush_unlocked(stream);
  funlockfile(stream);
}

// Runs inside exit(), on the thread that exits, before the exit handlers registered earlier
// (on_exit runs the last registered first), while other threads may still run. When a call is
// still inside an outside library, the process ends here with `status` (the one it is exiting
// with), its standard streams flushed (Python has flushed its own by then), without running
// those handlers: the libraries' teardown of what the call still uses. When none is inside any
// more (it ended during the exit work that came after the wait), it returns and the exit goes on.
// It takes no lock that another thread may hold.
void end_if_calls_inside(int status, void*) {
  if (outside_call_gate().idle()) return;
  flush_unless_held(stdout);
  flush_unless_held(stderr);
  std::_Exit(status);
}
#endif

// --- The wait ------------------------------------------------------------------------------

// How often the wait looks again at the threads whose call failed.
constexpr std::chrono::milliseconds kFailedCallsLook{20};

// The wait's second part, until `deadline` or a signal (lock held): threads whose call left with
// an error after the gate closed, until each has dealt with it or ended (failed_calls_pending).
void wait_for_failed_calls(std::chrono::steady_clock::time_point deadline,
                           const StopSignals& signals) {
  while (failed_calls_pending() && !signals.came() && std::chrono::steady_clock::now() < deadline) {
    gil_release nogil;
    std::this_thread::sleep_for(kFailedCallsLook);
  }
}

// The atexit callback (main thread, lock held): closes the gate to every other thread and waits
// for the calls inside, then for the threads whose call failed meanwhile. When a call is still
// inside as the wait ends, ours is the terminate handler that runs first, and the process's exit
// ends early if one is still inside then. Python's handlers of the signals that came meanwhile
// run here, a SIGTERM that ended the wait among them, as CPython runs them between two bytecodes:
// otherwise they would wait for Python code of the exit work that follows, which there may not
// be. What a handler raises is raised from here.
void close_and_wait_at_exit() {
  const CallGate::ThreadKey closer = detail::thread_key();
  const auto deadline = std::chrono::steady_clock::now() + kOutsideCallsExitWait;
  StopSignals signals;
  bool empty = false;
  {
    gil_release nogil;
    empty = outside_call_gate().close_and_wait(closer, kOutsideCallsExitWait,
                                               [&] { return signals.came(); });
  }
  if (empty) wait_for_failed_calls(deadline, signals);
  forget_failed_calls();
  if (!empty) {
    put_terminate_handler_first();
#if defined(__GLIBC__)
    on_exit(&end_if_calls_inside, nullptr);
#endif
  }
  signals.restore();
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// True when the interpreter is already running its exit: finalising, or past the end of
// threading's shutdown (the atexit callbacks, which come once every non-daemon thread ended).
bool exit_under_way() {
  if (interpreter_finalizing()) return true;
  const py::module_ threading = import_parking("threading");
  if (!truth(py::getattr(threading, "_SHUTTING_DOWN", py::bool_(false)))) return false;
  const py::object main = threading.attr("main_thread")();
  for (py::handle thread : threading.attr("enumerate")()) {
    if (!thread.is(main) && !truth(thread.attr("daemon")) && truth(thread.attr("is_alive")())) {
      return false;  // still joining the non-daemon threads: atexit has not begun
    }
  }
  return true;
}

}  // namespace

void close_outside_calls_at_exit() {
  CallGate& gate = outside_call_gate();
  if (!gate.claim_closing()) return;
  install_terminate_handler();
  if (exit_under_way()) {
    gate.close(main_thread_ident());
    return;
  }
  py::cpp_function close(&close_and_wait_at_exit, py::name("close_outside_calls"));
  import_parking("atexit").attr("register")(close);
}

}  // namespace velmora::pyb
