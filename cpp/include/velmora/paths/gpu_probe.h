// NVIDIA GPU detection through the NVIDIA Management Library (NVML), loaded at run time so a
// machine without the driver simply has no GPU.
#pragma once

#include <optional>
#include <string>

#include "velmora/common/json.h"
#include "velmora/common/log.h"

namespace velmora::paths {

// Gigabytes (2^30 bytes) a GPU must exceed, compared on the two-decimal value.
inline constexpr double kMinimumGpuMemory = 3.0;

// The environment variable naming another NVML library file (used by tests); unset, the
// driver's "libnvidia-ml.so.1" is loaded.
inline constexpr char kNvmlLibraryEnv[] = "VELMORA_NVML_LIBRARY";

// `size_bytes` / 2^30, rounded to 2 decimal places as Python's round() does (correctly
// rounded, ties to even).
double byte_to_gb(double size_bytes);

// What the probe learnt about the first GPU. Fields stay empty when the probe failed before
// reaching them.
struct GpuInfo {
  bool enabled = false;
  std::optional<std::string> product_name;
  std::optional<double> total_memory;  // gigabytes, two decimals
  std::optional<std::string> driver_version;
  std::optional<std::string> cuda_version;  // e.g. "12040" for CUDA 12.4
};

// Initialises NVML and reads the first GPU. Never throws: a failure is logged on `logger` at
// debug level ("GPU detection failed or no GPU found: " + reason), a found GPU at info level,
// and zero devices not at all. NVML is never shut down.
GpuInfo get_nvidia_info(const log::Logger& logger);

// The info as the host's dict: "enabled", then each field the probe reached, in field order.
json::Value gpu_info_json(const GpuInfo& info);

}  // namespace velmora::paths
