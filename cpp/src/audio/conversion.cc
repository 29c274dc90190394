// Down-mixing, resampling and packing of captured blocks.
#include "velmora/audio/conversion.h"

#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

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

}  // namespace

std::vector<std::int16_t> downmix(std::span<const std::int16_t> interleaved, int channels) {
  if (channels < 1) throw std::invalid_argument("channels must be at least 1");
  const std::size_t frames = interleaved.size() / channels;
  std::vector<std::int16_t> out(frames);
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

std::vector<std::int16_t> resample_polyphase(std::span<const std::int16_t> interleaved,
                                             int channels, int up, int down) {
  if (channels < 1 || up < 1 || down < 1) {
    throw std::invalid_argument("channels and factors must be positive");
  }
  const std::size_t frames = interleaved.size() / channels;
  if (frames == 0) return {};
  const std::size_t out_frames = (frames * up + down - 1) / down;
  // soxr rounds its output length to the nearest frame; silence after the block (which is
  // what the block is taken to be followed by) lets it reach the rounded-up length.
  const std::size_t pad = (down + up - 1) / up;
  std::vector<float> in((frames + pad) * channels, 0.0f);
  for (std::size_t i = 0; i < frames * channels; ++i) in[i] = interleaved[i] / 32768.0f;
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
      soxr_oneshot(down, up, static_cast<unsigned>(channels), in.data(), frames + pad, &used,
                   out.data(), room, &produced, &io, &quality, &runtime);
  if (error) throw std::runtime_error(std::string("soxr: ") + error);

  // Frames soxr did not produce (it always should) stay silent rather than undefined.
  std::vector<std::int16_t> result(out_frames * channels, 0);
  const std::size_t kept = std::min(out_frames, produced) * channels;
  for (std::size_t i = 0; i < kept; ++i) result[i] = clip_truncate(out[i] * 32768.0);
  return result;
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

std::string convert_block(std::string_view block, const BlockFormat& format) {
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
      const std::size_t frames = parts[0].size();
      samples.assign(frames * channels, 0);
      for (std::size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) samples[f * channels + c] = parts[c][f];
      }
    }
  }
  std::string out(samples.size() * sizeof(std::int16_t), '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

}  // namespace velmora::audio
