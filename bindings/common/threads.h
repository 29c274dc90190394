// Worker threads as Python threads: real threading.Thread objects (name, daemon, is_alive,
// join behave as for any Python thread) whose target is a C++ function. The core's rules for
// worker threads hold (velmora/common/worker_thread.h); this adds the interpreter lock's.
//
//   // A core object that starts workers takes a velmora::ThreadFactory in its hooks:
//   hooks.make_thread = pyb::python_thread_factory();
//   // Its Python thread, for a `thread` attribute (None when it has none or it is no Python one):
//   .def_property_readonly("thread", [](const Worker& w) { return pyb::thread_object(w.thread());
//   })
//   // Calls that stop or join workers run without the interpreter lock:
//   .def("stop", &Worker::stop, py::call_guard<pyb::gil_release>())
//
// - The thread's target releases the interpreter lock before it runs the body and takes it back
//   after the body (and all it captured) is gone, so the body takes the lock itself, in short
//   scopes, only where it calls Python.
// - What the body throws is stored for WorkerThread::error(); nothing reaches the threading
//   module's excepthook.
// - join_for and is_alive take the lock for their own short calls (pyb::gil_acquire, so a
//   thread that calls them during finalisation parks instead of unwinding); Thread.join
//   releases it while it waits, so they may be called with or without the lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "velmora/common/worker_thread.h"

namespace velmora::pyb {
namespace py = pybind11;

// Makes threading.Thread workers; may be called with or without the interpreter lock.
ThreadFactory python_thread_factory();

// The threading.Thread of a worker made by python_thread_factory, or None.
py::object thread_object(const std::shared_ptr<WorkerThread>& thread);

}  // namespace velmora::pyb
