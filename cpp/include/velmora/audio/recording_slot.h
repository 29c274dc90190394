// The recording a capture runs: a worker job that holds an input stream, and the slot that
// hands it between the capture's calls and its recording thread (velmora/common/worker_slot.h).
#pragma once

#include <memory>
#include <mutex>

#include "velmora/audio/backend.h"
#include "velmora/common/worker_slot.h"

namespace velmora::audio {

// What every recording holds; a capture's own recording type derives from it and adds what its
// release needs.
struct RecordingBase : WorkerJob {
  std::shared_ptr<InputStream> stream;
  int chunk_size = 0;  // frames per read
};

// `Rec` derives from RecordingBase.
template <typename Rec>
class RecordingSlot : public WorkerSlot<Rec> {
 public:
  // The stream the thread of `rec` reads next, or null when its loop ends: the capture stopped,
  // `rec` is no longer current (after an abandoned stop and a new start the thread must not
  // touch the new stream), or its stream is gone. The read itself runs without the lock.
  std::shared_ptr<InputStream> stream_to_read(const std::shared_ptr<Rec>& rec) const {
    std::lock_guard<std::mutex> lock(this->mutex);
    if (!this->running || this->current != rec || !rec->stream) return nullptr;
    return rec->stream;
  }
};

}  // namespace velmora::audio
