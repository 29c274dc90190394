// Records of the live road as the host reads them: key order and number kinds.
#include <gtest/gtest.h>

#include <string>

#include "velmora/common/json.h"
#include "velmora/realtime/false_text_filter.h"
#include "velmora/realtime/transcriber.h"
#include "velmora/realtime/vad_timing.h"

namespace velmora::realtime {
namespace {

// Renders through dumps_compact, which still puts a space after each comma and colon, as the
// expected strings below show; those strings must match byte for byte.
std::string dumped(const json::Value& value) { return json::dumps_compact(value); }

// An unset language comes out as null in second place, and the unset top-level probability comes
// out as 0.0, so defaults are written rather than left out.
TEST(RealtimeRecords, ResultKeepsKeyOrderAndNullLanguage) {
  TranscriberResult r;
  r.text = "你好";
  // Segment fields go in the order text, start, end, probability, the same order the expected
  // segment object shows.
  r.segments = {{" 你好", 0.0, 1.5, 0.0}};
  r.elapsed_time = 0.25;
  EXPECT_EQ(
      dumped(result_json(r)),
      R"({"text": "你好", "language": null, "probability": 0.0, "segments": [{"text": " 你好", )"
      R"("start": 0.0, "end": 1.5, "probability": 0.0}], "elapsed_time": 0.25})");
  // Once set, the language is written as a string in the same place, and an emptied segment list
  // is still written, as [].
  r.language = "zh";
  r.segments.clear();
  EXPECT_EQ(dumped(result_json(r)),
            R"({"text": "你好", "language": "zh", "probability": 0.0, "segments": [], )"
            R"("elapsed_time": 0.25})");
}

TEST(RealtimeRecords, StatsKeepTheKindOfEachSetting) {
  // Fields in order: complete, partial, temp-blacklist and history counts, then the two settings;
  // a Number remembers whether it was made as float or int, so 1.0 prints "1.0" and 2 prints "2".
  FilterStats s{38, 13, 1, 2, Number::of_float(1.0), Number::of_int(2)};
  EXPECT_EQ(dumped(stats_json(s)),
            R"({"complete_match_count": 38, "partial_match_count": 13, "temp_blacklist_count": 1, )"
            R"("history_count": 2, "short_segment_threshold": 1.0, "min_text_length": 2})");
  // Swapping the kinds shows the printed form follows the stored kind, not the field: int 3 prints
  // "3", and float 2.5 prints "2.5".
  s.short_segment_threshold = Number::of_int(3);
  s.min_text_length = Number::of_float(2.5);
  EXPECT_EQ(dumped(number_json(s.short_segment_threshold)), "3");
  EXPECT_EQ(dumped(number_json(s.min_text_length)), "2.5");
}

TEST(RealtimeRecords, VadTimingFieldsInRecordOrder) {
  const json::Value fields = vad_timing_json(VadTiming());
  // The sizes are checked first so the index loop below cannot run past kVadTimingFields.
  ASSERT_EQ(fields.size(), kVadTimingFields.size());
  std::size_t i = 0;
  for (const auto& [name, value] : fields.items()) EXPECT_EQ(name, kVadTimingFields[i++]);
  // The default timings: 16000 Hz with 10.0 s longest and 0.1 s noise threshold give the 160000
  // and 1600 sample counts checked in text_rules_test.
  EXPECT_EQ(dumped(fields),
            R"({"backend": "silero", "sample_rate": 16000, "frame_duration_ms": 30, )"
            R"("min_duration": 1.0, "max_duration": 10.0, "silence_duration": 0.5, )"
            R"("noise_threshold": 0.1, "silero_threshold": 0.5, "silero_onset_frames": 2, )"
            R"("silero_hangover_frames": 15, "silero_prefill_frames": 15})");
}

TEST(RealtimeRecords, LoadArgumentsLeaveOutTheFamily) {
  // The second field, "whisper", is absent from the result; the arguments put distribution before
  // engine, unlike the Selection, and an empty provider is still passed.
  const Selection s{"whisper-small", "whisper", "pywhispercpp", "ggml", "", "/models"};
  const std::vector<std::pair<std::string, std::string>> expected = {{"model_id", "whisper-small"},
                                                                     {"distribution", "ggml"},
                                                                     {"engine", "pywhispercpp"},
                                                                     {"provider", ""},
                                                                     {"models_root", "/models"}};
  EXPECT_EQ(load_arguments(s), expected);
}

}  // namespace
}  // namespace velmora::realtime
