// Calls into outside libraries that give the interpreter lock away, closed at exit.
#include "outside_calls.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>

#include "checks.h"
#include "gil.h"
#include "static_object.h"

namespace velmora::pyb {
namespace {

// A library frame that may not throw, ended by CPython at exit (its thread took the lock back
// while the interpreter finalised), calls std::terminate: such a thread parks for good instead,
// as CPython's own later versions hang it, and the exit goes on. Anything else terminates as
// before.
constinit std::atomic<std::terminate_handler> earlier_terminate{nullptr};

[[noreturn]] void park_or_terminate() {
  if (thread_ends_at_exit()) park_forever();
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

// Notes a Ctrl-C (SIGINT) for its scope in place of the handler installed (Python's, whose
// KeyboardInterrupt could not be raised in a wait without the lock). Where SIGINT is ignored it
// stays ignored; where it has its default action, Ctrl-C ends the process as it always does.
class CtrlCWatch {
 public:
  CtrlCWatch() {
#ifndef _WIN32
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0) return;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
    if (!handled) return;
    struct sigaction note {};
    note.sa_handler = [](int) { pressed_.store(true); };
    sigemptyset(&note.sa_mask);
    installed_ = sigaction(SIGINT, &note, &earlier_) == 0;
#endif
  }
  ~CtrlCWatch() {
#ifndef _WIN32
    if (installed_) sigaction(SIGINT, &earlier_, nullptr);
#endif
  }
  CtrlCWatch(const CtrlCWatch&) = delete;
  CtrlCWatch& operator=(const CtrlCWatch&) = delete;

  bool pressed() const { return pressed_.load(); }

 private:
  static constinit inline std::atomic<bool> pressed_{false};
#ifndef _WIN32
  struct sigaction earlier_ {};
  bool installed_ = false;
#endif
};

// The atexit callback: closes the gate to every other thread and waits for the calls inside.
void close_and_wait_at_exit() {
  const CallGate::ThreadKey closer = detail::thread_key();
  CtrlCWatch ctrl_c;
  gil_release nogil;
  outside_call_gate().close_and_wait(closer, kOutsideCallsExitWait,
                                     [&] { return ctrl_c.pressed(); });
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

namespace detail {

CallGate::ThreadKey thread_key() { return PyThread_get_thread_ident(); }

void refuse_outside_call() {
  PyErr_SetString(PyExc_RuntimeError, kOutsideCallsClosed);
  throw py::error_already_set();
}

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
