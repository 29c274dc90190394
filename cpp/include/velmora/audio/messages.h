// The audio input's user-facing texts: log lines and error messages, exactly as callers and
// log readers see them. A text with arguments is a function returning the whole sentence.
#pragma once

#include <string>
#include <string_view>

#include "velmora/common/message_text.h"

namespace velmora::audio::messages {

using Text = std::string_view;

// Platform probe.
inline std::string windows_needs(Text package, Text install_command) {
  // Parts are joined in order by concat from message_text.h, so each argument only needs to live
  // for the call; the result is an owned std::string.
  return concat({"Windows 内录需要安装 ", package, ": ", install_command});
}
inline constexpr const char* kMacLoopbackNotImplemented = "macOS 内录功能暂未实现";
inline constexpr const char* kLinuxLoopbackUnsupported = "Linux 内录功能暂不支持";
// Windows gets its install command passed in, while the macOS and Linux hints below are fixed
// texts; get_loopback_requirements gives one such line per platform.
inline std::string windows_hint(Text install_command) {
  return concat({"Windows: ", install_command});
}
inline constexpr const char* kMacHint =
    "macOS: 需要安装 BlackHole (brew install blackhole-2ch) 并配置多路输出设备";
inline constexpr const char* kLinuxHint = "Linux: 暂不支持系统内录";

// Loopback device discovery.
inline constexpr const char* kMacListing = "macOS loopback 设备列表功能暂未实现";
inline std::string not_installed(Text package) {
  return concat({"未安装 ", package, "，无法列出 loopback 设备"});
}
inline std::string listing_failed(Text error) {
  return concat({"列出 loopback 设备失败: ", error});
}
inline std::string default_loopback_failed(Text error) {
  return concat({"获取默认 loopback 设备失败: ", error});
}

// Loopback recording.
inline constexpr const char* kLoopbackAlreadyRunning = "内录捕获已在运行中";
inline std::string platform_unsupported(Text platform) {
  return concat({"当前平台 (", platform, ") 不支持内录功能"});
}
inline std::string other_platform(Text platform) {
  return concat({"平台 ", platform, " 不支持内录"});
}
inline constexpr const char* kNoLoopbackDevice = "未找到可用的 loopback 设备";
inline std::string using_device(Text name) { return concat({"使用 loopback 设备: ", name}); }
inline std::string device_parameters(int channels, int rate) {
  return concat({"设备参数: ", std::to_string(channels), "ch, ", std::to_string(rate), "Hz"});
}
inline constexpr const char* kLoopbackStarted = "Windows loopback 捕获已启动";
inline std::string rate_outside_recordings(int rate, int min_rate, int max_rate) {
  // Built with + instead of concat because its numbers go through std::to_string;
  // rate_outside_recordings(500, 8000, 192000) gives "sample rate 500 Hz is outside the rates of
  // recordings (8000 to 192000 Hz)".
  return "sample rate " + std::to_string(rate) + " Hz is outside the rates of recordings (" +
         std::to_string(min_rate) + " to " + std::to_string(max_rate) + " Hz)";
}
inline std::string loopback_start_failed(Text error) {
  return concat({"启动 loopback 捕获失败: ", error});
}
inline std::string resampling(int device_rate, int rate, int up, int down) {
  // resampling(48000, 16000, 1, 3) yields "重采样: 48000Hz -> 16000Hz (up=1, down=3)"; the up and
  // down factors are printed as given and not reduced here.
  return concat({"重采样: ", std::to_string(device_rate), "Hz -> ", std::to_string(rate),
                 "Hz (up=", std::to_string(up), ", down=", std::to_string(down), ")"});
}
inline std::string resampler_fallback(Text resampler, Text fallback) {
  return concat({resampler, " 未安装，使用线性插值重采样 (", fallback, ")"});
}
inline std::string loopback_read_failed(Text error) {
  return concat({"读取 loopback 音频失败: ", error});
}
// Takes long long so that a block count from a long recording reaches std::to_string without
// narrowing.
inline std::string loop_ended(long long blocks) {
  return concat({"Windows loopback 录制循环结束 (共处理 ", std::to_string(blocks), " 个块)"});
}
inline constexpr const char* kStoppingLoopback = "正在停止内录捕获...";
inline std::string stop_stream_failed(Text error) {
  return concat({"stop_stream 时出错（可忽略）: ", error});
}
// The wait is written into the text as 2 seconds, matching kJoinTimeout = 2.0; changing that
// constant leaves this text and kThreadOutlived stating the old value.
inline constexpr const char* kThreadOutlivedLoopback = "录制线程未能在 2 秒内退出，跳过资源释放";
inline std::string close_stream_failed(Text error) {
  return concat({"关闭 stream 时出错（可忽略）: ", error});
}
// The library name is an argument, so one text serves the terminate failure of whichever library
// was ended.
inline std::string terminate_failed(Text library, Text error) {
  return concat({"terminate ", library, " 时出错（可忽略）: ", error});
}
inline constexpr const char* kLoopbackStopped = "内录捕获已停止";

// Audio source front.
inline std::string default_mic_failed(Text error) {
  return concat({"获取默认麦克风设备失败: ", error});
}
inline constexpr const char* kRecordingStarted = "Recording started.";
inline constexpr const char* kRecordingStopped = "Recording stopped.";
inline std::string read_failed(Text error) {
  return concat({"Error reading audio stream: ", error});
}
inline constexpr const char* kCaptureAlreadyRunning = "音频捕获已在运行中";
inline std::string mic_started(Text device) {
  return concat({"麦克风捕获已启动 (设备: ", device, ")"});
}
inline std::string mic_start_failed(Text error) { return concat({"启动麦克风捕获失败: ", error}); }
inline std::string loopback_front_started(Text device) {
  return concat({"系统内录捕获已启动 (设备: ", device, ")"});
}
// Stands in the started-device line where a device name would go when no device index was given.
inline constexpr const char* kDefaultDeviceWord = "默认";
inline constexpr const char* kThreadOutlived = "录制线程未能在 2 秒内退出";
inline constexpr const char* kCaptureStopped = "音频捕获已停止";
inline constexpr const char* kClosed = "音频输入已关闭，不能再启动";

// The device listings the capture modules print when run as programs (Python format templates
// where a line carries device fields).
inline constexpr const char* kMicrophonesHeading = "Available devices:";
// Python format templates: each {} is filled in order, so the number of placeholders must match
// the fields the printer passes; this one takes an index, then a name.
inline constexpr const char* kMicrophoneLine = "ID: {}, Name: {}";
inline constexpr const char* kDefaultMicrophoneLine = "默认麦克风: [{}] {}";
// Has no placeholder, so the value it announces has to follow it in the printed line.
inline constexpr const char* kPlatformLine = "当前平台: ";
inline constexpr const char* kLoopbackSupportLine = "内录支持: ";
inline constexpr const char* kDefaultLoopbackLine = "默认 loopback 设备: [{}] {}";
inline constexpr const char* kNoDefaultLoopback = "未找到默认 loopback 设备";
inline constexpr const char* kLoopbackHeading = "可用的 loopback 设备:";
// Four fields in order: index, name, channel count, sample rate.
inline constexpr const char* kLoopbackLine = "  [{}] {} ({}ch, {}Hz)";
inline constexpr const char* kNoLoopbackDevices = "  (无可用设备)";

}  // namespace velmora::audio::messages
