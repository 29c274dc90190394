// User-facing texts of the VAD runner, exactly as callers see them.
#pragma once

namespace velmora::vad::messages {

// ONNX Runtime missing or failing to load (the three packages that provide it).
inline constexpr const char* kOnnxRuntimeMissing =
    "使用 Silero VAD 需要安装 onnxruntime/onnxruntime-gpu/onnxruntime-directml。";

}  // namespace velmora::vad::messages
