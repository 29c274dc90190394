// Threads, callbacks and queues across the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/common/blocking_queue.h"

namespace velmora::pyb {
namespace py = pybind11;

// A Python object that C++ may copy and drop on any thread: the last owner takes the GIL to
// release it. Objects still held at interpreter exit are left alone.
std::shared_ptr<py::object> share_object(py::object object);

// A std::function that takes the GIL and calls `fn`. A Python error comes back to the C++
// caller as py::error_already_set (safe to drop without the GIL).
template <typename... Args>
std::function<void(Args...)> callback_from(py::object fn) {
  auto held = share_object(std::move(fn));
  return [held](Args... args) {
    py::gil_scoped_acquire gil;
    (*held)(std::forward<Args>(args)...);
  };
}

// A threading.Thread (not started) whose target runs `body` with the GIL held on entry; the
// body releases the GIL itself around blocking work. An exception escaping `body` is logged by
// the threading module's excepthook, as for any Python thread.
py::object make_thread(std::function<void()> body, const std::string& name, bool daemon);

// Waits on a core queue with the GIL released. block false only looks; timeout None waits
// without limit.
template <typename T>
std::optional<T> queue_get(BlockingQueue<T>& queue, bool block, std::optional<double> timeout) {
  py::gil_scoped_release nogil;
  if (!block) return queue.try_get();
  if (!timeout) return queue.get();
  return queue.get(std::chrono::duration<double>(*timeout));
}

// Turns Python's `timeout` argument into seconds: None or a non-negative number.
std::optional<double> timeout_arg(py::handle value, const char* name = "timeout");

}  // namespace velmora::pyb
