// Block conversion of captured audio: down-mixing, resampling (polyphase through soxr, or
// linear interpolation) and 16-bit packing. Every block is converted on its own: no filter
// state or samples carry over from one block to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::audio {

// Names shown in the fallback warning.
inline constexpr const char* kPolyphaseResamplerName = "soxr";
inline constexpr const char* kLinearInterpolationName = "velmora::audio::resample_linear";

// Mean of all channels of each frame, truncated toward zero. A trailing partial frame is
// dropped. channels must be at least 1.
std::vector<std::int16_t> downmix(std::span<const std::int16_t> interleaved, int channels);

// Linear interpolation of one channel from `from_rate` to `to_rate` (Hz, both positive):
// m = ⌊n·to_rate/from_rate⌋ samples; sample k is the block read at position k·n/m, where input
// sample i stands at i and positions past the last sample take its value; values are
// truncated toward zero. An empty block, or one too short to give a sample, gives nothing.
std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> samples, int from_rate,
                                          int to_rate);

// Polyphase resampling of interleaved frames by up/down (both positive), each channel on its
// own, with soxr's anti-aliasing filter (16-bit precision, pass band to 85 % of the output
// Nyquist frequency, linear phase). Gives ⌈n·up/down⌉ frames; the block is taken as silent
// outside itself. Values are truncated toward zero and clipped to the 16-bit range.
// Throws std::runtime_error with soxr's text when soxr fails.
std::vector<std::int16_t> resample_polyphase(std::span<const std::int16_t> interleaved,
                                             int channels, int up, int down);

// The same resampling as floats (samples in [-1, 1)), before truncation and clipping.
std::vector<float> resample_polyphase_float(std::span<const float> interleaved, int channels,
                                            int up, int down);

// Storage on cache-line boundaries, so that a block resampling map's weights are read in whole
// lines.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};

// resample_polyphase of one channel of exactly `frames` samples, as a fixed linear map. A block
// is resampled on its own, with silence outside it, so for a given length and ratio the result
// is a matrix times the block; the matrix is built once from soxr's own responses to unit
// impulses and gives soxr's output to float precision (the ends of each row that weigh less
// than 5e-7 in all, filter tails and rounding noise, are dropped). Immutable after construction:
// one map may serve any number of threads.
class BlockResampleMap {
 public:
  // Costs `frames` one-shot resamplings. Throws what resample_polyphase throws.
  BlockResampleMap(std::size_t frames, int up, int down);
  std::size_t in_frames() const { return in_frames_; }
  std::size_t out_frames() const { return out_frames_; }
  // out[i] for i < out_frames() from in[j] for j < in_frames(): one channel.
  void apply(const float* in, float* out) const;

 private:
  // A few consecutive rows, computed together over one span of the block.
  struct Group {
    std::size_t first = 0;   // first input sample of the span
    std::size_t chunks = 0;  // the span's length, in chunks of samples
    std::size_t offset = 0;  // into weights_: each chunk holds every row's weights in turn
  };
  std::size_t in_frames_, out_frames_;
  std::vector<Group> groups_;
  std::vector<float, CacheLineAllocator<float>> weights_;
};

// The map for `frames` samples at up/down, built on first use and kept for the process (a
// capture asks for one per start). Thread-safe.
std::shared_ptr<const BlockResampleMap> block_resample_map(std::size_t frames, int up, int down);

// Whether the polyphase resampler is used. It is always linked; tests switch it off to run the
// linear-interpolation fallback. Thread-safe.
bool polyphase_available();
void set_polyphase_enabled(bool enabled);

// How one capture converts its blocks.
struct BlockFormat {
  int device_channels = 2;  // channels of the blocks read
  int channels = 1;         // channels asked for; more device channels are averaged to one
  int device_rate = 16000;  // Hz
  int rate = 16000;         // Hz
  bool polyphase = true;    // false: linear interpolation
  int up = 1, down = 1;     // rate/g and device_rate/g, g their greatest common divisor
  bool need_resample() const { return device_rate != rate; }
};

// The sample rates a recording can have, in Hz. A rate outside them (a device that reports
// 1 Hz) is refused before anything is sized by it: resampling 1 Hz to 16 kHz would multiply
// every block 16000-fold.
inline constexpr int kMinRecordingRate = 1000;
inline constexpr int kMaxRecordingRate = 768000;

// Fills up and down from the two rates. Throws std::invalid_argument for a rate that is not
// positive, or that no recording has (outside kMinRecordingRate to kMaxRecordingRate).
void set_ratio(BlockFormat& format);

// A format with its ratio set; throws what set_ratio throws.
BlockFormat make_block_format(int device_channels, int channels, int device_rate, int rate,
                              bool polyphase = true);

// One device block (16-bit samples in machine order, interleaved) to one chunk: down-mixed
// when the device has more channels than asked for, resampled when the rates differ (channel
// by channel before interleaving), packed as 16-bit samples in machine order.
std::string convert_block(std::string_view block, const BlockFormat& format);

// convert_block for the blocks of one capture: blocks of the length that `map` was built for
// are resampled through it, others (and every block when `map` is null or the format is not
// polyphase) by the one-shot call. The same chunks as convert_block, to float precision before
// the truncation to 16 bits.
std::string convert_block(std::string_view block, const BlockFormat& format,
                          const BlockResampleMap* map);

}  // namespace velmora::audio
