// Calls into outside libraries that give the interpreter lock away, closed at exit.
#include "outside_calls.h"

#include "gil.h"
#include "static_object.h"

namespace velmora::pyb {

void close_outside_calls_at_exit() {
  if (!outside_call_gate().claim_closing()) return;
  py::cpp_function close(
      [] {
        gil_release nogil;
        outside_call_gate().close_and_wait();
      },
      py::name("close_outside_calls"));
  import_parking("atexit").attr("register")(close);
}

namespace detail {

void park_outside() {
  PyEval_SaveThread();
  park_forever();
}

}  // namespace detail

std::optional<py::object> outside_next(py::handle iterator) {
  // next(iterator, end): the end is told by a value of its own rather than by an exception.
  const py::handle next = static_object([] { return import_from_parking("builtins", "next"); });
  const py::handle end = static_object([] { return import_from_parking("builtins", "object")(); });
  py::object item = outside_call([&] { return call_parking(next, py::make_tuple(iterator, end)); });
  if (item.is(end)) return std::nullopt;
  return item;
}

}  // namespace velmora::pyb
