// Calls into outside libraries that give the interpreter lock away, closed at exit.
#include "outside_calls.h"

#include "gil.h"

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
  try {
    return outside_call([&] { return iterator.attr("__next__")(); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopIteration)) throw;
  }
  return std::nullopt;
}

}  // namespace velmora::pyb
