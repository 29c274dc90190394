// Texts of the path and platform helpers that callers see: the GPU probe's failures, worded as
// the management library words them.
#pragma once

namespace velmora::paths::messages {

inline constexpr const char* kNvmlNotFound = "NVML Shared Library Not Found";
inline constexpr const char* kNvmlFunctionNotFound = "Function Not Found";
inline constexpr const char* kNvmlUnknownError = "Unknown Error";

}  // namespace velmora::paths::messages
