// Offline VAD transcription: span placement, the chunk loop and the language of the result.
#include "velmora/engines/segmented_transcribe.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <stdexcept>

namespace velmora::engines {
namespace {

// Nearest sample index of `seconds`, halves to even (as Python's round), clamped to [low, high].
std::size_t clamped_index(double seconds, std::int64_t rate, std::size_t low, std::size_t high) {
  if (std::isnan(seconds)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(seconds)) throw std::overflow_error("cannot convert float infinity to integer");
  const double position = seconds * static_cast<double>(rate);
  if (std::isnan(position)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(position)) throw std::overflow_error("cannot convert float infinity to integer");
  // nearbyint follows the current rounding mode; the default is to nearest, ties to even.
  const double rounded = std::nearbyint(position);
  if (rounded <= static_cast<double>(low)) return low;
  if (rounded >= static_cast<double>(high)) return high;
  return static_cast<std::size_t>(rounded);
}

}  // namespace

ChunkRange chunk_range(double start_s, double end_s, std::int64_t rate, std::size_t total) {
  ChunkRange range;
  range.begin = clamped_index(start_s, rate, 0, total);
  range.end = clamped_index(end_s, rate, range.begin, total);
  return range;
}

double total_duration(std::size_t total, std::int64_t rate) {
  return rate > 0 ? static_cast<double>(total) / static_cast<double>(rate) : 0.0;
}

void LanguageChoice::observe(std::string_view language, bool has_segments) {
  if (detected_.empty() && !language.empty() && has_segments) detected_ = language;
}

std::string LanguageChoice::result(std::string_view requested) const {
  if (!detected_.empty()) return detected_;
  return std::string(requested);
}

std::string transcribe_chunks(std::size_t total_samples, std::int64_t rate,
                              std::string_view requested_language, const ChunkLoopSteps& steps) {
  const double duration = total_duration(total_samples, rate);
  auto report = [&steps](double processed, double total) {
    if (steps.progress) steps.progress(processed, total);
  };
  report(0.0, duration);
  LanguageChoice language;
  double processed = 0.0;
  while (const std::optional<SpeechSpan> span = steps.next_span()) {
    const ChunkRange range = chunk_range(span->start, span->end, rate, total_samples);
    if (range.empty()) continue;
    const DecodedChunk chunk = steps.decode(range);
    if (language.detected().empty() && !chunk.segments.empty() && chunk.language) {
      language.observe(chunk.language(), true);
    }
    // Times move by the span's own start in seconds, so they agree with the VAD's time line
    // (not by begin / rate, which is rounded to a sample).
    for (std::size_t i = 0; i < chunk.segments.size(); ++i) {
      steps.add_segment(i, chunk.segments[i].first + span->start,
                        chunk.segments[i].second + span->start);
    }
    processed = std::max(processed, span->end);
    report(processed, duration);
  }
  report(duration, duration);
  return language.result(requested_language);
}

}  // namespace velmora::engines
