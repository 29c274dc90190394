// sherpa-onnx recognizer construction and result rules that need no Python: the factory and
// keywords per loader, the provider choice and how a recognition result becomes segments.
#pragma once

#include <cstdint>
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

// How a defaults value is converted before it reaches the factory.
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

// All served loaders' factories, in the order loaders are compared.
const std::vector<Factory>& factories();

// Which provider text the recognizer gets, before lower-casing: the constructor's when a
// non-empty text, else the defaults' when present and non-empty, else "cpu".
enum class ProviderChoice { kConstructor, kDefaults, kCpu };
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

}  // namespace velmora::engines::sherpa
