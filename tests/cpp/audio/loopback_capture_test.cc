// Loopback capture on the fake audio library: discovery, recording, stop and the failure paths.
#include "velmora/audio/loopback_capture.h"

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

class LoopbackCaptureTest : public ::testing::Test {
 protected:
  // The backend hook hands out the same fake each time, so its stats count every instance the
  // capture makes. supported_ is read when the hook runs, so a test can change it after make. The
  // capture asks for 16000 Hz and 512-frame blocks.
  std::shared_ptr<LoopbackCapture> make(FakeScript script, int channels = 1,
                                        std::string platform = "windows") {
    fake_ = std::make_shared<FakeAudioBackend>(std::move(script));
    LoopbackHooks hooks;
    hooks.logger = log_.logger();
    hooks.backend = [fake = fake_] { return fake; };
    hooks.is_loopback_supported = [this] { return supported_; };
    return std::make_shared<LoopbackCapture>(channels, 16000, 512, platform, hooks);
  }
  // Polyphase use is process-wide, so it is switched back on after each test in case one turned it
  // off.
  void TearDown() override { set_polyphase_enabled(true); }

  bool supported_ = true;
  std::shared_ptr<FakeAudioBackend> fake_;
  LogRecorder log_;
};

TEST_F(LoopbackCaptureTest, RecordsDefaultDeviceAsMono16k) {
  auto capture = make(windows_machine());
  capture->start(std::nullopt);
  ASSERT_TRUE(capture->is_running());
  for (int i = 0; i < 3; ++i) {
    auto chunk = capture->audio_queue()->get(std::chrono::seconds(2));
    ASSERT_TRUE(chunk);
    // The default loopback is stereo at 48 kHz. 512 frames at 1:3 give 171 mono samples, which is
    // 342 bytes.
    EXPECT_EQ(chunk->size(), 342u);  // 171 samples
  }
  EXPECT_EQ(fake_->stats().last_open->channels, 2);
  EXPECT_EQ(fake_->stats().last_open->rate, 48000);
  EXPECT_EQ(fake_->stats().last_open->device_index, 1);
  const auto r = capture->recorded();
  EXPECT_EQ(r.resample_up, 1);
  EXPECT_EQ(r.resample_down, 3);
  EXPECT_EQ(r.use_polyphase_resample, true);

  capture->stop();
  EXPECT_FALSE(capture->is_running());
  auto texts = log_.texts();
  ASSERT_GE(texts.size(), 3u);
  // Stop writes three lines in order: stopping, the loop's end with its count, and stopped.
  EXPECT_EQ(texts[texts.size() - 3], messages::kStoppingLoopback);
  EXPECT_EQ(texts[texts.size() - 2].rfind("Windows loopback 录制循环结束 (共处理 ", 0), 0u);
  EXPECT_EQ(texts.back(), messages::kLoopbackStopped);
  EXPECT_EQ(texts[0], "使用 loopback 设备: Speakers (loopback)");
  EXPECT_EQ(texts[1], "设备参数: 2ch, 48000Hz");

  capture->close();
  EXPECT_EQ(fake_->stats().instances_live, 0);
  EXPECT_EQ(fake_->stats().streams_live, 0);
}

TEST_F(LoopbackCaptureTest, LinearFallbackGives170Samples) {
  set_polyphase_enabled(false);
  auto capture = make(windows_machine());
  capture->start(1);
  auto chunk = capture->audio_queue()->get(std::chrono::seconds(2));
  ASSERT_TRUE(chunk);
  // The linear path rounds 512/3 down to 170 samples, which is 340 bytes. The fallback notice is
  // logged only once.
  EXPECT_EQ(chunk->size(), 340u);
  capture->close();
  EXPECT_EQ(log_.count("soxr 未安装，使用线性插值重采样 (velmora::audio::resample_linear)"), 1);
}

TEST_F(LoopbackCaptureTest, RefusesWhereLoopbackIsUnsupported) {
  supported_ = false;
  auto capture = make(windows_machine(), 1, "linux");
  try {
    capture->start(std::nullopt);
    FAIL() << "start succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "当前平台 (linux) 不支持内录功能");
  }
  EXPECT_FALSE(capture->is_running());
  // The platform check comes before any library instance is created.
  EXPECT_EQ(fake_->stats().instances_created, 0);
}

TEST_F(LoopbackCaptureTest, StartFailuresReleaseWhatTheyAcquired) {
  struct Case {
    const char* name;
    std::function<void(FakeScript&)> change;
    std::optional<std::int64_t> index;
    std::string error;
  };
  const Case cases[] = {
      {"stream cannot open", [](FakeScript& s) { s.open_error = "Device unavailable"; }, 1,
       "启动 loopback 捕获失败: Device unavailable"},
      {"no default device", [](FakeScript& s) { s.default_loopback.reset(); }, std::nullopt,
       messages::kNoLoopbackDevice},
      {"unknown device", [](FakeScript&) {}, 9, "Invalid device index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScript script = windows_machine();
    c.change(script);
    auto capture = make(script);
    try {
      capture->start(c.index);
      FAIL() << "start succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(capture->is_running());
    EXPECT_EQ(capture->recording_library(), nullptr);
    EXPECT_EQ(fake_->stats().streams_live, 0);
    // Only the discovery instance (from the default-device query) may remain, until close.
    EXPECT_EQ(fake_->stats().instances_live, capture->discovery_library() ? 1 : 0);
    capture->close();
    EXPECT_EQ(fake_->stats().instances_live, 0);
  }
}

TEST_F(LoopbackCaptureTest, ReadErrorEndsRecordingAndReleasesIt) {
  FakeScript script = windows_machine();
  script.fail_read_after = 2;
  script.read_error = "Unanticipated host error";
  auto capture = make(script);
  capture->start(1);
  ASSERT_TRUE(eventually([&] { return !capture->is_running(); }));
  ASSERT_TRUE(eventually([&] { return fake_->stats().instances_live == 0; }));
  EXPECT_EQ(fake_->stats().streams_live, 0);
  EXPECT_EQ(log_.count("读取 loopback 音频失败: Unanticipated host error"), 1);
  // fail_read_after = 2 lets two chunks through before the error ends the loop. The reading thread
  // releases the stream and instance itself.
  EXPECT_EQ(capture->audio_queue()->size(), 2u);

  // stop has nothing left to do; a new start records again.
  log_.clear();
  capture->stop();
  EXPECT_TRUE(log_.texts().empty());
  expect_restart_records(*capture, *fake_, 1);
}

TEST_F(LoopbackCaptureTest, StopAbandonsABlockedThreadWhichReleasesLater) {
  auto capture = make(windows_machine());
  fake_->hold_reads();
  capture->start(1);
  ASSERT_TRUE(fake_->wait_for_blocked_reads(1, 5));

  const auto begun = std::chrono::steady_clock::now();
  capture->stop();
  // Stop waits about two seconds for the blocked thread, then abandons it without the stopped
  // line.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1900));
  EXPECT_EQ(log_.count(messages::kThreadOutlivedLoopback), 1);
  EXPECT_EQ(log_.count(messages::kLoopbackStopped), 0);
  EXPECT_EQ(capture->thread(), nullptr);
  EXPECT_EQ(capture->stream(), nullptr);
  EXPECT_EQ(capture->recording_library(), nullptr);
  // The abandoned thread's stream is left open, since it is still reading from it.
  EXPECT_EQ(fake_->stats().streams_live, 1);  // not closed under the reading thread

  // A new start while the abandoned thread still waits gets a stream of its own.
  capture->start(1);
  ASSERT_TRUE(fake_->wait_for_blocked_reads(2, 5));
  EXPECT_EQ(fake_->stats().streams_live, 2);
  fake_->release_reads();
  // The abandoned thread closes its own stream and instance; the new recording goes on.
  ASSERT_TRUE(eventually([&] { return fake_->stats().streams_live == 1; }));
  ASSERT_TRUE(capture->audio_queue()->get(std::chrono::seconds(2)));
  EXPECT_TRUE(capture->is_running());
  // After release, the abandoned thread has closed its own stream and instance. Only the new
  // recording's pair remains.
  EXPECT_EQ(fake_->stats().instances_live, 1);
  capture->close();
  EXPECT_EQ(fake_->stats().streams_live, 0);
  EXPECT_EQ(fake_->stats().instances_live, 0);
}

TEST_F(LoopbackCaptureTest, StopLogsFailingReleasesAndGoesOn) {
  FakeScript script = windows_machine();
  script.stop_error = "stop failed";
  script.close_error = "close failed";
  script.terminate_error = "terminate failed";
  auto capture = make(script);
  capture->start(1);
  capture->stop();
  EXPECT_EQ(log_.count("stop_stream 时出错（可忽略）: stop failed"), 1);
  EXPECT_EQ(log_.count("关闭 stream 时出错（可忽略）: close failed"), 1);
  EXPECT_EQ(log_.count("terminate FakeAudio 时出错（可忽略）: terminate failed"), 1);
  // Each failing release step is logged once, and stop still reaches its last line and clears the
  // stream.
  EXPECT_EQ(log_.texts().back(), messages::kLoopbackStopped);
  EXPECT_EQ(capture->stream(), nullptr);
}

TEST_F(LoopbackCaptureTest, Discovery) {
  FakeScript script = windows_machine();
  script.devices.push_back(device("Third (loopback)", 2, 48000, true));
  script.devices.back().missing = {"name"};
  script.devices[2].default_sample_rate = 44100.9;
  auto capture = make(script);
  auto devices = capture->list_devices();
  // The microphone at index 0 is not loopback and is left out. The nameless device is dropped with
  // a log line naming the missing key.
  ASSERT_EQ(devices.size(), 2u);  // the third lacks its name
  EXPECT_EQ(devices[0].index, 1);
  // The reported rate of 44100.9 is truncated to 44100. Listed devices other than the default
  // leave is_default unset.
  EXPECT_EQ(devices[1].rate, 44100);
  EXPECT_EQ(devices[1].is_default, std::nullopt);
  EXPECT_EQ(log_.count("列出 loopback 设备失败: 'name'"), 1);

  auto chosen = capture->get_default_loopback_device();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->is_default, true);
  EXPECT_EQ(fake_->stats().instances_created, 1);  // one discovery instance for both

  // A failing default query falls back to the first listed device.
  fake_->update([](FakeScript& s) { s.default_loopback_error = "query failed"; });
  chosen = capture->get_default_loopback_device();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->index, 1);
  EXPECT_EQ(chosen->is_default, std::nullopt);
  // The fallback takes the first listed device without marking it default.
  EXPECT_EQ(log_.count("获取默认 loopback 设备失败: query failed"), 1);

  // No default without an error: nothing, even with devices listed.
  fake_->update([](FakeScript& s) {
    s.default_loopback_error.clear();
    s.default_loopback.reset();
  });
  EXPECT_FALSE(capture->get_default_loopback_device());
  capture->close();
  EXPECT_EQ(fake_->stats().instances_live, 0);
}

TEST_F(LoopbackCaptureTest, DiscoveryWithoutTheLoopbackBuild) {
  FakeScript script = windows_machine();
  script.loopback_build = false;
  auto capture = make(script);
  EXPECT_TRUE(capture->list_devices().empty());
  EXPECT_FALSE(capture->get_default_loopback_device());
  // get_default_loopback_device logs its failed query, then falls back to listing. That listing
  // logs the missing-library line a second time.
  EXPECT_EQ(log_.texts(),
            (std::vector<std::string>{
                "未安装 portaudio，无法列出 loopback 设备",
                "获取默认 loopback 设备失败: the WASAPI loopback build is not installed",
                "未安装 portaudio，无法列出 loopback 设备"}));
}

}  // namespace
}  // namespace velmora::audio
