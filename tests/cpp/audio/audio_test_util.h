// Shared pieces of the audio tests: a log recorder and fake device scripts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmora/audio/fake_backend.h"
#include "velmora/common/log.h"

namespace velmora::audio::testing {

class LogRecorder {
 public:
  log::Logger logger() {
    return [this](log::Level level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(level, text);
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [level, text] : lines_) out.push_back(text);
    return out;
  }
  std::vector<std::pair<log::Level, std::string>> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& t : texts()) n += t == text;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

inline FakeDevice device(std::string name, int channels, double rate, bool loopback = false) {
  FakeDevice d;
  d.name = std::move(name);
  d.max_input_channels = channels;
  d.default_sample_rate = rate;
  d.loopback = loopback;
  return d;
}

// A Windows machine with a microphone (index 0 in both builds) and two loopback devices
// (indices 1 and 2 in the loopback build), the first of them the default.
inline FakeScript windows_machine(int loopback_channels = 2, double loopback_rate = 48000) {
  FakeScript s;
  s.platform = "windows";
  s.devices = {device("Microphone", 1, 16000),
               device("Speakers (loopback)", loopback_channels, loopback_rate, true),
               device("Headphones (loopback)", 2, 44100, true)};
  s.default_input = 0;
  s.default_loopback = 1;
  return s;
}

// Once reads work again after a failure ended the recording, a new start on `device` records,
// and close releases the stream and the library instance.
template <typename Capture>
void expect_restart_records(Capture& capture, FakeAudioBackend& fake, std::int64_t device) {
  fake.update([](FakeScript& s) { s.fail_read_after = -1; });
  capture.start(device);
  EXPECT_TRUE(capture.is_running());
  capture.close();
  EXPECT_EQ(fake.stats().streams_live, 0);
  EXPECT_EQ(fake.stats().instances_live, 0);
}

// Polls `done` until it holds or `seconds` pass.
template <typename F>
bool eventually(F done, double seconds = 5.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace velmora::audio::testing
