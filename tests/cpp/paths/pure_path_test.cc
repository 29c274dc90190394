// Lexical paths held to pathlib's results (PurePosixPath, PureWindowsPath).
#include "velmora/paths/pure_path.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::paths {
namespace {

struct Case {
  const char* base;
  const char* other;
  Flavour flavour;
  const char* joined;  // str(Pure*Path(base) / other)
  const char* parent;  // str(Pure*Path(base).parent)
};

// Joining is lexical. "a//./b" drops the doubled slash and the dot but keeps "..". An absolute
// other replaces the base. Exactly two leading slashes survive while three collapse to one, and an
// empty base has "." as its parent. Under Windows rules, another drive replaces the base, a rooted
// path keeps the base drive, "c:rel" matches drive C case-insensitively and appends, and a UNC
// parent stops at the share root with its trailing backslash.
TEST(PurePathTest, JoinAndParentAsPathlib) {
  const Case cases[] = {
      {"", "x.txt", Flavour::kPosix, "x.txt", "."},
      {"main.py", "data", Flavour::kPosix, "main.py/data", "."},
      {"/a/b/", "c", Flavour::kPosix, "/a/b/c", "/a"},
      {"a//./b", "../c", Flavour::kPosix, "a/b/../c", "a"},
      {"/a", "/abs/x", Flavour::kPosix, "/abs/x", "/"},
      {"//srv/x", "y", Flavour::kPosix, "//srv/x/y", "//srv"},
      {"///a", "", Flavour::kPosix, "/a", "/"},
      {"/", "data/output", Flavour::kPosix, "/data/output", "/"},
      {"C:/app/main.py", "data/output", Flavour::kWindows, "C:\\app\\main.py\\data\\output",
       "C:\\app"},
      {"C:\\app", "D:\\other", Flavour::kWindows, "D:\\other", "C:\\"},
      {"C:\\app", "\\root", Flavour::kWindows, "C:\\root", "C:\\"},
      {"C:\\app", "c:rel", Flavour::kWindows, "C:\\app\\rel", "C:\\"},
      {"\\\\server\\share\\dir", "f", Flavour::kWindows, "\\\\server\\share\\dir\\f",
       "\\\\server\\share\\"},
      {"main.py", "x", Flavour::kWindows, "main.py\\x", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " / " + c.other);
    const PurePath base(c.base, c.flavour);
    EXPECT_EQ((base / c.other).str(), c.joined);
    EXPECT_EQ(base.parent().str(), c.parent);
  }
}

// as_uri percent-encodes each UTF-8 byte of é as well as space, # and ?, and keeps the separators.
// It puts a UNC host in the authority and gives drive paths three slashes. Relative POSIX paths
// and a Windows root without a drive throw invalid_argument.
TEST(PurePathTest, FileUriIsPercentEncoded) {
  EXPECT_EQ(PurePath("/a b/é#?.qml", Flavour::kPosix).as_uri(), "file:///a%20b/%C3%A9%23%3F.qml");
  EXPECT_EQ(PurePath("C:\\a b\\x", Flavour::kWindows).as_uri(), "file:///C:/a%20b/x");
  EXPECT_EQ(PurePath("\\\\host\\share\\x", Flavour::kWindows).as_uri(), "file://host/share/x");
  EXPECT_THROW(PurePath("rel/x", Flavour::kPosix).as_uri(), std::invalid_argument);
  EXPECT_THROW(PurePath("\\x", Flavour::kWindows).as_uri(), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::paths
