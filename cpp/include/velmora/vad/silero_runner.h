// Silero VAD runner: model versions, execution-provider choice and frame preparation. The
// inference itself is ONNX Runtime's; this core holds the rules around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::vad {

inline constexpr std::string_view kCpuProvider = "CPUExecutionProvider";

// Defaults of SileroVadOnnx(model_path, providers=None, threshold=0.5, sample_rate=16000,
// version="v4").
inline constexpr double kDefaultThreshold = 0.5;
inline constexpr std::int64_t kDefaultSampleRate = 16000;  // Hz
inline constexpr const char* kDefaultVersion = "v4";

// ONNX Runtime threads of a runner's session. The model is tiny and runs one frame at a time:
// the runtime's default pools spin a thread on every core for no speed-up, so one of each.
inline constexpr int kSessionIntraOpThreads = 1;
inline constexpr int kSessionInterOpThreads = 1;

// One Silero model version: the shape of each recurrent state tensor and the accepted rates.
struct VadModelConfig {
  std::vector<std::int64_t> state_shape;
  std::vector<std::int64_t> supported_sample_rates;  // Hz
};

// "v4", "v5", "v6", in this order.
const std::vector<std::pair<std::string, VadModelConfig>>& vad_version_configs();

// The entry of `version`; throws std::invalid_argument "Unsupported version: v7. Supported:
// ['v4', 'v5', 'v6']" for any other name.
const VadModelConfig& vad_version_config(std::string_view version);

// Throws std::invalid_argument "Unsupported sample rate: 32000. Supported: (8000, 16000)" when
// the rate is not one of the version's.
void check_sample_rate(const VadModelConfig& config, std::int64_t sample_rate);

// The platform's preference for an operating-system name ("Darwin", "Windows", anything
// else): its accelerator, then the CPU.
std::vector<std::string> get_default_providers(std::string_view os_name);

// The requested providers that are available, in the requested order (duplicates kept), or
// the CPU alone when none is.
std::vector<std::string> select_providers(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& available);

// "SileroVadOnnx(model=<file name>, provider=<provider>, threshold=<shortest repr>)".
std::string runner_repr(std::string_view model_file_name, std::string_view provider,
                        double threshold);

// Largest absolute sample value of a non-empty block; NaN when any sample is NaN (so a frame
// holding NaN is never scaled, as with the array library's maximum).
float max_abs(const float* samples, std::size_t count);

// A frame is scaled from 16-bit range when its largest magnitude is strictly above 1.0.
inline bool needs_int16_scaling(float peak) { return peak > 1.0f; }

// out[i] = in[i] / 32768.0 for a block of `count` samples (out may not alias in).
void scale_from_int16_range(const float* in, float* out, std::size_t count);

}  // namespace velmora::vad
