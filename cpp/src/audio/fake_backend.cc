// The scripted fake audio library.
#include "velmora/audio/fake_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

namespace velmora::audio {

// One State is shared through shared_ptr by the backend and by every library and stream it hands
// out. The mutex guards every field, and `changed` wakes both gated reads and
// wait_for_blocked_reads.
struct FakeAudioBackend::State {
  std::mutex mutex;
  std::condition_variable changed;
  FakeScript script;
  FakeStats stats;
  bool gate_held = false;

  // Callers must already hold mutex.
  void event(std::string text) { stats.events.push_back(std::move(text)); }
};

namespace {

using State = FakeAudioBackend::State;

// Device indices are positions in this filtered list, so one script gives different indices per
// build. For devices [mic, loopback, mic2], the standard build puts mic2 at index 1 and the
// loopback build puts it at 2.
std::vector<FakeDevice> visible(const FakeScript& script, LibraryBuild build) {
  std::vector<FakeDevice> out;
  for (const auto& d : script.devices) {
    if (build == LibraryBuild::kWasapiLoopback || !d.loopback) out.push_back(d);
  }
  return out;
}

bool missing(const FakeDevice& d, const char* field) {
  return std::find(d.missing.begin(), d.missing.end(), field) != d.missing.end();
}

// Fields listed in d.missing stay empty, which lets the record builders see absent values. The
// index is the device's position in the visible list.
DeviceInfo info_of(const FakeDevice& d, int index) {
  DeviceInfo info;
  info.index = index;
  info.host_api = d.host_api;
  if (!missing(d, "name")) info.name = d.name;
  if (!missing(d, "maxInputChannels")) info.max_input_channels = d.max_input_channels;
  if (!missing(d, "defaultSampleRate")) info.default_sample_rate = d.default_sample_rate;
  return info;
}

class FakeStream : public InputStream {
 public:
  FakeStream(std::shared_ptr<State> state, FakeDevice device, StreamParams params)
      : state_(std::move(state)), device_(std::move(device)), params_(params) {}
  // A stream destroyed without close() still decrements streams_live, and logs a distinct "close
  // (dropped)" event so tests can tell a dropped stream from a closed one.
  ~FakeStream() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!closed_) {
      closed_ = true;
      --state_->stats.streams_live;
      state_->event("close (dropped)");
    }
  }

  // A read that starts on a stopped stream fails, as PortAudio's does; one that is under way
  // when the stream is stopped delivers its frames.
  std::string read(int frames) override {
    double delay;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (closed_) throw AudioLibraryError("Invalid stream pointer");
      if (stopped_) throw AudioLibraryError("Stream is stopped");
      delay = state_->script.read_delay;
    }
    // A negative read_delay paces reads in real time: 1024 frames at 16000 Hz sleep 0.064 s. The
    // sleep runs without the lock, so stop and close from other threads can proceed meanwhile.
    if (delay < 0) delay = static_cast<double>(frames) / params_.rate;
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));

    std::unique_lock<std::mutex> lock(state_->mutex);
    // The read counts itself as blocked and notifies, so wait_for_blocked_reads can see it, then
    // parks until release_reads clears the gate.
    if (state_->gate_held) {
      ++state_->stats.blocked_reads;
      state_->changed.notify_all();
      state_->changed.wait(lock, [&] { return !state_->gate_held; });
      --state_->stats.blocked_reads;
    }
    // Closed is checked again because close may have run during the sleep or the gate wait.
    if (closed_) throw AudioLibraryError("Invalid stream pointer");
    const FakeScript& script = state_->script;
    // good_reads_ does not grow on failure, so once the limit is hit every later read fails. With
    // fail_read_after 2, reads one and two succeed and the third and all after it throw; a
    // negative value never fails.
    if (script.fail_read_after >= 0 && good_reads_ >= script.fail_read_after) {
      throw AudioLibraryError(script.read_error);
    }
    ++good_reads_;
    ++state_->stats.reads;
    // Samples are generated outside the lock.
    lock.unlock();
    return generate(frames);
  }

  // The stop is logged even when stop_error makes it throw, and in that case stopped_ stays false.
  void stop() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->event("stop");
    if (!state_->script.stop_error.empty()) throw AudioLibraryError(state_->script.stop_error);
    stopped_ = true;
  }

  // A repeated close does nothing. The count and event are updated before close_error is thrown,
  // so a failing close still leaves the stream closed.
  void close() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (closed_) return;
    closed_ = true;
    --state_->stats.streams_live;
    state_->event("close");
    if (!state_->script.close_error.empty()) throw AudioLibraryError(state_->script.close_error);
  }

 private:
  // Produces interleaved int16 frames in native byte order. For a sine, channel c runs at
  // 220·(c+1) Hz with amplitude 8000, and frame_ keeps the phase continuous across reads. An empty
  // pattern leaves the zero-initialised samples, giving silence.
  std::string generate(int frames) {
    const int channels = params_.channels;
    if (device_.signal == FakeSignal::kRamp) return ramp(frames);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * channels);
    std::size_t i = 0;
    for (int f = 0; f < frames; ++f, ++frame_) {
      switch (device_.signal) {
        case FakeSignal::kSine:
          for (int c = 0; c < channels; ++c) {
            samples[i++] = static_cast<std::int16_t>(
                std::round(8000.0 * std::sin(2 * std::numbers::pi * 220.0 * (c + 1) *
                                             static_cast<double>(frame_) / params_.rate)));
          }
          break;
        // Never reached, because ramp returns earlier.
        case FakeSignal::kRamp:  // read by ramp()
          break;
        case FakeSignal::kPattern:
          for (int c = 0; c < channels; ++c, ++i) {
            if (!device_.pattern.empty()) {
              samples[i] = device_.pattern[(frame_ * channels + c) % device_.pattern.size()];
            }
          }
          break;
      }
    }
    std::string out(samples.size() * sizeof(std::int16_t), '\0');
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
  }

  // Frame f of the ramp has the values (f·7 + c·1000) mod 20000 − 10000, so it repeats every
  // kRampPeriod frames. The benchmarks time the recording thread with this fake as its device:
  // one period is laid out when the stream is first read, and reads copy from it.
  static constexpr std::size_t kRampPeriod = 20000;

  // The period is laid out once, sized by the channel count seen at the first read. With two
  // channels, frame 3 gives -9979 and -8979. The copy loop splits at the wrap: from frame_ 19990,
  // a read of 32 frames copies 10 frames, then 22 from the start.
  std::string ramp(int frames) {
    const std::size_t channels = static_cast<std::size_t>(params_.channels);
    if (ramp_period_.empty()) {
      ramp_period_.resize(kRampPeriod * channels);
      for (std::size_t f = 0; f < kRampPeriod; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
          ramp_period_[f * channels + c] =
              static_cast<std::int16_t>(static_cast<int>((f * 7 + c * 1000) % 20000) - 10000);
        }
      }
    }
    std::string out(static_cast<std::size_t>(frames) * channels * sizeof(std::int16_t), '\0');
    for (std::size_t done = 0; done < static_cast<std::size_t>(frames);) {
      const std::size_t at = frame_ % kRampPeriod;
      const std::size_t n = std::min(static_cast<std::size_t>(frames) - done, kRampPeriod - at);
      std::memcpy(out.data() + done * channels * sizeof(std::int16_t),
                  ramp_period_.data() + at * channels, n * channels * sizeof(std::int16_t));
      done += n;
      frame_ += n;
    }
    return out;
  }

  std::shared_ptr<State> state_;
  FakeDevice device_;
  StreamParams params_;
  std::vector<std::int16_t> ramp_period_;
  bool closed_ = false;   // under state_->mutex
  bool stopped_ = false;  // under state_->mutex
  int good_reads_ = 0;    // under state_->mutex
  // Running frame count of this stream across all reads, used for phase, pattern and ramp offsets.
  std::uint64_t frame_ = 0;
};

class FakeLibrary : public AudioLibrary {
 public:
  FakeLibrary(std::shared_ptr<State> state, LibraryBuild build)
      : state_(std::move(state)), build_(build) {}
  // A library destroyed without terminate() still decrements instances_live, logging "terminate
  // (dropped)".
  ~FakeLibrary() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!terminated_) {
      terminated_ = true;
      --state_->stats.instances_live;
      state_->event("terminate (dropped)");
    }
  }

  // A negative host API throws, while an unknown non-negative one simply yields 0.
  int host_api_device_count(int host_api) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    check_live();
    if (host_api < 0) throw AudioLibraryError("Invalid host api");
    int count = 0;
    for (const auto& d : visible(state_->script, build_)) count += d.host_api == host_api;
    return count;
  }

  // position counts only devices of this host API, but the returned index is the device's place in
  // the whole visible list. Out-of-range positions, and any negative host API, throw "Invalid
  // device".
  DeviceInfo host_api_device_info(int host_api, int position) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    check_live();
    auto devices = visible(state_->script, build_);
    int seen = 0;
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      if (devices[i].host_api != host_api) continue;
      if (seen++ == position) return info_of(devices[i], i);
    }
    throw AudioLibraryError("Invalid device");
  }

  DeviceInfo device_info(int index) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    check_live();
    return device_locked(index);
  }

  DeviceInfo default_input_device_info() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    check_live();
    const FakeScript& s = state_->script;
    if (!s.default_input_error.empty()) throw AudioLibraryError(s.default_input_error);
    if (!s.default_input) throw NoDefaultDeviceError("No Default Input Device Available");
    return device_locked(*s.default_input);
  }

  // Devices and script are copied under the lock and visit runs without it, so visit may call back
  // into the library without deadlocking. With enumerate_error_at 1, the first loopback device is
  // visited and the second throws before its visit.
  void for_each_loopback_device(const std::function<void(const DeviceInfo&)>& visit) override {
    std::vector<FakeDevice> devices;
    FakeScript s;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      check_live();
      if (build_ != LibraryBuild::kWasapiLoopback) return;
      devices = visible(state_->script, build_);
      s = state_->script;
    }
    int position = 0;
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
      if (!devices[i].loopback) continue;
      if (position++ == s.enumerate_error_at) throw AudioLibraryError(s.enumerate_error);
      visit(info_of(devices[i], i));
    }
  }

  std::optional<DeviceInfo> default_loopback_device() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    check_live();
    const FakeScript& s = state_->script;
    if (!s.default_loopback_error.empty()) throw AudioLibraryError(s.default_loopback_error);
    // The error is checked before the build, so default_loopback_error throws even on the standard
    // build.
    if (build_ != LibraryBuild::kWasapiLoopback || !s.default_loopback) return std::nullopt;
    return device_locked(*s.default_loopback);
  }

  // Checks run in a fixed order: open_error, format, device, channels, rate, frame count. Stats
  // and the event change only after all checks pass. The channel limit comes from the script even
  // when maxInputChannels is listed as missing.
  std::shared_ptr<InputStream> open_input(const StreamParams& params) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    check_live();
    const FakeScript& s = state_->script;
    if (!s.open_error.empty()) throw AudioLibraryError(s.open_error);
    if (params.format != kPaInt16) throw AudioLibraryError("Sample format not supported");
    auto devices = visible(s, build_);
    // An absent device_index falls back to the script's default_input; with neither, opening fails
    // as having no default device.
    std::optional<int> index = params.device_index ? params.device_index : s.default_input;
    if (!index) throw NoDefaultDeviceError("No Default Input Device Available");
    if (*index < 0 || *index >= static_cast<int>(devices.size())) {
      throw AudioLibraryError("Invalid device");
    }
    const FakeDevice& device = devices[*index];
    if (params.channels < 1 || params.channels > device.max_input_channels) {
      throw AudioLibraryError("Invalid number of channels");
    }
    if (params.rate <= 0) throw AudioLibraryError("Invalid sample rate");
    if (params.frames_per_buffer < 0) throw AudioLibraryError("Invalid number of frames");
    ++state_->stats.streams_opened;
    ++state_->stats.streams_live;
    state_->stats.last_open = params;
    state_->event("open " + std::to_string(*index));
    return std::make_shared<FakeStream>(state_, device, params);
  }

  // A repeated terminate does nothing. The library is marked terminated before terminate_error is
  // thrown, so even a failing terminate leaves it unusable.
  void terminate() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (terminated_) return;
    terminated_ = true;
    --state_->stats.instances_live;
    state_->event("terminate");
    if (!state_->script.terminate_error.empty()) {
      throw AudioLibraryError(state_->script.terminate_error);
    }
  }

 private:
  // Called under the lock by every library method except terminate.
  void check_live() const {
    if (terminated_) throw AudioLibraryError("PortAudio not initialized");
  }
  // Caller must hold state_->mutex.
  DeviceInfo device_locked(int index) const {
    auto devices = visible(state_->script, build_);
    if (index < 0 || index >= static_cast<int>(devices.size())) {
      throw AudioLibraryError("Invalid device index");
    }
    return info_of(devices[index], index);
  }

  std::shared_ptr<State> state_;
  LibraryBuild build_;
  bool terminated_ = false;  // under state_->mutex
};

}  // namespace

FakeAudioBackend::FakeAudioBackend(FakeScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

bool FakeAudioBackend::has_loopback_build() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->script.loopback_build;
}

// The attempt is logged before any error check, so failed loads appear in events. A load_error
// wins over a missing loopback build.
std::shared_ptr<AudioLibrary> FakeAudioBackend::load(LibraryBuild build) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const bool loopback = build == LibraryBuild::kWasapiLoopback;
  state_->event(loopback ? "load loopback" : "load standard");
  if (!state_->script.load_error.empty()) throw LibraryLoadError(state_->script.load_error);
  if (loopback && !state_->script.loopback_build) {
    throw LibraryLoadError("the WASAPI loopback build is not installed");
  }
  ++state_->stats.instances_created;
  ++state_->stats.instances_live;
  return std::make_shared<FakeLibrary>(state_, build);
}

std::optional<std::string> FakeAudioBackend::platform_override() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->script.platform;
}

// change runs under the non-recursive mutex, so it must not call back into this backend. Existing
// libraries and streams read the script live, so they see the change at once.
void FakeAudioBackend::update(const std::function<void(FakeScript&)>& change) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  change(state_->script);
}

FakeScript FakeAudioBackend::script() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->script;
}

FakeStats FakeAudioBackend::stats() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stats;
}

// Only reads that reach the gate after this call block; reads already past it complete.
void FakeAudioBackend::hold_reads() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->gate_held = true;
}

// Waiters are notified after the lock is released, so they can take it immediately.
void FakeAudioBackend::release_reads() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->gate_held = false;
  }
  state_->changed.notify_all();
}

// Returns false on timeout. blocked_reads counts reads currently parked at the gate, not reads
// that have passed it.
bool FakeAudioBackend::wait_for_blocked_reads(int count, double timeout_seconds) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                  [&] { return state_->stats.blocked_reads >= count; });
}

}  // namespace velmora::audio
