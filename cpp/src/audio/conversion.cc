// Down-mixing, resampling and packing of captured blocks.
#include "velmora/audio/conversion.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "velmora/audio/messages.h"

namespace velmora::audio {
namespace {

std::atomic<bool> g_polyphase_enabled{true};

// Truncated toward zero and clipped to the 16-bit range (clipping first gives the same: the
// bounds are whole numbers).
std::int16_t clip_truncate(double value) {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(std::clamp(value, -32768.0, 32767.0)));
}

// A 16-bit sample as a float in [-1, 1), and back (truncated and clipped).
float to_unit(std::int16_t sample) { return sample / 32768.0f; }
std::int16_t to_sample(float value) { return clip_truncate(value * 32768.0); }

// The frames' channels averaged to one, truncated toward zero as C++ integer division does:
// kChannels of them, or `channels` when kChannels is 0.
template <int kChannels>
void average_frames(const std::int16_t* interleaved, std::size_t frames, int channels,
                    std::int16_t* out) {
  const int n = kChannels ? kChannels : channels;
  for (std::size_t f = 0; f < frames; ++f) {
    std::int32_t sum = 0;
    for (int c = 0; c < n; ++c) sum += interleaved[f * n + c];
    out[f] = static_cast<std::int16_t>(sum / n);
  }
}

void average_frames(const std::int16_t* interleaved, std::size_t frames, int channels,
                    std::int16_t* out) {
  // Two channels, the common case, with a division the compiler turns into shifts.
  if (channels == 2) return average_frames<2>(interleaved, frames, channels, out);
  average_frames<0>(interleaved, frames, channels, out);
}

std::vector<std::int16_t> channel_of(std::span<const std::int16_t> interleaved, int channels,
                                     int c) {
  const std::size_t frames = interleaved.size() / channels;
  std::vector<std::int16_t> out(frames);
  for (std::size_t f = 0; f < frames; ++f) out[f] = interleaved[f * channels + c];
  return out;
}

// soxr's one-shot resampling of `frames` interleaved frames as floats, `out_frames` frames
// kept (frames soxr does not produce stay silent).
std::vector<float> oneshot(const float* in, std::size_t frames, int channels, int up, int down,
                           std::size_t out_frames) {
  // soxr rounds its output length to the nearest frame; silence after the block (which is
  // what the block is taken to be followed by) lets it reach the rounded-up length.
  const std::size_t pad = (down + up - 1) / up;
  std::vector<float> padded((frames + pad) * channels, 0.0f);
  std::copy(in, in + frames * channels, padded.begin());
  // soxr's one-shot call needs room for everything it would produce; the first out_frames
  // frames are kept.
  const std::size_t room = ((frames + pad) * up + down - 1) / down + 1;
  std::vector<float> out(room * channels, 0.0f);

  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, 0);
  quality.passband_end = 0.85;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::size_t used = 0, produced = 0;
  soxr_error_t error =
      soxr_oneshot(down, up, static_cast<unsigned>(channels), padded.data(), frames + pad, &used,
                   out.data(), room, &produced, &io, &quality, &runtime);
  if (error) throw std::runtime_error(std::string("soxr: ") + error);
  if (produced < room) std::fill(out.begin() + produced * channels, out.end(), 0.0f);
  out.resize(out_frames * channels);
  return out;
}

// The map's rows are taken kMapRows at a time over one shared span of the block, in chunks of
// kMapChunk samples; within a chunk the group's rows keep their weights one after the other
// (zero where a row has none). One pass over a span loads each input sample once for all the
// rows of the group, and the rows' sums are independent chains, so the additions overlap.
constexpr std::size_t kMapRows = 4;
constexpr std::size_t kMapChunk = 16;

using Lanes4 = float __attribute__((vector_size(16)));
using Lanes8 = float __attribute__((vector_size(32)));
using Lanes16 = float __attribute__((vector_size(64)));

// The sum of a vector's lanes, halving the vector until four lanes are left.
[[gnu::always_inline]] inline float lane_sum(const Lanes4& v) {
  return (v[0] + v[2]) + (v[1] + v[3]);
}

// (Vectors are passed by reference only: no wide vector value crosses a call.)
template <class Half, class Lanes>
[[gnu::always_inline]] inline void add_halves(const Lanes& v, Half& sum) {
  Half high;
  std::memcpy(&sum, &v, sizeof sum);
  std::memcpy(&high, reinterpret_cast<const char*>(&v) + sizeof sum, sizeof high);
  sum += high;
}

[[gnu::always_inline]] inline float lane_sum(const Lanes8& v) {
  Lanes4 half;
  add_halves(v, half);
  return lane_sum(half);
}
[[gnu::always_inline]] inline float lane_sum(const Lanes16& v) {
  Lanes8 half;
  add_halves(v, half);
  return lane_sum(half);
}

// The sums of one group: out[r] for r < kMapRows from `chunks` chunks of weights and input.
// `Lanes` is a vector of floats of a width that divides kMapChunk. Each row keeps two sums, one
// for each chunk of a pair, so that more additions are under way at once.
template <class Lanes>
[[gnu::always_inline]] inline void group_sums(const float* w, const float* x, std::size_t chunks,
                                              float* out) {
  constexpr std::size_t kWidth = sizeof(Lanes) / sizeof(float);
  constexpr std::size_t kChunkWeights = kMapRows * kMapChunk;
  static_assert(kMapChunk % kWidth == 0);
  // Loaded by memcpy: spans start anywhere, and no vector value crosses a call.
  const auto load = [](Lanes& v, const float* p) { std::memcpy(&v, p, sizeof v); };
  Lanes a[kMapRows] = {}, b[kMapRows] = {};
  std::size_t c = 0;
  for (; c + 2 <= chunks; c += 2, x += 2 * kMapChunk, w += 2 * kChunkWeights) {
#pragma GCC unroll 4
    for (std::size_t h = 0; h < kMapChunk; h += kWidth) {
      Lanes x0, x1;
      load(x0, x + h);
      load(x1, x + kMapChunk + h);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < kMapRows; ++r) {
        Lanes w0, w1;
        load(w0, w + r * kMapChunk + h);
        load(w1, w + kChunkWeights + r * kMapChunk + h);
        a[r] += w0 * x0;
        b[r] += w1 * x1;
      }
    }
  }
  if (c < chunks) {  // one chunk left
#pragma GCC unroll 4
    for (std::size_t h = 0; h < kMapChunk; h += kWidth) {
      Lanes x0;
      load(x0, x + h);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < kMapRows; ++r) {
        Lanes w0;
        load(w0, w + r * kMapChunk + h);
        a[r] += w0 * x0;
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < kMapRows; ++r) out[r] = lane_sum(Lanes(a[r] + b[r]));
}

using GroupSums = void (*)(const float*, const float*, std::size_t, float*);

void group_sums_4(const float* w, const float* x, std::size_t chunks, float* out) {
  group_sums<Lanes4>(w, x, chunks, out);
}

#if defined(__GNUC__) && defined(__x86_64__)
// Wider lanes where the processor has them, chosen once when first needed.
__attribute__((target("avx2,fma"))) void group_sums_8(const float* w, const float* x,
                                                      std::size_t chunks, float* out) {
  group_sums<Lanes8>(w, x, chunks, out);
}

__attribute__((target("avx512f,avx2,fma"))) void group_sums_16(const float* w, const float* x,
                                                               std::size_t chunks, float* out) {
  group_sums<Lanes16>(w, x, chunks, out);
}

GroupSums pick_group_sums() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return group_sums_16;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return group_sums_8;
  return group_sums_4;
}
#else
GroupSums pick_group_sums() { return group_sums_4; }
#endif

// What the dropped ends of one row of a block resampling map may weigh at most, in all.
constexpr double kTailBudget = 5e-7;

std::size_t polyphase_out_frames(std::size_t frames, int up, int down) {
  return (frames * up + down - 1) / down;
}

void check_polyphase_args(int channels, int up, int down) {
  if (channels < 1 || up < 1 || down < 1) {
    throw std::invalid_argument("channels and factors must be positive");
  }
}

std::vector<std::int16_t> pack(const std::vector<float>& resampled) {
  std::vector<std::int16_t> result(resampled.size());
  for (std::size_t i = 0; i < resampled.size(); ++i) {
    result[i] = to_sample(resampled[i]);
  }
  return result;
}

std::vector<float> to_float(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = to_unit(samples[i]);
  return out;
}

// A block of the map's length through the map, with no buffer allocated after the first
// block of a thread: each channel of the chunk (the device's channels averaged to one, or each
// kept) is gathered as floats, resampled, and packed into its place.
std::string convert_through(std::string_view block, int device_channels, bool mix,
                            const BlockResampleMap& map) {
  const std::size_t frames = map.in_frames();
  const int channels = mix ? 1 : device_channels;
#if defined(__clang__)  // thread storage: freed when its own thread ends, read by no other
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
  thread_local std::vector<std::int16_t> samples, mixed, packed;
  thread_local std::vector<float> in, out;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  samples.resize(frames * device_channels);
  std::memcpy(samples.data(), block.data(), samples.size() * sizeof(std::int16_t));
  const std::int16_t* source = samples.data();
  if (mix) {
    mixed.resize(frames);
    average_frames(samples.data(), frames, device_channels, mixed.data());
    source = mixed.data();
  }
  in.resize(frames);
  out.resize(map.out_frames());
  packed.resize(out.size() * channels);
  // Channel c of frame f sits at f * stride + c; a stride known to be 1 (the common mono
  // case) lets the compiler run these loops over whole vectors.
  const auto resample_channels = [&](auto stride) {
    for (int c = 0; c < channels; ++c) {
      for (std::size_t f = 0; f < frames; ++f) in[f] = to_unit(source[f * stride + c]);
      map.apply(in.data(), out.data());
      for (std::size_t f = 0; f < out.size(); ++f) packed[f * stride + c] = to_sample(out[f]);
    }
  };
  if (channels == 1) {
    resample_channels(std::integral_constant<std::size_t, 1>{});
  } else {
    resample_channels(static_cast<std::size_t>(channels));
  }
  return std::string(reinterpret_cast<const char*>(packed.data()),
                     packed.size() * sizeof(std::int16_t));
}

}  // namespace

std::vector<std::int16_t> downmix(std::span<const std::int16_t> interleaved, int channels) {
  if (channels < 1) throw std::invalid_argument("channels must be at least 1");
  const std::size_t frames = interleaved.size() / channels;
  std::vector<std::int16_t> out(frames);
  average_frames(interleaved.data(), frames, channels, out.data());
  return out;
}

std::vector<std::int16_t> resample_linear(std::span<const std::int16_t> samples, int from_rate,
                                          int to_rate) {
  if (from_rate <= 0 || to_rate <= 0) throw std::invalid_argument("rates must be positive");
  const std::size_t n = samples.size();
  const std::size_t m = static_cast<std::size_t>(static_cast<std::uint64_t>(n) * to_rate /
                                                 static_cast<std::uint64_t>(from_rate));
  std::vector<std::int16_t> out(m);
  if (m == 0) return out;  // also covers n == 0: no division by a zero length
  const double step = static_cast<double>(n) / static_cast<double>(m);
  for (std::size_t k = 0; k < m; ++k) {
    const double x = static_cast<double>(k) * step;
    double value;
    if (x >= static_cast<double>(n - 1)) {
      value = samples[n - 1];
    } else {
      const std::size_t i = static_cast<std::size_t>(x);
      const double slope = static_cast<double>(samples[i + 1]) - samples[i];
      value = slope * (x - static_cast<double>(i)) + samples[i];
    }
    out[k] = clip_truncate(value);
  }
  return out;
}

std::vector<float> resample_polyphase_float(std::span<const float> interleaved, int channels,
                                            int up, int down) {
  check_polyphase_args(channels, up, down);
  const std::size_t frames = interleaved.size() / channels;
  if (frames == 0) return {};
  return oneshot(interleaved.data(), frames, channels, up, down,
                 polyphase_out_frames(frames, up, down));
}

std::vector<std::int16_t> resample_polyphase(std::span<const std::int16_t> interleaved,
                                             int channels, int up, int down) {
  return pack(resample_polyphase_float(to_float(interleaved), channels, up, down));
}

BlockResampleMap::BlockResampleMap(std::size_t frames, int up, int down)
    : in_frames_(frames), out_frames_(polyphase_out_frames(frames, up, down)) {
  check_polyphase_args(1, up, down);
  // Column j of the map is the resampled unit impulse at input sample j. soxr's filter is
  // linear, so the resampled block is the sum of its samples' columns.
  std::vector<float> columns(in_frames_ * out_frames_);  // column-major
  std::vector<float> impulse(in_frames_, 0.0f);
  for (std::size_t j = 0; j < in_frames_; ++j) {
    impulse[j] = 1.0f;
    auto response = oneshot(impulse.data(), in_frames_, 1, up, down, out_frames_);
    std::copy(response.begin(), response.end(), columns.begin() + j * out_frames_);
    impulse[j] = 0.0f;
  }
  // The far ends of each row are filter tails and rounding noise of soxr's transforms. They
  // are dropped while the magnitudes dropped from the row add up to at most kTailBudget, so
  // that for samples in [-1, 1] no output moves by more than that.
  const auto weight = [&](std::size_t i, std::size_t j) { return columns[j * out_frames_ + i]; };
  std::vector<std::size_t> firsts(out_frames_), ends(out_frames_);
  for (std::size_t i = 0; i < out_frames_; ++i) {
    double dropped = 0;
    std::size_t first = 0, end = in_frames_;
    while (first < end) {
      const double a = std::abs(weight(i, first)), b = std::abs(weight(i, end - 1));
      const double smaller = std::min(a, b);
      if (dropped + smaller > kTailBudget) break;
      dropped += smaller;
      if (a <= b) {
        ++first;
      } else {
        --end;
      }
    }
    firsts[i] = first;
    ends[i] = end;
  }
  // A group spans what any of its rows keeps, in whole chunks; each row keeps its real weights
  // over the whole span (past the block's end, where the input is silence, zero).
  for (std::size_t i0 = 0; i0 < out_frames_; i0 += kMapRows) {
    const std::size_t rows = std::min(kMapRows, out_frames_ - i0);
    Group group;
    group.first = *std::min_element(firsts.begin() + i0, firsts.begin() + i0 + rows);
    const std::size_t end = *std::max_element(ends.begin() + i0, ends.begin() + i0 + rows);
    group.chunks = end > group.first ? (end - group.first + kMapChunk - 1) / kMapChunk : 0;
    group.offset = weights_.size();
    weights_.resize(weights_.size() + group.chunks * kMapRows * kMapChunk, 0.0f);
    float* w = weights_.data() + group.offset;
    for (std::size_t c = 0; c < group.chunks; ++c) {
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t l = 0; l < kMapChunk; ++l) {
          const std::size_t j = group.first + c * kMapChunk + l;
          if (j < in_frames_) w[(c * kMapRows + r) * kMapChunk + l] = weight(i0 + r, j);
        }
      }
    }
    groups_.push_back(group);
  }
}

void BlockResampleMap::apply(const float* in, float* out) const {
  static const GroupSums sums = pick_group_sums();
  // A group's span may reach past the block's end by less than a chunk: silence there.
#if defined(__clang__)  // thread storage: freed when its own thread ends, read by no other
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
  thread_local std::vector<float> padded;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  padded.assign(in, in + in_frames_);
  padded.resize(in_frames_ + kMapChunk, 0.0f);
  float group_out[kMapRows];
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const Group& group = groups_[g];
    sums(weights_.data() + group.offset, padded.data() + group.first, group.chunks, group_out);
    const std::size_t i0 = g * kMapRows;
    std::copy_n(group_out, std::min(kMapRows, out_frames_ - i0), out + i0);
  }
}

bool polyphase_available() { return g_polyphase_enabled.load(); }
void set_polyphase_enabled(bool enabled) { g_polyphase_enabled.store(enabled); }

void set_ratio(BlockFormat& format) {
  if (format.device_rate <= 0 || format.rate <= 0) {
    throw std::invalid_argument("sample rates must be positive");
  }
  for (const int rate : {format.device_rate, format.rate}) {
    if (rate < kMinRecordingRate || rate > kMaxRecordingRate) {
      throw std::invalid_argument(
          messages::rate_outside_recordings(rate, kMinRecordingRate, kMaxRecordingRate));
    }
  }
  const int g = std::gcd(format.device_rate, format.rate);
  format.up = format.rate / g;
  format.down = format.device_rate / g;
}

BlockFormat make_block_format(int device_channels, int channels, int device_rate, int rate,
                              bool polyphase) {
  BlockFormat format;
  format.device_channels = device_channels;
  format.channels = channels;
  format.device_rate = device_rate;
  format.rate = rate;
  format.polyphase = polyphase;
  set_ratio(format);
  return format;
}

std::shared_ptr<const BlockResampleMap> block_resample_map(std::size_t frames, int up, int down) {
  static std::mutex mutex;
  static auto& maps =
      *new std::map<std::tuple<std::size_t, int, int>, std::shared_ptr<const BlockResampleMap>>;
  const auto key = std::make_tuple(frames, up, down);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto found = maps.find(key); found != maps.end()) return found->second;
  }
  // Built outside the lock: a second builder of the same map only wastes its own time.
  auto built = std::make_shared<const BlockResampleMap>(frames, up, down);
  std::lock_guard<std::mutex> lock(mutex);
  return maps.try_emplace(key, std::move(built)).first->second;
}

std::string convert_block(std::string_view block, const BlockFormat& format) {
  return convert_block(block, format, nullptr);
}

std::string convert_block(std::string_view block, const BlockFormat& format,
                          const BlockResampleMap* map) {
  if (format.device_channels < 1) throw std::invalid_argument("device channels must be positive");
  const bool mix = format.device_channels > format.channels && format.device_channels > 1;
  if (format.need_resample() && format.polyphase && map && map->in_frames() > 0 &&
      block.size() / sizeof(std::int16_t) / format.device_channels == map->in_frames()) {
    return convert_through(block, format.device_channels, mix, *map);
  }
  std::vector<std::int16_t> samples(block.size() / sizeof(std::int16_t));
  std::memcpy(samples.data(), block.data(), samples.size() * sizeof(std::int16_t));
  int channels = format.device_channels;
  samples.resize(samples.size() / channels * channels);

  if (mix) {
    samples = downmix(samples, channels);
    channels = 1;
  }
  if (format.need_resample()) {
    if (format.polyphase) {
      samples = resample_polyphase(samples, channels, format.up, format.down);
    } else if (channels == 1) {
      samples = resample_linear(samples, format.device_rate, format.rate);
    } else {
      std::vector<std::vector<std::int16_t>> parts;
      for (int c = 0; c < channels; ++c) {
        parts.push_back(
            resample_linear(channel_of(samples, channels, c), format.device_rate, format.rate));
      }
      const std::size_t out_frames = parts[0].size();
      samples.assign(out_frames * channels, 0);
      for (std::size_t f = 0; f < out_frames; ++f) {
        for (int c = 0; c < channels; ++c) samples[f * channels + c] = parts[c][f];
      }
    }
  }
  std::string out(samples.size() * sizeof(std::int16_t), '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

}  // namespace velmora::audio
