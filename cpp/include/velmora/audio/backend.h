// Capture backends: the seam between the captures and an audio library (PortAudio, or the
// scripted fake layer that tests install).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/common/error.h"

namespace velmora::audio {

// Sample formats, with PortAudio's values.
inline constexpr unsigned long kPaFloat32 = 0x01;
inline constexpr unsigned long kPaInt32 = 0x02;
inline constexpr unsigned long kPaInt24 = 0x04;
inline constexpr unsigned long kPaInt16 = 0x08;
inline constexpr unsigned long kPaInt8 = 0x10;
inline constexpr unsigned long kPaUInt8 = 0x20;

// Bytes per sample of a format. Throws AudioLibraryError for an unknown format.
int sample_size(unsigned long format);

// The library cannot be loaded (Python sees ImportError).
class LibraryLoadError : public Error {
 public:
  using Error::Error;
};

// A failure reported by the audio library; the message is the library's own text (Python
// sees OSError).
class AudioLibraryError : public Error {
 public:
  using Error::Error;
};

// The library has no default input device (Python sees OSError).
class NoDefaultDeviceError : public AudioLibraryError {
 public:
  using AudioLibraryError::AudioLibraryError;
};

// What the library reports for one device. The optional fields may be missing in what a
// library reports; readers decide how strictly they treat that.
struct DeviceInfo {
  int index = 0;  // the device's index in the library
  std::optional<std::string> name;
  std::optional<int> max_input_channels;
  std::optional<double> default_sample_rate;  // Hz
  int host_api = 0;
  int max_output_channels = 0;
};

// A device index as the library takes it. Throws AudioLibraryError("Invalid device index") for
// one outside the library's index range.
int device_index_arg(std::int64_t index);

struct StreamParams {
  unsigned long format = kPaInt16;
  int channels = 1;
  int rate = 16000;                 // Hz
  std::optional<int> device_index;  // nullopt: the library's default input device
  int frames_per_buffer = 512;
};

// An open input stream. Any thread may call stop() and close() while another blocks in read().
class InputStream {
 public:
  virtual ~InputStream() = default;  // closes the stream when still open
  // Blocks until `frames` frames are there; an input overflow is not an error. Returns
  // frames × channels × sample size bytes of interleaved samples in machine order.
  virtual std::string read(int frames) = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
};

// The build of the library an instance comes from.
enum class LibraryBuild {
  kStandard,        // microphones
  kWasapiLoopback,  // the Windows build that also offers loopback input devices
};

// One initialisation of an audio library, ended by terminate() (or by the destructor).
class AudioLibrary {
 public:
  virtual ~AudioLibrary() = default;

  // Devices of one host API, by their position in it.
  virtual int host_api_device_count(int host_api) = 0;
  virtual DeviceInfo host_api_device_info(int host_api, int position) = 0;
  // Throws AudioLibraryError for an index the library does not know.
  virtual DeviceInfo device_info(int index) = 0;
  // Throws NoDefaultDeviceError when there is none.
  virtual DeviceInfo default_input_device_info() = 0;

  // Loopback devices, in the library's order; `visit` is called for each, so an error in the
  // middle of the enumeration leaves the devices already visited with the caller.
  virtual void for_each_loopback_device(const std::function<void(const DeviceInfo&)>& visit) = 0;
  // The loopback device that mirrors the default output device, or nothing.
  virtual std::optional<DeviceInfo> default_loopback_device() = 0;

  virtual std::shared_ptr<InputStream> open_input(const StreamParams& params) = 0;
  virtual void terminate() = 0;
};

// A way to reach an audio library: the real one, or a fake.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // The library's name, as log lines show it.
  virtual std::string library_name() const = 0;
  // Looks for the WASAPI-loopback build without loading or initialising anything.
  virtual bool has_loopback_build() = 0;
  // A new instance. Throws LibraryLoadError when the build cannot be loaded and
  // AudioLibraryError when its initialisation fails.
  virtual std::shared_ptr<AudioLibrary> load(LibraryBuild build) = 0;
  // A platform name ("windows", ...) that replaces the host's own; fakes use it.
  virtual std::optional<std::string> platform_override() const { return std::nullopt; }
};

// The backend that every capture uses: PortAudio unless a test installed another one.
// Thread-safe.
std::shared_ptr<AudioBackend> current_backend();
// Installs `backend` (nullptr restores PortAudio).
void set_backend(std::shared_ptr<AudioBackend> backend);

// The PortAudio backend (a process-wide object).
std::shared_ptr<AudioBackend> portaudio_backend();

// Texts shown with the WASAPI-loopback build.
inline constexpr const char* kLoopbackPackage = "portaudio";
inline constexpr const char* kLoopbackInstallCommand = "vcpkg install portaudio:x64-windows";

}  // namespace velmora::audio
