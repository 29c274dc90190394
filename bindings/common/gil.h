// Threads, callbacks and queues across the GIL.
#pragma once

// pybind11's calls park only in units that read pybind11 through parked_calls.h.
#ifndef VELMORA_PARKED_CALLS
#error "compile with -include parked_calls.h (bindings/CMakeLists.txt)"
#endif

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "checks.h"
#include "velmora/common/blocking_queue.h"

namespace velmora::pyb {
namespace py = pybind11;

// Taking the interpreter lock back while the interpreter finalises: CPython ends such a
// thread from inside the call that takes the lock (pthread_exit), which unwinds it through our
// C++ frames and aborts the process at the first frame that may not throw. Every place that
// takes the lock goes through the guards below instead: a thread that would take it back during
// finalisation parks for good, never returning into Python or unwinding, and the process exits
// normally around it.

// True once the interpreter has begun to finalise (or is gone).
bool interpreter_finalizing();

// Parks the calling thread for good: what CPython itself does with a thread it ends at exit
// (PyThread_hang_thread). The thread holds nothing of ours there; process exit takes it down.
[[noreturn]] void park_forever();

// Notes which thread is the main one (the one that finalises, and so must never park).
// Called by init_module with the lock held.
void note_main_thread();

// The main thread's ident (threading.main_thread().ident), once noted.
unsigned long main_thread_ident();

// True on a thread that CPython ends when it takes the lock back: any but the main one, once the
// interpreter finalises.
bool thread_ends_at_exit();

// PyEval_RestoreThread(state), or parks the thread for good when the interpreter finalises.
void restore_thread(PyThreadState* state) noexcept;

// Releases the interpreter lock for its scope, like py::gil_scoped_release, and takes it back
// through restore_thread. Also usable as py::call_guard<pyb::gil_release>.
class gil_release {
 public:
  gil_release() : state_(PyEval_SaveThread()) {}
  ~gil_release() { restore_thread(state_); }
  gil_release(const gil_release&) = delete;
  gil_release& operator=(const gil_release&) = delete;

 private:
  PyThreadState* state_;
};

// The extra that runs a bound function's call (after its arguments converted, before its result
// converts) with the interpreter lock released: m.def("f", ..., pyb::kReleaseGil).
inline constexpr py::call_guard<gil_release> kReleaseGil{};

// f() with the interpreter lock released (its result must hold no Python object).
template <typename F>
auto without_gil(F&& f) {
  gil_release nogil;
  return std::forward<F>(f)();
}

// Takes the interpreter lock for its scope from any thread, like py::gil_scoped_acquire;
// parks the thread for good instead when the interpreter finalises.
class gil_acquire {
 public:
  gil_acquire();
  gil_acquire(const gil_acquire&) = delete;
  gil_acquire& operator=(const gil_acquire&) = delete;

 private:
  std::optional<py::gil_scoped_acquire> acquire_;
};

// Calling Python from a thread that may not be the main one: Python code may give the lock away
// and try to take it back after finalisation began; CPython then ends the thread from inside the
// call, and the unwinding would drop the Python objects of our frames without the lock. So every
// call parks such a thread for good at the innermost point, inside the frame of the C-API call:
// the objects of the frames around it are never touched again. There is one such frame (gil.cc),
// and the calls below go through it, besides pybind11's `obj(args...)` and `.attr("f")(...)`
// (parked_calls.h says which of pybind11's own calls it covers and which it does not). Python
// errors raise as usual (py::error_already_set); on the main thread nothing changes.

// `callable(*args, **kwargs)` (GIL held), for arguments already in a tuple and a dict.
py::object call_parking(py::handle callable, const py::tuple& args = py::tuple(),
                        const py::dict& kwargs = py::dict());
// The module `name`, imported as py::module_::import does (an import runs Python code). Code
// that may run on a worker thread imports through this.
py::module_ import_parking(const char* name);
// `from module import name`: the import and the attribute look-up (which may run Python code, a
// module's __getattr__) in the one parking frame.
py::object import_from_parking(const char* module, const char* name);

// Python's print(*args), as py::print makes it (the builtins of the running code; nothing when
// they no longer hold print, at exit); py::print calls it outside the parking frame.
void print_args(const py::tuple& args);
template <typename... Args>
void print(Args&&... args) {
  print_args(py::make_tuple(std::forward<Args>(args)...));
}

// py::dict(value): the value itself when it is a dict, else dict(value), which runs the keys()
// and __getitem__ of any other mapping (py::dict calls dict() outside the parking frame).
py::dict dict_of(py::handle value);

// py::str(value): the value itself when it is a str, else str(value), which runs the value's
// __str__ (a path's, an exception's; py::str calls it outside the parking frame).
py::str str_of(py::handle value);

// A Python object that C++ may copy and drop on any thread: the last owner takes the GIL to
// release it. Objects still held at interpreter exit are left alone.
std::shared_ptr<py::object> share_object(py::object object);

// A std::function that takes the GIL and calls `fn`. A Python error comes back to the C++ caller
// as py::error_already_set (safe to drop without the GIL).
template <typename... Args>
std::function<void(Args...)> callback_from(py::object fn) {
  auto held = share_object(std::move(fn));
  return [held](Args... args) {
    pyb::gil_acquire gil;
    call_parking(*held, py::make_tuple(std::forward<Args>(args)...));
  };
}

// What to hand an outside library in place of a host's Python callable `fn` that the library
// calls on a thread of its own or from inside its own native frames (whisper.cpp's segment
// callback): a callable that calls `fn` through call_parking with the arguments it gets and
// returns `fn`'s result; `fn`'s errors pass unchanged. Were CPython to end the thread inside
// `fn` while the interpreter finalises, the unwinding would reach the library's own guard of
// the lock, whose clean-up without the lock aborts the process; here the thread parks for good
// inside `fn`'s call instead. A value that is not callable (None) is returned as it is, for the
// library to judge.
py::object parking_callable(py::object fn);

// A threading.Thread (not started) whose target runs `body` with the GIL held on entry; the
// body releases the GIL itself around blocking work. An exception escaping `body` is logged by
// the threading module's excepthook, as for any Python thread.
py::object make_thread(std::function<void()> body, const std::string& name, bool daemon);

namespace detail {

// queue.Queue.get's reading of its time-out before it looks at the queue (block true, time-out
// not None), with Python's own operators on the value given: `timeout < 0` (ValueError
// "'timeout' must be a non-negative number" when true), then the end time `time() + timeout`,
// returned (time() being the monotonic clock). Any other error is Python's (OverflowError for an
// int too large for a float, ValueError for a comparison without one truth value), but a
// TypeError names `timeout`, Python's own as its cause: "timeout must be a number, not <type>"
// for a value that does not compare with 0, "timeout: <Python's text>" for one that does not add
// to a float.
py::object end_time(py::handle timeout);

// The wait left until `end` that Python's queue makes only once it must wait: `end - time()`,
// nothing when that is not above 0.0, else the seconds, converted as the running CPython's own
// lock converts a wait (OverflowError past threading.TIMEOUT_MAX; ValueError for NaN, on which
// Python's queue would poll for ever; a TypeError, for a kind the lock does not take, as
// "timeout: <Python's text>").
std::optional<double> remaining_wait(py::handle end);

}  // namespace detail

// queue.Queue.get(block, timeout) on a core queue, step for step in Python's order: with `block`
// false it only looks and never reads the time-out (not even its kind); with a None time-out it
// waits without limit; otherwise the time-out is read (detail::end_time) before the queue is
// looked at, an item that is there is returned whatever the time-out, and only a call that must
// wait converts what is left of it for the wait (detail::remaining_wait). Nothing when no item
// came. Called with the GIL held: the reading and the conversion run with it, the look and the wait
// without it. An item that arrives between the look and the wait is taken by the wait; one that
// arrives before a conversion that raises stays queued.
template <typename T>
std::optional<T> queue_get(BlockingQueue<T>& queue, py::handle block, py::handle timeout) {
  if (!truth(block)) return without_gil([&] { return queue.try_get(); });
  if (timeout.is_none()) return without_gil([&] { return queue.get(); });
  const py::object end = detail::end_time(timeout);
  if (auto item = without_gil([&] { return queue.try_get(); })) return item;
  const std::optional<double> seconds = detail::remaining_wait(end);
  if (!seconds) return std::nullopt;
  return without_gil([&] { return queue.get(std::chrono::duration<double>(*seconds)); });
}

// Lock.acquire(blocking=True, timeout=-1)'s two arguments, checked by the running CPython's own
// lock (so every refusal is its own: a time-out on a non-blocking call, a negative one other
// than -1, NaN, one too large): the wait in seconds, nullopt for none, 0 for a call that only
// tries.
std::optional<double> lock_acquire_args(py::handle blocking, py::handle timeout);

// Raises queue.Empty.
[[noreturn]] void raise_queue_empty();

// queue.Queue's reading methods on a binding class over a core queue: get(block=True,
// timeout=None), raising queue.Empty when nothing came, get_nowait(), qsize() and empty().
// `queue_of(self)` gives the core queue, `to_python(item)` an item's Python form.
template <typename Class, typename QueueOf, typename ToPython>
void def_queue_reads(Class& cls, QueueOf queue_of, ToPython to_python) {
  using Self = typename Class::type;
  cls.def(
         "get",
         [queue_of, to_python](Self& self, py::object block, py::object timeout) -> py::object {
           auto item = queue_get(queue_of(self), block, timeout);
           if (!item) raise_queue_empty();
           return to_python(*item);
         },
         py::arg("block") = true, py::arg("timeout") = py::none())
      .def("get_nowait", [](py::object self) { return self.attr("get")(py::arg("block") = false); })
      .def("qsize", [queue_of](Self& self) { return queue_of(self).size(); })
      .def("empty", [queue_of](Self& self) { return queue_of(self).empty(); });
}

}  // namespace velmora::pyb
