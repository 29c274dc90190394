// The job a worker runs, shared by its owner's calls (start, stop) and its worker thread, and
// the rules by which they hand it over: who releases a job that its own error ended, and who
// releases one whose thread outlived a stop's join.
//
//   struct Job : velmora::WorkerJob { std::shared_ptr<Resource> resource; };
//   velmora::WorkerSlot<Job> slot;  // a member of the owner
//
//   // start (owner):
//   auto job = std::make_shared<Job>();  job->resource = acquire();
//   try { slot.start(job, make_thread, [self, job] { self->loop(job); }, "worker", true); }
//   catch (...) { slot.cancel_start(job); release(*job); throw; }
//
//   // the thread body:
//   auto end = slot.run_loop(job, [&] { while (slot.runs(job)) step(*job); });
//   if (end.owned) log(end.error);                     // its own error ended the job
//   if (slot.finish(job, end)) release(*job);          // the thread releases it
//
//   // stop (owner):
//   slot.running = false;  wake(slot.job());
//   bool outlived = thread && !thread->join_for(2.0);
//   if (slot.hand_over(job, outlived)) release(*job);  // else the thread releases it
//
// The owner calls start, cancel_start and hand_over from one thread at a time (serialise them
// with a lock of the owner's if callers may not); the thread calls runs, is_current, run_loop
// and finish. `mutex` may guard more of the owner's state, but is never held across a blocking
// call of the job, and no job or thread handle is dropped under it (a handle of a Python thread,
// or a job holding Python objects, needs the interpreter lock to go, while a caller holding
// that lock may be waiting for `mutex`).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "velmora/common/error.h"
#include "velmora/common/worker_thread.h"

namespace velmora {

// What every job carries; a job type derives from it and adds what its release needs.
struct WorkerJob {
  bool abandoned = false;  // under the slot's mutex: stop gave up waiting; the thread releases
  bool finished = false;   // under the slot's mutex: the thread has left its loop
};

template <typename Job>
class WorkerSlot {
 public:
  // How a worker's loop ended.
  struct LoopEnd {
    bool failed = false;  // the loop threw
    bool owned = false;   // ... while its job was the running one: the thread releases it
    std::string error;    // the text of what it threw
  };

  std::atomic<bool> running = false;
  mutable std::mutex mutex;
  std::shared_ptr<Job> current;          // under mutex: the job being run
  std::shared_ptr<WorkerThread> thread;  // under mutex: the thread of the last start

  std::shared_ptr<Job> job() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  }
  std::shared_ptr<WorkerThread> worker_thread() const {
    std::lock_guard<std::mutex> lock(mutex);
    return thread;
  }

  // Makes `job` the current job, sets running and starts `body` on a new thread. Throws what
  // making or starting the thread throws; the caller then calls cancel_start.
  void start(const std::shared_ptr<Job>& job, const ThreadFactory& make_thread,
             std::function<void()> body, const std::string& name, bool daemon) {
    std::shared_ptr<Job> previous_job;
    {
      std::lock_guard<std::mutex> lock(mutex);
      previous_job = std::exchange(current, job);
    }
    running = true;
    auto started = make_thread(std::move(body), name, daemon);
    started->start();
    std::shared_ptr<WorkerThread> previous_thread;  // dropped after the lock
    std::lock_guard<std::mutex> lock(mutex);
    previous_thread = std::exchange(thread, std::move(started));
  }

  // After a start failed: not running, and `job` (which may be null) is not current. The caller
  // releases `job`.
  void cancel_start(const std::shared_ptr<Job>& job) {
    running = false;
    std::shared_ptr<Job> dropped;  // dropped after the lock
    std::lock_guard<std::mutex> lock(mutex);
    if (current == job) dropped = std::exchange(current, nullptr);
  }

  // Whether `job` is still the current job.
  bool is_current(const std::shared_ptr<Job>& job) const {
    std::lock_guard<std::mutex> lock(mutex);
    return current == job;
  }
  // Whether `job` is still the current job and the owner still running.
  bool runs(const std::shared_ptr<Job>& job) const {
    std::lock_guard<std::mutex> lock(mutex);
    return running && current == job;
  }

  // Runs `loop`, the loop of `job`, on its thread. An error that the loop throws while `job` is
  // the running one ends that job: the owner goes back to idle, so that its running flag tells
  // the truth and the next start works, and the thread owns the release.
  template <typename Loop>
  LoopEnd run_loop(const std::shared_ptr<Job>& job, Loop&& loop) {
    LoopEnd end;
    try {
      loop();
    } catch (...) {
      rethrow_if_thread_ends();  // the system or the process's exit is ending this thread
      end.failed = true;
      end.error = exception_text();
      std::lock_guard<std::mutex> lock(mutex);
      if (running && current == job) {
        end.owned = true;
        running = false;
        current = nullptr;
      }
    }
    return end;
  }

  // Marks `job` finished once its loop ended; true when the thread releases it (its error ended
  // the job, or a stop abandoned it).
  bool finish(const std::shared_ptr<Job>& job, const LoopEnd& end) {
    std::lock_guard<std::mutex> lock(mutex);
    job->finished = true;
    return end.owned || job->abandoned;
  }

  // Ends `job` (which may be null) as the current job after a stop's join; `outlived` says the
  // join ran out. True when the caller releases `job` now; false when its thread is still in
  // its loop and releases it when it leaves.
  bool hand_over(const std::shared_ptr<Job>& job, bool outlived) {
    std::shared_ptr<Job> dropped;  // dropped after the lock
    std::lock_guard<std::mutex> lock(mutex);
    dropped = std::exchange(current, nullptr);
    if (!job) return false;
    if (outlived && !job->finished) {
      job->abandoned = true;
      return false;
    }
    return true;
  }
};

}  // namespace velmora
