// Threads, callbacks and shared objects across the GIL.
#include "gil.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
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
  py::object ident = import_parking("threading").attr("main_thread")().attr("ident");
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
  return import_parking("threading")
      .attr("Thread")(py::arg("target") = target, py::arg("name") = name,
                      py::arg("daemon") = daemon);
}

namespace {

// CPython's words for a time-out it cannot count in nanoseconds.
#if PY_VERSION_HEX >= 0x030D0000
constexpr const char* kTimestampTooLarge = "timestamp too large to convert to C PyTime_t";
constexpr const char* kLockTimeoutNegative = "timeout value must be a non-negative number";
#else
constexpr const char* kTimestampTooLarge = "timestamp too large to convert to C _PyTime_t";
constexpr const char* kLockTimeoutNegative = "timeout value must be positive";
#endif

[[noreturn]] void raise_message(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

// Seconds as a whole number of nanoseconds, rounded away from zero, as CPython counts a
// time-out (_PyTime_FromSecondsObject with _PyTime_ROUND_TIMEOUT).
std::int64_t nanoseconds_of(double seconds) {
  if (std::isnan(seconds)) raise_message(PyExc_ValueError, "Invalid value NaN (not a number)");
  double ns = seconds * 1e9;
  ns = ns >= 0 ? std::ceil(ns) : std::floor(ns);
  constexpr double kLimit = 9223372036854775808.0;  // 2**63
  if (!(ns >= -kLimit && ns < kLimit)) raise_message(PyExc_OverflowError, kTimestampTooLarge);
  return static_cast<std::int64_t>(ns);
}

// A Lock.acquire time-out in nanoseconds: a float, or an integer number of seconds.
std::int64_t lock_timeout_nanoseconds(py::handle value) {
  if (PyFloat_Check(value.ptr())) return nanoseconds_of(PyFloat_AS_DOUBLE(value.ptr()));
  int overflow = 0;
  const long long seconds = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (seconds == -1 && PyErr_Occurred()) throw py::error_already_set();  // not an integer
  constexpr long long kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
  if (overflow != 0 || seconds > kMaxSeconds || seconds < -kMaxSeconds) {
    raise_message(PyExc_OverflowError, kTimestampTooLarge);
  }
  return static_cast<std::int64_t>(seconds) * 1000000000;
}

// A wait of `ns` (not negative) in seconds; one that CPython's lock cannot represent in
// microseconds (past threading.TIMEOUT_MAX) raises OverflowError as it does.
double wait_seconds_of(std::int64_t ns) {
  const std::int64_t us = ns / 1000 + (ns % 1000 != 0 ? 1 : 0);
  if (us >= PY_TIMEOUT_MAX) raise_message(PyExc_OverflowError, "timeout value is too large");
  return static_cast<double>(ns) / 1e9;
}

}  // namespace

std::optional<double> timeout_arg(py::handle value, TimeoutStyle style, bool blocking,
                                  const char* name) {
  if (style == TimeoutStyle::kQueue) {
    if (value.is_none()) return std::nullopt;
    const double t = require_number(value, name);
    if (t < 0) {
      raise_message(PyExc_ValueError,
                    ("'" + std::string(name) + "' must be a non-negative number").c_str());
    }
    return wait_seconds_of(nanoseconds_of(t));
  }
  constexpr std::int64_t kUnset = -1000000000;  // -1 s: no time-out given
  const std::int64_t ns = lock_timeout_nanoseconds(value);
  if (!blocking && ns != kUnset) {
    raise_message(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
  }
  if (ns < 0 && ns != kUnset) raise_message(PyExc_ValueError, kLockTimeoutNegative);
  if (!blocking) return 0.0;
  if (ns == kUnset) return std::nullopt;
  return wait_seconds_of(ns);
}

std::optional<double> lock_acquire_args(py::handle blocking, py::handle timeout) {
  int overflow = 0;
  const long flag = PyLong_AsLongAndOverflow(blocking.ptr(), &overflow);
  if (flag == -1 && PyErr_Occurred()) throw py::error_already_set();  // not an integer
  if (overflow > 0 || flag > INT_MAX) {
    raise_message(PyExc_OverflowError, "signed integer is greater than maximum");
  }
  if (overflow < 0 || flag < INT_MIN) {
    raise_message(PyExc_OverflowError, "signed integer is less than minimum");
  }
  return timeout_arg(timeout, TimeoutStyle::kLock, flag != 0);
}

void raise_queue_empty() {
  PyErr_SetNone(py::module_::import("queue").attr("Empty").ptr());
  throw py::error_already_set();
}

}  // namespace velmora::pyb

// pybind11's calls (parked_calls.h): the collector's own vectorcall, made in the parking frame.
namespace pybind11::detail {
namespace {

// `args` holds the free slot of PY_VECTORCALL_ARGUMENTS_OFFSET, the positional arguments, then
// the values of the keyword arguments that `names` names.
template <typename Args>
object collector_call(PyObject* callable, const Args& args, const tuple& names) {
  std::size_t nargs = args.size() - 1;
  if (names) nargs -= names.size();
  return velmora::pyb::parked_call([&] {
    return PyObject_Vectorcall(callable, args.data() + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               names.ptr());
  });
}

}  // namespace

VELMORA_PARKED_COLLECTOR_CALL(automatic) { return collector_call(ptr, m_args, m_names); }
VELMORA_PARKED_COLLECTOR_CALL(automatic_reference) { return collector_call(ptr, m_args, m_names); }
VELMORA_PARKED_COLLECTOR_CALL(take_ownership) { return collector_call(ptr, m_args, m_names); }
VELMORA_PARKED_COLLECTOR_CALL(copy) { return collector_call(ptr, m_args, m_names); }
VELMORA_PARKED_COLLECTOR_CALL(move) { return collector_call(ptr, m_args, m_names); }
VELMORA_PARKED_COLLECTOR_CALL(reference) { return collector_call(ptr, m_args, m_names); }
VELMORA_PARKED_COLLECTOR_CALL(reference_internal) { return collector_call(ptr, m_args, m_names); }

}  // namespace pybind11::detail
