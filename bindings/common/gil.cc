// Threads, callbacks and shared objects across the GIL.
#include "gil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include "checks.h"
#include "static_object.h"
#include "velmora/common/error.h"

namespace velmora::pyb {
void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {

constinit std::atomic<unsigned long> main_thread{0};

}  // namespace

// Finalisation runs on the main thread, which may still release and take the lock (object
// clean-up during module teardown): only other threads are ended, so only they park.
bool thread_ends_at_exit() {
  return interpreter_finalizing() && PyThread_get_thread_ident() != main_thread_ident();
}

unsigned long main_thread_ident() { return main_thread.load(std::memory_order_relaxed); }

bool interpreter_finalizing() {
  if (!Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

void note_main_thread() {
  if (main_thread.load(std::memory_order_relaxed) != 0) return;
  py::object ident = import_parking("threading").attr("main_thread")().attr("ident");
  main_thread.store(ident.cast<unsigned long>(), std::memory_order_relaxed);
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
  } catch (const ThreadEnds&) {
    park.pass();
    throw;
  }
}

}  // namespace

void restore_thread(PyThreadState* state) noexcept {
  if (thread_ends_at_exit()) park_forever();
  // Finalisation may begin while this thread waits for the lock: CPython then ends the thread.
  parking([&] { PyEval_RestoreThread(state); });
}

gil_acquire::gil_acquire() {
  if (thread_ends_at_exit()) park_forever();
  parking([&] { acquire_.emplace(); });
}

namespace {

// The one frame that calls into Python: `c_api_call` returns a new reference, or null with the
// Python error set. Nothing between it and the parking owns a Python reference.
template <typename F>
py::object parked_call(F&& c_api_call) {
  PyObject* result = parking(std::forward<F>(c_api_call));
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object call_parking(py::handle callable, const py::tuple& args, const py::dict& kwargs) {
  return parked_call([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); });
}

py::module_ import_parking(const char* name) {
  return py::reinterpret_steal<py::module_>(
      parked_call([&] { return PyImport_ImportModule(name); }).release());
}

py::object import_from_parking(const char* module, const char* name) {
  return parked_call([&]() -> PyObject* {
    PyObject* imported = PyImport_ImportModule(module);
    if (!imported) return nullptr;
    PyObject* found = PyObject_GetAttrString(imported, name);
    Py_DECREF(imported);
    return found;
  });
}

void print_args(const py::tuple& args) {
  PyObject* builtins = PyEval_GetBuiltins();
  PyObject* found = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
  if (!found) return;
  const auto print = py::reinterpret_borrow<py::object>(found);
  call_parking(print, args);
}

py::dict dict_of(py::handle value) {
  if (PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::dict>(value);
  auto* dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
  return py::reinterpret_steal<py::dict>(
      parked_call([&] { return PyObject_CallOneArg(dict_type, value.ptr()); }).release());
}

py::str str_of(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::reinterpret_steal<py::str>(
      parked_call([&] { return PyObject_Str(value.ptr()); }).release());
}

namespace detail {

namespace {

// The stores' lock, and the condition told when a making ends; never destroyed. A child forked
// while another thread held the lock makes both anew: only the forking thread runs there.
struct Stores {
  std::mutex mutex;
  std::condition_variable changed;
};

Stores& stores() {
  static Stores& made = []() -> Stores& {
    Stores& fresh = *new Stores();
#ifndef _WIN32
    pthread_atfork(nullptr, nullptr, [] {
      Stores& held = stores();
      new (&held.mutex) std::mutex();
      new (&held.changed) std::condition_variable();
    });
#endif
    return fresh;
  }();
  return made;
}

long current_process() {
#ifdef _WIN32
  return 0;
#else
  return static_cast<long>(getpid());
#endif
}

}  // namespace

py::handle store_once(ObjectStore& store, py::object (*make)()) {
  const unsigned long self = PyThread_get_thread_ident();
  const long process = current_process();
  for (;;) {
    if (PyObject* object = store.object.load(std::memory_order_acquire)) return object;
    unsigned long maker = 0;
    {
      std::lock_guard<std::mutex> lock(stores().mutex);
      // A making begun in the process this one was forked from has no thread here: forgotten.
      if (store.maker != 0 && store.maker_process == process) {
        maker = store.maker;
      } else {
        store.maker = self;
        store.maker_process = process;
      }
    }
    if (maker == 0) {
      struct EndMaking {
        ObjectStore& store;
        ~EndMaking() {
          {
            std::lock_guard<std::mutex> lock(stores().mutex);
            store.maker = 0;
          }
          stores().changed.notify_all();
        }
      } end{store};
      // A thread ended inside the making parks here, before any guard of ours unwinds.
      PyObject* made = parking([&] { return make().release().ptr(); });
      store.object.store(made, std::memory_order_release);
      return made;
    }
    if (maker == self || (interpreter_finalizing() && self == main_thread_ident())) {
      return parking([&] { return make().release(); });  // kept for good, the store untouched
    }
    gil_release nogil;
    std::unique_lock<std::mutex> lock(stores().mutex);
    // Timed: the making thread may be one that will never end it.
    stores().changed.wait_for(lock, std::chrono::milliseconds(10), [&] {
      return store.object.load() != nullptr || store.maker != maker;
    });
  }
}

}  // namespace detail

// pybind11's calls (parked_calls.h): the collector's own vectorcall, made in the parking frame.
PyObject* parked_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) {
  return parking([&] { return PyObject_Vectorcall(callable, args, nargsf, kwnames); });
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

py::object parking_callable(py::object fn) {
  if (!PyCallable_Check(fn.ptr())) return fn;
  return py::cpp_function([fn = std::move(fn)](const py::args& args, const py::kwargs& kwargs) {
    return call_parking(fn, args, kwargs);
  });
}

py::object make_thread(std::function<void()> body, const std::string& name, bool daemon) {
  py::cpp_function target([body = std::move(body)]() { body(); });
  return import_parking("threading")
      .attr("Thread")(py::arg("target") = target, py::arg("name") = name,
                      py::arg("daemon") = daemon);
}

namespace {

// CPython's own verdict on Lock.acquire(blocking, timeout): a fresh lock, which is free, takes
// the arguments, raising exactly what the running Python raises for them, and is released again
// when it was taken. The arguments' values are the caller's to read afterwards.
void check_as_python_lock(py::handle blocking, py::handle timeout) {
  const py::object lock =
      static_object([] { return import_from_parking("_thread", "allocate_lock"); })();
  if (truth(lock.attr("acquire")(blocking, timeout))) lock.attr("release")();
}

// Python's queue's clock (time.monotonic), as a Python float.
py::float_ monotonic_now() {
  return py::float_(
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

namespace {

// step(), a TypeError of which is raised again as one naming the time-out, with Python's error as
// its cause: "timeout: <Python's text>", or what `message(python_text)` makes of it.
std::string timeout_text(const std::string& python_text) { return "timeout: " + python_text; }

template <typename F, typename Message = decltype(&timeout_text)>
auto timeout_step(F&& step, Message message = &timeout_text) {
  std::optional<py::error_already_set> type_error;
  try {
    return step();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    type_error = std::move(e);
  }
  const std::string text = message(str_of(type_error->value()).cast<std::string>());
  py::raise_from(*type_error, PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

}  // namespace

namespace detail {

py::object end_time(py::handle timeout) {
  // A value that does not compare with 0 is no number to Python's queue.
  const bool negative = timeout_step(
      [&] {
        const py::int_ zero(0);
        return truth(
            parked_call([&] { return PyObject_RichCompare(timeout.ptr(), zero.ptr(), Py_LT); }));
      },
      [&](const std::string&) { return "timeout must be a number, not " + type_name(timeout); });
  if (negative) {
    PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
    throw py::error_already_set();
  }
  const py::float_ now = monotonic_now();
  return timeout_step(
      [&] { return parked_call([&] { return PyNumber_Add(now.ptr(), timeout.ptr()); }); });
}

std::optional<double> remaining_wait(py::handle end) {
  const py::float_ now = monotonic_now();
  const py::object remaining = parked_call([&] { return PyNumber_Subtract(end.ptr(), now.ptr()); });
  const py::float_ zero(0.0);
  if (truth(
          parked_call([&] { return PyObject_RichCompare(remaining.ptr(), zero.ptr(), Py_LE); }))) {
    return std::nullopt;
  }
  // Condition.wait hands what is left to its lock.
  timeout_step([&] { check_as_python_lock(py::bool_(true), remaining); });
  const double seconds = PyFloat_AsDouble(remaining.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return seconds;
}

}  // namespace detail

std::optional<double> lock_acquire_args(py::handle blocking, py::handle timeout) {
  check_as_python_lock(blocking, timeout);
  if (!truth(blocking)) return 0.0;
  const double t = py::float_(py::reinterpret_borrow<py::object>(timeout));
  // Python took no other negative than -1 (within its clock's rounding): no time-out.
  if (t < 0) return std::nullopt;
  return t;
}

void raise_queue_empty() {
  PyErr_SetNone(import_parking("queue").attr("Empty").ptr());
  throw py::error_already_set();
}

}  // namespace velmora::pyb
