// The thread a capture records on, made by whoever hosts the capture (the Python bindings make
// threading.Thread objects; C++ callers and tests use std::thread).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velmora::audio {

class RecordingThread {
 public:
  virtual ~RecordingThread() = default;
  // Starts the thread. Throws when it cannot be started.
  virtual void start() = 0;
  // Waits at most `seconds` for the thread to end; true when it has ended.
  virtual bool join_for(double seconds) = 0;
};

// Makes a thread (not started) that will run `body`. A daemon thread does not keep the
// process alive. `body` never throws.
using ThreadFactory = std::function<std::shared_ptr<RecordingThread>(
    std::function<void()> body, const std::string& name, bool daemon)>;

// Threads on std::thread. A thread that is still running when its handle goes away is
// detached.
ThreadFactory std_thread_factory();

}  // namespace velmora::audio
