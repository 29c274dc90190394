// User-facing texts of the engine backends, exactly as callers and logs see them.
#pragma once

namespace velmora::engines::messages {

// Missing engine libraries (the command in backticks is what installs them).
inline constexpr const char* kWhispercppMissing =
    "未安装 pywhispercpp，请执行 `pip install pywhispercpp`。";
inline constexpr const char* kSherpaMissing =
    "未安装 sherpa-onnx，请执行 `pip install sherpa-onnx`。";
inline constexpr const char* kFasterwhisperMissing =
    "未安装 faster-whisper，请执行 `pip install faster-whisper`。";

// No model file or folder among the runtime files and the model path.
inline constexpr const char* kWhispercppNoModel = "pywhispercpp 需要模型文件路径。";
inline constexpr const char* kFasterwhisperNoModelDir = "faster-whisper 需要 model_dir。";

// Followed by the loader text.
inline constexpr const char* kSherpaUnknownLoader = "不支持的 sherpa-onnx loader: ";

// Class descriptions (docstrings).
inline constexpr const char* kWhispercppDescription = "基于 pywhispercpp 的引擎。";
inline constexpr const char* kSherpaDescription = "基于 sherpa-onnx 的统一 ONNX 引擎。";

}  // namespace velmora::engines::messages
