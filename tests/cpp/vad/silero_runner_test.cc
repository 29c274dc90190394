// Silero runner rules: versions, rates, provider choice, text form and frame scaling.
#include "velmora/vad/silero_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora::vad {
namespace {

template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(SileroRunner, VersionTable) {
  const auto& configs = vad_version_configs();
  // Three versions, v4 first. The error messages list versions in Python list form and rates in
  // tuple form.
  ASSERT_EQ(configs.size(), 3u);
  EXPECT_EQ(configs[0].first, "v4");
  EXPECT_EQ(vad_version_config("v4").state_shape, (std::vector<std::int64_t>{2, 1, 64}));
  EXPECT_EQ(vad_version_config("v5").state_shape, (std::vector<std::int64_t>{2, 1, 128}));
  EXPECT_EQ(vad_version_config("v6").supported_sample_rates,
            (std::vector<std::int64_t>{8000, 16000}));
  EXPECT_EQ(message_of([] { vad_version_config("v7"); }),
            "Unsupported version: v7. Supported: ['v4', 'v5', 'v6']");
  EXPECT_EQ(message_of([] { check_sample_rate(vad_version_config("v4"), 32000); }),
            "Unsupported sample rate: 32000. Supported: (8000, 16000)");
  // v4 rejects 32000 but accepts 8000, one of its two rates.
  EXPECT_NO_THROW(check_sample_rate(vad_version_config("v4"), 8000));
}

TEST(SileroRunner, DefaultProvidersByOperatingSystem) {
  using V = std::vector<std::string>;
  EXPECT_EQ(get_default_providers("Darwin"),
            (V{"CoreMLExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(get_default_providers("Windows"), (V{"DmlExecutionProvider", "CPUExecutionProvider"}));
  EXPECT_EQ(get_default_providers("Linux"), (V{"CUDAExecutionProvider", "CPUExecutionProvider"}));
  // The name match is case-sensitive: "windows" falls through to the same CUDA-then-CPU list as
  // Linux.
  EXPECT_EQ(get_default_providers("windows"), (V{"CUDAExecutionProvider", "CPUExecutionProvider"}));
}

TEST(SileroRunner, ProviderSelection) {
  using V = std::vector<std::string>;
  const V cpu_only{"CPUExecutionProvider"};
  // Requested providers are kept only if available, in requested order and with duplicates. If
  // none remain, the result is CPU alone, even when CPU was not listed as available.
  EXPECT_EQ(select_providers({"DmlExecutionProvider", "CPUExecutionProvider"}, cpu_only), cpu_only);
  EXPECT_EQ(select_providers({}, cpu_only), cpu_only);
  EXPECT_EQ(select_providers({"CUDAExecutionProvider"}, {"AzureExecutionProvider"}), cpu_only);
  EXPECT_EQ(select_providers({"CPUExecutionProvider", "CUDAExecutionProvider"},
                             {"CUDAExecutionProvider", "CPUExecutionProvider"}),
            (V{"CPUExecutionProvider", "CUDAExecutionProvider"}));
  EXPECT_EQ(select_providers({"CPUExecutionProvider", "CPUExecutionProvider"}, cpu_only),
            (V{"CPUExecutionProvider", "CPUExecutionProvider"}));
}

TEST(SileroRunner, TextForm) {
  // The threshold prints in Python float form: 1.0 keeps its ".0", and 0.1 prints short.
  EXPECT_EQ(runner_repr("model.onnx", "CPUExecutionProvider", 0.5),
            "SileroVadOnnx(model=model.onnx, provider=CPUExecutionProvider, threshold=0.5)");
  EXPECT_EQ(runner_repr("m.onnx", "CPUExecutionProvider", 1.0),
            "SileroVadOnnx(model=m.onnx, provider=CPUExecutionProvider, threshold=1.0)");
  EXPECT_EQ(runner_repr("m.onnx", "CPUExecutionProvider", 0.1),
            "SileroVadOnnx(model=m.onnx, provider=CPUExecutionProvider, threshold=0.1)");
}

TEST(SileroRunner, ScalingDecision) {
  const float exactly_one[] = {0.0f, -1.0f, 1.0f};
  // Scaling is needed only when the largest magnitude is above 1.0, so exactly 1.0 does not count.
  EXPECT_FALSE(needs_int16_scaling(max_abs(exactly_one, 3)));
  const float just_over[] = {0.2f, -1.0001f};
  EXPECT_TRUE(needs_int16_scaling(max_abs(just_over, 2)));
  const float with_nan[] = {5.0f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_TRUE(std::isnan(max_abs(with_nan, 2)));
  // max_abs passes a NaN through, and a comparison with NaN is false, so NaN input is not scaled.
  EXPECT_FALSE(needs_int16_scaling(max_abs(with_nan, 2)));
  const float in[] = {32768.0f, -16384.0f, 1.5f};
  float out[3];
  // Every value is divided by 32768: 32768 gives 1.0, -16384 gives -0.5, and a small 1.5 is
  // divided too.
  scale_from_int16_range(in, out, 3);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -0.5f);
  EXPECT_EQ(out[2], 1.5f / 32768.0f);
}

}  // namespace
}  // namespace velmora::vad
