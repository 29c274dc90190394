// The install pipeline with fake resolver, downloader and layout hooks, and the staging sweep.
#include "velmora/models/install_pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velmora/models/installation.h"

namespace velmora::models {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

// Creates any missing parent folders first; binary mode writes the text byte for byte.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sorted names of the direct children. A missing folder gives an empty list, so the checks after a
// cleanup can call it on roots that may be gone.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A resolver of one "file" distribution and a downloader that reports two chunks.
struct Fake {
  // A "file" distribution of expected size 4 whose target and entry are payload/model.bin; the
  // path tests overwrite these relpaths before installing.
  ResolvedDistribution resolved;
  std::vector<std::string> events;
  // Records whether open_downloader was called, to show that refused paths stop the install before
  // any download.
  bool download_opened = false;
  bool download_fails = false;

  Fake() {
    resolved.distribution_id = "main";
    resolved.manifest_model_id = "demo";
    resolved.manifest_json = [] { return std::string("{\"model_id\": \"demo\"}"); };
    resolved.provider = "modelscope";
    resolved.expected.size = 4;
    resolved.layout = {"file", "file", "payload/model.bin", false};
    resolved.entry_relpath = "payload/model.bin";
  }

  InstallHooks hooks() {
    InstallHooks h;
    // resolve returns a copy of resolved made at call time, so changes made to the fake before
    // install_model are seen.
    h.resolve = [this] { return resolved; };
    // Gives the entry path of an existing install; the second install_model call returns through
    // it.
    h.load_installed = [](const fs::path& dir) { return dir / "payload/model.bin"; };
    h.open_downloader = [this]() -> DownloadFn {
      download_opened = true;
      // The downloader reports 2 of 4 bytes with a filename, then either fails or writes the 4
      // bytes and reports again with an opaque filename.
      return [this](const fs::path& dir, const DownloadProgressFn& progress) {
        progress(2, 4, {{"filename", std::string("model.bin")}});
        if (download_fails) throw std::runtime_error("connection lost");
        write_file(dir / "model.bin", "abcd");
        progress(4, 4, {{"filename", Opaque{}}});
        return dir / "model.bin";
      };
    };
    // Accepts a staged tree only if check_layout finds payload/model.bin there.
    h.validate_layout = [](const fs::path& stage) {
      check_layout((stage / "payload/model.bin").string(), {});
    };
    // Flattens each event to one line of text: its status, an optional done/total pair, and the
    // filename entry, printed as none when it holds no text.
    h.emit = [this](const ProgressEvent& e) {
      std::string text = e.status;
      if (e.pair)
        text += " " + std::to_string(e.pair->first) + "/" + std::to_string(e.pair->second);
      for (const auto& m : e.map) {
        if (m.key == "filename") {
          text += " filename=" +
                  (is_none(m.value) ? std::string("none") : std::get<std::string>(m.value));
        }
      }
      events.push_back(text);
    };
    return h;
  }
};

// A successful install returns root/model/distribution/target. The install folder ends up holding
// just the payload, the install record and the manifest, and the models root holds only the model
// folder, so no staging root is left.
TEST(InstallPipeline, EventsInOrderAndNothingLeftBehind) {
  TempDir tmp;
  Fake fake;
  const fs::path root = tmp.path / "models";
  const fs::path entry =
      install_model({"demo", root, false, paths::Platform::kOther}, fake.hooks());
  EXPECT_EQ(entry, root / "demo" / "main" / "payload" / "model.bin");
  EXPECT_EQ(names_in(root / "demo" / "main"),
            (std::vector<std::string>{"install_state.json", "payload", "quarlo_model.json"}));
  EXPECT_EQ(names_in(root), std::vector<std::string>{"demo"});
  // The full event order: resolving, then the start, then a size and a detail event for every
  // report, ending with finished.
  EXPECT_EQ(fake.events,
            (std::vector<std::string>{"resolving", "downloading_started", "downloading 0/4",
                                      "downloading_detail filename=none", "downloading 2/4",
                                      "downloading_detail filename=model.bin", "downloading 4/4",
                                      "downloading_detail filename=none", "downloading 4/4",
                                      "downloading_detail filename=model.bin", "finished"}));
  // Installed already: returned without events.
  fake.events.clear();
  // The model is now installed, so the call returns the same entry through load_installed and
  // emits nothing.
  EXPECT_EQ(install_model({"demo", root, false, paths::Platform::kOther}, fake.hooks()), entry);
  EXPECT_TRUE(fake.events.empty());
}

TEST(InstallPipeline, FailedDownloadRemovesTheStagingRoot) {
  TempDir tmp;
  Fake fake;
  // The downloader now throws after its first progress report, while its staging root exists.
  fake.download_fails = true;
  const fs::path root = tmp.path / "models";
  EXPECT_THROW(install_model({"demo", root, false, paths::Platform::kOther}, fake.hooks()),
               std::runtime_error);
  // After the failure the root is empty or gone: neither a staging root nor a model folder is
  // left.
  EXPECT_TRUE(names_in(root).empty());
}

TEST(InstallPipeline, ManifestPathsOutsideTheInstallFolderAreRefusedFirst) {
  // Each value takes the target or the entry out of the install folder: it climbs with "..", is an
  // absolute path, or holds a NUL byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"target", "../../x.bin"}, {"target", "/tmp/x.bin"}, {"target", "a/../../x"},
      {"entry", "../x"},         {"entry", "/etc/passwd"}, {"target", std::string("a\0b", 3)},
  };
  for (const auto& [field, value] : cases) {
    SCOPED_TRACE(field + " " + value);
    TempDir tmp;
    Fake fake;
    (field == "target" ? fake.resolved.layout.target_relpath : fake.resolved.entry_relpath) = value;
    const fs::path root = tmp.path / "models";
    EXPECT_THROW(install_model({"demo", root, false, paths::Platform::kOther}, fake.hooks()),
                 std::invalid_argument);
    // The refusal comes before anything else: no folder on disk, no downloader opened and no event
    // sent.
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fake.download_opened);
    EXPECT_TRUE(fake.events.empty());
  }
  // Accepted forms: empty, ".", plain names, a "." segment in the middle, ".." inside a name
  // rather than as a segment, and a leading dot.
  for (const char* fine : {"", ".", "payload", "a/./b", "a..b/c", ".hidden"}) {
    EXPECT_NO_THROW(check_relpath(fine, "install.target_relpath", paths::Platform::kOther));
  }
  // On Windows a backslash separates segments, so this path climbs out. "C:x" is refused too,
  // because a drive prefix makes it leave the folder.
  EXPECT_THROW(check_relpath("a\\..\\..\\x", "t", paths::Platform::kWindows),
               std::invalid_argument);
  EXPECT_THROW(check_relpath("C:x", "t", paths::Platform::kWindows), std::invalid_argument);
}

// Only folders holding a lock file directly inside them, with no live attempt holding it, are
// removed; a lock file deeper down does not count.
TEST(StagingSweep, RemovesOnlyRootsNoLiveAttemptHolds) {
  TempDir tmp;
  const fs::path root = tmp.path;
  // Killed attempt: lock file present, nobody holds it.
  write_file(root / "m-d-dead01" / kStagingLockFile, "");
  write_file(root / "m-d-dead01" / "download" / "big.bin", "data");
  // A folder without a lock file (a model folder, or an attempt still being set up).
  write_file(root / "m-d-nolock" / "x", "");
  // A model folder whose name looks like a staging root and holds a file of that name deeper.
  write_file(root / "model-a-bcdefg" / "dist" / kStagingLockFile, "");
  {
    // live holds its lock while it is in scope, so the sweep must keep its folder.
    const StagingRoot live(root, "m-d-");
    sweep_stale_staging_roots(root);
    std::vector<std::string> kept = {"m-d-nolock", live.path().filename(), "model-a-bcdefg"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(root), kept);
    // The live root still holds only its lock file, so the sweep left its contents alone.
    EXPECT_EQ(names_in(live.path()), std::vector<std::string>{kStagingLockFile});
  }
  // Once live leaves scope its folder is gone; the two folders without a top-level lock file stay.
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"m-d-nolock", "model-a-bcdefg"}));
}

}  // namespace
}  // namespace velmora::models
