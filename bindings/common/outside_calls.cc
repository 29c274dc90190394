// Calls into outside libraries that give the interpreter lock away, closed at exit.
#include "outside_calls.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#ifndef _WIN32
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>
#endif

#include "checks.h"
#include "gil.h"
#include "static_object.h"

namespace velmora::pyb {
namespace {

// True when the calling thread is being ended by CPython's own unwinding: it took the lock back
// while the interpreter finalised, and the interpreter ended it there (PyThread_exit_thread,
// which unwinds it through pthread_exit). A frame that may not throw then turns that unwinding
// into std::terminate. Told by what a terminate handler sees: a thread of the interpreter's (it
// has a thread state), not the main one, the interpreter finalising, and that exit on its stack.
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

// A library frame that may not throw, ended by CPython at exit (its thread took the lock back
// while the interpreter finalised), calls std::terminate: such a thread parks for good instead,
// as CPython's own later versions hang it, and the exit goes on. Every other terminate (a native
// thread's, a C++ exception through a frame that may not throw) goes to the handler that was
// there before, message and abort included.
constinit std::atomic<std::terminate_handler> earlier_terminate{nullptr};

[[noreturn]] void park_or_terminate() {
  if (ended_by_the_interpreter()) park_forever();
  if (std::terminate_handler earlier = earlier_terminate.load()) earlier();
  std::abort();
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
      note.sa_handler = [](int) { came_.store(true); };
      sigemptyset(&note.sa_mask);
      installed_[i] = sigaction(kSignals[i], &note, &earlier_[i]) == 0;
    }
#endif
  }
  ~StopSignals() {
#ifndef _WIN32
    for (std::size_t i = 0; i < kCount; ++i) {
      if (installed_[i]) sigaction(kSignals[i], &earlier_[i], nullptr);
    }
#endif
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool came() const { return came_.load(); }

 private:
  static constinit inline std::atomic<bool> came_{false};
#ifndef _WIN32
  static constexpr std::size_t kCount = 2;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM};
  struct sigaction earlier_[kCount] {};
  bool installed_[kCount] = {};
#endif
};

#if defined(__GLIBC__)
// Ends the process with `status` (the one it is exiting with), its C streams flushed, without
// running the exit handlers registered before this one: the libraries' teardown of what a call
// still inside may be using. Python has flushed its own streams by the time exit() runs this.
void end_with_status(int status, void*) {
  std::fflush(nullptr);
  std::_Exit(status);
}
#endif

// The atexit callback: closes the gate to every other thread and waits for the calls inside.
// When one is still inside as the wait ends, the process ends as soon as it calls exit(), with
// its own status, before the libraries' exit handlers run.
void close_and_wait_at_exit() {
  const CallGate::ThreadKey closer = detail::thread_key();
  StopSignals signals;
  gil_release nogil;
  const bool empty = outside_call_gate().close_and_wait(closer, kOutsideCallsExitWait,
                                                        [&] { return signals.came(); });
#if defined(__GLIBC__)
  if (!empty) on_exit(&end_with_status, nullptr);
#else
  static_cast<void>(empty);
#endif
}

}  // namespace

void close_outside_calls_at_exit() {
  CallGate& gate = outside_call_gate();
  if (!gate.claim_closing()) return;
  earlier_terminate.store(std::set_terminate(&park_or_terminate));
  if (exit_under_way()) {
    gate.close(main_thread_ident());
    return;
  }
  py::cpp_function close(&close_and_wait_at_exit, py::name("close_outside_calls"));
  import_parking("atexit").attr("register")(close);
}

bool is_refusal(py::error_already_set& error) {
  if (!error.matches(PyExc_SystemExit)) return false;
  const py::object code = py::getattr(error.value(), "code", py::none());
  return PyUnicode_Check(code.ptr()) && code.cast<std::string>() == kOutsideCallsClosed;
}

namespace detail {

CallGate::ThreadKey thread_key() { return PyThread_get_thread_ident(); }

void refuse_outside_call() { throw ThreadEnds{}; }

}  // namespace detail

void drop_outside(py::object& object) noexcept {
  if (!object) return;
  CallGate& gate = outside_call_gate();
  if (!gate.enter(&detail::thread_key)) {
    object.release();  // left to the process's end
    return;
  }
  object = py::object();
  gate.leave();
}

std::optional<py::object> outside_next(py::handle iterator) {
  // next(iterator, end): the end is told by a value of its own rather than by an exception.
  const py::handle next = static_object([] { return import_from_parking("builtins", "next"); });
  const py::handle end = static_object([] { return import_from_parking("builtins", "object")(); });
  py::object item = outside_call([&] { return call_parking(next, py::make_tuple(iterator, end)); });
  if (item.is(end)) return std::nullopt;
  return item;
}

}  // namespace velmora::pyb
