// Audio source front: captures from a microphone itself, or drives a loopback capture, and
// answers device questions.
//
//   auto input = std::make_shared<AudioInput>("microphone", kPaInt16, 1, 16000, 512, hooks);
//   input->start(std::nullopt);              // the default input device
//   auto chunk = input->audio_queue()->get(std::chrono::seconds(1));
//   input->stop();
//   input->close();
//
// Make it with std::make_shared: the recording thread shares ownership. start, stop and close
// may be called from several threads: they run one at a time, in the order they take the
// object's control lock. Every call may block: callers that hold a global interpreter lock
// release it first. The accessors never wait for a running start, stop or close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/audio/backend.h"
#include "velmora/audio/device_records.h"
#include "velmora/audio/loopback_capture.h"
#include "velmora/audio/recording_slot.h"
#include "velmora/common/log.h"
#include "velmora/common/worker_thread.h"

namespace velmora::audio {

// The loopback capture as the front drives it (the Python front wraps a SystemAudioTap).
class LoopbackSource {
 public:
  virtual ~LoopbackSource() = default;
  virtual void start(std::optional<std::int64_t> device_index) = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
  virtual bool is_running() = 0;
};

using LoopbackFactory =
    std::function<std::shared_ptr<LoopbackSource>(int channels, int rate, int chunk_size)>;

// A LoopbackSource over a core LoopbackCapture (C++ callers and tests).
std::shared_ptr<LoopbackSource> loopback_source(std::shared_ptr<LoopbackCapture> capture);

struct AudioInputHooks {
  log::Logger logger;
  ThreadFactory make_thread = std_thread_factory();
  LoopbackFactory make_loopback;
  std::function<std::shared_ptr<AudioBackend>()> backend = current_backend;
};

inline constexpr const char* kMicrophoneSource = "microphone";
inline constexpr const char* kLoopbackSource = "loopback";

class AudioInput : public std::enable_shared_from_this<AudioInput> {
 public:
  static constexpr int kDefaultChannels = 1;
  static constexpr int kDefaultRate = 16000;     // Hz
  static constexpr int kDefaultChunkSize = 512;  // frames

  // Creates the audio library instance (throws the library's errors).
  AudioInput(std::string source_type, unsigned long format, int channels, int rate, int chunk_size,
             AudioInputHooks hooks);
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;
  ~AudioInput();

  // Settings, read by the next start (plain fields: set them only while no start runs).
  std::string source_type;  // only "loopback" selects the loopback capture
  unsigned long format;     // sample format of the microphone stream
  int channels;
  int rate;        // Hz
  int chunk_size;  // frames per read

  // True from a successful start until stop, and until the recording ends on a read error.
  bool is_running();
  const std::shared_ptr<ChunkQueue>& own_queue() const { return queue_; }
  // True when reads go to the loopback capture: source "loopback" and a capture exists.
  bool reads_from_loopback() const;
  std::shared_ptr<LoopbackSource> loopback() const;
  std::shared_ptr<AudioLibrary> library() const { return library_; }
  std::shared_ptr<InputStream> stream() const;
  std::shared_ptr<WorkerThread> thread() const;

  // Microphones of host API 0 (devices with at least one input channel).
  std::vector<DeviceRecord> list_devices();
  // The default input device, or nothing (no device: silently; other failures: a warning).
  std::optional<DeviceRecord> get_default_microphone_device();

  // Starts the configured source; warns and returns when running. Throws Error after close.
  // A failed start releases what it acquired and leaves the front idle.
  void start(std::optional<std::int64_t> device_index);
  void start_microphone(std::optional<std::int64_t> device_index);
  void start_loopback(std::optional<std::int64_t> device_index);
  // Ends the running capture; failures of the stream are logged as warnings.
  void stop();
  // stop(), closes a loopback capture, ends the library instance. Errors reach the caller.
  void close();

 private:
  struct Recording;
  void record_loop(const std::shared_ptr<Recording>& rec);
  void release(Recording& rec, bool quiet);
  void log(log::Level level, const std::string& text) const {
    log::emit(hooks_.logger, level, text);
  }

  void stop_locked();
  void start_microphone_locked(std::optional<std::int64_t> device_index);
  void start_loopback_locked(std::optional<std::int64_t> device_index);
  void set_loopback(std::shared_ptr<LoopbackSource> source);

  AudioInputHooks hooks_;
  std::shared_ptr<AudioLibrary> library_;
  // Held by start, stop and close for their whole run, so that no call releases what another
  // is using (never held while waiting for the interpreter lock with it taken).
  std::mutex control_mutex_;
  // Guards loopback_ and closed_ for the accessors, which do not take control_mutex_.
  mutable std::mutex state_mutex_;
  bool closed_ = false;
  // The microphone recording; its running flag is also set while a loopback capture runs.
  RecordingSlot<Recording> slot_;
  std::shared_ptr<ChunkQueue> queue_ = std::make_shared<ChunkQueue>();
  std::shared_ptr<LoopbackSource> loopback_;
};

}  // namespace velmora::audio
