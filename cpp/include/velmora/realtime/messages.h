// Log lines and error texts of the live transcription path, kept in one place because the host
// and its users read them. A text with arguments is a function returning the whole sentence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velmora/common/message_text.h"

namespace velmora::realtime::messages {

using Text = std::string_view;

// Speech segmenter.
inline std::string vad_model_missing(Text path) {
  return concat({"Silero VAD 模型不存在: ", path,
                 "\n请确认受管模型目录中已安装 `silero-vad-v4/silero-onnx`。"});
}
inline std::string segmenter_ready(Text provider) {
  return concat({"SileroSegmentedVADManager 初始化完成, provider=", provider});
}
inline std::string odd_chunk(std::size_t bytes) {
  return concat({"音频块的字节数必须是偶数 (16 位采样): ", std::to_string(bytes)});
}

// Hallucination filter.
inline std::string builtin_loaded(std::size_t complete, std::size_t partial) {
  return concat({"已加载内置黑名单: 完全匹配 ", std::to_string(complete), " 条, 部分匹配 ",
                 std::to_string(partial), " 条"});
}
inline constexpr const char* kNoDataDir = "app_paths 未初始化，跳过外部黑名单加载";
inline std::string no_file(Text path) {
  return concat({"外部黑名单文件不存在: ", path, "，使用内置配置"});
}
inline std::string load_failed(Text path, Text error) {
  return concat({"加载黑名单文件失败 ", path, ": ", error});
}
inline std::string merged(Text path, std::size_t added_complete, std::size_t added_partial) {
  return concat({"已合并外部黑名单 ", path, ": 新增完全匹配 ", std::to_string(added_complete),
                 " 条, 新增部分匹配 ", std::to_string(added_partial), " 条"});
}
inline std::string wrong_kind(Text path, Text member) {
  return concat({"黑名单文件中的条目类型不对，已跳过 ", path, ": ", member});
}
inline std::string added_complete(Text phrase) { return concat({"添加完全匹配短语: ", phrase}); }
inline std::string added_partial(Text phrase) { return concat({"添加部分匹配短语: ", phrase}); }
// `threshold` as Python prints the number, in seconds.
inline std::string filter_ready(std::size_t complete, std::size_t partial, Text threshold) {
  return concat({"幻觉过滤器初始化完成: 完全匹配 ", std::to_string(complete), " 条, 部分匹配 ",
                 std::to_string(partial), " 条, 短片段阈值 ", threshold, "s"});
}
inline std::string normalize_error(Text error) { return concat({"Error in normalize: ", error}); }
inline std::string too_short(Text text) { return concat({"文本过短，判定为幻觉: '", text, "'"}); }
// `duration` in seconds, two decimals.
inline std::string short_match(Text text, Text duration) {
  return concat({"短片段完全匹配幻觉: '", text, "' (时长: ", duration, "s)"});
}
inline std::string partial_match(Text phrase, Text text) {
  return concat({"部分匹配幻觉 '", phrase, "': ", text});
}
inline std::string temp_hit(Text text) { return concat({"命中动态黑名单: ", text}); }
inline std::string repetition_banned(Text text) {
  return concat({"检测到重复幻觉，加入动态黑名单: ", text});
}
inline std::string repetition(Text text) { return concat({"检测到重复: ", text}); }
inline constexpr const char* kCleared = "动态黑名单已清除";
inline std::string saved(Text path) { return concat({"黑名单已保存到: ", path}); }
inline constexpr const char* kCompleteDescription =
    "完全匹配：用于短片段（<1秒），文本需完全匹配（大小写不敏感）";
inline constexpr const char* kPartialDescription =
    "部分匹配：用于较长片段，文本包含这些短语即判定为幻觉";

// Transcriber. Flags are passed as Python prints them ("True", "False").
inline std::string ignored_load_kwargs(Text engine, Text keys) {
  return concat({"已忽略不受支持的模型加载参数(", engine, "): ", keys});
}
inline constexpr const char* kLibraryMissing =
    "未安装 quarlo-whisper，请先安装语音识别引擎库 (pip install quarlo-whisper)。";
inline std::string loading(Text model_id, Text distribution, Text engine, Text provider,
                           Text models_root) {
  return concat({"正在加载模型: model_id=", model_id, ", distribution=", distribution,
                 ", engine=", engine, ", provider=", provider, ", models_root=", models_root});
}
inline constexpr const char* kLoaded = "模型加载成功";
inline std::string load_failed_model(Text error) { return concat({"模型加载失败: ", error}); }
inline constexpr const char* kReleasing = "正在释放模型...";
inline constexpr const char* kReleased = "模型已释放";
inline constexpr const char* kStopBegin = "[Transcriber.stop] 开始停止转录器...";
inline std::string stop_state(Text is_running, Text thread_alive, Text model_loaded) {
  return concat({"[Transcriber.stop] 当前状态: is_running=", is_running,
                 ", thread_alive=", thread_alive, ", model_loaded=", model_loaded});
}
inline std::string stop_queues(std::size_t input_queue, std::size_t output_queue) {
  return concat({"[Transcriber.stop] 队列状态: input_queue=", std::to_string(input_queue),
                 ", output_queue=", std::to_string(output_queue)});
}
inline std::string stop_cleared_input(std::size_t count) {
  return concat({"[Transcriber.stop] 已清理 ", std::to_string(count), " 个待处理音频片段"});
}
inline std::string stop_cleared_output(std::size_t count) {
  return concat({"[Transcriber.stop] 已清理 ", std::to_string(count), " 个残留转录结果"});
}
inline constexpr const char* kStopWaiting = "[Transcriber.stop] 等待转录线程退出 (超时: 5s)...";
inline constexpr const char* kStopTimedOut = "[Transcriber.stop] 转录线程未能在超时时间内退出";
inline constexpr const char* kStopJoined = "[Transcriber.stop] 转录线程已安全退出";
inline constexpr const char* kStopDone = "[Transcriber.stop] 转录器停止完成";
inline constexpr const char* kWorkerStarted = "转录器工作线程已启动";
inline constexpr const char* kDropAudio = "转录器已停止，丢弃当前音频";
inline constexpr const char* kDropResult = "转录器已停止，丢弃当前结果";
inline std::string filtered(Text text) { return concat({"已过滤幻觉: ", text}); }
// `elapsed` in seconds, two decimals.
inline std::string done(Text text, Text elapsed) {
  return concat({"转录完成: ", text, " (耗时: ", elapsed, "s)"});
}
inline std::string loop_error(Text error) {
  return concat({"[Transcriber._process_loop] 转录循环错误: ", error});
}
inline std::string loop_state(Text is_running, Text model_loaded) {
  return concat({"[Transcriber._process_loop] 当前状态: is_running=", is_running,
                 ", model_loaded=", model_loaded});
}
inline std::string loop_trace(Text trace) {
  return concat({"[Transcriber._process_loop] 堆栈信息:\n", trace});
}
inline constexpr const char* kLoopStopFlag = "[Transcriber._process_loop] 检测到停止标志，退出循环";
inline std::string loop_exit(Text is_running) {
  return concat({"[Transcriber._process_loop] 工作线程已停止 (is_running=", is_running, ")"});
}

}  // namespace velmora::realtime::messages
