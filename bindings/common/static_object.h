// Python objects a function looks up once and keeps (a module, a type).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>
#include <type_traits>

#include "gil.h"

namespace velmora::pyb {
namespace py = pybind11;

namespace detail {

// Runs `make` once for `once`, with the interpreter lock given away while the thread waits for
// its turn (gil_release) and taken back for the making (gil_acquire): so a thread that CPython
// ends at exit in either parks, as everywhere else. The made object goes into `stored` and is
// never released. When `make` raises, `once` stays open, so the next call makes it again, and the
// error reaches the caller with the lock held. Called with the lock held.
py::handle store_once(std::once_flag& once, std::atomic<PyObject*>& stored, py::object (*make)());

}  // namespace detail

// The object `make()` returns, made at the first call and kept for good (never destroyed, so
// code running at exit never drops it). Each lambda is its own store:
//
//   py::handle real = static_object([] { return import_from_parking("numbers", "Real"); });
//
// Use this, not a function-local `static`, for anything whose making calls Python: an import or
// a call may release the interpreter lock, and C++'s guard of the static would then stay held
// while a second thread that holds the lock waits on it for good. Here the first callers wait
// for the one making it without the lock. Code that may run on a worker thread imports through
// import_parking / import_from_parking (gil.h).
template <typename Make>
py::handle static_object(Make) {
  // The store belongs to the lambda's own type: two functions of one signature would share it.
  static_assert(std::is_class_v<Make> && std::is_empty_v<Make>,
                "static_object takes a lambda without captures");
  constinit static std::once_flag once;
  constinit static std::atomic<PyObject*> stored{nullptr};
  if (PyObject* object = stored.load(std::memory_order_acquire)) return object;
  return detail::store_once(once, stored, [] { return py::object(Make{}()); });
}

}  // namespace velmora::pyb
