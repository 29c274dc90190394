// VAD timing record: durations as sample counts.
#include "velmora/realtime/vad_timing.h"

#include <cmath>

namespace velmora::realtime {

std::int64_t samples_for(double sample_rate, double seconds) {
  return static_cast<std::int64_t>(std::trunc(sample_rate * seconds));
}

}  // namespace velmora::realtime
