// Calls into outside libraries that give the interpreter lock away on their own.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "velmora/common/call_gate.h"

namespace velmora::pyb {
namespace py = pybind11;

// An outside library that releases the lock inside a call (ONNX Runtime's session run and model
// loading, the speech engines' loading and decoding) takes it back inside a frame of its own
// that may not throw. Were the interpreter finalising by then, CPython would end the thread right
// there and the process would abort; the thread cannot park the way gil.h's guards do. So such
// calls go through the process's one gate instead: at exit, once the non-daemon threads have
// ended (an atexit callback, which runs before finalisation begins), the gate closes. A call
// that has not entered yet then parks for good, and the exit waits, without the lock, for the
// calls already inside to return: one call each (a VAD frame, one decode step). The thread that
// runs the exit is never held, nor is what it calls after closing the gate.

// Once in every module that makes such calls, at its initialisation (lock held): the first one
// in the process has Python's atexit close the gate.
void close_outside_calls_at_exit();

namespace detail {
// Parks the calling thread for good, the lock given away first.
[[noreturn]] void park_outside();
}  // namespace detail

// f() (lock held) as one call into an outside library, or parks the thread when the gate has
// closed. f's result and errors pass unchanged.
template <typename F>
auto outside_call(F&& f) {
  CallGate& gate = outside_call_gate();
  if (!gate.enter()) detail::park_outside();
  struct Leave {
    CallGate& gate;
    ~Leave() { gate.leave(); }
  } leave{gate};
  return std::forward<F>(f)();
}

// The next item of `iterator` as one outside call (an iterator whose every step runs the
// library, a generator that decodes as it is read); nothing at its end.
std::optional<py::object> outside_next(py::handle iterator);

}  // namespace velmora::pyb
