// Audio source front on the fake audio library: microphones, device records and the loopback
// hand-over.
#include "velmora/audio/audio_input.h"

#include <gtest/gtest.h>

#include "audio_test_util.h"
#include "velmora/audio/messages.h"

namespace velmora::audio {
namespace {

using testing::device;
using testing::eventually;
using testing::expect_restart_records;
using testing::LogRecorder;
using testing::windows_machine;

// Both backend hooks return the same fake_, so its stats count instances and streams from the
// microphone path and the loopback path together. make_loopback builds a LoopbackCapture for
// "windows" with loopback reported as supported.
class AudioInputTest : public ::testing::Test {
 protected:
  std::shared_ptr<AudioInput> make(FakeScript script, std::string source = "microphone") {
    fake_ = std::make_shared<FakeAudioBackend>(std::move(script));
    AudioInputHooks hooks;
    hooks.logger = log_.logger();
    hooks.backend = [fake = fake_] { return fake; };
    hooks.make_loopback = [this](int channels, int rate, int chunk_size) {
      LoopbackHooks lh;
      lh.logger = log_.logger();
      lh.backend = [fake = fake_] { return fake; };
      lh.is_loopback_supported = [] { return true; };
      auto capture = std::make_shared<LoopbackCapture>(channels, rate, chunk_size, "windows", lh);
      return loopback_source(capture);
    };
    return std::make_shared<AudioInput>(source, kPaInt16, 1, 16000, 512, hooks);
  }

  std::shared_ptr<FakeAudioBackend> fake_;
  LogRecorder log_;
};

// Of the four devices, Speakers has no inputs and "Other API mic" is on host API 1. Only indices 0
// and 2 are listed, each keeping its position in the full device list, and default_input 2 selects
// USB mic.
TEST_F(AudioInputTest, ListsMicrophonesOfHostApiZero) {
  FakeScript s;
  s.devices = {device("Line in", 2, 44100.5), device("Speakers", 0, 48000),
               device("USB mic", 1, 16000)};
  s.devices.push_back(device("Other API mic", 1, 16000));
  s.devices.back().host_api = 1;
  s.default_input = 2;
  auto input = make(s);
  auto devices = input->list_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].index, 0);
  EXPECT_EQ(devices[0].rate, 44100.5);
  EXPECT_TRUE(devices[0].rate_is_real);
  EXPECT_EQ(devices[1].index, 2);  // the output-only device's position is skipped
  EXPECT_EQ(devices[1].is_loopback, false);

  auto chosen = input->get_default_microphone_device();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->index, 2);
  EXPECT_EQ(chosen->is_default, true);
  EXPECT_EQ(chosen->is_loopback, std::nullopt);
  input->close();
  EXPECT_EQ(fake_->stats().instances_live, 0);
}

// A missing default and a library error both return nothing without logging; a device record
// lacking its sample rate also returns nothing but logs the failure.
TEST_F(AudioInputTest, DefaultMicrophoneQueries) {
  FakeScript s;
  s.devices = {device("Mic", 1, 16000)};
  auto input = make(s);
  EXPECT_FALSE(input->get_default_microphone_device());  // no default: silent
  fake_->update([](FakeScript& s) { s.default_input_error = "Host error"; });
  EXPECT_FALSE(input->get_default_microphone_device());  // an I/O error of the library: silent
  EXPECT_TRUE(log_.texts().empty());
  fake_->update([](FakeScript& s) {
    s.default_input_error.clear();
    s.default_input = 0;
    s.devices[0].missing = {"defaultSampleRate"};
  });
  EXPECT_FALSE(input->get_default_microphone_device());
  EXPECT_EQ(log_.texts(),
            std::vector<std::string>{"获取默认麦克风设备失败: int() argument must be a string, a "
                                     "bytes-like object or a real number, not 'NoneType'"});
  input->close();
}

// Each chunk holds 1024 bytes, which matches 512 samples of 16-bit audio. A second start only logs
// a warning, and the stop sequence ends with the recording-stopped record and then the
// capture-stopped record.
TEST_F(AudioInputTest, RecordsMicrophoneChunks) {
  FakeScript s;
  s.devices = {device("Mic", 1, 16000)};
  s.default_input = 0;
  auto input = make(s);
  input->start(std::nullopt);
  EXPECT_TRUE(input->is_running());
  for (int i = 0; i < 3; ++i) {
    auto chunk = input->own_queue()->get(std::chrono::seconds(2));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->size(), 1024u);
  }
  input->start(std::nullopt);  // only warns
  EXPECT_EQ(log_.count(messages::kCaptureAlreadyRunning), 1);
  input->stop();
  EXPECT_FALSE(input->is_running());
  EXPECT_EQ(input->stream(), nullptr);
  EXPECT_EQ(fake_->stats().streams_live, 0);
  const auto texts = log_.texts();
  EXPECT_EQ(log_.count(messages::kRecordingStarted), 1);
  EXPECT_EQ(log_.count("麦克风捕获已启动 (设备: 默认)"), 1);
  EXPECT_EQ(texts[texts.size() - 2], messages::kRecordingStopped);
  EXPECT_EQ(texts.back(), messages::kCaptureStopped);
  EXPECT_EQ(log_.count(messages::read_failed("Stream is stopped")), 0);
  input->close();
}

// The read after the first one fails, so the capture ends by itself and closes its stream;
// expect_restart_records then checks that a later start still records.
TEST_F(AudioInputTest, ReadErrorEndsTheRecordingAndALaterStartWorks) {
  FakeScript s;
  s.devices = {device("Mic", 1, 16000)};
  s.default_input = 0;
  s.fail_read_after = 1;
  auto input = make(s);
  input->start(0);
  ASSERT_TRUE(eventually([&] { return !input->is_running(); }));
  ASSERT_TRUE(eventually([&] { return fake_->stats().streams_live == 0; }));
  EXPECT_EQ(log_.count("Error reading audio stream: Unanticipated host error"), 1);
  expect_restart_records(*input, *fake_, 0);
}

// Device 3 does not exist, so start throws, logs and leaves the input idle; once the input is
// closed, any start throws Error with kClosed.
TEST_F(AudioInputTest, FailedStartLeavesItIdle) {
  FakeScript s;
  s.devices = {device("Mic", 1, 16000)};
  auto input = make(s);
  EXPECT_THROW(input->start(3), AudioLibraryError);
  EXPECT_FALSE(input->is_running());
  EXPECT_EQ(log_.count("启动麦克风捕获失败: Invalid device"), 1);
  input->close();
  try {
    input->start(0);
    FAIL() << "start after close succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), messages::kClosed);
  }
}

// With reads held, stop gives up on the join and logs the outlived thread. The input drops its
// stream while the fake still counts one live stream, and the block read after release is never
// queued.
TEST_F(AudioInputTest, BlockedReadOutlivesTheJoin) {
  FakeScript s;
  s.devices = {device("Mic", 1, 16000)};
  s.default_input = 0;
  auto input = make(s);
  fake_->hold_reads();
  input->start(std::nullopt);
  ASSERT_TRUE(fake_->wait_for_blocked_reads(1, 5));
  input->stop();
  EXPECT_EQ(log_.count(messages::kThreadOutlived), 1);
  EXPECT_EQ(log_.texts().back(), messages::kCaptureStopped);
  EXPECT_EQ(input->stream(), nullptr);
  EXPECT_EQ(fake_->stats().streams_live, 1);
  const auto queued = input->own_queue()->size();
  fake_->release_reads();
  ASSERT_TRUE(eventually([&] { return fake_->stats().streams_live == 0; }));
  EXPECT_EQ(input->own_queue()->size(), queued);  // the abandoned block is not queued
  input->close();
}

// A loopback source starts through the loopback capture and stops using it once stopped; closing
// leaves no backend instance alive.
TEST_F(AudioInputTest, LoopbackSourceGoesThroughTheLoopbackCapture) {
  auto input = make(windows_machine(), "loopback");
  input->start(std::nullopt);
  ASSERT_TRUE(input->reads_from_loopback());
  EXPECT_TRUE(input->is_running());
  EXPECT_EQ(log_.count("系统内录捕获已启动 (设备: 默认)"), 1);
  input->stop();
  EXPECT_FALSE(input->reads_from_loopback());
  input->close();
  EXPECT_EQ(fake_->stats().instances_live, 0);
}

// fail_read_after 0 fails the very first loopback read, so running turns false; after reads are
// set back to -1, a new start creates a fresh capture and close leaves no instances or streams.
TEST_F(AudioInputTest, LoopbackReadErrorShowsAsNotRunning) {
  FakeScript s = windows_machine();
  s.fail_read_after = 0;
  auto input = make(s, "loopback");
  input->start(1);
  ASSERT_TRUE(eventually([&] { return !input->is_running(); }));
  fake_->update([](FakeScript& s) { s.fail_read_after = -1; });
  input->start(1);  // a new loopback capture; the old one is closed
  EXPECT_TRUE(input->is_running());
  input->close();
  EXPECT_EQ(fake_->stats().instances_live, 0);
  EXPECT_EQ(fake_->stats().streams_live, 0);
}

}  // namespace
}  // namespace velmora::audio
