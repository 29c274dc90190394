// Folder ids, install record bytes, time stamps and progress clamping.
#include "velmora/models/installation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace velmora::models {
namespace {
using paths::Platform;

// Refused: empty, "." and "..", either kind of separator, and an embedded NUL. Accepted: ".."
// inside a name, a leading dot and non-ASCII text.
TEST(FolderId, RefusesIdsThatLeaveTheirFolder) {
  const std::vector<std::string> bad_ids = {
      "", ".", "..", "a/b", "/x", "a\\b", std::string("a\0b", 3)};
  for (const auto& bad : bad_ids) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(check_folder_id(bad, "模型"), std::invalid_argument);
  }
  for (const char* good : {"whisper-small", "a..b", ".hidden", "模型"}) {
    EXPECT_NO_THROW(check_folder_id(good, "模型"));
  }
}

TEST(InstallState, BytesAreJsonIndentedByTwoWithoutFinalBreak) {
  // Three keys in fixed order, with JSON escaping of the quote, a two-space indent and no line
  // break after the closing brace.
  EXPECT_EQ(install_state_text("m\"x", "d", "2026-03-01T08:15:42+00:00", Platform::kOther),
            "{\n  \"model_id\": \"m\\\"x\",\n  \"distribution_id\": \"d\",\n"
            "  \"installed_at\": \"2026-03-01T08:15:42+00:00\"\n}");
  // Non-ASCII text is written as is, not escaped, and on Windows each line break is CRLF.
  EXPECT_EQ(install_state_text("模", "d", "t", Platform::kWindows),
            "{\r\n  \"model_id\": \"模\",\r\n  \"distribution_id\": \"d\",\r\n"
            "  \"installed_at\": \"t\"\r\n}");
}

TEST(UtcIso, MicrosecondsOnlyWhenNotZero) {
  using namespace std::chrono;
  // A whole-second time point; the expected text shows the UTC offset written as +00:00.
  const system_clock::time_point whole{seconds(1772352942)};
  EXPECT_EQ(utc_iso(whole), "2026-03-01T08:15:42+00:00");
  // A non-zero fraction is always written with six digits, so 5 microseconds shows as .000005.
  EXPECT_EQ(utc_iso(whole + microseconds(123456)), "2026-03-01T08:15:42.123456+00:00");
  EXPECT_EQ(utc_iso(whole + microseconds(5)), "2026-03-01T08:15:42.000005+00:00");
}

TEST(ClampProgress, Table) {
  using Pair = std::pair<std::int64_t, std::int64_t>;
  // A done count above a positive total is lowered to the total, while a total of 0 keeps done as
  // given. Negative values become 0.
  EXPECT_EQ(clamp_progress(150, 100), Pair(100, 100));
  EXPECT_EQ(clamp_progress(150, 0), Pair(150, 0));
  EXPECT_EQ(clamp_progress(-5, -1), Pair(0, 0));
}

TEST(CheckInside, LexicalContainment) {
  EXPECT_NO_THROW(check_inside("/r", "/r/a/b"));
  // Containment is judged on the lexically normalised path, so "/r/../x" leaves /r, and the root
  // itself does not count as inside.
  EXPECT_THROW(check_inside("/r", "/r/../x"), std::invalid_argument);
  EXPECT_THROW(check_inside("/r", "/r"), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::models
