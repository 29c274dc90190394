// Python objects a function looks up once and keeps (a module, a type).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <type_traits>

#include "gil.h"

namespace velmora::pyb {
namespace py = pybind11;

namespace detail {

// A static_object's store: the object once made (never released) and the thread making it.
struct ObjectStore {
  std::atomic<PyObject*> object{nullptr};
  // Under the stores' lock (gil.cc): the making thread's ident (0 when none makes it) and the
  // process it makes it in (a child forked during the making has no such thread).
  unsigned long maker = 0;
  long maker_process = 0;
};

// The object of `store`, made by `make` at the first call (lock held). One thread makes it while
// others wait for it without the lock; a thread that CPython ends inside the making parks there,
// as everywhere else. When `make` raises, the store stays empty for the next call, and the error
// reaches the caller. The main thread, once the interpreter finalises, never waits for a making
// that another thread owns (that thread may be parked inside it for good): it makes an object of
// its own, kept for good, and leaves the store alone. So does a making that needs its own store.
// A child forked while another thread was making the object makes it anew.
py::handle store_once(ObjectStore& store, py::object (*make)());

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
  constinit static detail::ObjectStore store;
  if (PyObject* object = store.object.load(std::memory_order_acquire)) return object;
  return detail::store_once(store, [] { return py::object(Make{}()); });
}

}  // namespace velmora::pyb
