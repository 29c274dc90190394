// Crash-safe file replacement.
#include "velmora/common/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "velmora/common/error.h"

namespace fs = std::filesystem;

namespace velmora::files {
namespace {

// Each test gets its own empty folder, so entries() counts only what replace_atomically left
// there.
class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so concurrent runs and separate
    // tests never share a folder; remove_all first clears what an earlier run may have left.
    dir_ = fs::temp_directory_path() /
           ("velmora-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Counts every directory entry, so a leftover temporary file would push the count above the
  // expected 1.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

TEST_F(ReplaceTest, ReplacesWholeFile) {
  replace_atomically(dir_ / "a.txt", "first version, long");
  replace_atomically(dir_ / "a.txt", "second");
  EXPECT_EQ(read_all(dir_ / "a.txt"), "second");
  EXPECT_EQ(entries(), 1u);
}

// The writer fails after writing "partial"; the file must still read "kept", and the writer's
// runtime_error must pass through unchanged.
TEST_F(ReplaceTest, FailingWriterKeepsOldFileAndLeavesNoTemporary) {
  replace_atomically(dir_ / "a.txt", "kept");
  EXPECT_THROW(replace_atomically(dir_ / "a.txt",
                                  [](std::ostream& out) {
                                    out << "partial";
                                    throw std::runtime_error("disk full");
                                  }),
               std::runtime_error);
  EXPECT_EQ(read_all(dir_ / "a.txt"), "kept");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceTest, ExplicitModeIsExact) {
  replace_atomically(dir_ / "secret.toml", "k = 1\n", fs::perms(0600));
  // Masking with perms::all drops the file-type bits, so exactly the requested 0600 is compared.
  EXPECT_EQ(fs::status(dir_ / "secret.toml").permissions() & fs::perms::all, fs::perms(0600));
}

// A missing parent folder must surface as OsError with errnum ENOENT, not as another exception
// type.
TEST_F(ReplaceTest, MissingFolderIsAnOsError) {
  try {
    replace_atomically(dir_ / "nope" / "a.txt", "x");
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
  }
}

}  // namespace
}  // namespace velmora::files
