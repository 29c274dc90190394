// Threads, callbacks and shared objects across the GIL.
#include "gil.h"

#include "checks.h"

namespace velmora::pyb {
namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

}  // namespace

std::shared_ptr<py::object> share_object(py::object object) {
  return std::shared_ptr<py::object>(new py::object(std::move(object)), [](py::object* p) {
    if (!Py_IsInitialized() || interpreter_finalizing()) {
      p->release();  // the interpreter is gone or going: do not touch the object
    } else {
      py::gil_scoped_acquire gil;
      p->dec_ref();
      p->release();
    }
    delete p;
  });
}

py::object make_thread(std::function<void()> body, const std::string& name, bool daemon) {
  py::cpp_function target([body = std::move(body)]() { body(); });
  return py::module_::import("threading")
      .attr("Thread")(py::arg("target") = target, py::arg("name") = name,
                      py::arg("daemon") = daemon);
}

std::optional<double> timeout_arg(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  double t = require_number(value, name);
  if (t < 0) throw py::value_error("'" + std::string(name) + "' must be a non-negative number");
  return t;
}

}  // namespace velmora::pyb
