// std::thread recording threads.
#include "velmora/audio/recording_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora::audio {
namespace {

class StdRecordingThread : public RecordingThread {
 public:
  explicit StdRecordingThread(std::function<void()> body)
      : body_(std::move(body)), done_(std::make_shared<Done>()) {}
  ~StdRecordingThread() override {
    if (!thread_.joinable()) return;
    // The last owner may be the body itself, on the thread being destroyed.
    if (thread_.get_id() != std::this_thread::get_id() && join_for(0)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  void start() override {
    thread_ = std::thread([body = std::move(body_), done = done_]() mutable {
      {
        // What the body holds is released before a joiner hears that the thread ended.
        auto run = std::move(body);
        run();
      }
      std::lock_guard<std::mutex> lock(done->mutex);
      done->ended = true;
      done->changed.notify_all();
    });
  }

  bool join_for(double seconds) override {
    std::unique_lock<std::mutex> lock(done_->mutex);
    return done_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [&] { return done_->ended; });
  }

 private:
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  std::function<void()> body_;
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

}  // namespace

ThreadFactory std_thread_factory() {
  return [](std::function<void()> body, const std::string&, bool) {
    return std::make_shared<StdRecordingThread>(std::move(body));
  };
}

}  // namespace velmora::audio
