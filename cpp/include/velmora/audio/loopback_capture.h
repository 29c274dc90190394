// Loopback capture: records what the computer plays through the WASAPI-loopback build of the
// audio library (Windows), down-mixes and resamples each block and queues it as a chunk.
//
//   LoopbackCapture capture(1, 16000, 512, "windows", hooks);
//   capture.start(std::nullopt);                 // the default loopback device
//   auto chunk = capture.audio_queue()->get(std::chrono::seconds(1));
//   capture.stop();
//   capture.close();
//
// Make it with std::make_shared: the recording thread shares ownership. start, stop and close
// may be called from several threads: they run one at a time. The device queries are called
// from one thread at a time. Every call may block
// (device reads, joins): callers that hold a global interpreter lock release it first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/audio/backend.h"
#include "velmora/audio/conversion.h"
#include "velmora/audio/device_records.h"
#include "velmora/audio/recording_slot.h"
#include "velmora/common/blocking_queue.h"
#include "velmora/common/log.h"
#include "velmora/common/worker_thread.h"

namespace velmora::audio {

using ChunkQueue = BlockingQueue<std::string>;

// A feature that this platform does not have yet (Python sees NotImplementedError).
class NotImplementedFeature : public Error {
 public:
  using Error::Error;
};

inline constexpr double kJoinTimeout = 2.0;  // seconds a stop waits for the recording thread

struct LoopbackHooks {
  log::Logger logger;
  ThreadFactory make_thread = std_thread_factory();
  // The platform probe's answer, asked by every start.
  std::function<bool()> is_loopback_supported;
  std::function<std::shared_ptr<AudioBackend>()> backend = current_backend;
};

class LoopbackCapture : public std::enable_shared_from_this<LoopbackCapture> {
 public:
  static constexpr int kDefaultChannels = 2;
  static constexpr int kDefaultRate = 16000;     // Hz
  static constexpr int kDefaultChunkSize = 512;  // frames

  // `platform` is "windows", "macos" or "linux"; nothing is loaded here.
  LoopbackCapture(int channels, int rate, int chunk_size, std::string platform,
                  LoopbackHooks hooks);
  LoopbackCapture(const LoopbackCapture&) = delete;
  LoopbackCapture& operator=(const LoopbackCapture&) = delete;
  ~LoopbackCapture();

  // Settings, read by the next start (plain fields: set them only while no start runs).
  int channels;
  int rate;        // Hz of the chunks
  int chunk_size;  // frames per device read
  std::string platform;

  bool is_running() const { return slot_.running.load(); }
  const std::shared_ptr<ChunkQueue>& audio_queue() const { return queue_; }
  std::shared_ptr<WorkerThread> thread() const;
  std::shared_ptr<AudioLibrary> recording_library() const;  // null when idle
  std::shared_ptr<InputStream> stream() const;              // null when idle
  std::shared_ptr<AudioLibrary> discovery_library() const;  // null until a device query

  // What the last start and its recording thread worked out; empty until they have.
  struct Recorded {
    std::optional<int> device_rate, device_channels;
    std::optional<bool> need_resample;
    std::optional<int> resample_up, resample_down;
    std::optional<bool> use_polyphase_resample;
  };
  Recorded recorded() const;

  // The discovery instance, created by the first call and kept until close().
  std::shared_ptr<AudioLibrary> get_audio_library();
  // Loopback devices (Windows only); never throws, logs failures.
  std::vector<DeviceRecord> list_devices();
  std::vector<DeviceRecord> list_devices_windows();
  // The default loopback device, the first listed one when the query fails, or nothing.
  // Never throws.
  std::optional<DeviceRecord> get_default_loopback_device();

  // Starts recording from `device_index` (nothing: the default loopback device). Warns and
  // returns when already running. Throws Error / NotImplementedFeature when the platform
  // cannot record, the library's own errors for the library and the device, and
  // Error("启动 loopback 捕获失败: ...") when the stream or the thread cannot be started. A
  // failed start releases what it acquired and leaves the capture idle.
  void start(std::optional<std::int64_t> device_index);
  void start_windows(std::optional<std::int64_t> device_index);
  // Ends the recording: stops the stream, waits at most kJoinTimeout for the thread, closes the
  // stream and ends the recording instance. A thread that outlives the wait is abandoned: it
  // releases its stream and instance itself once its read returns. Never throws for the device.
  void stop();
  // stop(), then ends the discovery instance.
  void close();

 private:
  struct Recording;
  void start_windows_locked(std::optional<std::int64_t> device_index);
  void stop_locked();
  void record_loop(const std::shared_ptr<Recording>& rec);
  void release(Recording& rec, bool quiet);
  void log(log::Level level, const std::string& text) const {
    log::emit(hooks_.logger, level, text);
  }

  LoopbackHooks hooks_;
  // Held by start, stop and close for their whole run, so that none releases what another is
  // using. Not the stream lock (slot_.mutex), which the recording thread takes.
  std::mutex control_mutex_;
  RecordingSlot<Recording> slot_;  // its mutex is the stream lock; it also guards recorded_
  std::shared_ptr<ChunkQueue> queue_ = std::make_shared<ChunkQueue>();
  Recorded recorded_;

  mutable std::mutex discovery_mutex_;
  std::shared_ptr<AudioLibrary> discovery_;
};

}  // namespace velmora::audio
