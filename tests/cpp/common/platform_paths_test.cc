// Per-user data folder per platform.
#include "velmora/common/platform_paths.h"

#include <gtest/gtest.h>

#include <map>

namespace velmora::paths {
namespace {

// Builds an environment lookup from a map; a name not in the map reads as the empty string.
std::function<std::string(const char*)> env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Windows joins LOCALAPPDATA, the second name and the first; macOS and other systems start from
// HOME and leave the second name out.
TEST(UserDataDir, PerPlatform) {
  EXPECT_EQ(user_data_dir("velmora", "tolvik", Platform::kWindows,
                          env({{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}})),
            "C:\\Users\\u\\AppData\\Local\\tolvik\\velmora");
  EXPECT_EQ(user_data_dir("velmora", "tolvik", Platform::kMacOS, env({{"HOME", "/Users/u"}})),
            "/Users/u/Library/Application Support/velmora");
  EXPECT_EQ(user_data_dir("velmora", "tolvik", Platform::kOther, env({{"HOME", "/home/u"}})),
            "/home/u/.local/share/velmora");
  // A set XDG_DATA_HOME replaces HOME/.local/share as the base folder.
  EXPECT_EQ(user_data_dir("velmora", "tolvik", Platform::kOther,
                          env({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data/x"}})),
            "/data/x/velmora");
  // An XDG_DATA_HOME of only spaces counts as unset, so the HOME-based folder is used.
  EXPECT_EQ(user_data_dir("velmora", "tolvik", Platform::kOther,
                          env({{"HOME", "/home/u"}, {"XDG_DATA_HOME", "  "}})),
            "/home/u/.local/share/velmora");
}

// "linux" has no platform of its own and maps to kOther.
TEST(PlatformFromId, KnownIds) {
  EXPECT_EQ(platform_from_id("win32"), Platform::kWindows);
  EXPECT_EQ(platform_from_id("darwin"), Platform::kMacOS);
  EXPECT_EQ(platform_from_id("linux"), Platform::kOther);
}

}  // namespace
}  // namespace velmora::paths
