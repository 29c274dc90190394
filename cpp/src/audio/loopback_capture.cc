// Loopback capture: device discovery, start, the recording loop, stop and close.
#include "velmora/audio/loopback_capture.h"

#include "velmora/audio/messages.h"
#include "velmora/common/error.h"

namespace velmora::audio {

// What one start acquired. The recording thread keeps its own reference, so a stop that gives
// up on the thread can drop the capture's references without releasing anything under it.
struct LoopbackCapture::Recording : RecordingBase {
  // Loaded fresh by start_windows_locked, apart from the discovery instance in discovery_;
  // release() terminates it and sets it to null.
  std::shared_ptr<AudioLibrary> library;
  // Used only to name the library in the warning that release() logs when terminate fails.
  std::string library_name;
  // record_loop copies this into a local and sets polyphase on the copy only, so the shared format
  // is not written after start.
  BlockFormat format;
  // Built at start, before the stream runs, so the thread's first block is not late.
  std::shared_ptr<const BlockResampleMap> resample_map;
};

namespace {

// Turns an absent device field into MissingFieldError naming the key; for example, an empty
// max_input_channels throws with "maxInputChannels".
template <typename T>
const T& strict(const std::optional<T>& value, const char* key) {
  if (!value) throw MissingFieldError(key);
  return *value;
}

}  // namespace

LoopbackCapture::LoopbackCapture(int channels, int rate, int chunk_size, std::string platform,
                                 LoopbackHooks hooks)
    : channels(channels),
      rate(rate),
      chunk_size(chunk_size),
      platform(std::move(platform)),
      hooks_(std::move(hooks)) {}

LoopbackCapture::~LoopbackCapture() = default;

std::shared_ptr<WorkerThread> LoopbackCapture::thread() const { return slot_.worker_thread(); }

// Read under slot_.mutex because stop and the recording thread replace slot_.current; null
// whenever no recording is current.
std::shared_ptr<AudioLibrary> LoopbackCapture::recording_library() const {
  std::lock_guard<std::mutex> lock(slot_.mutex);
  return slot_.current ? slot_.current->library : nullptr;
}

std::shared_ptr<InputStream> LoopbackCapture::stream() const {
  std::lock_guard<std::mutex> lock(slot_.mutex);
  return slot_.current ? slot_.current->stream : nullptr;
}

std::shared_ptr<AudioLibrary> LoopbackCapture::discovery_library() const {
  std::lock_guard<std::mutex> lock(discovery_mutex_);
  return discovery_;
}

// Returns a copy taken under slot_.mutex, since start and the recording thread write these fields
// under that lock.
LoopbackCapture::Recorded LoopbackCapture::recorded() const {
  std::lock_guard<std::mutex> lock(slot_.mutex);
  return recorded_;
}

// Loads the discovery instance lazily, once, under discovery_mutex_. A load that throws leaves
// discovery_ null, so the next call tries again. close() drops the instance, and a later call
// loads a new one.
std::shared_ptr<AudioLibrary> LoopbackCapture::get_audio_library() {
  std::lock_guard<std::mutex> lock(discovery_mutex_);
  if (!discovery_) discovery_ = hooks_.backend()->load(LibraryBuild::kWasapiLoopback);
  return discovery_;
}

// Only Windows enumerates devices. macOS logs a note and returns an empty list; any other platform
// returns an empty list silently.
std::vector<DeviceRecord> LoopbackCapture::list_devices() {
  if (platform == "windows") return list_devices_windows();
  if (platform == "macos") log(log::Level::kInfo, messages::kMacListing);
  return {};
}

// The outer handler turns any failure during enumeration into an error log. Devices pushed before
// the failure are still returned.
std::vector<DeviceRecord> LoopbackCapture::list_devices_windows() {
  std::vector<DeviceRecord> devices;
  try {
    std::shared_ptr<AudioLibrary> library;
    try {
      library = get_audio_library();
    } catch (const LibraryLoadError&) {
      log(log::Level::kError, messages::not_installed(kLoopbackPackage));
      return devices;
    }
    library->for_each_loopback_device(
        [&](const DeviceInfo& info) { devices.push_back(loopback_list_entry(info)); });
  } catch (const std::exception& e) {
    log(log::Level::kError, messages::listing_failed(e.what()));
  }
  return devices;
}

// A null result from the library means no device, with no fallback. Only a throwing lookup falls
// back, after a warning, to the first entry of list_devices.
std::optional<DeviceRecord> LoopbackCapture::get_default_loopback_device() {
  if (platform != "windows") return std::nullopt;
  try {
    auto info = get_audio_library()->default_loopback_device();
    if (!info) return std::nullopt;
    return default_loopback_record(*info);
  } catch (const std::exception& e) {
    log(log::Level::kWarning, messages::default_loopback_failed(e.what()));
  }
  auto devices = list_devices();
  if (devices.empty()) return std::nullopt;
  return devices.front();
}

// control_mutex_ serialises start, stop and close. A second start while running only warns; it
// does not throw.
void LoopbackCapture::start(std::optional<std::int64_t> device_index) {
  std::lock_guard<std::mutex> control(control_mutex_);
  if (slot_.running) {
    log(log::Level::kWarning, messages::kLoopbackAlreadyRunning);
    return;
  }
  if (!hooks_.is_loopback_supported()) {
    throw Error(messages::platform_unsupported(platform));
  }
  // The locked variant is called because control_mutex_ is already held; calling start_windows
  // here would lock the non-recursive std::mutex twice.
  if (platform == "windows") return start_windows_locked(device_index);
  if (platform == "macos") throw NotImplementedFeature(messages::kMacLoopbackNotImplemented);
  throw Error(messages::other_platform(platform));
}

// Unlike start, this performs neither the already-running check nor the platform-support check.
void LoopbackCapture::start_windows(std::optional<std::int64_t> device_index) {
  std::lock_guard<std::mutex> control(control_mutex_);
  start_windows_locked(device_index);
}

// Runs in two phases. The first loads a new library instance, resolves the device, and fills
// format and recorded_; on failure it terminates that instance and rethrows the original
// exception. The second validates, opens the stream and starts the thread; on failure it releases
// quietly and wraps the cause in Error.
void LoopbackCapture::start_windows_locked(std::optional<std::int64_t> device_index) {
  auto backend = hooks_.backend();
  auto rec = std::make_shared<Recording>();
  // A load that throws leaves this function before the first try, so there is no instance to
  // terminate.
  rec->library = backend->load(LibraryBuild::kWasapiLoopback);
  rec->library_name = backend->library_name();
  rec->chunk_size = chunk_size;

  int index = 0;
  try {
    // Without an index, the default loopback device's index is used; when there is none, start
    // fails with kNoLoopbackDevice.
    if (!device_index) {
      auto chosen = get_default_loopback_device();
      if (!chosen) throw Error(messages::kNoLoopbackDevice);
      device_index = chosen->index;
    }
    index = device_index_arg(*device_index);
    const DeviceInfo info = rec->library->device_info(index);
    const std::string& name = strict(info.name, "name");
    const int device_channels = strict(info.max_input_channels, "maxInputChannels");
    const int device_rate =
        static_cast<int>(rate_to_int(strict(info.default_sample_rate, "defaultSampleRate")));
    log(log::Level::kInfo, messages::using_device(name));
    log(log::Level::kInfo, messages::device_parameters(device_channels, device_rate));
    rec->format.device_channels = device_channels;
    rec->format.channels = channels;
    rec->format.device_rate = device_rate;
    rec->format.rate = rate;
    // recorded_ is reset before it is filled, so fields from an earlier recording never remain.
    // For example, a 48000 Hz device with rate 16000 gives need_resample true.
    std::lock_guard<std::mutex> lock(slot_.mutex);
    recorded_ = Recorded{};
    recorded_.device_rate = device_rate;
    recorded_.device_channels = device_channels;
    recorded_.need_resample = device_rate != rate;
  } catch (...) {
    // The recording instance of a start that fails is not kept.
    try {
      rec->library->terminate();
    } catch (...) {
      rethrow_if_thread_ends();
    }
    throw;
  }

  try {
    // These checks run after the device lookup because the device's channel count is one of the
    // values checked.
    if (chunk_size < 1) throw std::invalid_argument("chunk_size must be at least 1 frame");
    if (channels < 1) throw std::invalid_argument("channels must be at least 1");
    if (rec->format.device_channels < 1)
      throw std::invalid_argument("the device has no input channel");
    set_ratio(rec->format);  // refuses rates that are not positive
    // The map is built only when resampling is needed and polyphase is available. Otherwise
    // resample_map stays null, and record_loop passes null to convert_block.
    if (rec->format.need_resample() && polyphase_available()) {
      rec->resample_map = block_resample_map(chunk_size, rec->format.up, rec->format.down);
    }
    StreamParams params;
    params.format = kPaInt16;
    params.channels = rec->format.device_channels;
    params.rate = rec->format.device_rate;
    params.device_index = index;
    params.frames_per_buffer = chunk_size;
    rec->stream = rec->library->open_input(params);
    // The thread body holds the capture through shared_from_this, so the capture must be owned by
    // a shared_ptr. If it is not, the std::bad_weak_ptr is caught below and reported as a start
    // failure.
    slot_.start(
        rec, hooks_.make_thread, [self = shared_from_this(), rec] { self->record_loop(rec); },
        "loopback-recording", /*daemon=*/true);
  } catch (const std::exception& e) {
    // Released quietly because the Error thrown below already carries the cause.
    slot_.cancel_start(rec);
    release(*rec, /*quiet=*/true);
    throw Error(messages::loopback_start_failed(e.what()));
  }
  log(log::Level::kInfo, messages::kLoopbackStarted);
}

// Runs on the recording thread; the result of run_loop goes to slot_.finish, which decides whether
// this thread or stop releases rec.
void LoopbackCapture::record_loop(const std::shared_ptr<Recording>& rec) {
  BlockFormat format = rec->format;
  long blocks = 0;
  const auto end = slot_.run_loop(rec, [&] {
    {
      std::lock_guard<std::mutex> lock(slot_.mutex);
      recorded_.resample_up = format.up;
      recorded_.resample_down = format.down;
    }
    if (format.need_resample()) {
      // Polyphase availability is checked again on the thread. If it is missing now, the warning
      // names the linear-interpolation fallback.
      format.polyphase = polyphase_available();
      {
        std::lock_guard<std::mutex> lock(slot_.mutex);
        recorded_.use_polyphase_resample = format.polyphase;
      }
      if (format.polyphase) {
        log(log::Level::kInfo,
            messages::resampling(format.device_rate, format.rate, format.up, format.down));
      } else {
        log(log::Level::kWarning,
            messages::resampler_fallback(kPolyphaseResamplerName, kLinearInterpolationName));
      }
    }
    // Each read asks for chunk_size frames; the loop ends when slot_ hands out no stream for rec.
    while (auto stream = slot_.stream_to_read(rec)) {
      std::string block = stream->read(rec->chunk_size);
      ++blocks;
      // A block read after a stop is still counted in blocks, so the count logged by loop_ended
      // includes it.
      if (!slot_.runs(rec)) break;  // read after a stop: dropped
      queue_->put(convert_block(block, format, rec->resample_map.get()));
    }
  });
  if (end.owned) log(log::Level::kError, messages::loopback_read_failed(end.error));
  log(log::Level::kInfo, messages::loop_ended(blocks));
  // When finish returns true, this thread does the release, with failures logged.
  if (slot_.finish(rec, end)) release(*rec, /*quiet=*/false);
}

// Each pointer is cleared after its attempt, so a second call does nothing. Failures derived from
// std::exception are logged unless quiet and are not rethrown.
void LoopbackCapture::release(Recording& rec, bool quiet) {
  if (rec.stream) {
    try {
      rec.stream->close();
    } catch (const std::exception& e) {
      if (!quiet) log(log::Level::kWarning, messages::close_stream_failed(e.what()));
    }
    rec.stream = nullptr;
  }
  if (rec.library) {
    try {
      rec.library->terminate();
    } catch (const std::exception& e) {
      if (!quiet) {
        log(log::Level::kWarning, messages::terminate_failed(rec.library_name, e.what()));
      }
    }
    rec.library = nullptr;
  }
}

void LoopbackCapture::stop() {
  std::lock_guard<std::mutex> control(control_mutex_);
  stop_locked();
}

// running is cleared first. The stream is then stopped under slot_.mutex before the join, and a
// failing stop is only logged, so the join still happens.
void LoopbackCapture::stop_locked() {
  if (!slot_.running) return;
  log(log::Level::kInfo, messages::kStoppingLoopback);
  slot_.running = false;

  std::shared_ptr<Recording> rec;
  std::shared_ptr<WorkerThread> thread;
  {
    std::lock_guard<std::mutex> lock(slot_.mutex);
    rec = slot_.current;
    thread = slot_.thread;
    if (rec && rec->stream) {
      try {
        rec->stream->stop();
      } catch (const std::exception& e) {
        log(log::Level::kWarning, messages::stop_stream_failed(e.what()));
      }
    }
  }

  // If the thread has not ended within kJoinTimeout, hand_over decides who releases rec, and the
  // thread slot is cleared either way.
  if (thread && !thread->join_for(kJoinTimeout)) {
    log(log::Level::kWarning, messages::kThreadOutlivedLoopback);
    // The thread may have finished right after the wait; then nobody else releases.
    const bool release_now = slot_.hand_over(rec, /*outlived=*/true);
    {
      std::lock_guard<std::mutex> lock(slot_.mutex);
      slot_.thread = nullptr;
    }
    if (release_now) release(*rec, /*quiet=*/false);
    return;
  }

  {
    // Releasing and clearing current under slot_.mutex makes recording_library() and stream()
    // return null afterwards.
    std::lock_guard<std::mutex> lock(slot_.mutex);
    if (rec) release(*rec, /*quiet=*/false);
    slot_.current = nullptr;
  }
  log(log::Level::kInfo, messages::kLoopbackStopped);
}

// The discovery instance is taken out under its lock and terminated outside it. Any failure is
// swallowed unless it ends the thread.
void LoopbackCapture::close() {
  std::lock_guard<std::mutex> control(control_mutex_);
  stop_locked();
  std::shared_ptr<AudioLibrary> discovery;
  {
    std::lock_guard<std::mutex> lock(discovery_mutex_);
    discovery = std::move(discovery_);
    discovery_ = nullptr;
  }
  if (discovery) {
    try {
      discovery->terminate();
    } catch (...) {
      rethrow_if_thread_ends();
      // close ignores a failing release of the discovery instance
    }
  }
}

}  // namespace velmora::audio
