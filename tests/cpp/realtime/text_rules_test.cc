// Unicode helpers, VAD timing sample counts and the transcriber's load-keyword rules.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "velmora/realtime/messages.h"
#include "velmora/realtime/transcriber.h"
#include "velmora/realtime/unicode_text.h"
#include "velmora/realtime/vad_timing.h"

namespace velmora::realtime {
namespace {

struct TextCase {
  const char* text;
  const char* stripped;
  const char* lowered;
  std::size_t length;
  bool blank;
};

TEST(UnicodeText, StripLowerLengthAndBlankAsPythonStrDoes) {
  // strip removes what Python counts as whitespace, including U+3000, U+00A0, U+2028, \x1c and
  // U+0085, but not the zero-width space U+200B. length counts code points: the third text has 8.
  // lower uses full case mapping, so İ becomes two code points while its length stays 1, and a
  // word-final Σ becomes ς.
  const std::vector<TextCase> cases = {
      {"", "", "", 0, true},
      {" \t\n\r\v\f", "", " \t\n\r\v\f", 6, true},
      {"\u3000\u00a0\u2028\x1c x \u0085", "x", "\u3000\u00a0\u2028\x1c x \u0085", 8, false},
      {"\u200bword\u200b", "\u200bword\u200b", "\u200bword\u200b", 6, false},  // not space
      {"ÄÖÜ Straße", "ÄÖÜ Straße", "äöü straße", 10, false},
      {"İ", "İ", "i\u0307", 1, false},  // full mapping: two code points
      {"ΣΑΣ", "ΣΑΣ", "σας", 3, false},  // final sigma
      {" 谢谢观看 ", "谢谢观看", " 谢谢观看 ", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode::strip(c.text), c.stripped);
    EXPECT_EQ(unicode::lower(c.text), c.lowered);
    EXPECT_EQ(unicode::length(c.text), c.length);
    EXPECT_EQ(unicode::is_blank(c.text), c.blank);
  }
}

TEST(UnicodeText, InvalidUtf8IsRejected) {
  // A lone 0xFF byte, and a lead byte with its continuation cut off, are both rejected.
  EXPECT_THROW(unicode::strip("\xff"), std::invalid_argument);
  EXPECT_THROW(unicode::strip("ab\xc3"), std::invalid_argument);
}

TEST(VadTiming, SampleCountsTruncateTowardZero) {
  // Sample counts are rate times seconds, truncated: 16000 × 0.00009 = 1.44 gives 1, and 8000 ×
  // 0.3333 = 2666.4 gives 2666.
  const std::vector<std::pair<std::pair<double, double>, std::int64_t>> cases = {
      {{16000, 10.0}, 160000}, {{16000, 0.1}, 1600},   {{16000, 0.00009}, 1},
      {{16000, 0.0}, 0},       {{8000, 0.3333}, 2666},
  };
  for (const auto& [args, samples] : cases) {
    EXPECT_EQ(samples_for(args.first, args.second), samples) << args.second;
  }
  const VadTiming defaults;
  EXPECT_EQ(samples_for(static_cast<double>(defaults.sample_rate), defaults.max_duration), 160000);
  EXPECT_EQ(samples_for(static_cast<double>(defaults.sample_rate), defaults.noise_threshold), 1600);
}

// Each engine accepts its own keyword set: pywhispercpp keeps n_threads, and sherpa-onnx keeps
// debug and num_threads. Keys that are dropped come back sorted, and are logged once as a
// comma-separated list.
TEST(LoadKeywords, UnsupportedKeysAreSortedAndLoggedOnce) {
  struct Case {
    const char* engine;
    std::vector<std::string> keys;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"pywhispercpp", {"n_threads"}, {}},
      {"pywhispercpp", {"num_threads", "n_threads", "debug"}, {"debug", "num_threads"}},
      {"sherpa-onnx", {"debug", "num_threads", "n_threads"}, {"n_threads"}},
      {"faster-whisper", {"z", "a"}, {"a", "z"}},
      {"PyWhisperCpp", {"n_threads"}, {"n_threads"}},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    const auto removed = unsupported_load_kwargs(
        c.engine, c.keys, [&](log::Level, const std::string& text) { lines.push_back(text); });
    EXPECT_EQ(removed, c.removed) << c.engine;
    // When nothing is dropped, no line is logged at all.
    if (c.removed.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      std::string joined;
      for (const auto& k : c.removed) joined += (joined.empty() ? "" : ", ") + k;
      EXPECT_EQ(lines, std::vector<std::string>{std::string("已忽略不受支持的模型加载参数(") +
                                                c.engine + "): " + joined});
    }
  }
}

TEST(LoadKeywords, ThreadPresetsUnderEachEnginesKeyword) {
  using Params = std::map<std::string, std::int64_t>;
  // The same thread presets go under different keywords: 4 for realtime, 8 for a full
  // transcription. An unknown engine name, including one that differs only in case, gets no
  // parameters.
  EXPECT_EQ(realtime_params("pywhispercpp"), (Params{{"n_threads", 4}}));
  EXPECT_EQ(full_transcribe_params("pywhispercpp"), (Params{{"n_threads", 8}}));
  EXPECT_EQ(realtime_params("sherpa-onnx"), (Params{{"num_threads", 4}}));
  EXPECT_EQ(full_transcribe_params("sherpa-onnx"), (Params{{"num_threads", 8}}));
  EXPECT_EQ(realtime_params("faster-whisper"), Params{});
  EXPECT_EQ(full_transcribe_params("Sherpa-onnx"), Params{});
}

}  // namespace
}  // namespace velmora::realtime
