// Speech segmenter: chunk collection between the VAD's rising and falling edges.
#include "velmora/realtime/speech_segmenter.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "velmora/realtime/messages.h"

namespace velmora::realtime {

std::vector<float> bytes_to_float32(std::string_view bytes) {
  if (bytes.size() % 2 != 0) {
    throw std::invalid_argument(messages::odd_chunk(bytes.size()));
  }
  std::vector<float> out(bytes.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i]) |
                                             (static_cast<std::uint16_t>(p[2 * i + 1]) << 8));
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

std::string float32_to_bytes(const std::vector<float>& samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Truncation toward zero, no clipping: blocks come from bytes_to_float32, so every product
    // is a whole 16-bit value already.
    const auto v = static_cast<std::int16_t>(static_cast<std::int32_t>(samples[i] * 32768.0f));
    const auto u = static_cast<std::uint16_t>(v);
    out[2 * i] = static_cast<char>(u & 0xFF);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

SpeechSegmenter::SpeechSegmenter(std::shared_ptr<StreamingVad> vad,
                                 std::int64_t max_duration_samples,
                                 std::int64_t noise_threshold_samples)
    : vad_(std::move(vad)),
      max_duration_samples_(max_duration_samples),
      noise_threshold_samples_(noise_threshold_samples) {}

std::optional<std::string> SpeechSegmenter::process_audio(std::string_view chunk) {
  return process_block(std::make_shared<const std::vector<float>>(bytes_to_float32(chunk)));
}

std::optional<std::string> SpeechSegmenter::process_block(const FloatBlock& block) {
  const bool was_in_speech = vad_->in_speech();
  vad_->process_audio(block);
  const bool now_in_speech = vad_->in_speech();
  std::optional<std::string> result;
  if (now_in_speech) {
    if (!was_in_speech) {
      segment_.clear();
      samples_ = 0;
    }
    segment_.push_back(block);
    samples_ += static_cast<std::int64_t>(block->size());
    // A long utterance leaves in pieces: after a cut the VAD is still in speech, so the next
    // chunks open a fresh segment without a rising edge.
    if (segment_samples() >= max_duration_samples_) result = flush_segment();
  } else if (was_in_speech) {
    result = flush_segment();
  }
  return result;
}

void SpeechSegmenter::reset() {
  vad_->reset();
  segment_.clear();
  samples_ = 0;
}

std::int64_t SpeechSegmenter::segment_samples() const { return samples_; }

std::optional<std::string> SpeechSegmenter::flush_segment() {
  if (segment_.empty()) return std::nullopt;
  std::vector<float> joined;
  joined.reserve(static_cast<std::size_t>(segment_samples()));
  for (const auto& b : segment_) joined.insert(joined.end(), b->begin(), b->end());
  // Emptied before the length test: a segment too short is dropped, not carried on.
  segment_.clear();
  samples_ = 0;
  if (static_cast<std::int64_t>(joined.size()) < noise_threshold_samples_) return std::nullopt;
  return float32_to_bytes(joined);
}

}  // namespace velmora::realtime
