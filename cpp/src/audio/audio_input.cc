// Audio source front: microphone recording, the loopback hand-over and device queries.
#include "velmora/audio/audio_input.h"

#include "velmora/audio/messages.h"
#include "velmora/common/error.h"

namespace velmora::audio {

// What one microphone start acquired; the recording thread keeps its own reference.
struct AudioInput::Recording : RecordingBase {};

namespace {

// A missing index and index 0 both read as the default-device word; any other index is written as
// its number, so 3 gives "3".
std::string device_text(std::optional<std::int64_t> device_index) {
  if (!device_index || *device_index == 0) return messages::kDefaultDeviceWord;
  return std::to_string(*device_index);
}

// Forwards each LoopbackSource call to the shared capture. Holding a shared_ptr keeps the capture
// alive for as long as this adapter is held.
class CaptureSource : public LoopbackSource {
 public:
  explicit CaptureSource(std::shared_ptr<LoopbackCapture> capture) : capture_(std::move(capture)) {}
  void start(std::optional<std::int64_t> device_index) override { capture_->start(device_index); }
  void stop() override { capture_->stop(); }
  void close() override { capture_->close(); }
  bool is_running() override { return capture_->is_running(); }

 private:
  std::shared_ptr<LoopbackCapture> capture_;
};

}  // namespace

std::shared_ptr<LoopbackSource> loopback_source(std::shared_ptr<LoopbackCapture> capture) {
  return std::make_shared<CaptureSource>(std::move(capture));
}

// The library is loaded here, not at start, so device queries work before any recording and
// close() always has an instance to terminate.
AudioInput::AudioInput(std::string source_type, unsigned long format, int channels, int rate,
                       int chunk_size, AudioInputHooks hooks)
    : source_type(std::move(source_type)),
      format(format),
      channels(channels),
      rate(rate),
      chunk_size(chunk_size),
      hooks_(std::move(hooks)) {
  library_ = hooks_.backend()->load(LibraryBuild::kStandard);
}

AudioInput::~AudioInput() = default;

// The microphone path trusts slot_.running alone. The loopback path also asks the source, and
// counts as running when no source is stored.
bool AudioInput::is_running() {
  if (!slot_.running) return false;
  // A loopback capture whose recording ended on a read error is no longer running.
  if (source_type != kLoopbackSource) return true;
  if (auto source = loopback()) return source->is_running();
  return true;
}

bool AudioInput::reads_from_loopback() const {
  return source_type == kLoopbackSource && loopback() != nullptr;
}

// loopback_ is guarded by state_mutex_, not control_mutex_, so is_running() and
// reads_from_loopback() can read it while start or stop already hold the control lock.
std::shared_ptr<LoopbackSource> AudioInput::loopback() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return loopback_;
}

void AudioInput::set_loopback(std::shared_ptr<LoopbackSource> source) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  loopback_ = std::move(source);
}

// Returns nullptr when no recording is current.
std::shared_ptr<InputStream> AudioInput::stream() const {
  std::lock_guard<std::mutex> lock(slot_.mutex);
  return slot_.current ? slot_.current->stream : nullptr;
}

std::shared_ptr<WorkerThread> AudioInput::thread() const { return slot_.worker_thread(); }

// Only host API 0 is enumerated, and entries with zero channels, such as output-only devices, are
// skipped.
std::vector<DeviceRecord> AudioInput::list_devices() {
  std::lock_guard<std::mutex> control(control_mutex_);  // not while close ends the library
  std::vector<DeviceRecord> devices;
  const int count = library_->host_api_device_count(0);
  for (int i = 0; i < count; ++i) {
    const DeviceInfo info = library_->host_api_device_info(0, i);
    DeviceRecord entry = microphone_list_entry(i, info);  // refuses a missing channel count
    if (entry.channels > 0) devices.push_back(std::move(entry));
  }
  return devices;
}

// The control lock keeps close() from terminating the library during the query.
std::optional<DeviceRecord> AudioInput::get_default_microphone_device() {
  std::lock_guard<std::mutex> control(control_mutex_);
  try {
    return default_microphone_record(library_->default_input_device_info());
  } catch (const AudioLibraryError&) {
    // The library's input/output error is how it says there is no default input device.
    return std::nullopt;
  } catch (const std::exception& e) {
    log(log::Level::kWarning, messages::default_mic_failed(e.what()));
    return std::nullopt;
  }
}

// A second start while running only logs a warning and keeps the running capture. A start after
// close() throws.
void AudioInput::start(std::optional<std::int64_t> device_index) {
  std::lock_guard<std::mutex> control(control_mutex_);
  if (closed_) throw Error(messages::kClosed);
  if (is_running()) {
    log(log::Level::kWarning, messages::kCaptureAlreadyRunning);
    return;
  }
  if (source_type == kLoopbackSource) {
    start_loopback_locked(device_index);
  } else {
    start_microphone_locked(device_index);
  }
}

// Unlike start(), this and start_loopback() skip the already-running check.
void AudioInput::start_microphone(std::optional<std::int64_t> device_index) {
  std::lock_guard<std::mutex> control(control_mutex_);
  start_microphone_locked(device_index);
}

void AudioInput::start_loopback(std::optional<std::int64_t> device_index) {
  std::lock_guard<std::mutex> control(control_mutex_);
  start_loopback_locked(device_index);
}

// Steps run in order: check chunk_size, open the stream, then start the worker. Any failure logs,
// undoes the slot start, closes the stream without a warning and rethrows. rec is still null when
// the chunk_size check fails, hence the guard before release.
void AudioInput::start_microphone_locked(std::optional<std::int64_t> device_index) {
  if (closed_) throw Error(messages::kClosed);
  std::shared_ptr<Recording> rec;
  try {
    if (chunk_size < 1) throw std::invalid_argument("chunk_size must be at least 1 frame");
    StreamParams params;
    params.format = format;
    params.channels = channels;
    params.rate = rate;
    if (device_index) params.device_index = device_index_arg(*device_index);
    params.frames_per_buffer = chunk_size;
    rec = std::make_shared<Recording>();
    rec->chunk_size = chunk_size;
    rec->stream = library_->open_input(params);
    // The thread holds shared_from_this(), so this object must be owned by a shared_ptr and
    // outlives its worker. It also holds rec, so the stream stays reachable until the loop ends.
    slot_.start(
        rec, hooks_.make_thread, [self = shared_from_this(), rec] { self->record_loop(rec); },
        "microphone-recording", /*daemon=*/false);
  } catch (const std::exception& e) {
    log(log::Level::kError, messages::mic_start_failed(e.what()));
    slot_.cancel_start(rec);
    if (rec) release(*rec, /*quiet=*/true);
    throw;
  }
  log(log::Level::kInfo, messages::mic_started(device_text(device_index)));
}

void AudioInput::start_loopback_locked(std::optional<std::int64_t> device_index) {
  if (closed_) throw Error(messages::kClosed);
  if (auto previous = loopback()) {
    // A capture left from a failed start or a failed stop: close it rather than drop it with
    // its library instance still initialised.
    set_loopback(nullptr);
    previous->close();
  }
  // The source is stored before start, so a failed start still leaves it stored; the next start
  // then closes it through the branch above.
  auto source = hooks_.make_loopback(channels, rate, chunk_size);
  set_loopback(source);
  try {
    source->start(device_index);
  } catch (...) {
    // An error from close is swallowed, except where rethrow_if_thread_ends rethrows it, so the
    // caller sees the original start error.
    try {
      source->close();  // releases what the failed start left (its discovery instance)
    } catch (...) {
      rethrow_if_thread_ends();
    }
    throw;
  }
  // Loopback has no worker of this class, so running is set only after the source started.
  slot_.running = true;
  log(log::Level::kInfo, messages::loopback_front_started(device_text(device_index)));
}

// Reads chunk_size frames per call until stream_to_read gives nothing. finish() then says whether
// this thread, rather than stop(), closes the stream.
void AudioInput::record_loop(const std::shared_ptr<Recording>& rec) {
  log(log::Level::kInfo, messages::kRecordingStarted);
  const auto end = slot_.run_loop(rec, [&] {
    while (auto stream = slot_.stream_to_read(rec)) {
      std::string block = stream->read(rec->chunk_size);
      // An abandoned thread keeps away from the queue of a later recording.
      if (!slot_.is_current(rec)) break;
      queue_->put(std::move(block));
    }
  });
  if (end.failed) log(log::Level::kError, messages::read_failed(end.error));
  log(log::Level::kInfo, messages::kRecordingStopped);
  if (slot_.finish(rec, end)) release(*rec, /*quiet=*/false);
}

// The null check makes a second release a no-op. quiet hides close errors during a failed start,
// where the start error is already logged.
void AudioInput::release(Recording& rec, bool quiet) {
  if (!rec.stream) return;
  try {
    rec.stream->close();
  } catch (const std::exception& e) {
    if (!quiet) log(log::Level::kWarning, messages::close_stream_failed(e.what()));
  }
  rec.stream = nullptr;
}

void AudioInput::stop() {
  std::lock_guard<std::mutex> control(control_mutex_);
  stop_locked();
}

// running is cleared on every path, even when the capture had already ended on its own.
void AudioInput::stop_locked() {
  if (!is_running()) {
    slot_.running = false;
    return;
  }
  slot_.running = false;

  // If source->stop() throws, the source stays stored and close() closes it later.
  if (auto source = source_type == kLoopbackSource ? loopback() : nullptr) {
    source->stop();  // an error here reaches the caller; close() closes the capture later
    set_loopback(nullptr);
    log(log::Level::kInfo, messages::kCaptureStopped);
    return;
  }

  const auto rec = slot_.job();
  const auto thread = slot_.worker_thread();
  if (rec && rec->stream) {
    try {
      // Stopping the stream lets a blocked read return before the join.
      rec->stream->stop();
    } catch (const std::exception& e) {
      log(log::Level::kWarning, messages::stop_stream_failed(e.what()));
    }
  }
  bool outlived = false;
  // The join waits at most kJoinTimeout. A thread that is still reading keeps the stream, and
  // hand_over leaves its release to that thread.
  if (thread && !thread->join_for(kJoinTimeout)) {
    log(log::Level::kWarning, messages::kThreadOutlived);
    outlived = true;
  }
  // When the thread may still be reading from the stream, it closes it when its read returns.
  if (rec && slot_.hand_over(rec, outlived)) release(*rec, /*quiet=*/false);
  log(log::Level::kInfo, messages::kCaptureStopped);
}

// The library is terminated last, after the capture and the loopback source that may use it are
// closed. closed_ is set under state_mutex_ so later starts refuse.
void AudioInput::close() {
  std::lock_guard<std::mutex> control(control_mutex_);
  stop_locked();
  if (auto source = loopback()) {
    set_loopback(nullptr);
    source->close();
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    closed_ = true;
  }
  library_->terminate();
}

}  // namespace velmora::audio
