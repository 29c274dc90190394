// Calls into outside libraries that give the interpreter lock away on their own.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <optional>
#include <utility>

#include "velmora/common/call_gate.h"

namespace velmora::pyb {
namespace py = pybind11;

// An outside library that releases the lock inside a call (ONNX Runtime's session run, loading
// and freeing, the speech engines' loading, decoding and freeing) takes it back inside a frame of
// its own that may not throw. Were the interpreter finalising by then, CPython would end the
// thread right there and the process would abort; the thread cannot park the way gil.h's guards
// do. So such calls, and the drop of every such object's last reference, go through the
// process's one gate instead.
//
// The gate's closing is registered with Python's atexit at the first import of any of our
// modules, so it runs after the exit work that the host registers later (atexit runs the last
// registered first). It closes the gate and waits, without the lock, for the calls already
// inside: at most kOutsideCallsExitWait, and a Ctrl-C ends the wait at once. From then on a call
// from any thread but the one running the exit raises RuntimeError (kOutsideCallsClosed) instead
// of starting: nothing parks holding a lock of ours or of the host. A call still inside when the
// wait ends is left to finish, or to be ended at the exit: a thread that CPython ends inside
// such a library parks for good instead of aborting the process (the exit goes on with its own
// status).

// How long the exit waits for the calls still inside.
inline constexpr std::chrono::seconds kOutsideCallsExitWait{5};

// The RuntimeError's text for a call refused once the gate has closed.
inline constexpr const char* kOutsideCallsClosed =
    "cannot start a model runtime call after interpreter shutdown";

// Once per process, at the first import of any of our modules (init_module; lock held): has
// Python's atexit close the gate. When that import happens while the interpreter already exits
// (a daemon thread importing while the atexit callbacks run, which would never call one
// registered now), the gate closes at once to every thread but the main one, which runs the exit.
void close_outside_calls_at_exit();

namespace detail {
// The calling thread's key for the gate: the interpreter's thread ident.
CallGate::ThreadKey thread_key();
// Raises RuntimeError(kOutsideCallsClosed).
[[noreturn]] void refuse_outside_call();
}  // namespace detail

// f() (lock held) as one call into an outside library, or RuntimeError(kOutsideCallsClosed)
// without calling it when the gate has closed to this thread. f's result and errors pass
// unchanged.
template <typename F>
auto outside_call(F&& f) {
  CallGate& gate = outside_call_gate();
  if (!gate.enter(&detail::thread_key)) detail::refuse_outside_call();
  struct Leave {
    CallGate& gate;
    ~Leave() { gate.leave(); }
  } leave{gate};
  return std::forward<F>(f)();
}

// Drops `object`'s reference (lock held), as one outside call: when it is the last one, the
// library frees its object there. Once the gate has closed to this thread the reference is left
// held instead (the process is ending; the object goes with it). Never raises.
void drop_outside(py::object& object) noexcept;

// An outside library's object held by a local: dropped through drop_outside when the scope ends,
// on every path.
class OutsideObject {
 public:
  explicit OutsideObject(py::object object) : object_(std::move(object)) {}
  ~OutsideObject() { drop_outside(object_); }
  OutsideObject(const OutsideObject&) = delete;
  OutsideObject& operator=(const OutsideObject&) = delete;

  const py::object& operator*() const { return object_; }
  const py::object* operator->() const { return &object_; }

 private:
  py::object object_;
};

// The next item of `iterator` as one outside call (an iterator whose every step runs the
// library, a generator that decodes as it is read); nothing at its end.
std::optional<py::object> outside_next(py::handle iterator);

}  // namespace velmora::pyb
