// VAD timing record: durations as sample counts.
#include "velmora/realtime/vad_timing.h"

#include <cmath>

namespace velmora::realtime {

// Truncates toward zero. For example, 16000 Hz times 0.0301 s gives 481.6, which becomes 481
// samples.
std::int64_t samples_for(double sample_rate, double seconds) {
  return static_cast<std::int64_t>(std::trunc(sample_rate * seconds));
}

// Writes each timing field under a key of the same name, in a fixed order.
json::Value vad_timing_json(const VadTiming& t) {
  return {{"backend", t.backend},
          {"sample_rate", t.sample_rate},
          {"frame_duration_ms", t.frame_duration_ms},
          {"min_duration", t.min_duration},
          {"max_duration", t.max_duration},
          {"silence_duration", t.silence_duration},
          {"noise_threshold", t.noise_threshold},
          {"silero_threshold", t.silero_threshold},
          {"silero_onset_frames", t.silero_onset_frames},
          {"silero_hangover_frames", t.silero_hangover_frames},
          {"silero_prefill_frames", t.silero_prefill_frames}};
}

}  // namespace velmora::realtime
