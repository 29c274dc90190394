// GPU probe: the gigabyte rounding and the missing-library path.
#include "velmora/paths/gpu_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace velmora::paths {
namespace {

// Bytes are divided by 2^30 and rounded to two places. For example, 8585740288 gives 7.99609375,
// which rounds up to 8.0, while the exact halves 0.125 and 0.375 go to the even last digit, giving
// 0.12 and 0.38.
TEST(ByteToGbTest, RoundsToTwoDecimalsAsPython) {
  EXPECT_EQ(byte_to_gb(3221225472.0), 3.0);
  EXPECT_EQ(byte_to_gb(4294967296.0), 4.0);
  EXPECT_EQ(byte_to_gb(3.004 * 1073741824.0), 3.0);
  EXPECT_EQ(byte_to_gb(8585740288.0), 8.0);           // round(7.99609375, 2)
  EXPECT_EQ(byte_to_gb(0.125 * 1073741824.0), 0.12);  // an exact tie goes to even
  EXPECT_EQ(byte_to_gb(0.375 * 1073741824.0), 0.38);
  EXPECT_EQ(byte_to_gb(0.0), 0.0);
}

// The enabled field is always written, and each optional field appears only when set, in the fixed
// order shown. So a record with only a name still reports enabled as false.
TEST(GpuProbeTest, InfoRecordHasOnlyTheFieldsReached) {
  EXPECT_EQ(json::dumps_compact(gpu_info_json(GpuInfo{})), R"({"enabled": false})");
  const GpuInfo found{true, "RTX 4060", 8.0, "550.54", "12040"};
  EXPECT_EQ(json::dumps_compact(gpu_info_json(found)),
            R"({"enabled": true, "product_name": "RTX 4060", "total_memory": 8.0, )"
            R"("driver_version": "550.54", "cuda_version": "12040"})");
  GpuInfo partial;
  partial.product_name = "RTX 4060";
  EXPECT_EQ(json::dumps_compact(gpu_info_json(partial)),
            R"({"enabled": false, "product_name": "RTX 4060"})");
}

TEST(GpuProbeTest, MissingLibraryLogsOneDebugLine) {
  ::setenv(kNvmlLibraryEnv, "/nonexistent/libnvidia-ml.so.1", 1);
  std::vector<std::pair<log::Level, std::string>> lines;
  const GpuInfo info = get_nvidia_info(
      [&](log::Level level, const std::string& message) { lines.emplace_back(level, message); });
  ::unsetenv(kNvmlLibraryEnv);
  EXPECT_FALSE(info.enabled);
  EXPECT_FALSE(info.product_name.has_value());
  // The failure must produce exactly one debug line and a record with nothing filled in.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, log::Level::kDebug);
  EXPECT_EQ(lines[0].second, "GPU detection failed or no GPU found: NVML Shared Library Not Found");
}

}  // namespace
}  // namespace velmora::paths
