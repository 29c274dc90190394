// Down-mixing, resampling and block conversion.
#include "velmora/audio/conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace velmora::audio {
namespace {

// Packs samples into a byte string in native order, two bytes per sample, the form convert_block
// reads and returns.
std::string bytes_of(const std::vector<std::int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// Unpacks a byte string from convert_block back into 16-bit samples, two bytes each.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Averages each frame's channels and truncates toward zero: (3+4)/2 = 3.5 gives 3, and (-3-4)/2 =
// -3.5 gives -3. A pair of 32767s stays 32767, so the sum must not wrap in 16 bits. For six
// channels, 37/6 gives 6 and 5/6 gives 0.
TEST(Downmix, AveragesTruncatingTowardZero) {
  const std::vector<std::int16_t> stereo = {3,  4, -3,    -4,    1,      0,
                                            -1, 0, 32767, 32767, -32768, -32768};
  EXPECT_EQ(downmix(stereo, 2), (std::vector<std::int16_t>{3, -3, 0, 0, 32767, -32768}));
  const std::vector<std::int16_t> six = {6,  6,  6,  6, 6, 7, -1, -1, -1,
                                         -1, -1, -1, 5, 0, 0, 0,  0,  0};
  EXPECT_EQ(downmix(six, 6), (std::vector<std::int16_t>{6, -1, 0}));
}

// The output length is in.size() * to / from, rounded down. Six samples at 48000 to 16000 give 2,
// taking every third sample (0 and 30). Doubling the rate places midpoints between samples and
// repeats the last sample at the end. Two samples at one third of the rate give 0 outputs.
TEST(ResampleLinear, Cases) {
  struct Case {
    std::vector<std::int16_t> in;
    int from, to;
    std::vector<std::int16_t> out;
  };
  const Case cases[] = {
      {{0, 10, 20, 30, 40, 50}, 48000, 16000, {0, 30}},
      {{0, 10}, 8000, 16000, {0, 5, 10, 10}},
      {{-7, 7}, 16000, 32000, {-7, 0, 7, 7}},  // truncation toward zero of 0
      {{}, 48000, 16000, {}},                  // empty block: empty chunk
      {{1, 2}, 48000, 16000, {}},              // too short for one sample: no division by 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(resample_linear(c.in, c.from, c.to), c.out);
  }
}

// Frames out = ceil(frames * up / down). 512/3 = 170.67 gives 171, 511/3 gives 171, 1/3 gives 1,
// and 512*160/441 = 185.8 gives 186. Three times 512 stereo frames gives 1536 frames, which the
// check multiplies by the channel count.
TEST(ResamplePolyphase, LengthIsRoundedUp) {
  struct Case {
    int frames, up, down, channels;
    std::size_t out_frames;
  };
  const Case cases[] = {{512, 1, 3, 1, 171},     {511, 1, 3, 1, 171},  {1, 1, 3, 1, 1},
                        {512, 160, 441, 1, 186}, {512, 3, 1, 2, 1536}, {0, 1, 3, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    std::vector<std::int16_t> in(static_cast<std::size_t>(c.frames) * c.channels, 100);
    EXPECT_EQ(resample_polyphase(in, c.channels, c.up, c.down).size(), c.out_frames * c.channels);
  }
}

// 960 samples at 48 kHz are 20 ms, so 320 samples come out at 16 kHz.
TEST(ResamplePolyphase, KeepsABandLimitedSineInPlace) {
  // 1 kHz at 48 kHz down to 16 kHz: away from the block's edges the output is the same sine
  // sampled at 16 kHz (no shift, no gain change).
  std::vector<std::int16_t> in(960);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<std::int16_t>(10000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0));
  }
  auto out = resample_polyphase(in, 1, 1, 3);
  ASSERT_EQ(out.size(), 320u);
  // Indices 60 to 259 stay clear of the filter's start-up and tail at both edges. The tolerance of
  // 60 is 0.6% of the 10000 amplitude.
  for (std::size_t k = 60; k < 260; ++k) {
    const double want = 10000 * std::sin(2 * std::numbers::pi * 1000 * k / 16000.0);
    EXPECT_NEAR(out[k], want, 60) << k;
  }
}

// The step sits at input 256, which is about output 85 after dividing by three. The checked ranges
// 5 to 79 and 90 to 165 leave out the transition itself.
TEST(ResamplePolyphase, ClipsInsteadOfWrapping) {
  // A full-scale step rings past the 16-bit range next to its edges.
  std::vector<std::int16_t> in(512);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = i < 256 ? 32767 : -32768;
  auto out = resample_polyphase(in, 1, 1, 3);
  bool reached_top = false;
  for (std::size_t k = 5; k < 80; ++k) {
    EXPECT_GT(out[k], 0) << k;  // a wrapped overshoot would turn negative
    reached_top |= out[k] == 32767;
  }
  for (std::size_t k = 90; k < 166; ++k) EXPECT_LT(out[k], 0) << k;
  EXPECT_TRUE(reached_top);
}

// Every block holds 512 device frames. The polyphase path rounds up (171) while the linear path
// rounds down (170). Six device channels with two asked still give mono (170, not 340), and a mono
// device asked for two stays mono (512). Sizes are in bytes, so samples times 2.
TEST(ConvertBlock, MixesAndResamplesPerChannel) {
  struct Case {
    const char* name;
    int device_channels, channels, device_rate;
    bool polyphase;
    std::size_t out_samples;
  };
  const Case cases[] = {
      {"stereo to mono, same rate", 2, 1, 16000, true, 512},
      {"stereo to mono, 48 kHz polyphase", 2, 1, 48000, true, 171},
      {"stereo to mono, 48 kHz linear", 2, 1, 48000, false, 170},
      {"six channels to mono, 48 kHz", 6, 1, 48000, true, 171},
      {"six channels with two asked: mono", 6, 2, 48000, false, 170},
      {"stereo kept", 2, 2, 48000, false, 340},
      {"mono device, two asked", 1, 2, 16000, true, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockFormat f =
        make_block_format(c.device_channels, c.channels, c.device_rate, 16000, c.polyphase);
    std::vector<std::int16_t> block(512 * c.device_channels, 10);
    EXPECT_EQ(convert_block(bytes_of(block), f).size(), c.out_samples * 2);
  }
}

// With equal rates set_ratio gives no resampling, so the output is just the per-frame average, as
// in Downmix.
TEST(ConvertBlock, AveragesFramesAtTheDeviceRate) {
  BlockFormat f;
  f.device_channels = 2;
  f.channels = 1;
  f.device_rate = f.rate = 16000;
  set_ratio(f);
  auto out = samples_of(convert_block(bytes_of({3, 4, -3, -4, 1, 0, -1, 0}), f));
  EXPECT_EQ(out, (std::vector<std::int16_t>{3, -3, 0, 0}));
}

// Frames 20 from each end are skipped so the edge ringing falls outside. Inside, each channel must
// keep its own constant within 2.
TEST(ConvertBlock, KeptChannelsAreResampledSeparately) {
  // Channel 0 holds 1000, channel 1 holds -1000: resampling the interleaved sequence as one
  // signal would mix them.
  std::vector<std::int16_t> block;
  for (int i = 0; i < 512; ++i) {
    block.push_back(1000);
    block.push_back(-1000);
  }
  for (bool polyphase : {false, true}) {
    SCOPED_TRACE(polyphase);
    BlockFormat f;
    f.device_channels = f.channels = 2;
    f.device_rate = 48000;
    f.rate = 16000;
    f.polyphase = polyphase;
    set_ratio(f);
    auto out = samples_of(convert_block(bytes_of(block), f));
    for (std::size_t frame = 20; frame < out.size() / 2 - 20; ++frame) {
      EXPECT_NEAR(out[2 * frame], 1000, 2);
      EXPECT_NEAR(out[2 * frame + 1], -1000, 2);
    }
  }
}

// The ratio is device_rate:rate reduced by their gcd. 48000:16000 gives 1:3, and 44100:16000 (gcd
// 100) gives 160:441. A zero device rate throws instead of dividing by zero.
TEST(ConvertBlock, RatioFromTheRates) {
  BlockFormat f;
  f.device_rate = 48000;
  f.rate = 16000;
  set_ratio(f);
  EXPECT_EQ(std::make_pair(f.up, f.down), std::make_pair(1, 3));
  f.device_rate = 44100;
  set_ratio(f);
  EXPECT_EQ(std::make_pair(f.up, f.down), std::make_pair(160, 441));
  f.device_rate = 0;
  EXPECT_THROW(set_ratio(f), std::invalid_argument);
}

// Both rates must lie in 1000 to 768000 Hz inclusive. The third case fails on the target rate, not
// the device rate. The error text names the offending value.
TEST(ConvertBlock, RatesNoRecordingHasAreRefused) {
  // A device reporting 1 Hz would size each block's map at 16000 times its frames.
  struct Case {
    int device_rate, rate;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, 16000, "sample rate 1 Hz is outside the rates of recordings (1000 to 768000 Hz)"},
      {999, 16000, "sample rate 999 Hz is outside the rates of recordings (1000 to 768000 Hz)"},
      {48000, 768001,
       "sample rate 768001 Hz is outside the rates of recordings (1000 to 768000 Hz)"},
      {1000, 16000, nullptr},
      {768000, 16000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_rate);
    BlockFormat f;
    f.device_rate = c.device_rate;
    f.rate = c.rate;
    if (!c.error) {
      EXPECT_NO_THROW(set_ratio(f));
      continue;
    }
    try {
      set_ratio(f);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// A loud, broadband block: a chirp-like sum of tones plus pseudo-random noise.
std::vector<std::int16_t> test_block(std::size_t frames, int channels) {
  // The fixed seed and linear congruential step make the block the same on every run.
  std::vector<std::int16_t> out(frames * channels);
  std::uint32_t seed = 12345;
  for (std::size_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      seed = seed * 1664525u + 1013904223u;
      // The top 16 bits of the state map to [-0.5, 0.5), which scales to noise within ±10000.
      const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
      const double t = static_cast<double>(f);
      const double v =
          12000 * std::sin(0.05 * t * (c + 1)) + 9000 * std::sin(0.9 * t) + 20000 * noise;
      // The clamp bounds the sum to the 16-bit range before the cast.
      out[f * channels + c] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
  }
  return out;
}

struct MapCase {
  const char* name;
  int device_channels, channels, device_rate, rate;
};

// Covers downsampling from 22.05 to 192 kHz and upsampling from 8 and 11.025 kHz, with mono,
// stereo and six-channel devices.
const MapCase kMapCases[] = {
    {"44.1 kHz stereo to mono", 2, 1, 44100, 16000},
    {"44.1 kHz stereo kept", 2, 2, 44100, 16000},
    {"48 kHz stereo to mono", 2, 1, 48000, 16000},
    {"22.05 kHz mono", 1, 1, 22050, 16000},
    {"96 kHz six channels to mono", 6, 1, 96000, 16000},
    {"192 kHz mono", 1, 1, 192000, 16000},
    {"8 kHz up to 16 kHz", 1, 1, 8000, 16000},
    {"11.025 kHz up to 16 kHz", 2, 1, 11025, 16000},
};

// The map gives what the one-shot call gives, to float precision, for the blocks it was built
// for; the chunks of a capture then match those of the per-block call to one 16-bit step.
TEST(BlockResampleMap, MatchesTheOneShotResampling) {
  constexpr std::size_t kFrames = 512;
  for (const auto& c : kMapCases) {
    SCOPED_TRACE(c.name);
    const BlockFormat f = make_block_format(c.device_channels, c.channels, c.device_rate, c.rate);
    // Builds the map for exactly 512 frames, the block length the comparison then feeds it.
    const auto map = block_resample_map(kFrames, f.up, f.down);

    std::vector<float> mono(kFrames);
    const auto block = test_block(kFrames, c.device_channels);
    // Takes channel 0 only and scales it to [-1, 1) by 1/32768, the float form
    // resample_polyphase_float takes.
    for (std::size_t i = 0; i < kFrames; ++i) mono[i] = block[i * c.device_channels] / 32768.0f;
    const auto expected = resample_polyphase_float(mono, 1, f.up, f.down);
    std::vector<float> got(map->out_frames());
    map->apply(mono.data(), got.data());
    ASSERT_EQ(got.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<double>(got[i]) - expected[i]));
    }
    EXPECT_LT(worst, 1e-6);

    const auto one_shot = samples_of(convert_block(bytes_of(block), f));
    const auto mapped = samples_of(convert_block(bytes_of(block), f, map.get()));
    ASSERT_EQ(mapped.size(), one_shot.size());
    // Truncation to 16 bits can turn a float-rounding difference at a step into one step.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < mapped.size(); ++i) {
      EXPECT_LE(std::abs(mapped[i] - one_shot[i]), 1) << i;
      differing += mapped[i] != one_shot[i];
    }
    // Allows at most 1% of samples to differ by a step, with integer division: 186 samples allow
    // 1.
    EXPECT_LE(differing, mapped.size() / 100);
  }
}

// Maps of any length: shorter than one group's span, not a whole number of groups of rows,
// longer than the filter. Every output matches the one-shot call, the last rows included.
TEST(BlockResampleMap, AnyLengthMatchesTheOneShotResampling) {
  for (const int device_rate : {44100, 96000, 8000}) {
    const BlockFormat f = make_block_format(1, 1, device_rate, 16000);
    // 1 and 5 frames are shorter than a group's span, 17 and 130 are not whole groups, and 1031 is
    // longer than the filter.
    for (const std::size_t frames : {1, 5, 17, 130, 1031}) {
      SCOPED_TRACE(std::to_string(device_rate) + " Hz, " + std::to_string(frames) + " frames");
      const BlockResampleMap map(frames, f.up, f.down);
      std::vector<float> mono(frames);
      const auto block = test_block(frames, 1);
      for (std::size_t i = 0; i < frames; ++i) mono[i] = block[i] / 32768.0f;
      const auto expected = resample_polyphase_float(mono, 1, f.up, f.down);
      std::vector<float> got(map.out_frames());
      map.apply(mono.data(), got.data());
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
    }
  }
}

// Blocks of another length, and the linear fallback, take the per-block call.
TEST(BlockResampleMap, OtherBlocksTakeTheOneShotCall) {
  BlockFormat f = make_block_format(2, 1, 44100, 16000);
  const auto map = block_resample_map(512, f.up, f.down);
  // A second request for the same length and ratio returns the same pointer, so the map is cached.
  EXPECT_EQ(map, block_resample_map(512, f.up, f.down));  // built once
  for (bool polyphase : {true, false}) {
    f.polyphase = polyphase;
    // None of these lengths is 512, so convert_block must ignore the map. With polyphase off, the
    // linear path ignores it too.
    for (std::size_t frames : {300, 511, 513}) {
      SCOPED_TRACE(frames);
      const std::string block = bytes_of(test_block(frames, 2));
      EXPECT_EQ(convert_block(block, f, map.get()), convert_block(block, f));
    }
  }
}

}  // namespace
}  // namespace velmora::audio
