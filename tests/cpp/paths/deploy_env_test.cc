// Deployment environment: package detection through a stand-in for kernel32's call, the
// release channel and its display text, and the runtime root.
#include "velmora/paths/deploy_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace velmora::paths {
namespace {

namespace fs = std::filesystem;

// Behaviour of the stand-in: the two results it returns and the length it stores.
struct FakeCall {
  // The call made with a null buffer returns first, and the call that fills the buffer returns
  // second. The null-buffer call stores length, the filling call copies name, and calls counts
  // both kinds.
  long first = 0;
  long second = 0;
  std::uint32_t length = 0;
  std::u16string name;
  int calls = 0;
};
// This is global so that the plain function pointer, which cannot capture, sees each row's setup.
// Assigning a row replaces all five fields, which also resets calls to the row's 0.
FakeCall fake;

// A null buffer asks only for the length. Otherwise the whole name and a terminator are written,
// so the buffer must hold name.size() + 1 units.
long VELMORA_WINAPI fake_package_full_name(std::uint32_t* length, char16_t* buffer) {
  ++fake.calls;
  if (!buffer) {
    *length = fake.length;
    return fake.first;
  }
  std::copy(fake.name.begin(), fake.name.end(), buffer);
  buffer[fake.name.size()] = u'\0';
  return fake.second;
}

// A second call happens only when the first reports an insufficient buffer with a nonzero length.
// A zero code, 87 or a zero length each stop after one call with "". The packaged row sizes the
// buffer to the name plus its terminator and expects UTF-8 back, where é becomes the two bytes C3
// A9.
TEST(PackageFullNameTest, FollowsTheCallProtocol) {
  const std::u16string name = u"Tolvik.Velmora_1.0.0.0_x64__abcd\u00e9";
  struct Row {
    const char* label;
    FakeCall call;
    std::string expected;
    int calls;
  };
  const std::vector<Row> rows = {
      {"no package", {kAppModelErrorNoPackage, 0, 0, u"", 0}, "", 1},
      {"success with a null buffer", {0, 0, 0, u"", 0}, "", 1},
      {"unexpected code", {87, 0, 10, u"", 0}, "", 1},
      {"zero length", {kErrorInsufficientBuffer, 0, 0, u"", 0}, "", 1},
      {"second call fails", {kErrorInsufficientBuffer, 87, 40, name, 0}, "", 2},
      {"packaged",
       {kErrorInsufficientBuffer, 0, static_cast<std::uint32_t>(name.size() + 1), name, 0},
       "Tolvik.Velmora_1.0.0.0_x64__abcd\xc3\xa9",
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fake = row.call;
    EXPECT_EQ(package_full_name(&fake_package_full_name), row.expected);
    EXPECT_EQ(fake.calls, row.calls);
  }
  // A null function yields "" without any call being made.
  EXPECT_EQ(package_full_name(nullptr), "");
}

TEST(PackageFullNameTest, OffWindowsNothingIsLookedUp) {
  EXPECT_EQ(current_package_full_name(Platform::kOther), "");
  EXPECT_EQ(current_package_full_name(Platform::kMacOS), "");
#ifndef _WIN32
  // The lookup fails on a system without kernel32, which counts as running outside a package.
  EXPECT_EQ(lookup_package_full_name_fn(), nullptr);
  // Even the Windows value gives "" here, because no function is found to call.
  EXPECT_EQ(current_package_full_name(Platform::kWindows), "");
#endif
}

// With the first flag false, the channel is dev on any platform. With it true, macOS and other
// platforms are decided without the MSIX check, and only Windows consults it.
TEST(ReleaseChannelTest, FirstMatchWins) {
  int asked = 0;
  auto msix = [&](bool answer) {
    // The inner lambda captures asked by reference and answer by value, so every predicate that
    // msix makes bumps the one counter.
    return [&asked, answer] {
      ++asked;
      return answer;
    };
  };
  EXPECT_EQ(release_channel({false, Platform::kWindows}, msix(true)), "dev");
  EXPECT_EQ(release_channel({true, Platform::kMacOS}, msix(true)), "macos_dmg");
  EXPECT_EQ(release_channel({true, Platform::kOther}, msix(true)), "dev");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(release_channel({true, Platform::kWindows}, msix(false)), "windows_exe");
  EXPECT_EQ(release_channel({true, Platform::kWindows}, msix(true)), "windows_msix");
  // Each of the two Windows calls asks exactly once.
  EXPECT_EQ(asked, 2);
}

// Every call translates all four labels under the DeployEnv context, in this order, before picking
// one. An unknown non-empty channel is returned untranslated. An empty one translates a fifth,
// unknown label and returns that.
TEST(ReleaseChannelTextTest, TranslatesTheWholeTableEachCall) {
  std::vector<std::string> asked;
  const TranslateFn translate = [&](const std::string& context, const std::string& text) {
    asked.push_back(context + "|" + text);
    return "<" + text + ">";
  };
  EXPECT_EQ(release_channel_text("dev", translate), "<开发环境>");
  EXPECT_EQ(asked, (std::vector<std::string>{"DeployEnv|开发环境", "DeployEnv|Windows EXE",
                                             "DeployEnv|Windows MSIX", "DeployEnv|macOS DMG"}));
  asked.clear();
  EXPECT_EQ(release_channel_text("linux_deb", translate), "linux_deb");
  EXPECT_EQ(asked.size(), 4u);
  asked.clear();
  EXPECT_EQ(release_channel_text("", translate), "<未知>");
  EXPECT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked.back(), "DeployEnv|未知");
}

TEST(RuntimeRootTest, CreatesTheResolvedRoot) {
  // The process id keeps parallel runs apart, and remove_all clears whatever an earlier run left
  // behind.
  const fs::path dir = fs::temp_directory_path() / ("velmora-root-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const fs::path root =
      runtime_root({false, Platform::kOther}, (dir / "link" / "new" / "").string(), nullptr);
  EXPECT_EQ(root, fs::canonical(dir / "real") / "new");
  EXPECT_TRUE(fs::is_directory(root));
  const fs::path owned =
      runtime_root({true, Platform::kOther}, "ignored", [&] { return dir / "owned" / "deep"; });
  EXPECT_EQ(owned, dir / "owned" / "deep");  // taken as given: the caller resolved it
  EXPECT_TRUE(fs::is_directory(owned));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::paths
