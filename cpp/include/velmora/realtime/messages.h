// Log lines and error texts of the live transcription path, kept in one place because the host
// and its users read them.
#pragma once

namespace velmora::realtime::messages {

// Speech segmenter.
inline constexpr const char* kVadModelMissing = "Silero VAD 模型不存在: ";
inline constexpr const char* kVadModelHint =
    "请确认受管模型目录中已安装 `silero-vad-v4/silero-onnx`。";
inline constexpr const char* kSegmenterReady = "SileroSegmentedVADManager 初始化完成, provider=";
inline constexpr const char* kOddChunk = "音频块的字节数必须是偶数 (16 位采样): ";

// Hallucination filter.
inline constexpr const char* kBuiltinLoaded = "已加载内置黑名单: 完全匹配 ";
inline constexpr const char* kCountsMiddle = " 条, 部分匹配 ";
inline constexpr const char* kCountsEnd = " 条";
inline constexpr const char* kNoDataDir = "app_paths 未初始化，跳过外部黑名单加载";
inline constexpr const char* kNoFile = "外部黑名单文件不存在: ";
inline constexpr const char* kNoFileEnd = "，使用内置配置";
inline constexpr const char* kLoadFailed = "加载黑名单文件失败 ";
inline constexpr const char* kMerged = "已合并外部黑名单 ";
inline constexpr const char* kMergedComplete = ": 新增完全匹配 ";
inline constexpr const char* kMergedPartial = " 条, 新增部分匹配 ";
inline constexpr const char* kWrongKind = "黑名单文件中的条目类型不对，已跳过 ";
inline constexpr const char* kAddedComplete = "添加完全匹配短语: ";
inline constexpr const char* kAddedPartial = "添加部分匹配短语: ";
inline constexpr const char* kFilterReady = "幻觉过滤器初始化完成: 完全匹配 ";
inline constexpr const char* kThresholdMiddle = " 条, 短片段阈值 ";
inline constexpr const char* kNormalizeError = "Error in normalize: ";
inline constexpr const char* kTooShort = "文本过短，判定为幻觉: '";
inline constexpr const char* kShortMatch = "短片段完全匹配幻觉: '";
inline constexpr const char* kShortMatchDuration = "' (时长: ";
inline constexpr const char* kPartialMatch = "部分匹配幻觉 '";
inline constexpr const char* kTempHit = "命中动态黑名单: ";
inline constexpr const char* kRepetitionBanned = "检测到重复幻觉，加入动态黑名单: ";
inline constexpr const char* kRepetition = "检测到重复: ";
inline constexpr const char* kCleared = "动态黑名单已清除";
inline constexpr const char* kSaved = "黑名单已保存到: ";
inline constexpr const char* kCompleteDescription =
    "完全匹配：用于短片段（<1秒），文本需完全匹配（大小写不敏感）";
inline constexpr const char* kPartialDescription =
    "部分匹配：用于较长片段，文本包含这些短语即判定为幻觉";

// Transcriber.
inline constexpr const char* kIgnoredLoadKwargs = "已忽略不受支持的模型加载参数(";
inline constexpr const char* kLibraryMissing =
    "未安装 quarlo-whisper，请先安装语音识别引擎库 (pip install quarlo-whisper)。";
inline constexpr const char* kLoading = "正在加载模型: model_id=";
inline constexpr const char* kLoaded = "模型加载成功";
inline constexpr const char* kLoadFailedModel = "模型加载失败: ";
inline constexpr const char* kReleasing = "正在释放模型...";
inline constexpr const char* kReleased = "模型已释放";
inline constexpr const char* kStopBegin = "[Transcriber.stop] 开始停止转录器...";
inline constexpr const char* kStopState = "[Transcriber.stop] 当前状态: is_running=";
inline constexpr const char* kStopQueues = "[Transcriber.stop] 队列状态: input_queue=";
inline constexpr const char* kStopCleared = "[Transcriber.stop] 已清理 ";
inline constexpr const char* kStopClearedInput = " 个待处理音频片段";
inline constexpr const char* kStopClearedOutput = " 个残留转录结果";
inline constexpr const char* kStopWaiting = "[Transcriber.stop] 等待转录线程退出 (超时: 5s)...";
inline constexpr const char* kStopTimedOut = "[Transcriber.stop] 转录线程未能在超时时间内退出";
inline constexpr const char* kStopJoined = "[Transcriber.stop] 转录线程已安全退出";
inline constexpr const char* kStopDone = "[Transcriber.stop] 转录器停止完成";
inline constexpr const char* kWorkerStarted = "转录器工作线程已启动";
inline constexpr const char* kDropAudio = "转录器已停止，丢弃当前音频";
inline constexpr const char* kDropResult = "转录器已停止，丢弃当前结果";
inline constexpr const char* kFiltered = "已过滤幻觉: ";
inline constexpr const char* kDone = "转录完成: ";
inline constexpr const char* kLoopError = "[Transcriber._process_loop] 转录循环错误: ";
inline constexpr const char* kLoopState = "[Transcriber._process_loop] 当前状态: is_running=";
inline constexpr const char* kLoopTrace = "[Transcriber._process_loop] 堆栈信息:\n";
inline constexpr const char* kLoopStopFlag = "[Transcriber._process_loop] 检测到停止标志，退出循环";
inline constexpr const char* kLoopExit = "[Transcriber._process_loop] 工作线程已停止 (is_running=";

}  // namespace velmora::realtime::messages
