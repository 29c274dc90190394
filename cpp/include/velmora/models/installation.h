// The managed model tree: models root, install folders, install records and layout checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/platform_paths.h"

namespace velmora::models {

inline constexpr const char* kModelsRootEnv = "QUARLO_WHISPER_MODELS_ROOT";
inline constexpr const char* kAppName = "quarlo-whisper";
inline constexpr const char* kAppAuthor = "orvane";
inline constexpr const char* kInstallStateFile = "install_state.json";
inline constexpr const char* kManifestFile = "quarlo_model.json";

// Model and distribution ids name folders: an id that is empty, ".", "..", absolute, or that
// holds "/", "\" or NUL would reach outside its folder and is refused with
// std::invalid_argument naming it. `what` is "模型" or "分发".
void check_folder_id(const std::string& id, const char* what);

// Throws std::invalid_argument unless `path` lies inside `root` (both taken lexically).
void check_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// "~" and "~user" expanded as the shell does; other paths unchanged.
std::string expand_user(const std::string& path,
                        const std::function<std::string(const char*)>& getenv_fn);

// Absolute, with links followed as far as the path exists and the rest normalised.
std::filesystem::path resolve_path(const std::string& path);

// The models root: an explicit root (the empty text included), else the non-empty variable
// QUARLO_WHISPER_MODELS_ROOT, both "~"-expanded and resolved; else the per-user data folder
// of quarlo-whisper/orvane, resolved, joined with "models".
std::filesystem::path models_root(const std::optional<std::string>& explicit_root,
                                  paths::Platform platform,
                                  const std::function<std::string(const char*)>& getenv_fn);

// The UTC time as ISO 8601 with microseconds and "+00:00"; no fraction at a whole second.
std::string utc_iso(std::chrono::system_clock::time_point when);

// The bytes of install_state.json: model_id, distribution_id, installed_at, indented by two,
// no final line break; line breaks are CR LF on Windows.
std::string install_state_text(const std::string& model_id, const std::string& distribution_id,
                               const std::string& installed_at, paths::Platform platform);

// Writes install_state.json into the existing folder `install_dir`, replacing any.
void write_install_state(const std::filesystem::path& install_dir, const std::string& model_id,
                         const std::string& distribution_id, paths::Platform platform);

// The entry must exist, then each required file in order (links followed). Throws
// std::invalid_argument with the path's text.
void check_layout(const std::string& entry_path, const std::vector<std::string>& required_paths);

// A download progress pair: negative counts become 0, and a current count above a known
// (positive) target is lowered to it.
std::pair<std::int64_t, std::int64_t> clamp_progress(std::int64_t current, std::int64_t target);

// Whether anything (file or folder, links followed) exists at `path`.
bool exists(const std::filesystem::path& path);

}  // namespace velmora::models
