// Speech segmenter: segments cut on the VAD's edges, at the longest duration, and dropped as
// noise; the 16-bit sample conversion.
#include "velmora/realtime/speech_segmenter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::realtime {
namespace {

// A VAD whose in-speech flag after each block is scripted.
class ScriptedVad : public StreamingVad {
 public:
  explicit ScriptedVad(std::vector<bool> script) : script_(std::move(script)) {}
  void process_audio(const FloatBlock&) override {
    // The nth process_audio call reads script entry n, so the flag reflects the block just fed;
    // once the script runs out, the VAD reports silence.
    in_speech_ = next_ < script_.size() ? script_[next_] : false;
    ++next_;
  }
  bool in_speech() override { return in_speech_; }
  // reset clears the flag but not next_, so the script carries on from where it was.
  void reset() override { in_speech_ = false; }

 private:
  std::vector<bool> script_;
  std::size_t next_ = 0;
  bool in_speech_ = false;
};

// A chunk of `samples` 16-bit samples, each of value `value`.
std::string chunk(std::size_t samples, std::int16_t value) {
  // Each sample becomes two bytes, low byte first; the cast through uint16 keeps the
  // two's-complement bits, so -1 gives 0xFF 0xFF.
  std::string out;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto u = static_cast<std::uint16_t>(value);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(SampleConversion, RoundTripsEveryValueAndRejectsOddChunks) {
  const std::string bytes = chunk(1, -32768) + chunk(1, -1) + chunk(1, 0) + chunk(1, 32767);
  const std::vector<float> samples = bytes_to_float32(bytes);
  // Conversion divides by 32768, so -32768 maps to exactly -1.0 and 32767 to just under 1.0; the
  // second check shows the way back restores the same bytes.
  EXPECT_EQ(samples, (std::vector<float>{-1.0f, -1.0f / 32768, 0.0f, 32767.0f / 32768}));
  EXPECT_EQ(float32_to_bytes(samples), bytes);
  try {
    // Three bytes cannot hold whole 16-bit samples, so the conversion throws invalid_argument, and
    // the message ends with the byte count.
    bytes_to_float32("abc");
    FAIL() << "an odd chunk was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "音频块的字节数必须是偶数 (16 位采样): 3");
  }
}

struct SegmentCase {
  const char* name;
  std::vector<bool> script;        // in speech after each chunk of 100 samples
  std::int64_t max_samples;        // longest segment
  std::int64_t noise_samples;      // shortest kept segment
  std::vector<std::size_t> at;     // the chunks (0-based) that complete a segment
  std::vector<std::size_t> sizes;  // their sample counts
};

TEST(SpeechSegmenter, SegmentsAreCutOnEdgesAtTheLongestAndDroppedAsNoise) {
  // Traces: in "one utterance", chunks 1 and 2 give 200 samples, and the falling edge at chunk 3
  // completes the segment without its own 100. In "cut at the longest", a segment is cut each time
  // 200 samples are reached, and the last 100 end at the edge. In "short one dropped", the
  // 100-sample utterance is below the 150 threshold and is discarded.
  const std::vector<SegmentCase> cases = {
      {"one utterance", {false, true, true, false, false}, 10000, 0, {3}, {200}},
      {"silence only", {false, false}, 10000, 0, {}, {}},
      {"cut at the longest",
       {true, true, true, true, true, false},
       200,
       0,
       {1, 3, 5},
       {200, 200, 100}},
      {"short one dropped", {true, false, true, true, false}, 10000, 150, {4}, {200}},
      {"two utterances", {true, false, true, false}, 10000, 0, {1, 3}, {100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh segmenter and VAD, so script positions never carry over between
    // cases.
    SpeechSegmenter segmenter(std::make_shared<ScriptedVad>(c.script), c.max_samples,
                              c.noise_samples);
    std::vector<std::size_t> at, sizes;
    for (std::size_t i = 0; i < c.script.size(); ++i) {
      if (auto segment = segmenter.process_audio(chunk(100, static_cast<std::int16_t>(i)))) {
        at.push_back(i);
        // Segments are 16-bit byte strings, so halving the byte count gives the sample count.
        sizes.push_back(segment->size() / 2);
      }
    }
    EXPECT_EQ(at, c.at);
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(SpeechSegmenter, SegmentKeepsTheChunksInOrderAndResetDiscardsIt) {
  SpeechSegmenter segmenter(std::make_shared<ScriptedVad>(std::vector<bool>{true, true, false}),
                            10000, 0);
  // Chunks of 2 and 1 samples while in speech are buffered and nothing is returned yet, giving 3
  // buffered samples.
  EXPECT_FALSE(segmenter.process_audio(chunk(2, 7)));
  EXPECT_FALSE(segmenter.process_audio(chunk(1, -9)));
  EXPECT_EQ(segmenter.segment_samples(), 3);
  // The chunk on the falling edge ends the segment but is not part of it; the segment is the first
  // two chunks joined in arrival order.
  EXPECT_EQ(segmenter.process_audio(chunk(4, 0)), chunk(2, 7) + chunk(1, -9));
  EXPECT_EQ(segmenter.segment_samples(), 0);

  SpeechSegmenter other(std::make_shared<ScriptedVad>(std::vector<bool>{true, true}), 10000, 0);
  other.process_audio(chunk(5, 1));
  // reset drops the 5 buffered samples, so flushing afterwards yields nothing.
  other.reset();
  EXPECT_EQ(other.segment_samples(), 0);
  EXPECT_FALSE(other.flush_segment());
  // The odd chunk is rejected before anything is buffered, so the count stays zero.
  EXPECT_THROW(other.process_audio("odd"), std::invalid_argument);
  EXPECT_EQ(other.segment_samples(), 0);
}

}  // namespace
}  // namespace velmora::realtime
