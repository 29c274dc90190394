// Offline VAD transcription arithmetic: span placement and the result's language.
#include "velmora/engines/segmented_transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace velmora::engines {
namespace {

struct RangeCase {
  const char* name;
  double start, end;
  std::int64_t rate;
  std::size_t total;
  std::size_t begin, finish;
};

TEST(ChunkRange, PlacesAndClampsSpans) {
  const RangeCase cases[] = {
      {"plain span", 1.0, 2.0, 16000, 48000, 16000, 32000},
      {"nearest sample", 0.00003, 0.00009, 16000, 100, 0, 1},
      {"halves go to even", 0.5 / 16000, 2.5 / 16000, 16000, 100, 0, 2},
      {"odd half rounds up", 1.5 / 16000, 3.5 / 16000, 16000, 100, 2, 4},
      {"wholly after the end", 5.0, 6.0, 16000, 16000, 16000, 16000},
      {"end before start", 2.0, 1.0, 16000, 48000, 32000, 32000},
      {"negative start", -1.0, 0.5, 16000, 48000, 0, 8000},
      {"end past the total", 2.5, 9.0, 16000, 48000, 40000, 48000},
      {"rate 0", 1.0, 2.0, 0, 48000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkRange r = chunk_range(c.start, c.end, c.rate, c.total);
    EXPECT_EQ(r.begin, c.begin);
    EXPECT_EQ(r.end, c.finish);
  }
  EXPECT_TRUE(chunk_range(5.0, 6.0, 16000, 16000).empty());
  EXPECT_THROW(chunk_range(NAN, 1.0, 16000, 10), std::invalid_argument);
  EXPECT_THROW(chunk_range(0.0, INFINITY, 16000, 10), std::overflow_error);
}

TEST(TotalDuration, Seconds) {
  EXPECT_DOUBLE_EQ(total_duration(176000, 16000), 11.0);
  EXPECT_EQ(total_duration(176000, 0), 0.0);
  EXPECT_EQ(total_duration(176000, -5), 0.0);
}

TEST(LanguageChoice, FirstDetectedWithSegmentsWins) {
  LanguageChoice c;
  c.observe("zh", false);
  c.observe("en", true);
  c.observe("ja", true);
  EXPECT_EQ(c.result("fr"), "en");

  LanguageChoice none;
  none.observe("", true);
  EXPECT_EQ(none.result("zh"), "zh");
  EXPECT_EQ(none.result(""), "");
}

}  // namespace
}  // namespace velmora::engines
