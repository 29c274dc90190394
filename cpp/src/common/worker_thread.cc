// The body guard and std::thread workers.
#include "velmora/common/worker_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "velmora/common/error.h"

namespace velmora {

std::exception_ptr run_thread_body(std::function<void()>& body) {
  std::exception_ptr error;
  // Moved out so that what the body captures is destroyed here, on the thread, whatever owns
  // the std::function afterwards.
  auto run = std::move(body);
  body = nullptr;
  // A ThreadEnds is kept like any error: whoever runs the thread ends it with that.
  try {
    run();
  } catch (const ThreadEnds&) {
    error = std::current_exception();
  } catch (...) {
    rethrow_if_thread_ends();
    error = std::current_exception();
  }
  try {
    run = nullptr;
  } catch (const ThreadEnds&) {
    if (!error) error = std::current_exception();
  } catch (...) {
    rethrow_if_thread_ends();
    if (!error) error = std::current_exception();
  }
  return error;
}

namespace {

class StdWorkerThread : public WorkerThread {
 public:
  explicit StdWorkerThread(std::function<void()> body) : state_(std::make_shared<State>()) {
    state_->body = std::move(body);
  }
  ~StdWorkerThread() override {
    if (!thread_.joinable()) return;
    // The last owner may be the body itself, on the thread being destroyed; a thread that still
    // runs keeps its own state and ends on its own.
    if (thread_.get_id() != std::this_thread::get_id() && join_for(0)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  void start() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started) throw Error("thread already started");
    try {
      thread_ = std::thread([state = state_] {
        std::exception_ptr error = run_thread_body(state->body);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->error = error;
        state->ended = true;
        state->changed.notify_all();
      });
    } catch (const std::system_error& e) {
      throw Error(std::string("can't start new thread: ") + e.what());
    }
    state_->started = true;
  }

  bool join_for(double seconds) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->started) return true;
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return state_->ended; });
  }

  void join() override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->started || state_->ended; });
  }

  bool is_alive() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started && !state_->ended;
  }

  std::exception_ptr error() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> body;  // owned by the thread once started
    bool started = false;
    bool ended = false;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

ThreadFactory std_thread_factory() {
  return [](std::function<void()> body, const std::string&, bool) {
    return std::make_shared<StdWorkerThread>(std::move(body));
  };
}

}  // namespace velmora
