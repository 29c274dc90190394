// Speech segmenter: turns a stream of 16-bit PCM chunks into whole speech segments by reading a
// streaming VAD's in-speech flag before and after every chunk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::realtime {

// One chunk as float samples in [-1, 1): converted once, fed to the VAD and kept in the open
// segment as the same block.
using FloatBlock = std::shared_ptr<const std::vector<float>>;

// The streaming VAD the segmenter drives (the speech-engine library's, or a scripted one).
class StreamingVad {
 public:
  virtual ~StreamingVad() = default;
  // Runs every complete frame of `block` (with what an earlier block left over) and drops
  // whatever the VAD hands back. `block` is not changed.
  virtual void process_audio(const FloatBlock& block) = 0;
  // Whether the VAD is in speech after the frames processed so far.
  virtual bool in_speech() = 0;
  // Back to the initial state, not in speech.
  virtual void reset() = 0;
};

// Little-endian signed 16-bit samples divided by 32768. Throws std::invalid_argument for an
// odd number of bytes.
std::vector<float> bytes_to_float32(std::string_view bytes);
// Samples times 32768, truncated toward zero, as little-endian 16-bit bytes (exact inverse of
// bytes_to_float32).
std::string float32_to_bytes(const std::vector<float>& samples);

// The streaming VAD's timing keywords and the VAD timing field each one takes, in call order
// (before them the model path, after them the execution providers).
inline constexpr std::array<std::pair<const char*, const char*>, 6> kStreamingVadTimingArgs = {{
    {"threshold", "silero_threshold"},
    {"sample_rate", "sample_rate"},
    {"frame_duration_ms", "frame_duration_ms"},
    {"onset_frames", "silero_onset_frames"},
    {"hangover_frames", "silero_hangover_frames"},
    {"prefill_frames", "silero_prefill_frames"},
}};

// Not thread-safe: one thread at a time feeds a segmenter.
class SpeechSegmenter {
 public:
  // max_duration_samples: a segment is cut once it reaches this many samples;
  // noise_threshold_samples: shorter segments are dropped.
  SpeechSegmenter(std::shared_ptr<StreamingVad> vad, std::int64_t max_duration_samples,
                  std::int64_t noise_threshold_samples);

  // Feeds one chunk; returns the segment it completed, if any (16-bit PCM bytes). An odd-length
  // chunk throws std::invalid_argument before anything changes; an error of the VAD leaves the
  // open segment as it was.
  std::optional<std::string> process_audio(std::string_view chunk);
  // The same, for a chunk already converted.
  std::optional<std::string> process_block(const FloatBlock& block);

  // Resets the VAD and discards the open segment.
  void reset();
  // Samples in the open segment.
  std::int64_t segment_samples() const;
  // Closes the open segment: its bytes, or nothing when it is empty or shorter than the noise
  // threshold (it is discarded either way).
  std::optional<std::string> flush_segment();

  const std::vector<FloatBlock>& open_segment() const { return segment_; }
  std::int64_t max_duration_samples() const { return max_duration_samples_; }
  std::int64_t noise_threshold_samples() const { return noise_threshold_samples_; }
  StreamingVad& vad() { return *vad_; }

 private:
  std::shared_ptr<StreamingVad> vad_;
  std::vector<FloatBlock> segment_;
  std::int64_t samples_ = 0;  // in segment_
  std::int64_t max_duration_samples_;
  std::int64_t noise_threshold_samples_;
};

}  // namespace velmora::realtime
