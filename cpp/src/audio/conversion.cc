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

namespace velmora::audio {
namespace {

std::atomic<bool> g_polyphase_enabled{true};

std::int16_t clip_truncate(double value) {
  value = std::trunc(value);
  return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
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

// Sum of w[k]·x[k] for k < n, in 32 lanes of float sums (four independent chains, so the
// additions overlap). Built for AVX2 as well where the compiler can make clones; the machine's
// own choice is taken when the library loads.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
float dot(const float* w, const float* x, std::size_t n) {
  using Lanes = float __attribute__((vector_size(32)));
  // Loaded by memcpy: rows start anywhere, and no vector value crosses a call.
#define VELMORA_LANES(v, p) \
  Lanes v;                  \
  std::memcpy(&v, p, sizeof v)
  Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {};
  std::size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    VELMORA_LANES(w0, w + k);
    VELMORA_LANES(w1, w + k + 8);
    VELMORA_LANES(w2, w + k + 16);
    VELMORA_LANES(w3, w + k + 24);
    VELMORA_LANES(x0, x + k);
    VELMORA_LANES(x1, x + k + 8);
    VELMORA_LANES(x2, x + k + 16);
    VELMORA_LANES(x3, x + k + 24);
    a0 += w0 * x0;
    a1 += w1 * x1;
    a2 += w2 * x2;
    a3 += w3 * x3;
  }
  for (; k + 8 <= n; k += 8) {
    VELMORA_LANES(w0, w + k);
    VELMORA_LANES(x0, x + k);
    a0 += w0 * x0;
  }
#undef VELMORA_LANES
  const Lanes sum = (a0 + a1) + (a2 + a3);
  float total = ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
  for (; k < n; ++k) total += w[k] * x[k];
  return total;
}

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
    result[i] = clip_truncate(resampled[i] * 32768.0);
  }
  return result;
}

std::vector<float> to_float(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] / 32768.0f;
  return out;
}

}  // namespace

std::vector<std::int16_t> downmix(std::span<const std::int16_t> interleaved, int channels) {
  if (channels < 1) throw std::invalid_argument("channels must be at least 1");
  const std::size_t frames = interleaved.size() / channels;
  std::vector<std::int16_t> out(frames);
  if (channels == 2) {  // the common case, with a division the compiler turns into shifts
    for (std::size_t f = 0; f < frames; ++f) {
      out[f] = static_cast<std::int16_t>(
          (std::int32_t{interleaved[2 * f]} + std::int32_t{interleaved[2 * f + 1]}) / 2);
    }
    return out;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    std::int32_t sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out[f] = static_cast<std::int16_t>(sum / channels);  // C++ division truncates toward zero
  }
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
  rows_.resize(out_frames_);
  for (std::size_t i = 0; i < out_frames_; ++i) {
    const auto weight = [&](std::size_t j) { return columns[j * out_frames_ + i]; };
    // The far ends of each row are filter tails and rounding noise of soxr's transforms. They
    // are dropped while the magnitudes dropped from the row add up to at most kTailBudget, so
    // that for samples in [-1, 1] no output moves by more than that.
    double dropped = 0;
    std::size_t first = 0, end = in_frames_;
    while (first < end) {
      const double a = std::abs(weight(first)), b = std::abs(weight(end - 1));
      const double smaller = std::min(a, b);
      if (dropped + smaller > kTailBudget) break;
      dropped += smaller;
      if (a <= b) {
        ++first;
      } else {
        --end;
      }
    }
    // Widened to whole lanes of the dot product (with the row's real weights) where it fits.
    while ((end - first) % 8 != 0 && (end < in_frames_ || first > 0)) {
      if (end < in_frames_) {
        ++end;
      } else {
        --first;
      }
    }
    Row& row = rows_[i];
    row.first = first;
    row.offset = weights_.size();
    row.length = end - first;
    for (std::size_t j = first; j < end; ++j) weights_.push_back(weight(j));
  }
}

void BlockResampleMap::apply(const float* in, float* out) const {
  for (std::size_t i = 0; i < out_frames_; ++i) {
    const Row& row = rows_[i];
    out[i] = dot(weights_.data() + row.offset, in + row.first, row.length);
  }
}

bool polyphase_available() { return g_polyphase_enabled.load(); }
void set_polyphase_enabled(bool enabled) { g_polyphase_enabled.store(enabled); }

void set_ratio(BlockFormat& format) {
  if (format.device_rate <= 0 || format.rate <= 0) {
    throw std::invalid_argument("sample rates must be positive");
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
  static std::map<std::tuple<std::size_t, int, int>, std::shared_ptr<const BlockResampleMap>> maps;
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
  std::vector<std::int16_t> samples(block.size() / sizeof(std::int16_t));
  std::memcpy(samples.data(), block.data(), samples.size() * sizeof(std::int16_t));
  int channels = format.device_channels;
  samples.resize(samples.size() / channels * channels);

  if (format.device_channels > format.channels && format.device_channels > 1) {
    samples = downmix(samples, channels);
    channels = 1;
  }
  if (format.need_resample()) {
    const std::size_t frames = samples.size() / channels;
    if (format.polyphase && map && frames == map->in_frames() && frames > 0) {
      // One channel at a time, each gathered into a row of its own for the map.
      std::vector<float> in(frames), out(map->out_frames()), resampled(out.size() * channels);
      for (int c = 0; c < channels; ++c) {
        for (std::size_t f = 0; f < frames; ++f) in[f] = samples[f * channels + c] / 32768.0f;
        map->apply(in.data(), out.data());
        for (std::size_t f = 0; f < out.size(); ++f) resampled[f * channels + c] = out[f];
      }
      samples = pack(resampled);
    } else if (format.polyphase) {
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
