// Smoothing state machine: onset, hangover, pre-roll and the no-repeat rule of the pre-roll.
#include "velmora/vad/smoothing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::vad {
namespace {

// Frames are their 1-based numbers; each step pushes the frame, then decides.
struct Stream {
  // With the default counts the tests below behave as onset 2, hangover 15 and prefill 15. The
  // smoother keeps prefill + 1 frames, so the default keeps 16 frames and prefill 4 keeps 5.
  explicit Stream(SmoothingCounts counts = {}) : counts(counts), smoother(counts.prefill_frames) {}

  // decide returns how many frames to hand out, and those frames are always the newest ones, so
  // the result is the last n frames of the buffer. For example, at frame 22 of the first test n is
  // 16 and the buffer holds frames 7 to 22. The subtraction relies on n never being larger than
  // the buffer.
  std::vector<int> feed(bool speech) {
    smoother.push(++frame);
    const std::size_t n = smoother.decide(speech, counts.onset_frames, counts.hangover_frames);
    const auto& buffer = smoother.buffer();
    return std::vector<int>(buffer.end() - static_cast<std::ptrdiff_t>(n), buffer.end());
  }
  // Joins the outputs of all the frames into one list, so the tests that use it check totals and
  // order but not which frame handed out what.
  std::vector<int> feed_many(int count, bool speech) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
      auto got = feed(speech);
      out.insert(out.end(), got.begin(), got.end());
    }
    return out;
  }

  SmoothingCounts counts;
  FrameSmoother<int> smoother;
  // Starts at 0, so the first push is frame 1.
  int frame = 0;
};

// Includes both ends and gives an empty list when first > last.
std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// Silence hands out nothing, while the buffer keeps only the newest 16 frames. So when speech
// starts at frame 22, frames 1 to 6 have already dropped out.
TEST(FrameSmoother, OnsetHandsOutTheBufferedPreRoll) {
  Stream s;
  EXPECT_TRUE(s.feed_many(20, false).empty());
  EXPECT_TRUE(s.feed(true).empty());  // frame 21: onset counter 1
  EXPECT_FALSE(s.smoother.in_speech());
  EXPECT_EQ(s.smoother.onset_counter(), 1);
  EXPECT_EQ(s.feed(true), range(7, 22));  // frame 22 starts speech with 16 frames
  EXPECT_TRUE(s.smoother.in_speech());
  EXPECT_EQ(s.smoother.hangover_counter(), 15);
}

// Each of the 15 hangover frames (23 to 37) is handed out alone. The 16th silent frame, 38, ends
// speech and is not handed out.
TEST(FrameSmoother, HangoverThenSilence) {
  Stream s;
  s.feed_many(20, false);
  s.feed_many(2, true);
  for (int f = 23; f <= 37; ++f) {
    EXPECT_EQ(s.feed(false), std::vector<int>{f}) << "frame " << f;
    EXPECT_TRUE(s.smoother.in_speech());
  }
  EXPECT_TRUE(s.feed(false).empty());  // frame 38 ends speech
  EXPECT_FALSE(s.smoother.in_speech());
}

// At frame 40 the buffer holds 25 to 40, but 25 to 37 were already handed out during the hangover.
// Only the newer frames go out.
TEST(FrameSmoother, PreRollNeverRepeatsFramesAlreadyHandedOut) {
  Stream s;
  s.feed_many(20, false);
  s.feed_many(2, true);
  s.feed_many(16, false);                  // 23..37 handed out, 38 ends speech
  EXPECT_TRUE(s.feed(true).empty());       // 39
  EXPECT_EQ(s.feed(true), range(38, 40));  // 40: only 38..40, not 25..37 again
  EXPECT_TRUE(s.smoother.in_speech());
}

// Speech at frame 30 is handed out at once and resets the hangover to 15. The next 15 silent
// frames go out and frame 46 ends speech.
TEST(FrameSmoother, SpeechDuringHangoverRestoresIt) {
  Stream s;
  s.feed_many(20, false);
  s.feed_many(2, true);
  s.feed_many(7, false);  // 23..29
  EXPECT_EQ(s.feed(true), std::vector<int>{30});
  EXPECT_EQ(s.smoother.hangover_counter(), 15);
  EXPECT_EQ(s.feed_many(15, false), range(31, 45));
  EXPECT_TRUE(s.feed(false).empty());
}

// The onset needs unbroken speech frames, because one silent frame sets the counter back to 0.
TEST(FrameSmoother, InterruptedOnsetStartsOver) {
  Stream s;
  s.feed_many(20, false);
  s.feed(true);
  EXPECT_EQ(s.smoother.onset_counter(), 1);
  s.feed(false);
  EXPECT_EQ(s.smoother.onset_counter(), 0);
  s.feed(true);
  EXPECT_EQ(s.smoother.onset_counter(), 1);
  EXPECT_FALSE(s.smoother.in_speech());
}

// Frame i + 1 should give expected[i]. The counts are in the order onset, hangover, prefill.
struct CountCase {
  const char* name;
  SmoothingCounts counts;
  std::vector<bool> decisions;
  std::vector<std::vector<int>> expected;  // per frame
  bool in_speech_after;
};

TEST(FrameSmoother, CountVariants) {
  const std::vector<CountCase> cases = {
      {"onset 1 starts at the first speech frame",
       {1, 15, 15},
       {false, false, true},
       {{}, {}, {1, 2, 3}},
       true},
      {"onset 0 behaves as 1", {0, 15, 15}, {false, true}, {{}, {1, 2}}, true},
      {"hangover 0 ends at the first silence",
       {2, 0, 15},
       {true, true, false, true},
       {{}, {1, 2}, {}, {}},
       false},
      {"prefill 0 starts with the current frame",
       {2, 15, 0},
       {false, true, true},
       {{}, {}, {3}},
       true},
      {"prefill caps the pre-roll",
       {2, 15, 2},
       {false, false, false, true, true},
       {{}, {}, {}, {}, {3, 4, 5}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s(c.counts);
    for (std::size_t i = 0; i < c.decisions.size(); ++i) {
      EXPECT_EQ(s.feed(c.decisions[i]), c.expected[i]) << "frame " << i + 1;
    }
    EXPECT_EQ(s.smoother.in_speech(), c.in_speech_after);
  }
}

// feed passes the current counts to each decide, so a change takes effect on the very next frame.
// An onset of 1 reached by frame 1 starts speech at frame 2, and a hangover of 0 ends speech at
// the first silent frame.
TEST(FrameSmoother, CountsChangeAtTheNextFrame) {
  Stream s;
  s.feed(true);
  s.counts.onset_frames = 1;  // already reached
  EXPECT_EQ(s.feed(true), range(1, 2));
  s.counts.hangover_frames = 0;
  EXPECT_EQ(s.feed(true), std::vector<int>{3});
  EXPECT_TRUE(s.feed(false).empty());
}

// Frame numbering continues at 4 because Stream counts frames outside the smoother. After the
// reset the buffer holds only frame 4, and onset 1 starts speech with it.
TEST(FrameSmoother, ResetClearsEverything) {
  Stream s({1, 15, 3});
  s.feed_many(3, true);
  s.smoother.reset();
  EXPECT_TRUE(s.smoother.buffer().empty());
  EXPECT_FALSE(s.smoother.in_speech());
  EXPECT_EQ(s.smoother.onset_counter(), 0);
  EXPECT_EQ(s.smoother.hangover_counter(), 0);
  EXPECT_EQ(s.feed(true), std::vector<int>{4});
}

TEST(FrameSmoother, UndecidedFrameStaysForThePreRoll) {
  // A frame whose decision failed (push without decide) is still pre-roll for the next onset.
  Stream s({1, 15, 15});
  s.smoother.push(++s.frame);
  EXPECT_EQ(s.feed(true), range(1, 2));
}

// Fifty pushes with prefill 4 leave 5 frames. A negative prefill is refused when the smoother is
// built.
TEST(FrameSmoother, BufferIsBounded) {
  Stream s({2, 15, 4});
  s.feed_many(50, false);
  EXPECT_EQ(s.smoother.buffer().size(), 5u);
  EXPECT_THROW(FrameSmoother<int>(-1), std::invalid_argument);
}

TEST(SmoothedVadRepr, Texts) {
  EXPECT_EQ(smoothed_vad_repr(2, 15, 15), "SmoothedVad(onset=2, hangover=15, prefill=15)");
  EXPECT_EQ(smoothed_vad_repr(3, 10, 5), "SmoothedVad(onset=3, hangover=10, prefill=5)");
}

}  // namespace
}  // namespace velmora::vad
