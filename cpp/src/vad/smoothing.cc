// VAD smoothing: the text form (the state machine is a template in the header).
#include "velmora/vad/smoothing.h"

namespace velmora::vad {

std::string smoothed_vad_repr(std::int64_t onset_frames, std::int64_t hangover_frames,
                              std::int64_t prefill_frames) {
  return smoothed_vad_repr(std::to_string(onset_frames), std::to_string(hangover_frames),
                           std::to_string(prefill_frames));
}

std::string smoothed_vad_repr(const std::string& onset_frames, const std::string& hangover_frames,
                              const std::string& prefill_frames) {
  return "SmoothedVad(onset=" + onset_frames + ", hangover=" + hangover_frames +
         ", prefill=" + prefill_frames + ")";
}

}  // namespace velmora::vad
