// The recording a capture runs, shared by the capture's calls and its recording thread, and the
// rules by which they hand it over: who releases a recording that a read error ended, and who
// releases one whose thread outlived a stop.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "velmora/audio/backend.h"
#include "velmora/audio/recording_thread.h"
#include "velmora/common/error.h"

namespace velmora::audio {

// What every recording holds; a capture's own recording type derives from it and adds what its
// release needs.
struct RecordingBase {
  std::shared_ptr<InputStream> stream;
  int chunk_size = 0;      // frames per read
  bool abandoned = false;  // under the slot's mutex: stop gave up waiting; the thread releases
  bool finished = false;   // under the slot's mutex: the thread has left its loop
};

// `Rec` derives from RecordingBase. The capture calls start, cancel_start and hand_over from
// one thread at a time; the recording thread calls stream_to_read, is_current, runs, run_loop
// and finish. A capture may guard more of its own state with `mutex`.
template <typename Rec>
class RecordingSlot {
 public:
  // How a recording thread's loop ended.
  struct LoopEnd {
    bool failed = false;  // the loop threw
    bool owned = false;   // ... while its recording was the running one: the thread releases it
    std::string error;    // the text of what it threw
  };

  std::atomic<bool> running = false;
  mutable std::mutex mutex;
  std::shared_ptr<Rec> current;             // under mutex: the recording being made
  std::shared_ptr<RecordingThread> thread;  // under mutex: the thread of the last start

  std::shared_ptr<Rec> recording() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  }
  std::shared_ptr<RecordingThread> recording_thread() const {
    std::lock_guard<std::mutex> lock(mutex);
    return thread;
  }

  // Makes `rec` the current recording, sets running and starts `body` on a new thread. Throws
  // what making or starting the thread throws; the caller then calls cancel_start.
  void start(const std::shared_ptr<Rec>& rec, const ThreadFactory& make_thread,
             std::function<void()> body, const std::string& name, bool daemon) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = rec;
    }
    running = true;
    auto started = make_thread(std::move(body), name, daemon);
    started->start();
    std::lock_guard<std::mutex> lock(mutex);
    thread = std::move(started);
  }

  // After a start failed: not running, and `rec` (which may be null) is not current. The caller
  // releases `rec`.
  void cancel_start(const std::shared_ptr<Rec>& rec) {
    running = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (current == rec) current = nullptr;
  }

  // The stream the thread of `rec` reads next, or null when its loop ends: the capture stopped,
  // `rec` is no longer current (after an abandoned stop and a new start the thread must not
  // touch the new stream), or its stream is gone. The read itself runs without the lock.
  std::shared_ptr<InputStream> stream_to_read(const std::shared_ptr<Rec>& rec) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (!running || current != rec || !rec->stream) return nullptr;
    return rec->stream;
  }
  // Whether `rec` is still the current recording.
  bool is_current(const std::shared_ptr<Rec>& rec) const {
    std::lock_guard<std::mutex> lock(mutex);
    return current == rec;
  }
  // Whether `rec` is still the current recording and the capture still running.
  bool runs(const std::shared_ptr<Rec>& rec) const {
    std::lock_guard<std::mutex> lock(mutex);
    return running && current == rec;
  }

  // Runs `loop`, the read loop of `rec`, on its thread. An error that the loop throws while
  // `rec` is the running recording ends that recording: the capture goes back to idle, so that
  // its is_running tells the truth and the next start works, and the thread owns the release.
  template <typename Loop>
  LoopEnd run_loop(const std::shared_ptr<Rec>& rec, Loop&& loop) {
    LoopEnd end;
    try {
      loop();
    } catch (const abi::__forced_unwind&) {
      throw;  // the interpreter is ending this thread
    } catch (...) {
      end.failed = true;
      end.error = exception_text();
      std::lock_guard<std::mutex> lock(mutex);
      if (running && current == rec) {
        end.owned = true;
        running = false;
        current = nullptr;
      }
    }
    return end;
  }

  // Marks `rec` finished once its loop ended; true when the thread releases it (its error ended
  // the recording, or a stop abandoned it).
  bool finish(const std::shared_ptr<Rec>& rec, const LoopEnd& end) {
    std::lock_guard<std::mutex> lock(mutex);
    rec->finished = true;
    return end.owned || rec->abandoned;
  }

  // Ends `rec` (which may be null) as the current recording after a stop's join; `outlived`
  // says the join ran out. True when the caller releases `rec` now; false when its thread is
  // still in its loop and releases it when its read returns.
  bool hand_over(const std::shared_ptr<Rec>& rec, bool outlived) {
    std::lock_guard<std::mutex> lock(mutex);
    current = nullptr;
    if (!rec) return false;
    if (outlived && !rec->finished) {
      rec->abandoned = true;
      return false;
    }
    return true;
  }
};

}  // namespace velmora::audio
