// VAD smoothing: onset, hangover and pre-roll over a stream of per-frame speech decisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::vad {

// Counts in frames; the same defaults as the Python record.
struct SmoothingCounts {
  std::int64_t onset_frames = 2;      // consecutive speech frames before speech starts
  std::int64_t hangover_frames = 15;  // non-speech frames still handed out after speech
  std::int64_t prefill_frames = 15;   // frames kept before the current one for the pre-roll
};

// "SmoothedVad(onset=2, hangover=15, prefill=15)".
std::string smoothed_vad_repr(std::int64_t onset_frames, std::int64_t hangover_frames,
                              std::int64_t prefill_frames);
// The same with each count as its text (counts that are not integers, written as the caller's
// language writes them).
std::string smoothed_vad_repr(const std::string& onset_frames, const std::string& hangover_frames,
                              const std::string& prefill_frames);

// The smoothing state machine over frames of any copyable type.
//
// Per frame the caller first push()es its copy of the frame, then asks the engine and passes
// the decision to decide(), which returns how many of the most recent buffered frames to hand
// out (oldest first), 0 for none. The buffer keeps prefill_frames + 1 frames; adding to a full
// buffer drops the oldest. Pre-roll hands out only frames that were never handed out before, so
// an utterance that follows shortly after another does not repeat its audio.
//
// Not thread-safe: one stream, one caller at a time.
template <typename Frame>
class FrameSmoother {
 public:
  // Throws std::invalid_argument for a negative prefill count.
  explicit FrameSmoother(std::int64_t prefill_frames)
      : capacity_(checked_capacity(prefill_frames)) {}

  const std::deque<Frame>& buffer() const { return buffer_; }
  bool in_speech() const { return in_speech_; }
  std::int64_t onset_counter() const { return onset_counter_; }
  std::int64_t hangover_counter() const { return hangover_counter_; }

  void push(Frame frame) {
    if (buffer_.size() == capacity_) buffer_.pop_front();
    buffer_.push_back(std::move(frame));
    ++pushed_;
  }

  // Applies the decision for the frame pushed last. onset_frames and hangover_frames are read
  // per frame so a changed setting takes effect at once.
  std::size_t decide(bool speech, std::int64_t onset_frames, std::int64_t hangover_frames) {
    if (!in_speech_) {
      if (!speech) {
        onset_counter_ = 0;
        return 0;
      }
      ++onset_counter_;
      if (onset_counter_ < onset_frames) return 0;
      in_speech_ = true;
      hangover_counter_ = hangover_frames;
      onset_counter_ = 0;
      return hand_out(buffer_.size());
    }
    if (speech) {
      hangover_counter_ = hangover_frames;
      return hand_out(1);
    }
    if (hangover_counter_ > 0) {
      --hangover_counter_;
      return hand_out(1);
    }
    in_speech_ = false;
    return 0;
  }

  void reset() {
    buffer_.clear();
    hangover_counter_ = 0;
    onset_counter_ = 0;
    in_speech_ = false;
    pushed_ = 0;
    handed_through_ = 0;
  }

 private:
  static std::size_t checked_capacity(std::int64_t prefill_frames) {
    if (prefill_frames < 0) {
      throw std::invalid_argument("prefill_frames must be at least 0, not " +
                                  std::to_string(prefill_frames));
    }
    return static_cast<std::size_t>(prefill_frames) + 1;
  }

  // Hands out at most `wanted` of the newest frames, never one handed out before.
  std::size_t hand_out(std::size_t wanted) {
    const std::uint64_t fresh = pushed_ - handed_through_;
    std::size_t count = wanted;
    if (fresh < count) count = static_cast<std::size_t>(fresh);
    if (buffer_.size() < count) count = buffer_.size();
    handed_through_ = pushed_;
    return count;
  }

  std::size_t capacity_;
  std::deque<Frame> buffer_;
  std::int64_t onset_counter_ = 0;
  std::int64_t hangover_counter_ = 0;
  bool in_speech_ = false;
  std::uint64_t pushed_ = 0;          // frames pushed since construction or reset
  std::uint64_t handed_through_ = 0;  // frames pushed up to the last one handed out
};

}  // namespace velmora::vad
