// Scripted fake audio library for tests: devices that produce generated blocks, a default
// device or none, failures injected at load, open, read and release, and reads that block
// until released. No sound hardware is touched. Built into the test-only library
// velmora_audio_fake, never into velmora_core.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/audio/backend.h"

namespace velmora::audio {

enum class FakeSignal {
  kSine,     // channel c: a sine of 220·(c+1) Hz, amplitude 8000
  kRamp,     // frame f, channel c: ((f·7 + c·1000) mod 20000) − 10000
  kPattern,  // `pattern` (interleaved samples) repeated
};

struct FakeDevice {
  std::string name;
  int max_input_channels = 2;
  double default_sample_rate = 48000;  // Hz
  int host_api = 0;
  bool loopback = false;  // only the loopback build sees loopback devices
  FakeSignal signal = FakeSignal::kSine;
  std::vector<std::int16_t> pattern;
  // Fields the library reports as missing: "name", "maxInputChannels", "defaultSampleRate".
  std::vector<std::string> missing;
};

// Everything a test scripts. Device indices are positions in what a build sees: the
// standard build sees the devices that are not loopback devices, the loopback build all.
struct FakeScript {
  std::vector<FakeDevice> devices;
  std::optional<int> default_input;     // index in the standard build
  std::optional<int> default_loopback;  // index in the loopback build
  bool loopback_build = true;           // the WASAPI-loopback build is installed
  std::optional<std::string> platform;  // replaces the host's platform ("windows", ...)
  double read_delay = -1;               // seconds per read; negative: the block's own duration

  // Failures: an empty text means no failure; the text becomes the error's message.
  std::string load_error;              // load() of any build: LibraryLoadError
  std::string open_error;              // open_input()
  std::string default_input_error;     // default_input_device_info(), other than "none"
  std::string default_loopback_error;  // default_loopback_device()
  int enumerate_error_at = -1;         // loopback enumeration fails at this position
  std::string enumerate_error = "Error querying device";
  int fail_read_after = -1;  // reads after this many succeed fail
  std::string read_error = "Unanticipated host error";
  std::string stop_error, close_error, terminate_error;
};

// Counters and a log of what the captures did, for assertions.
struct FakeStats {
  int instances_created = 0;
  int instances_live = 0;
  int streams_opened = 0;
  int streams_live = 0;
  int reads = 0;
  int blocked_reads = 0;  // reads waiting at the gate right now
  std::optional<StreamParams> last_open;
  std::vector<std::string> events;  // "load standard", "open 2", "stop", "close", "terminate", ...
};

class FakeAudioBackend : public AudioBackend {
 public:
  explicit FakeAudioBackend(FakeScript script = {});

  std::string library_name() const override { return "FakeAudio"; }
  bool has_loopback_build() override;
  std::shared_ptr<AudioLibrary> load(LibraryBuild build) override;
  std::optional<std::string> platform_override() const override;

  // Changes the script; instances and streams already made see the change.
  void update(const std::function<void(FakeScript&)>& change);
  FakeScript script() const;
  FakeStats stats() const;

  // Reads wait at a gate while it is held; release lets every waiting and later read through.
  void hold_reads();
  void release_reads();
  // Waits until `count` reads wait at the gate (or the time-out passes); true when they do.
  bool wait_for_blocked_reads(int count, double timeout_seconds);

  // Used by the fake's instances and streams.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::audio
