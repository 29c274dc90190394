// The managed model tree: models root, install folders, install records and layout checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
// std::invalid_argument naming it. `what` is messages::kModelWord or kDistributionWord.
void check_folder_id(const std::string& id, const char* what);

// A text for a message: NUL shown as \x00 (it would cut the message short).
std::string printable(const std::string& text);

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

// Removes a tree (a link itself, never its target). Throws OsError at the first entry that
// cannot be removed; what was removed before stays removed.
void remove_tree(const std::filesystem::path& path);
// The same, ignoring every error.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

// Moves the folder `from` to `to`, which must not exist yet (EEXIST otherwise: the move never
// merges into nor nests inside a folder that appeared meanwhile). A rename, or a copy and
// removal across volumes.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `text` as a UTF-8 text file (CR LF line breaks on Windows), replacing any file.
void write_text_file(const std::filesystem::path& path, const std::string& text,
                     paths::Platform platform);

// Whether `path` is a folder that holds no entry at all.
bool is_empty_folder(const std::filesystem::path& path);

// Marks, for its scope, the calling thread as inside the install of one folder: the thread
// that runs the install, or one that runs a progress callback of it (a repository client's
// worker thread).
class InsideInstall {
 public:
  explicit InsideInstall(std::string install_dir);
  ~InsideInstall();
  InsideInstall(const InsideInstall&) = delete;
  InsideInstall& operator=(const InsideInstall&) = delete;

  // Whether the calling thread is inside an install of `install_dir`.
  static bool active(const std::string& install_dir);

 private:
  std::string install_dir_;
  const InsideInstall* outer_;
};

// The process-wide turn of one install folder, held for the object's life: installs of the same
// distribution into the same root take turns. A call made from inside an install of that
// folder (its progress callback, see InsideInstall) takes no turn and waits for nothing, since
// that install cannot end before the call returns: nested() is true then.
class InstallTurn {
 public:
  explicit InstallTurn(const std::string& install_dir);
  bool nested() const { return !held_.owns_lock(); }

 private:
  std::shared_ptr<std::mutex> mutex_;  // null for a nested call
  std::unique_lock<std::mutex> held_;
  InsideInstall inside_;
};

// Creates a folder with its missing ancestors; an existing folder is fine. Throws OsError.
void make_folders(const std::filesystem::path& path);

}  // namespace velmora::models
