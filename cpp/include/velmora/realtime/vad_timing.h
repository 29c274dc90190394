// VAD timing record: every timing and threshold of the live voice-activity detection.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "velmora/common/json.h"

namespace velmora::realtime {

// Field names ending in _ms are milliseconds, other durations seconds; the three frame counts
// count VAD frames of frame_duration_ms.
struct VadTiming {
  std::string backend = "silero";    // the only VAD backend
  std::int64_t sample_rate = 16000;  // Hz
  std::int64_t frame_duration_ms = 30;
  double min_duration = 1.0;                 // seconds
  double max_duration = 10.0;                // seconds; longest segment before it is cut
  double silence_duration = 0.5;             // seconds
  double noise_threshold = 0.1;              // seconds; shorter segments are dropped as noise
  double silero_threshold = 0.5;             // speech probability, 0..1
  std::int64_t silero_onset_frames = 2;      // speech frames before speech is declared
  std::int64_t silero_hangover_frames = 15;  // frames speech is held after it stops
  std::int64_t silero_prefill_frames = 15;   // frames kept from before the onset
};

// The eleven field names, in record order (also the order of positional construction and of
// the dict form).
inline constexpr std::array<const char*, 11> kVadTimingFields = {"backend",
                                                                 "sample_rate",
                                                                 "frame_duration_ms",
                                                                 "min_duration",
                                                                 "max_duration",
                                                                 "silence_duration",
                                                                 "noise_threshold",
                                                                 "silero_threshold",
                                                                 "silero_onset_frames",
                                                                 "silero_hangover_frames",
                                                                 "silero_prefill_frames"};

// sample_rate × seconds, truncated toward zero (max_duration and noise_threshold as sample
// counts: 160000 and 1600 with the defaults).
std::int64_t samples_for(double sample_rate, double seconds);

// The record's fields by name, in record order: backend a text, the counts and rates integers,
// the other durations and the threshold floats.
json::Value vad_timing_json(const VadTiming& timing);

}  // namespace velmora::realtime
