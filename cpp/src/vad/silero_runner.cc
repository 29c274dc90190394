// Silero VAD runner: version table, provider choice and frame preparation.
#include "velmora/vad/silero_runner.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "velmora/common/json.h"

namespace velmora::vad {

const std::vector<std::pair<std::string, VadModelConfig>>& vad_version_configs() {
  // Three versions share the rates 8000 and 16000. v5 and v6 are identical, and v4 differs only in
  // its last value, 64 instead of 128. The heap vector is never destroyed.
  static const auto& configs = *new std::vector<std::pair<std::string, VadModelConfig>>{
      {"v4", {{2, 1, 64}, {8000, 16000}}},
      {"v5", {{2, 1, 128}, {8000, 16000}}},
      {"v6", {{2, 1, 128}, {8000, 16000}}},
  };
  return configs;
}

const VadModelConfig& vad_version_config(std::string_view version) {
  std::string supported;
  for (const auto& [name, config] : vad_version_configs()) {
    if (name == version) return config;
    // The supported list grows as the scan goes, so it is complete only when no version matched.
    // For example, "v7" yields "Unsupported version: v7. Supported: ['v4', 'v5', 'v6']".
    supported += (supported.empty() ? "'" : ", '") + name + "'";
  }
  throw std::invalid_argument("Unsupported version: " + std::string(version) + ". Supported: [" +
                              supported + "]");
}

void check_sample_rate(const VadModelConfig& config, std::int64_t sample_rate) {
  std::string supported;
  for (std::int64_t rate : config.supported_sample_rates) {
    if (rate == sample_rate) return;
    // For example, 44100 with either table entry yields "Unsupported sample rate: 44100.
    // Supported: (8000, 16000)".
    supported += (supported.empty() ? "" : ", ") + std::to_string(rate);
  }
  throw std::invalid_argument("Unsupported sample rate: " + std::to_string(sample_rate) +
                              ". Supported: (" + supported + ")");
}

// The name is matched exactly. Any other name, such as "Linux" or "darwin", gets CUDA first, and
// the CPU provider is always second.
std::vector<std::string> get_default_providers(std::string_view os_name) {
  if (os_name == "Darwin") return {"CoreMLExecutionProvider", std::string(kCpuProvider)};
  if (os_name == "Windows") return {"DmlExecutionProvider", std::string(kCpuProvider)};
  return {"CUDAExecutionProvider", std::string(kCpuProvider)};
}

// Keeps the requested order, dropping names not available. A duplicate request appears twice. When
// nothing matches, the CPU provider is returned alone, even if it is not among `available`.
std::vector<std::string> select_providers(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& available) {
  std::vector<std::string> chosen;
  for (const std::string& name : requested) {
    for (const std::string& offered : available) {
      if (name == offered) {
        chosen.push_back(name);
        break;
      }
    }
  }
  if (chosen.empty()) chosen.emplace_back(kCpuProvider);
  return chosen;
}

// NaN and infinities are spelled as Python spells them before `float_repr` sees the value. For
// example, a threshold of 0.5 gives "threshold=0.5)".
std::string runner_repr(std::string_view model_file_name, std::string_view provider,
                        double threshold) {
  // Written as Python writes a float: the shortest text that reads back the same.
  std::string text = std::isnan(threshold)   ? "nan"
                     : std::isinf(threshold) ? (threshold > 0 ? "inf" : "-inf")
                                             : json::float_repr(threshold);
  return "SileroVadOnnx(model=" + std::string(model_file_name) +
         ", provider=" + std::string(provider) + ", threshold=" + text + ")";
}

float max_abs(const float* samples, std::size_t count) {
  float peak = 0.0f;
  bool saw_nan = false;
  for (std::size_t i = 0; i < count; ++i) {
    const float magnitude = std::fabs(samples[i]);
    // `magnitude > peak` is false for NaN, so the comparison alone would skip it. The flag makes
    // any NaN sample turn the whole result into NaN. A count of 0 returns 0.
    saw_nan |= std::isnan(magnitude);
    peak = magnitude > peak ? magnitude : peak;
  }
  return saw_nan ? std::numeric_limits<float>::quiet_NaN() : peak;
}

void scale_from_int16_range(const float* in, float* out, std::size_t count) {
  // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i] / 32768.0f;
}

}  // namespace velmora::vad
