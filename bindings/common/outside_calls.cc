// Calls into outside libraries that give the interpreter lock away, and their refusal at exit.
#include "outside_calls.h"

#include <new>
#include <string>
#include <vector>

#include "gil.h"
#include "static_object.h"

namespace velmora::pyb {

bool is_refusal(py::error_already_set& error) {
  if (!error.matches(PyExc_SystemExit)) return false;
  const py::object code = py::getattr(error.value(), "code", py::none());
  return PyUnicode_Check(code.ptr()) && code.cast<std::string>() == kOutsideCallsClosed;
}

namespace detail {

CallGate::ThreadKey thread_key() { return PyThread_get_thread_ident(); }

void refuse_outside_call() { throw ThreadEnds{}; }

}  // namespace detail

namespace {

// Set when the thread state of a thread whose call failed is cleared (the thread ends), through
// a capsule in the thread's own dictionary.
struct ThreadEnd {
  bool ended = false;
};
constexpr const char* kThreadEndKey = "velmora.outside_call_failed";

// A call's error noted after the gate closed: the error (a reference of ours) and its thread.
struct FailedCall {
  PyObject* error;
  ThreadEnd* thread;
};

// The errors noted, read and changed with the lock held only; never destroyed.
std::vector<FailedCall>& failed_calls() {
  static std::vector<FailedCall>& calls = *new std::vector<FailedCall>();
  return calls;
}

// The calling thread's end (lock held), or null when it cannot be had. Its capsule lives in the
// thread's dictionary, which the interpreter clears, the lock held, as the thread ends.
ThreadEnd* this_threads_end() {
  PyObject* dict = PyThreadState_GetDict();
  if (!dict) return nullptr;
  PyObject* found = PyDict_GetItemString(dict, kThreadEndKey);
  if (found) return static_cast<ThreadEnd*>(PyCapsule_GetPointer(found, kThreadEndKey));
  auto* end = new ThreadEnd();  // left to the process's end: the notes point to it
  PyObject* capsule = PyCapsule_New(end, kThreadEndKey, [](PyObject* held) {
    static_cast<ThreadEnd*>(PyCapsule_GetPointer(held, kThreadEndKey))->ended = true;
  });
  if (!capsule) return nullptr;
  const int stored = PyDict_SetItemString(dict, kThreadEndKey, capsule);
  Py_DECREF(capsule);
  return stored == 0 ? end : nullptr;
}

}  // namespace

namespace detail {

void note_failed_call(py::error_already_set& error) noexcept {
  if (!outside_call_gate().closed() || PyThread_get_thread_ident() == main_thread_ident()) return;
  // The error is held by `error` here, not by the thread state: nothing of Python's is pending.
  ThreadEnd* end = this_threads_end();
  PyObject* value = end ? error.value().ptr() : nullptr;
  if (!value) {
    PyErr_Clear();
    return;
  }
  try {
    failed_calls().push_back({value, end});
    Py_INCREF(value);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace detail

bool failed_calls_pending() {
  for (const FailedCall& call : failed_calls()) {
    if (!call.thread->ended && Py_REFCNT(call.error) > 1) return true;
  }
  return false;
}

void forget_failed_calls() {
  std::vector<FailedCall> calls;
  calls.swap(failed_calls());
  for (const FailedCall& call : calls) Py_DECREF(call.error);
}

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
