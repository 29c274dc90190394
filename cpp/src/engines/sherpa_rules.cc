// sherpa-onnx recognizer construction tables and result-to-segment rules.
#include "velmora/engines/sherpa_rules.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "velmora/engines/messages.h"

namespace velmora::engines::sherpa {
namespace {

using S = Source;
using C = Conversion;

// Each of these helpers builds a Keyword that repeats its name as both the first and third field
// and varies only the Source; call_flag and defaults also fill in a fallback and a Conversion.
Keyword role(const char* name) { return {name, S::kRole, name}; }
Keyword option(const char* name) { return {name, S::kOption, name}; }
Keyword call(const char* name) { return {name, S::kCall, name}; }
// A build argument the factory takes as a bool.
Keyword call_flag(const char* name) { return {name, S::kCall, name, {}, C::kTruth}; }
Keyword defaults(const char* name, Fallback fallback, Conversion conversion) {
  return {name, S::kDefaults, name, std::move(fallback), conversion};
}

// Holds one Factory per loader name, giving the method to call and its keywords in order; the
// language fallback is "en" for Whisper but empty for SenseVoice.
std::vector<Factory> make_factories() {
  return {
      {"sherpa_transducer",
       "from_transducer",
       {role("encoder"), role("decoder"), role("joiner"), role("tokens"), option("num_threads"),
        option("provider"), option("debug"),
        defaults("decoding_method", std::string("greedy_search"), C::kAsStored),
        defaults("model_type", std::string("nemo_transducer"), C::kAsStored)}},
      {"sherpa_sensevoice",
       "from_sense_voice",
       {role("model"),
        role("tokens"),
        option("num_threads"),
        option("provider"),
        option("debug"),
        {"language", S::kLanguage, "language", std::string(), C::kAsStored},
        defaults("use_itn", false, C::kTruth)}},
      {"sherpa_qwen3_asr",
       "from_qwen3_asr",
       {role("conv_frontend"), role("encoder"), role("decoder"), role("tokenizer"),
        option("num_threads"), option("provider"), option("debug"),
        defaults("feature_dim", std::int64_t{128}, C::kInteger),
        defaults("decoding_method", std::string("greedy_search"), C::kAsStored),
        defaults("max_total_len", std::int64_t{512}, C::kInteger),
        defaults("max_new_tokens", std::int64_t{256}, C::kInteger),
        defaults("temperature", 1e-6, C::kDecimal), defaults("top_p", 0.8, C::kDecimal),
        defaults("seed", std::int64_t{42}, C::kInteger),
        defaults("hotwords", std::string(), C::kText)}},
      {"sherpa_whisper",
       "from_whisper",
       {role("encoder"),
        role("decoder"),
        role("tokens"),
        {"language", S::kLanguage, "language", std::string("en"), C::kAsStored},
        call("task"),
        option("num_threads"),
        option("provider"),
        option("debug"),
        defaults("tail_paddings", std::int64_t{-1}, C::kInteger),
        call_flag("enable_token_timestamps"),
        call_flag("enable_segment_timestamps")}},
  };
}

}  // namespace

const std::vector<Factory>& factories() {
  // Built on the first call. The vector is never deleted, so the reference stays valid even during
  // static destruction at exit.
  static const auto& table = *new std::vector<Factory>(make_factories());
  return table;
}

// A linear scan where the first loader that matches wins; an unknown name gives nullptr.
const Factory* find_factory(std::string_view loader) {
  for (const Factory& f : factories()) {
    if (loader == f.loader) return &f;
  }
  return nullptr;
}

const Factory& require_factory(bool is_text, std::string_view text) {
  // A value that is not text is never looked up, so it always takes the unknown-loader error
  // below.
  const Factory* factory = is_text ? find_factory(text) : nullptr;
  if (factory == nullptr) {
    throw std::invalid_argument(std::string(messages::kSherpaUnknownLoader) + std::string(text));
  }
  return *factory;
}

// The precedence is the constructor's provider, then the defaults' provider, then CPU; for
// example, (false, true) gives kDefaults.
ProviderChoice choose_provider(bool constructor_nonempty, bool defaults_nonempty) {
  if (constructor_nonempty) return ProviderChoice::kConstructor;
  if (defaults_nonempty) return ProviderChoice::kDefaults;
  return ProviderChoice::kCpu;
}

// The timing source is chosen in order: per-segment times, then token times, then the whole
// duration.
std::vector<SegmentPlan> plan_segments(const ResultTimes& times, double duration_seconds) {
  std::vector<SegmentPlan> out;
  if (!times.segment_timestamps.empty()) {
    // Takes the shortest of the three counts, so missing entries are dropped; for example, 3
    // timestamps, 2 durations and 5 texts give 2 plans.
    const std::size_t n = std::min(
        {times.segment_timestamps.size(), times.segment_durations.size(), times.segment_texts});
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double start = times.segment_timestamps[i];
      // The third field is the segment's index, and the other cases put -1 there.
      out.push_back({start, start + times.segment_durations[i], static_cast<std::int64_t>(i)});
    }
    return out;
  }
  if (!times.timestamps.empty() && !times.durations.empty()) {
    // Spans from the first token's start to the last token's end; for example, timestamps {0.5,
    // 3.0} with a last duration of 0.4 give 0.5 to 3.4.
    out.push_back({times.timestamps.front(), times.timestamps.back() + times.durations.back(), -1});
    return out;
  }
  // With no times at all, one plan covers 0 to the given duration.
  out.push_back({0.0, duration_seconds, -1});
  return out;
}

void transcribe(bool vad_filter, bool word_timestamps, std::string_view loader,
                const TranscribeSteps& steps) {
  const bool whisper = loader == kWhisperLoader;
  if (vad_filter) {
    // The chunked path does its own loading and reporting, and it asks for word timestamps from
    // its recognizer only for Whisper.
    steps.transcribe_chunked({word_timestamps, word_timestamps && whisper});
    return;
  }
  // The model is loaded only on the first call and reused after that.
  if (!steps.has_model()) steps.load();
  steps.load_audio();
  // Progress is reported as 0 of 1 and then 1 of 1, because the whole audio is decoded in a single
  // call.
  if (steps.progress) steps.progress(0.0, 1.0);
  // The kept recognizer carries the defaults' language and task; only Whisper word timestamps
  // need one of their own.
  std::optional<CallRecognizer> fresh;
  if (whisper && word_timestamps) fresh = CallRecognizer{true, true};
  // An empty optional means the kept recognizer is used.
  steps.decode_whole(fresh);
  if (steps.progress) steps.progress(1.0, 1.0);
}

}  // namespace velmora::engines::sherpa
