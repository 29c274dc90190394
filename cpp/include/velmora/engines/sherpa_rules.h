// sherpa-onnx recognizer construction and result rules that need no Python: the factory and
// keywords per loader, the provider choice, how a recognition result becomes segments and
// which recognizer each transcribe call decodes with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::engines::sherpa {

// Where one factory keyword takes its value from.
enum class Source {
  kRole,      // a runtime-file path (a missing role is a key error naming it)
  kOption,    // a common value: num_threads, provider or debug
  kCall,      // an argument of the build (enable_*_timestamps, task)
  kLanguage,  // the call's language when a non-empty text, else a defaults entry
  kDefaults,  // a defaults entry with its fallback
};

// How a defaults value or a build argument is converted before it reaches the factory.
enum class Conversion { kAsStored, kInteger, kDecimal, kText, kTruth };

using Fallback = std::variant<std::monostate, std::int64_t, double, bool, std::string>;

struct Keyword {
  const char* keyword;  // the factory's keyword
  Source source;
  const char* key = nullptr;  // role, option, call argument or defaults key
  Fallback fallback = {};     // used when the defaults key is absent
  Conversion conversion = Conversion::kAsStored;
};

struct Factory {
  const char* loader;             // "sherpa_transducer", ...
  const char* method;             // OfflineRecognizer.<method>
  std::vector<Keyword> keywords;  // in call order
};

// The factory of a loader (compared exactly), or null when the loader is not served.
const Factory* find_factory(std::string_view loader);

// The factory of the loader a backend names; only a text names a loader. `text` is the loader
// as the error reports it (its text form, empty for a false value). Throws
// std::invalid_argument "不支持的 sherpa-onnx loader: <text>" when no served loader matches.
const Factory& require_factory(bool is_text, std::string_view text);

// All served loaders' factories, in the order loaders are compared.
const std::vector<Factory>& factories();

// Which provider text the recognizer gets, before lower-casing: the constructor's when a
// non-empty text, else the defaults' when present and non-empty, else "cpu". The enumerators
// are 0, 1 and 2 in this order, so a caller may index its three candidates with them.
enum class ProviderChoice { kConstructor = 0, kDefaults = 1, kCpu = 2 };
ProviderChoice choose_provider(bool constructor_nonempty, bool defaults_nonempty);

// One segment of a decode: times in seconds and which text it carries.
struct SegmentPlan {
  double start;
  double end;
  // Index into the result's segment texts, or -1 for the result's whole text.
  std::int64_t text_index;
};

// The times a result offers; an absent attribute is an empty list.
struct ResultTimes {
  std::vector<double> segment_timestamps;
  std::vector<double> segment_durations;
  std::size_t segment_texts = 0;  // how many segment texts there are
  std::vector<double> timestamps;
  std::vector<double> durations;
};

// Segment timestamps when offered (walked in parallel to the shortest list); else one segment
// over the token timestamps; else one segment over the whole decoded duration.
std::vector<SegmentPlan> plan_segments(const ResultTimes& times, double duration_seconds);

// The loader whose recognizers are built afresh for word timestamps.
inline constexpr std::string_view kWhisperLoader = "sherpa_whisper";

// A recognizer built for one call only, with the call's language and task and these flags.
struct CallRecognizer {
  bool enable_token_timestamps = false;
  bool enable_segment_timestamps = false;
};

// The backend's side of one transcribe call. Every function runs on the calling thread; what
// they throw reaches the caller unchanged.
struct TranscribeSteps {
  std::function<bool()> has_model;  // whether a loaded recognizer is kept
  std::function<void()> load;       // builds the recognizer and keeps it
  // The offline VAD transcription, each chunk decoded with one recognizer built for this call.
  std::function<void(const CallRecognizer& recognizer)> transcribe_chunked;
  std::function<void()> load_audio;  // loads the waveform of the whole-recording path
  // One decode of the whole waveform: with a recognizer built for this call when `fresh` is
  // set, else with the kept one.
  std::function<void(const std::optional<CallRecognizer>& fresh)> decode_whole;
  // progress(processed, total) as fractions; empty when nobody listens.
  std::function<void(double processed, double total)> progress;
};

// Runs one transcribe call. With `vad_filter`, the chunked path with a recognizer for this call
// (token timestamps for word timestamps, segment timestamps too on the Whisper loader); the kept
// recognizer is neither read nor loaded. Otherwise the whole-recording path: load when nothing
// is kept, load the audio, progress (0, 1), decode (with a recognizer for this call, both
// timestamp kinds on, only for word timestamps on the Whisper loader), progress (1, 1).
void transcribe(bool vad_filter, bool word_timestamps, std::string_view loader,
                const TranscribeSteps& steps);

}  // namespace velmora::engines::sherpa
