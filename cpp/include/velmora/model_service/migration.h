// Moving model files of the older flat layout into the managed layout.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/log.h"
#include "velmora/common/platform_paths.h"

namespace velmora::model_service {

inline constexpr const char* kLegacyWhisperModelId = "whisper-small";
inline constexpr const char* kLegacyWhisperDistribution = "pywhispercpp-ggml";
inline constexpr const char* kDefaultVadModelId = "silero-vad-v4";
inline constexpr const char* kDefaultVadDistribution = "silero-onnx";

// One legacy file that the pass should move: where it is, and where in which install folder it
// goes.
struct LegacyCandidate {
  std::string model_id;
  std::string distribution;
  std::string relpath;  // inside the install folder, "/" separated
  std::filesystem::path source;
};

// The legacy files of `models_root` whose managed folder does not exist yet, whisper first.
std::vector<LegacyCandidate> legacy_candidates(const std::filesystem::path& models_root);

// What a materialisation writes besides the moved files.
struct LegacyInstall {
  std::string model_id;
  std::string distribution;
  std::vector<std::pair<std::string, std::filesystem::path>> source_files;  // relpath -> file
  std::string manifest_text;  // the manifest's to_json text, without final line break
  std::vector<std::string> required_files;
  std::string entry_relpath;
};

// Lays `install` out under `models_root` and returns its entry path. An existing install folder
// is left as it is. When a step after the folder was made fails, the moved files go back where
// they were, the folder is removed and the error is rethrown: the user's files are never lost.
std::filesystem::path materialize_legacy_distribution(const std::filesystem::path& models_root,
                                                      const LegacyInstall& install,
                                                      paths::Platform platform);

// install_state.json of a migrated install: model_id, distribution_id, installed_at, source,
// indented by two, with a final line break.
void write_legacy_install_state(const std::filesystem::path& install_dir,
                                const std::string& model_id, const std::string& distribution,
                                paths::Platform platform);

// What a migration needs of its caller: the library's catalog and the memory of migrated roots.
struct LegacyPort {
  // `install` with its manifest text, required files and entry path filled in from the
  // library's catalog; throws the library's error for a model or distribution it does not know.
  std::function<void(LegacyInstall& install)> describe;
  // Whether a pass over the root (its resolved text) has completed in this process, and the
  // record that one has.
  std::function<bool(const std::string& models_root)> migrated;
  std::function<void(const std::string& models_root)> mark_migrated;
  log::Logger logger;
  paths::Platform platform = paths::Platform::kOther;
};

// Describes and materialises one legacy distribution, logging at info level when its install
// folder is new, and returns the entry path. Throws as materialize_legacy_distribution does.
std::filesystem::path migrate_legacy_distribution(const LegacyPort& port,
                                                  const std::filesystem::path& models_root,
                                                  LegacyInstall install);

// One pass over a resolved models root, once per root and process: the legacy files of
// legacy_candidates materialised in order, as (state key, entry path) pairs. First passes over
// one root take turns, so no caller sees a half-built install. A failure ends the pass, leaves
// the root unrecorded and propagates.
std::vector<std::pair<std::string, std::string>> migrate_legacy_model_layout(
    const LegacyPort& port, const std::filesystem::path& models_root);

}  // namespace velmora::model_service
