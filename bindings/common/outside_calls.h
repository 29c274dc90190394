// Calls into outside libraries that give the interpreter lock away on their own.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "velmora/common/call_gate.h"
#include "velmora/common/error.h"

namespace velmora::pyb {
namespace py = pybind11;

// An outside library that releases the lock inside a call (ONNX Runtime's session run, loading
// and freeing, the speech engines' loading, decoding and freeing) takes it back inside a frame of
// its own that may not throw. Were the interpreter finalising by then, CPython would end the
// thread right there and the process would abort; the thread cannot park the way gil.h's guards
// do. So such calls, and the drop of every such object's last reference, go through the
// process's one gate instead.
//
// The gate closes at interpreter exit (exit_policy.h says when, how long it waits for the calls
// inside, and how the process ends when one is still inside after that). From then on a call from
// any thread but the one running the exit is refused instead of starting, and the refusal ends
// that thread at once and quietly, as sys.exit() in a thread does: it raises
// SystemExit(kOutsideCallsClosed), which threading's hook ignores and `except Exception` does not
// catch, and as velmora::ThreadEnds through C++, which our own handlers let pass unlogged. Nothing
// parks holding a lock of ours or of the host, and nothing is printed while the interpreter
// finalises (a daemon thread inside a write to a buffered stderr then makes CPython abort the
// process).

// The SystemExit's text (its code) for a call refused once the gate has closed.
inline constexpr const char* kOutsideCallsClosed =
    "cannot start a model runtime call after interpreter shutdown";

// True when `error`, back from Python, is the refusal: SystemExit(kOutsideCallsClosed). Lock held.
bool is_refusal(py::error_already_set& error);

namespace detail {
// The calling thread's key for the gate: the interpreter's thread ident.
CallGate::ThreadKey thread_key();
// Throws velmora::ThreadEnds, which reaches Python as SystemExit(kOutsideCallsClosed).
[[noreturn]] void refuse_outside_call();
// Notes `error` leaving a call while the gate is closed, on any thread but the main one, still
// inside the gate (lock held). Never raises.
void note_failed_call(py::error_already_set& error) noexcept;
}  // namespace detail

// f() (lock held) as one call into an outside library, or the refusal (velmora::ThreadEnds)
// without calling it when the gate has closed to this thread. f's result and errors pass
// unchanged; a Python error that leaves the call once the gate has closed is noted for the
// exit's wait (failed_calls_pending).
template <typename F>
auto outside_call(F&& f) {
  CallGate& gate = outside_call_gate();
  if (!gate.enter(&detail::thread_key)) detail::refuse_outside_call();
  struct Leave {
    CallGate& gate;
    ~Leave() { gate.leave(); }
  } leave{gate};
  try {
    return std::forward<F>(f)();
  } catch (py::error_already_set& error) {
    detail::note_failed_call(error);
    throw;
  }
}

// True while a thread whose call left with a Python error after the gate closed still deals with
// that error: the thread has not ended, and something besides this note still holds the error
// (it propagates, an `except` clause or threading's hook handles it, the thread reports it). Lock
// held.
bool failed_calls_pending();

// Lets go of the errors noted (lock held, on the thread that runs the exit).
void forget_failed_calls();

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
