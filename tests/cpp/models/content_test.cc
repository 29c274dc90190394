// Path order and the folder digest's byte layout.
#include "velmora/models/content.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "temp_dir.h"

namespace velmora::models {
namespace {
namespace fs = std::filesystem;
using paths::Platform;
using test_support::TempDir;

// Lowercase hex SHA-256 of a byte string, using OpenSSL's one-shot EVP_Digest; each digest byte
// becomes two hex digits, so a 32-byte digest gives 64 characters.
std::string sha(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

// path_less compares one component at a time, so "a/b.bin" sorts before "a-b.bin" although '-' is
// below '/' as a byte. Case counts on other platforms (B before a) but not on Windows. A prefix
// sorts first, bytes above ASCII sort after ASCII letters, and equal paths are not less.
TEST(PathOrder, ComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    Platform platform;
    bool less;
  } cases[] = {
      {"a/b.bin", "a-b.bin", Platform::kOther, true},
      {"a-b.bin", "a/b.bin", Platform::kOther, false},
      {"B.bin", "a.bin", Platform::kOther, true},
      {"a.bin", "B.bin", Platform::kWindows, true},
      {"a", "a/b", Platform::kOther, true},
      {"z", "\xc3\xa9", Platform::kOther, true},  // U+00E9 after every ASCII letter
      {"same", "same", Platform::kOther, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(path_less(c.a, c.b, c.platform), c.less);
  }
}

// Files are hashed in path order, each relative path followed at once by its bytes: a/x.txt sorts
// before b.txt, giving "a/x.txt1b.txt2". path_size sums the file sizes (1 + 1 = 2), and a missing
// folder hashes empty input.
TEST(PathDigest, HashesRelativePathThenContentWithNothingBetween) {
  TempDir dir;
  dir.write("b.txt", "2");
  dir.write("a/x.txt", "1");
  EXPECT_EQ(path_sha256(dir.path, Platform::kOther), sha("a/x.txt1b.txt2"));
  EXPECT_EQ(path_size(dir.path), 2u);
  EXPECT_EQ(path_sha256(dir.path / "missing", Platform::kOther), sha(""));
}

// The same two files hash differently per platform, because Windows order ignores case (a before
// B) while byte order puts B before a.
TEST(PathDigest, WindowsOrderIgnoresLetterCase) {
  TempDir dir;
  dir.write("B.bin", "b");
  dir.write("a.bin", "a");
  EXPECT_EQ(path_sha256(dir.path, Platform::kWindows), sha("a.binaB.binb"));
  EXPECT_EQ(path_sha256(dir.path, Platform::kOther), sha("B.binba.bina"));
}

// The file is one byte longer than the read block, so it is read in two pieces; the result must
// still equal the digest of all the bytes at once.
TEST(PathDigest, FileDigestDoesNotShowTheBlockSize) {
  TempDir dir;
  const std::string data(kDigestBlockSize + 1, 'q');
  dir.write("f.bin", data);
  EXPECT_EQ(file_sha256(dir.path / "f.bin"), sha(data));
}

}  // namespace
}  // namespace velmora::models
