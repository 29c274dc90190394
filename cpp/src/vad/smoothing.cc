// VAD smoothing: the text form (the state machine is a template in the header).
#include "velmora/vad/smoothing.h"

namespace velmora::vad {

std::string smoothed_vad_repr(std::int64_t onset_frames, std::int64_t hangover_frames,
                              std::int64_t prefill_frames) {
  return "SmoothedVad(onset=" + std::to_string(onset_frames) +
         ", hangover=" + std::to_string(hangover_frames) +
         ", prefill=" + std::to_string(prefill_frames) + ")";
}

}  // namespace velmora::vad
