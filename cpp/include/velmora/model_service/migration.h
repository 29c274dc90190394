// Moving model files of the older flat layout into the managed layout.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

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

// The lock that serialises first passes over one models root.
std::mutex& migration_lock(const std::string& models_root);

}  // namespace velmora::model_service
