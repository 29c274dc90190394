// Offline VAD transcription: span placement and the language of the whole result.
#include "velmora/engines/segmented_transcribe.h"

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

}  // namespace velmora::engines
