// Rules of the engine backends that need no Python: the whisper.cpp decoding parameters, time
// and probability conversions, CUDA folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::engines {

// The decoding parameters handed to whisper.cpp for one decode, in the order they are written:
// every engaged field is one entry.
struct WhisperDecodeParams {
  double temperature = 0.0;
  std::optional<std::string> language;    // a non-empty requested language
  bool translate = false;                 // task "translate"
  std::optional<std::int64_t> beam_size;  // beam search only for sizes above 1
  static constexpr double kBeamPatience = 1.0;
  std::optional<std::string> initial_prompt;  // a non-empty prompt
  bool token_timestamps = false;
};

WhisperDecodeParams whisper_decode_params(const std::optional<std::string>& language,
                                          const std::string& task, double temperature,
                                          std::int64_t beam_size,
                                          const std::optional<std::string>& initial_prompt,
                                          bool word_timestamps);

// whisper.cpp reports times in ticks of 10 ms.
inline double whisper_ticks_to_seconds(double ticks) { return ticks / 100.0; }

// faster-whisper's segment confidence: 1 - no-speech probability, 0.0 when it gives none.
inline double fasterwhisper_probability(std::optional<double> no_speech_prob) {
  return no_speech_prob ? 1.0 - *no_speech_prob : 0.0;
}

// Seconds of `samples` samples at `rate` Hz; 0.0 for a rate that is not positive.
inline double duration_seconds(std::int64_t samples, double rate) {
  return rate > 0 ? static_cast<double>(samples) / rate : 0.0;
}

// CUDA toolkit folders to try, in order: CUDA_PATH (when set and not empty), then the toolkit
// versions whisper.cpp builds are made against.
std::vector<std::string> cuda_toolkit_candidates(const std::optional<std::string>& cuda_path);

// The folder itself when its last component is "bin" (any letter case), else its "bin"
// subfolder. `separator` is the platform's own ('\\' on Windows); '/' always separates too.
std::string with_bin_component(const std::string& folder, char separator);

}  // namespace velmora::engines
