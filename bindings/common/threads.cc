// threading.Thread workers running C++ bodies.
#include "threads.h"

#include <Python.h>

#include <mutex>

#include "checks.h"
#include "gil.h"
#include "velmora/common/error.h"

namespace velmora::pyb {
namespace {

// What the thread and its handle share.
struct Shared {
  std::mutex mutex;
  std::function<void()> body;  // owned by the thread once started
  std::exception_ptr error;    // under mutex
  bool started = false;        // under mutex
};

class PyWorkerThread : public WorkerThread {
 public:
  PyWorkerThread(py::object thread, std::shared_ptr<Shared> shared)
      : thread_(share_object(std::move(thread))), shared_(std::move(shared)) {}

  void start() override {
    gil_acquire gil;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (shared_->started) throw Error("threads can only be started once");
    }
    try {
      thread_->attr("start")();
    } catch (py::error_already_set& e) {
      throw Error(str_of(e.value()).cast<std::string>());
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->started = true;
  }

  bool join_for(double seconds) override {
    if (!started()) return true;
    gil_acquire gil;
    // Thread.join gives the lock away while it waits: through call_parking, so that a thread
    // that joins while the interpreter exits parks in the call instead of unwinding.
    call_parking(thread_->attr("join"), py::make_tuple(seconds));
    return !truth(call_parking(thread_->attr("is_alive")));
  }

  void join() override {
    if (!started()) return;
    gil_acquire gil;
    call_parking(thread_->attr("join"));
  }

  bool is_alive() override {
    gil_acquire gil;
    return truth(call_parking(thread_->attr("is_alive")));
  }

  std::exception_ptr error() const override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->error;
  }

  py::object object() const { return *thread_; }

 private:
  bool started() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->started;
  }

  std::shared_ptr<py::object> thread_;
  std::shared_ptr<Shared> shared_;
};

// The target of every worker's threading.Thread, entered with the interpreter lock held. A body
// that the process's exit refused a call ends the thread with that refusal (SystemExit, which
// the thread ends on quietly).
void run_target(const std::shared_ptr<Shared>& shared) {
  // Released and taken back by hand, so that what the body held is gone before the lock is
  // taken back; during finalisation restore_thread parks the thread rather than unwind it.
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr error = run_thread_body(shared->body);
  const bool refused = error_is<ThreadEnds>(error);
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->error = std::move(error);
  }
  restore_thread(state);
  if (refused) throw ThreadEnds{};
}

}  // namespace

ThreadFactory python_thread_factory() {
  return [](std::function<void()> body, const std::string& name, bool daemon) {
    auto shared = std::make_shared<Shared>();
    shared->body = std::move(body);
    gil_acquire gil;
    py::object thread = make_thread([shared] { run_target(shared); }, name, daemon);
    return std::make_shared<PyWorkerThread>(std::move(thread), std::move(shared));
  };
}

py::object thread_object(const std::shared_ptr<WorkerThread>& thread) {
  if (auto py_thread = std::dynamic_pointer_cast<PyWorkerThread>(thread)) {
    return py_thread->object();
  }
  return py::none();
}

}  // namespace velmora::pyb
