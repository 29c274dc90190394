// PortAudio backend: instances, device queries and blocking input streams through the C API.
#include <portaudio.h>

#if defined(__linux__)
#include <alsa/asoundlib.h>
#endif

#include <atomic>
#include <mutex>

#include "velmora/audio/backend.h"

namespace velmora::audio {
namespace {

// PortAudio's initialisation count, opening and closing are not thread-safe: every call that
// changes the library's global state runs under this lock. Reads do not take it.
std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

[[noreturn]] void throw_pa(PaError error) { throw AudioLibraryError(Pa_GetErrorText(error)); }

#if defined(__linux__)
// ALSA writes every failed probe of a missing card to stderr; PortAudio reports what matters
// through its return codes, so ALSA's own printing is switched off.
void silent_alsa(const char*, int, const char*, int, const char*, ...) {}
#endif

// One Pa_Initialize, ended by exactly one Pa_Terminate. Streams hold one too, so a stream
// stays valid when the instance that opened it is terminated first.
class Initialisation {
 public:
  Initialisation() {
#if defined(__linux__)
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&silent_alsa); });
#endif
    std::lock_guard<std::mutex> lock(library_mutex());
    PaError error = Pa_Initialize();
    if (error != paNoError) throw_pa(error);
  }
  Initialisation(const Initialisation&) = delete;
  Initialisation& operator=(const Initialisation&) = delete;
  ~Initialisation() {
    try {
      end();
    } catch (...) {
    }
  }
  void end() {
    if (ended_.exchange(true)) return;
    std::lock_guard<std::mutex> lock(library_mutex());
    PaError error = Pa_Terminate();
    if (error != paNoError) throw_pa(error);
  }
  bool ended() const { return ended_; }

 private:
  std::atomic<bool> ended_ = false;
};

DeviceInfo to_device_info(int index, const PaDeviceInfo& pa) {
  DeviceInfo info;
  info.index = index;
  info.name = pa.name ? std::string(pa.name) : std::string();
  info.max_input_channels = pa.maxInputChannels;
  info.max_output_channels = pa.maxOutputChannels;
  info.default_sample_rate = pa.defaultSampleRate;
  info.host_api = pa.hostApi;
  return info;
}

class PortAudioStream : public InputStream {
 public:
  PortAudioStream(PaStream* stream, int channels, int bytes_per_sample)
      : stream_(stream), frame_bytes_(channels * bytes_per_sample) {}
  ~PortAudioStream() override {
    try {
      close();
    } catch (...) {
    }
  }

  std::string read(int frames) override {
    if (frames < 0) throw AudioLibraryError("Invalid number of frames");
    std::string out(static_cast<std::size_t>(frames) * frame_bytes_, '\0');
    if (closed_) throw_pa(paBadStreamPtr);
    PaError error = Pa_ReadStream(stream_, out.data(), frames);
    // An overflow still delivers the frames read; like the microphone capture of old it is
    // not an error.
    if (error != paNoError && error != paInputOverflowed) throw_pa(error);
    return out;
  }

  void stop() override {
    if (closed_) return;
    PaError error = Pa_StopStream(stream_);
    if (error != paNoError && error != paStreamIsStopped) throw_pa(error);
  }

  void close() override {
    if (closed_.exchange(true)) return;
    PaError error;
    {
      std::lock_guard<std::mutex> lock(library_mutex());
      error = Pa_CloseStream(stream_);
    }
    init_.end();
    if (error != paNoError) throw_pa(error);
  }

 private:
  Initialisation init_;
  PaStream* stream_;
  int frame_bytes_;
  std::atomic<bool> closed_ = false;
};

class PortAudioLibrary : public AudioLibrary {
 public:
  int host_api_device_count(int host_api) override {
    check_live();
    const PaHostApiInfo* info = Pa_GetHostApiInfo(host_api);
    if (!info) throw_pa(paInvalidHostApi);
    return info->deviceCount;
  }

  DeviceInfo host_api_device_info(int host_api, int position) override {
    check_live();
    PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(host_api, position);
    if (index < 0) throw_pa(index);
    return device_info(index);
  }

  DeviceInfo device_info(int index) override {
    check_live();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info) throw AudioLibraryError("Invalid device index");
    return to_device_info(index, *info);
  }

  DeviceInfo default_input_device_info() override {
    check_live();
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) throw NoDefaultDeviceError("No Default Input Device Available");
    return device_info(index);
  }

  // This build has no loopback devices: WASAPI exists only on Windows.
  void for_each_loopback_device(const std::function<void(const DeviceInfo&)>&) override {
    check_live();
  }
  std::optional<DeviceInfo> default_loopback_device() override {
    check_live();
    return std::nullopt;
  }

  std::shared_ptr<InputStream> open_input(const StreamParams& params) override {
    check_live();
    const int bytes_per_sample = sample_size(params.format);
    PaDeviceIndex device = params.device_index ? *params.device_index : Pa_GetDefaultInputDevice();
    if (!params.device_index && device == paNoDevice) {
      throw NoDefaultDeviceError("No Default Input Device Available");
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) throw_pa(paInvalidDevice);

    PaStreamParameters input{};
    input.device = device;
    input.channelCount = params.channels;
    input.sampleFormat = params.format;
    input.suggestedLatency = info->defaultLowInputLatency;
    PaStream* handle = nullptr;
    PaError error;
    {
      std::lock_guard<std::mutex> lock(library_mutex());
      error = Pa_OpenStream(&handle, &input, nullptr, params.rate,
                            static_cast<unsigned long>(params.frames_per_buffer), paNoFlag, nullptr,
                            nullptr);
    }
    if (error != paNoError) throw_pa(error);
    // Built while this instance still counts as initialised, so the count never drops to zero.
    auto stream = std::make_shared<PortAudioStream>(handle, params.channels, bytes_per_sample);
    error = Pa_StartStream(handle);
    if (error != paNoError) throw_pa(error);  // the stream's destructor closes it
    return stream;
  }

  void terminate() override { init_.end(); }

 private:
  void check_live() const {
    if (init_.ended()) throw_pa(paNotInitialized);
  }
  Initialisation init_;
};

class PortAudioBackend : public AudioBackend {
 public:
  std::string library_name() const override { return "PortAudio"; }

  // The WASAPI-loopback build exists only in Windows installations that ship it; this build
  // of the engine links the platform's ordinary PortAudio, so nothing is looked up or loaded.
  bool has_loopback_build() override { return false; }

  std::shared_ptr<AudioLibrary> load(LibraryBuild build) override {
    if (build == LibraryBuild::kWasapiLoopback) {
      throw LibraryLoadError("the WASAPI loopback build of PortAudio is not installed");
    }
    return std::make_shared<PortAudioLibrary>();
  }
};

}  // namespace

int sample_size(unsigned long format) {
  switch (format) {
    case kPaFloat32:
    case kPaInt32:
      return 4;
    case kPaInt24:
      return 3;
    case kPaInt16:
      return 2;
    case kPaInt8:
    case kPaUInt8:
      return 1;
    default:
      throw AudioLibraryError(Pa_GetErrorText(paSampleFormatNotSupported));
  }
}

std::shared_ptr<AudioBackend> portaudio_backend() {
  static const auto& backend = *new auto(std::make_shared<PortAudioBackend>());
  return backend;
}

}  // namespace velmora::audio
