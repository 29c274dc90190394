// Offline VAD transcription arithmetic: span placement and the result's language.
#include "velmora/engines/segmented_transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::engines {
namespace {

// One row of the chunk_range table: a span in seconds, the sample rate, the total sample count,
// and the expected begin and end sample indices.
struct RangeCase {
  const char* name;
  double start, end;
  std::int64_t rate;
  std::size_t total;
  std::size_t begin, finish;
};

TEST(ChunkRange, PlacesAndClampsSpans) {
  // Seconds times rate, rounded half to even, then clamped to [0, total] with end raised to begin.
  // For example, 0.00009 * 16000 = 1.44 gives 1; 2.5 gives 2 and 3.5 gives 4; 9.0 * 16000 = 144000
  // is cut to 48000; -1.0 becomes 0; and end 1.0 before start 2.0 gives the empty range
  // 32000..32000.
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
  // A span clamped to begin == end == total counts as empty.
  EXPECT_TRUE(chunk_range(5.0, 6.0, 16000, 16000).empty());
  // A NaN bound is refused, and an infinite one is not clamped to the total but reported as an
  // overflow.
  EXPECT_THROW(chunk_range(NAN, 1.0, 16000, 10), std::invalid_argument);
  EXPECT_THROW(chunk_range(0.0, INFINITY, 16000, 10), std::overflow_error);
}

TEST(TotalDuration, Seconds) {
  // 176000 samples / 16000 per second = 11 s; a zero or negative rate yields 0 instead of
  // dividing.
  EXPECT_DOUBLE_EQ(total_duration(176000, 16000), 11.0);
  EXPECT_EQ(total_duration(176000, 0), 0.0);
  EXPECT_EQ(total_duration(176000, -5), 0.0);
}

TEST(LanguageChoice, FirstDetectedWithSegmentsWins) {
  LanguageChoice c;
  c.observe("zh", false);
  c.observe("en", true);
  c.observe("ja", true);
  // "zh" has no segments and is passed over; "en" is the first with segments and stays chosen over
  // the later "ja"; the fallback "fr" goes unused.
  EXPECT_EQ(c.result("fr"), "en");

  LanguageChoice none;
  // An empty language does not count even with segments, so the fallback is returned, including an
  // empty fallback.
  none.observe("", true);
  EXPECT_EQ(none.result("zh"), "zh");
  EXPECT_EQ(none.result(""), "");
}

// Steps that replay given spans and chunk languages and record what the loop does.
struct Recording {
  std::vector<SpeechSpan> spans;
  std::vector<std::string> languages;  // one per decode; each chunk has one segment (0, 1.2)
  // Compared with the decode count after the range is recorded, so it counts from 1 and the
  // failing range still appears in decoded.
  std::size_t fail_at = 0;             // decode number that throws, 0 for none

  std::vector<std::pair<std::size_t, std::size_t>> decoded;
  std::vector<std::pair<double, double>> segments;
  std::vector<std::pair<double, double>> progress;
  // Counts calls of each chunk's language callback, so the test can see that it is read lazily.
  int language_reads = 0;

  ChunkLoopSteps steps() {
    ChunkLoopSteps s;
    // The cursor lives in the lambda, so each steps() call replays the spans from the start;
    // nullopt ends the loop.
    s.next_span = [this, i = std::size_t{0}]() mutable -> std::optional<SpeechSpan> {
      if (i == spans.size()) return std::nullopt;
      return spans[i++];
    };
    s.decode = [this](const ChunkRange& r) {
      decoded.emplace_back(r.begin, r.end);
      if (decoded.size() == fail_at) throw std::runtime_error("decoder failed");
      DecodedChunk chunk;
      chunk.segments = {{0.0, 1.2}};
      // The nth decode reports languages[n - 1], captured by value when the chunk is made.
      chunk.language = [this, language = languages[decoded.size() - 1]]() {
        ++language_reads;
        return language;
      };
      return chunk;
    };
    // The first argument is ignored; only the shifted times are kept.
    s.add_segment = [this](std::size_t, double start, double end) {
      segments.emplace_back(start, end);
    };
    s.progress = [this](double done, double total) { progress.emplace_back(done, total); };
    return s;
  }
};

using Pairs = std::vector<std::pair<double, double>>;

TEST(TranscribeChunks, DecodesSpansShiftsTimesAndReportsProgress) {
  Recording r;
  // Overlapping spans, one wholly after the end (skipped) and one running past it.
  r.spans = {{1.0, 4.0}, {2.0, 3.0}, {12.0, 13.0}, {9.0, 11.0}};
  r.languages = {"", "en", "ja"};
  // The audio is 160000 samples, or 10 s. {12,13} clamps to empty and is never decoded, and {9,11}
  // is cut to 144000..160000. The first chunk's language is empty, so the second's "en" wins.
  EXPECT_EQ(transcribe_chunks(10 * 16000, 16000, "fr", r.steps()), "en");
  const std::vector<std::pair<std::size_t, std::size_t>> ranges = {
      {16000, 64000}, {32000, 48000}, {144000, 160000}};
  EXPECT_EQ(r.decoded, ranges);
  // Chunk-relative segment times are shifted by the span start: 9.0 + 0 and 9.0 + 1.2.
  EXPECT_EQ(r.segments, (Pairs{{1.0, 2.2}, {2.0, 3.2}, {9.0, 9.0 + 1.2}}));
  // Processed-until never decreases and may pass the total; the last call is the total.
  EXPECT_EQ(r.progress, (Pairs{{0, 10}, {4, 10}, {4, 10}, {11, 10}, {10, 10}}));
  // The first read gives "", the second gives "en", and the third chunk's language is never asked
  // for.
  EXPECT_EQ(r.language_reads, 2);  // not read once a language is chosen
}

TEST(TranscribeChunks, NoSpeechOrNoRate) {
  Recording none;
  EXPECT_EQ(transcribe_chunks(160000, 16000, "de", none.steps()), "de");
  EXPECT_EQ(none.progress, (Pairs{{0, 10}, {10, 10}}));

  Recording rate_zero;
  rate_zero.spans = {{1.0, 2.0}};
  // With rate 0 the total is 0 s and every span clamps to empty, so nothing is decoded and the
  // empty fallback is returned.
  EXPECT_EQ(transcribe_chunks(160000, 0, "", rate_zero.steps()), "");
  EXPECT_TRUE(rate_zero.decoded.empty());
  EXPECT_EQ(rate_zero.progress, (Pairs{{0, 0}, {0, 0}}));
}

TEST(TranscribeChunks, DecoderErrorStopsAfterEarlierProgress) {
  Recording r;
  r.spans = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}};
  r.languages = {"en", "en", "en"};
  r.fail_at = 2;
  // The second decode throws out of transcribe_chunks; progress keeps the start and the first
  // span's end, with no final total report.
  EXPECT_THROW(transcribe_chunks(160000, 16000, "", r.steps()), std::runtime_error);
  EXPECT_EQ(r.progress, (Pairs{{0, 10}, {2, 10}}));
}

}  // namespace
}  // namespace velmora::engines
