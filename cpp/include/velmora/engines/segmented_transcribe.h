// Offline VAD transcription: the chunk loop that decodes each VAD speech span of a waveform,
// moves the chunk times onto the recording's time line, reports progress in seconds and chooses
// the language of the whole result. Audio, VAD and decoder are the caller's, injected as
// functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One speech span found by the VAD, in seconds from the waveform's start.
struct SpeechSpan {
  double start = 0.0;
  double end = 0.0;
};

// What the loop needs of one decoded chunk.
struct DecodedChunk {
  // (start, end) of each segment in seconds from the chunk's first sample, in decoder order.
  std::vector<std::pair<double, double>> segments;
  // The chunk's reported language; called only while the result's language is still open and
  // the chunk has segments.
  std::function<std::string()> language;
};

// The caller's side of the loop. Every function runs on the calling thread; whatever they
// throw reaches the caller of transcribe_chunks unchanged, with progress calls already made.
struct ChunkLoopSteps {
  // The next VAD span in time order, or nullopt after the last.
  std::function<std::optional<SpeechSpan>()> next_span;
  // Decodes the samples of a non-empty range.
  std::function<DecodedChunk(const ChunkRange&)> decode;
  // Appends segment `index` of the chunk decoded last, with its times on the recording's time
  // line (seconds).
  std::function<void(std::size_t index, double start, double end)> add_segment;
  // progress(processed, total) in seconds of audio; empty when nobody listens.
  std::function<void(double processed, double total)> progress;
};

// Runs the chunk loop over a loaded waveform of `total_samples` at `rate` Hz, after the VAD
// pass: progress (0, duration); per span with a non-empty range, one decode, its segments
// shifted by the span's own start and progress (processed-until, duration), where
// processed-until is the largest span end so far (not clamped); finally progress (duration,
// duration). Empty ranges are skipped without decode or progress. Returns the result's
// language: the first one a chunk with segments reported, else `requested_language`.
std::string transcribe_chunks(std::size_t total_samples, std::int64_t rate,
                              std::string_view requested_language, const ChunkLoopSteps& steps);

}  // namespace velmora::engines
