// Python objects a function looks up once and keeps (a module, a type).
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

namespace velmora::pyb {
namespace py = pybind11;

// The object `make()` returns, made at the first call and kept for good (never destroyed, so
// code running at exit never drops it). Each lambda is its own object:
//
//   py::handle real = static_object([] { return import_parking("numbers").attr("Real"); });
//
// Use this, not a function-local `static`, for anything whose making calls Python: an import or
// a call may release the interpreter lock, and C++'s guard of the static would then stay held
// while a second thread that holds the lock waits on it for good. Here the first callers wait
// for the one making it without the lock. Code that may run on a worker thread imports through
// import_parking (gil.h).
template <typename Make>
py::handle static_object(Make make) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
  return store.call_once_and_store_result([&make] { return py::object(make()); }).get_stored();
}

}  // namespace velmora::pyb
