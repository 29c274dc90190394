// Tests of the catalog copy (refresh from the default source, the missing-copy error) and of the
// legacy layout pass (once per root, logging, a failure that ends the pass unrecorded).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velmora/common/error.h"
#include "velmora/model_service/catalog.h"
#include "velmora/model_service/migration.h"
#include "velmora/model_service/state.h"

namespace velmora::model_service {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  // Parent folders are made first so nested test paths can be written. Binary mode keeps the bytes
  // unchanged.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the whole file as raw bytes, so the copy can be compared with its source.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CatalogCopy, LoadRefreshesFromTheDefaultSourceOnlyWhenAllowed) {
  test_support::TempDir dir_temp;
  const fs::path dir = dir_temp.path;
  const fs::path source = dir / "src" / "catalog.json";
  write(source, R"({"models": []})");
  std::vector<std::string> logged;
  // Every input of the copy is a lambda. `env` answers empty for every variable, so only
  // `default_source` can supply the source, and `logger` collects messages for the checks below.
  CatalogCopy copy;
  copy.path = [&] { return dir / "data" / "model_catalog.json"; };
  copy.default_source = [&] { return source.string(); };
  copy.env = [](const char*) { return std::string(); };
  copy.logger = [&](log::Level, const std::string& message) { logged.push_back(message); };
  const fs::path target = copy.path();
  // Only the data folder exists, so the first load finds no catalog copy.
  fs::create_directories(target.parent_path());

  try {
    // With refresh not allowed, a missing copy is an error naming the target path.
    load_model_catalog(copy, false);
    ADD_FAILURE() << "no error";
  } catch (const FileMissing& e) {
    EXPECT_EQ(std::string(e.what()), "模型目录文件不存在: " + target.string());
  }
  // The failed load must not create the copy as a side effect.
  EXPECT_FALSE(fs::exists(target));

  // With refresh allowed, the default source is copied into place and then parsed.
  EXPECT_EQ(load_model_catalog(copy, true), json::parse(R"({"models": []})"));
  EXPECT_EQ(read(target), read(source));
  // Exactly one log line, naming the source and then the target.
  EXPECT_EQ(logged, std::vector<std::string>{"模型目录已刷新: " + source.string() + " -> " +
                                             target.string()});

  // A named source that is missing fails before the copy changes; nothing is logged.
  EXPECT_THROW(refresh_model_catalog(copy, (dir / "none.json").string()), FileMissing);
  EXPECT_EQ(logged.size(), 1u);
}

// `migrated` holds the roots recorded as done, keyed by path text. Setting `failing_model` makes
// `describe` throw for that model id.
struct LegacyFixture {
  test_support::TempDir root_temp;
  fs::path root = root_temp.path;
  std::set<std::string> migrated;
  std::vector<std::string> logged;
  std::string failing_model;

  LegacyPort port() {
    LegacyPort p;
    // Fills each install's manifest, required files and entry path from the name of its first
    // source file.
    p.describe = [this](LegacyInstall& install) {
      if (install.model_id == failing_model) throw std::invalid_argument("unknown model");
      install.manifest_text = "{}";
      install.required_files = {install.source_files.front().first};
      install.entry_relpath = install.source_files.front().first;
    };
    // These two lambdas are the per-root record the pass reads before starting and writes once it
    // has finished.
    p.migrated = [this](const std::string& r) { return migrated.count(r) > 0; };
    p.mark_migrated = [this](const std::string& r) { migrated.insert(r); };
    p.logger = [this](log::Level, const std::string& message) { logged.push_back(message); };
    return p;
  }
};

TEST(LegacyLayout, OnePassPerRootWithTheFilesMovedAndLogged) {
  LegacyFixture f;
  // "small.bin" and "ggml-small.bin" both stand for the small whisper model. The vad file sits in
  // a legacy subfolder.
  write(f.root / "small.bin", "small");
  write(f.root / "ggml-small.bin", "ggml");
  write(f.root / "vad" / "silero_vad_v4.onnx", "vad");

  const auto result = migrate_legacy_model_layout(f.port(), f.root);

  // Files land under root/model/distribution/payload. The vad file is renamed to "model.onnx".
  const fs::path whisper =
      f.root / "whisper-small" / "pywhispercpp-ggml" / "payload/ggml-small.bin";
  const fs::path vad = f.root / "silero-vad-v4" / "silero-onnx" / "payload/model.onnx";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"whisper-small/pywhispercpp-ggml", whisper.string()},
      {"silero-vad-v4/silero-onnx", vad.string()}};
  // Each result pairs "model/distribution" with the moved entry file, whisper before vad.
  EXPECT_EQ(result, expected);
  EXPECT_EQ(read(whisper), "small");
  EXPECT_EQ(read(vad), "vad");
  EXPECT_EQ(read(f.root / "ggml-small.bin"), "ggml");  // only the first legacy name moves
  EXPECT_EQ(f.logged,
            (std::vector<std::string>{"已迁移旧模型到受管目录: whisper-small / pywhispercpp-ggml",
                                      "已迁移旧模型到受管目录: silero-vad-v4 / silero-onnx"}));
  // The root is recorded only after every install has moved.
  EXPECT_EQ(f.migrated, std::set<std::string>{f.root.string()});

  // A recorded root is not looked at again.
  write(f.root / "small.bin", "late");
  // A recorded root is skipped without looking at its files, so the newly written "small.bin"
  // stays in place.
  EXPECT_TRUE(migrate_legacy_model_layout(f.port(), f.root).empty());
  EXPECT_TRUE(fs::exists(f.root / "small.bin"));
}

TEST(LegacyLayout, AFailureEndsThePassAndLeavesTheRootUnrecorded) {
  LegacyFixture f;
  write(f.root / "small.bin", "small");
  write(f.root / "vad" / "silero_vad_v4.onnx", "vad");
  f.failing_model = "silero-vad-v4";

  // The describe error propagates unchanged as `std::invalid_argument`.
  EXPECT_THROW(migrate_legacy_model_layout(f.port(), f.root), std::invalid_argument);
  EXPECT_TRUE(f.migrated.empty());
  // Whisper had already moved before vad failed. That move is kept, while the vad source stays
  // where it was.
  EXPECT_TRUE(fs::exists(f.root / "whisper-small" / "pywhispercpp-ggml"));
  EXPECT_EQ(read(f.root / "vad" / "silero_vad_v4.onnx"), "vad");
  EXPECT_FALSE(fs::exists(f.root / "silero-vad-v4"));

  // The next pass skips what was migrated and records the root.
  f.failing_model.clear();
  f.logged.clear();
  // The already moved whisper install is not listed again. Only vad moves, with one log line, and
  // then the root is recorded.
  const auto result = migrate_legacy_model_layout(f.port(), f.root);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.front().first, "silero-vad-v4/silero-onnx");
  EXPECT_EQ(f.logged.size(), 1u);
  EXPECT_EQ(f.migrated, std::set<std::string>{f.root.string()});
}

}  // namespace
}  // namespace velmora::model_service
