// The audio input's user-facing texts: log lines and error messages, exactly as callers and
// log readers see them.
#pragma once

namespace velmora::audio::messages {

// Platform probe.
inline constexpr const char* kWindowsNeeds = "Windows 内录需要安装 ";
inline constexpr const char* kMacLoopbackNotImplemented = "macOS 内录功能暂未实现";
inline constexpr const char* kLinuxLoopbackUnsupported = "Linux 内录功能暂不支持";
inline constexpr const char* kWindowsHint = "Windows: ";
inline constexpr const char* kMacHintHead = "macOS: 需要安装 BlackHole (";
inline constexpr const char* kMacInstallCommand = "brew install blackhole-2ch";
inline constexpr const char* kMacHintTail = ") 并配置多路输出设备";
inline constexpr const char* kLinuxHint = "Linux: 暂不支持系统内录";

// Loopback device discovery.
inline constexpr const char* kMacListing = "macOS loopback 设备列表功能暂未实现";
inline constexpr const char* kNotInstalledHead = "未安装 ";
inline constexpr const char* kNotInstalledTail = "，无法列出 loopback 设备";
inline constexpr const char* kListingFailed = "列出 loopback 设备失败: ";
inline constexpr const char* kDefaultLoopbackFailed = "获取默认 loopback 设备失败: ";

// Loopback recording.
inline constexpr const char* kLoopbackAlreadyRunning = "内录捕获已在运行中";
inline constexpr const char* kPlatformUnsupportedHead = "当前平台 (";
inline constexpr const char* kPlatformUnsupportedTail = ") 不支持内录功能";
inline constexpr const char* kOtherPlatformHead = "平台 ";
inline constexpr const char* kOtherPlatformTail = " 不支持内录";
inline constexpr const char* kNoLoopbackDevice = "未找到可用的 loopback 设备";
inline constexpr const char* kUsingDevice = "使用 loopback 设备: ";
inline constexpr const char* kDeviceParameters = "设备参数: ";
inline constexpr const char* kLoopbackStarted = "Windows loopback 捕获已启动";
inline constexpr const char* kLoopbackStartFailed = "启动 loopback 捕获失败: ";
inline constexpr const char* kResampling = "重采样: ";
inline constexpr const char* kFallbackMiddle = " 未安装，使用线性插值重采样 (";
inline constexpr const char* kLoopbackReadFailed = "读取 loopback 音频失败: ";
inline constexpr const char* kLoopEndedHead = "Windows loopback 录制循环结束 (共处理 ";
inline constexpr const char* kLoopEndedTail = " 个块)";
inline constexpr const char* kStoppingLoopback = "正在停止内录捕获...";
inline constexpr const char* kStopStreamFailed = "stop_stream 时出错（可忽略）: ";
inline constexpr const char* kThreadOutlivedLoopback = "录制线程未能在 2 秒内退出，跳过资源释放";
inline constexpr const char* kCloseStreamFailed = "关闭 stream 时出错（可忽略）: ";
inline constexpr const char* kTerminateFailedHead = "terminate ";
inline constexpr const char* kTerminateFailedTail = " 时出错（可忽略）: ";
inline constexpr const char* kLoopbackStopped = "内录捕获已停止";

// Audio source front.
inline constexpr const char* kDefaultMicFailed = "获取默认麦克风设备失败: ";
inline constexpr const char* kRecordingStarted = "Recording started.";
inline constexpr const char* kRecordingStopped = "Recording stopped.";
inline constexpr const char* kReadFailed = "Error reading audio stream: ";
inline constexpr const char* kCaptureAlreadyRunning = "音频捕获已在运行中";
inline constexpr const char* kMicStartedHead = "麦克风捕获已启动 (设备: ";
inline constexpr const char* kMicStartFailed = "启动麦克风捕获失败: ";
inline constexpr const char* kLoopbackFrontStartedHead = "系统内录捕获已启动 (设备: ";
inline constexpr const char* kDefaultDeviceWord = "默认";
inline constexpr const char* kThreadOutlived = "录制线程未能在 2 秒内退出";
inline constexpr const char* kCaptureStopped = "音频捕获已停止";
inline constexpr const char* kClosed = "音频输入已关闭，不能再启动";

// The device listings the capture modules print when run as programs (Python format templates
// where a line carries device fields).
inline constexpr const char* kMicrophonesHeading = "Available devices:";
inline constexpr const char* kMicrophoneLine = "ID: {}, Name: {}";
inline constexpr const char* kDefaultMicrophoneLine = "默认麦克风: [{}] {}";
inline constexpr const char* kPlatformLine = "当前平台: ";
inline constexpr const char* kLoopbackSupportLine = "内录支持: ";
inline constexpr const char* kDefaultLoopbackLine = "默认 loopback 设备: [{}] {}";
inline constexpr const char* kNoDefaultLoopback = "未找到默认 loopback 设备";
inline constexpr const char* kLoopbackHeading = "可用的 loopback 设备:";
inline constexpr const char* kLoopbackLine = "  [{}] {} ({}ch, {}Hz)";
inline constexpr const char* kNoLoopbackDevices = "  (无可用设备)";

}  // namespace velmora::audio::messages
