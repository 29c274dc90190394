// Calls into outside libraries that give the interpreter lock away, and their refusal at exit.
#include "outside_calls.h"

#include <string>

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
