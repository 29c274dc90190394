// Rules of the engine backends that need no Python: the whisper.cpp decoding parameters, time
// and probability conversions, CUDA folders, the order of a whisper backend's transcribe call
// and which decoding parameters a whisper.cpp decode gives back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::engines {

// Defaults of the engine call transcribe(audio, language=None, task="transcribe",
// temperature=0.0, beam_size=5, initial_prompt=None, word_timestamps=False).
inline constexpr const char* kDefaultTask = "transcribe";
inline constexpr double kDefaultTemperature = 0.0;
inline constexpr std::int64_t kDefaultBeamSize = 5;

// Defaults of the backends' own constructor options.
inline constexpr std::int64_t kDefaultWhispercppThreads = 4;
inline constexpr const char* kDefaultFasterwhisperDevice = "auto";
inline constexpr const char* kDefaultFasterwhisperComputeType = "default";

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

// The name under which whisper.cpp's binding stores a decoding parameter: its own name, or the
// stored name of the one alias it takes ("suppress_non_speech_tokens" is "suppress_nst").
std::string whisper_stored_param_name(std::string_view name);

// whisper.cpp's binding keeps every decoding parameter a decode gives for its later decodes. So
// that each decode depends on its own arguments only, a decode gives back, at their values from
// when the model was built, the parameters that earlier decodes gave and it leaves out.
struct ParamGiveBack {
  // Names to give back: earlier ones this decode leaves out and the model reported at load, in
  // the earlier order.
  std::vector<std::string> give_back;
  // The names that may differ from their load-time values while this decode runs (should it
  // fail after the model took its parameters): the earlier ones, then this decode's new ones.
  std::vector<std::string> may_differ;
};

// `earlier`: the names that may differ before this decode; `given`: this decode's stored names;
// `known_at_load`: whether the model reported a name when it was built.
ParamGiveBack whisper_params_to_give_back(
    const std::vector<std::string>& earlier, const std::vector<std::string>& given,
    const std::function<bool(const std::string&)>& known_at_load);

// The decoding-parameter memory of one whisper.cpp model, from its first decode on: which
// parameters it reported when built, and which ones may differ from those values now. Not
// thread-safe; one per model.
class WhisperParamMemory {
 public:
  // A model just built, with the stored names it reported.
  explicit WhisperParamMemory(std::vector<std::string> known_at_load)
      : known_at_load_(std::move(known_at_load)) {}

  // Plans one decode that gives `names` (as the caller passes them, aliases included): returns
  // the stored names to give back at their load-time values. Until finish_decode(), every name
  // given so far may differ (should the decode fail after the model took its parameters).
  std::vector<std::string> begin_decode(const std::vector<std::string>& names);
  // The decode returned: only its own names differ now.
  void finish_decode();

 private:
  std::vector<std::string> known_at_load_;
  std::vector<std::string> may_differ_;
  std::vector<std::string> given_;  // stored names of the decode under way
};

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

// The bin folders of the CUDA toolkit candidates, in the same order: the folders to add to the
// DLL search path when they exist.
std::vector<std::string> cuda_bin_folders(const std::optional<std::string>& cuda_path,
                                          char separator);

// The backend's side of one transcribe call of a whisper backend (whisper.cpp, faster-whisper).
// Every function runs on the calling thread; what they throw reaches the caller unchanged.
struct DecodeOnceSteps {
  std::function<bool()> has_model;  // whether a model is loaded
  std::function<void()> load;       // builds the model and keeps it
  // Takes the VAD options out of the call's options; returns vad_filter.
  std::function<bool()> take_vad_options;
  // The offline VAD transcription with the backend's decode of one chunk.
  std::function<void()> transcribe_chunked;
  std::function<void()> decode_whole;  // one decode of the whole audio
  // progress(processed, total) as fractions; empty when nobody listens.
  std::function<void(double processed, double total)> progress;
};

// Runs one transcribe call: load when no model is loaded (on both paths, before the options are
// looked at), take the VAD options out, then either the chunked path or progress (0, 1), one
// decode, progress (1, 1).
void transcribe_decode_once(const DecodeOnceSteps& steps);

}  // namespace velmora::engines
