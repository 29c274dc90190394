// Threads, callbacks and shared objects across the GIL.
#include "gil.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <type_traits>

#include "checks.h"

namespace velmora::pyb {
void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

std::atomic<unsigned long> main_thread_ident{0};

// Finalisation runs on the main thread, which may still release and take the lock (object
// clean-up during module teardown): only other threads are ended, so only they park.
bool must_park() {
  return interpreter_finalizing() &&
         PyThread_get_thread_ident() != main_thread_ident.load(std::memory_order_relaxed);
}

}  // namespace

bool interpreter_finalizing() {
  if (!Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

void note_main_thread() {
  if (main_thread_ident.load(std::memory_order_relaxed) != 0) return;
  py::object ident = py::module_::import("threading").attr("main_thread")().attr("ident");
  main_thread_ident.store(ident.cast<unsigned long>(), std::memory_order_relaxed);
}

namespace {

// Parks the thread when the unwinding that CPython uses to end it at exit reaches this frame.
// The thread parks from the clean-up of a local, not from a handler: the runtime terminates the
// process when that unwinding is caught while the thread is already handling an exception (a
// catch-all that logs calls into Python from inside its handler), and a clean-up has no such
// limit. Callers let a thrown C++ exception pass by marking the guard in a typed handler, which
// that unwinding never enters.
class ParkWhenEnded {
 public:
  ParkWhenEnded() = default;
  ParkWhenEnded(const ParkWhenEnded&) = delete;
  ParkWhenEnded& operator=(const ParkWhenEnded&) = delete;
  ~ParkWhenEnded() {
    if (!passed_) park_forever();
  }
  void pass() { passed_ = true; }

 private:
  bool passed_ = false;
};

// f(), parking the thread when CPython ends it inside.
template <typename F>
auto parking(F&& f) {
  ParkWhenEnded park;
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      park.pass();
    } else {
      auto result = f();
      park.pass();
      return result;
    }
  } catch (const std::exception&) {
    park.pass();
    throw;
  }
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
  if (must_park()) park_forever();
  // Finalisation may begin while this thread waits for the lock: CPython then ends the thread.
  parking([&] { PyEval_RestoreThread(state); });
}

gil_acquire::gil_acquire() {
  if (must_park()) park_forever();
  parking([&] { acquire_.emplace(); });
}

py::object call_parking(py::handle callable, const py::tuple& args, const py::dict& kwargs) {
  PyObject* result =
      parking([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object import_parking(const char* name) {
  static PyObject* import_module = [] {
    return py::object(py::module_::import("importlib").attr("import_module")).release().ptr();
  }();
  return call_parking(import_module, py::make_tuple(name));
}

std::shared_ptr<py::object> share_object(py::object object) {
  return std::shared_ptr<py::object>(new py::object(std::move(object)), [](py::object* p) {
    if (interpreter_finalizing()) {
      p->release();  // the interpreter is gone or going: do not touch the object
    } else {
      gil_acquire gil;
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
  // As Python's own waits (queue.Queue.get, Lock.acquire): beyond threading.TIMEOUT_MAX a
  // time-out cannot be represented and is refused rather than waited.
  static const double timeout_max =
      py::module_::import("_thread").attr("TIMEOUT_MAX").cast<double>();
  if (t > timeout_max) {
    PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
    throw py::error_already_set();
  }
  return t;
}

void raise_queue_empty() {
  PyErr_SetNone(py::module_::import("queue").attr("Empty").ptr());
  throw py::error_already_set();
}

}  // namespace velmora::pyb
