// Worker threads: the one way the core runs work on a thread of its own. Whoever hosts the work
// makes the thread through a ThreadFactory (the Python bindings make threading.Thread objects,
// see bindings/common/threads.h; C++ callers and tests use std_thread_factory()).
//
//   struct Job { std::atomic<bool> stop = false; };
//   auto job = std::make_shared<Job>();
//   velmora::ThreadFactory make = velmora::std_thread_factory();  // or hooks.make_thread
//   std::shared_ptr<velmora::WorkerThread> worker =
//       make([job] { while (!job->stop) do_one_step(); }, "transcriber", /*daemon=*/true);
//   worker->start();                        // throws velmora::Error when it cannot start
//   ...
//   job->stop = true;                       // the work's own way of asking the body to end
//   if (!worker->join_for(2.0)) { ... }     // false: still running; it keeps what it holds
//   if (auto e = worker->error()) std::rethrow_exception(e);  // what the body threw, if any
//
// The rules every thread made here keeps, whoever made it:
// - The body runs once. What it captures is destroyed on the thread before the thread counts
//   as ended, so when join_for reports the end the body holds nothing any more.
// - No C++ exception leaves a thread: what the body throws is caught and stored for error()
//   (log it in the body if it must be logged). Only the forced unwinding with which the system
//   ends a thread passes. A ThreadEnds (the process's exit refused the body a call) is stored
//   like any error, and a Python thread then ends as sys.exit() ends one: quietly.
// - start and join_for may block. A binding calls the core functions that start, stop or join
//   workers with the interpreter lock released; the Python threads take it only for their own
//   short calls (Thread.join releases it while it waits).
// - A handle dropped while its thread still runs does not stop or wait for it: the body keeps
//   what it shares and ends on its own (a std thread is then detached).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

class WorkerThread {
 public:
  virtual ~WorkerThread() = default;
  // Starts the thread (once). Throws velmora::Error when it cannot be started.
  virtual void start() = 0;
  // Waits at most `seconds` for the thread to end; true when it has ended (or never started).
  virtual bool join_for(double seconds) = 0;
  // Waits without limit.
  virtual void join() = 0;
  // True from start until the body has returned and released what it held.
  virtual bool is_alive() = 0;
  // What the body threw, once the thread has ended; null otherwise.
  virtual std::exception_ptr error() const = 0;
};

// Makes a thread (not started) that will run `body`. `name` names the thread where the host
// shows names; a daemon thread does not keep the process alive at exit.
using ThreadFactory = std::function<std::shared_ptr<WorkerThread>(
    std::function<void()> body, const std::string& name, bool daemon)>;

// Threads on std::thread. `name` and `daemon` are not used: std threads never keep a process
// alive and the destructor of a handle whose thread runs detaches it.
ThreadFactory std_thread_factory();

// The body guard that every factory wraps its bodies in: runs `body` once, destroys it (and
// what it captures) before returning, and returns what it threw (null when nothing; a
// ThreadEnds too). Rethrows only the forced unwinding that ends a thread.
std::exception_ptr run_thread_body(std::function<void()>& body);

}  // namespace velmora
