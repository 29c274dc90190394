// Offline VAD transcription: the arithmetic that places VAD speech spans on a waveform and
// chooses the language of the whole result. The driving loop lives with its callers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::engines {

// The VAD parameters used when the caller gives none, in this order.
inline constexpr double kDefaultThreshold = 0.5;
inline constexpr std::int64_t kDefaultMinSpeechDurationMs = 250;
inline constexpr std::int64_t kDefaultMinSilenceDurationMs = 100;
inline constexpr std::int64_t kDefaultSpeechPadMs = 30;
inline constexpr std::array<std::string_view, 4> kVadParameterKeys = {
    "threshold", "min_speech_duration_ms", "min_silence_duration_ms", "speech_pad_ms"};

// The model id of the VAD model installed on demand.
inline constexpr std::string_view kDefaultVadModelId = "silero-vad-v4";

// Half-open sample range [begin, end) of one speech span.
struct ChunkRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin >= end; }
};

// The samples of the span [start_s, end_s] seconds in a waveform of `total` samples at `rate`:
// each bound is rounded to the nearest sample (halves to even), begin clamped to [0, total] and
// end to [begin, total]. Throws std::invalid_argument for a NaN bound and std::overflow_error
// for an infinite one, as converting them to an integer would.
ChunkRange chunk_range(double start_s, double end_s, std::int64_t rate, std::size_t total);

// Seconds of `total` samples at `rate`; 0.0 for a rate that is not positive.
double total_duration(std::size_t total, std::int64_t rate);

// The language of a chunked result: the first chunk language detected with segments, else the
// requested one, else empty.
class LanguageChoice {
 public:
  // One chunk's reported language; it counts only when the chunk has segments.
  void observe(std::string_view language, bool has_segments);
  std::string result(std::string_view requested) const;
  const std::string& detected() const { return detected_; }

 private:
  std::string detected_;
};

}  // namespace velmora::engines
