// The install pipeline of the model store: install, ensure and remove one distribution in the
// managed tree. What only the caller has (the resolver, the repository downloader, the manifest
// reader and the progress callback) comes in as functions.
//
//   models::InstallOptions options{model_id, models::models_root(...), force, platform};
//   models::InstallHooks hooks{resolve, load_installed, open_downloader, validate_layout, emit};
//   std::filesystem::path entry = models::install_model(options, hooks);
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/common/platform_paths.h"
#include "velmora/models/materialize.h"

namespace velmora::models {

// Statuses of the install progress protocol.
inline constexpr const char* kStatusResolving = "resolving";
inline constexpr const char* kStatusDownloadingStarted = "downloading_started";
inline constexpr const char* kStatusDownloading = "downloading";
inline constexpr const char* kStatusDownloadingDetail = "downloading_detail";
inline constexpr const char* kStatusFinished = "finished";
// The only repository provider that is installed from.
inline constexpr const char* kModelScopeProvider = "modelscope";

// A payload value the pipeline hands through without reading it (the caller's own object);
// null stands for none.
using Opaque = std::shared_ptr<const void>;
// One member value of a progress payload: handed through, a text, or a whole number.
using PayloadValue = std::variant<Opaque, std::string, std::int64_t>;
struct PayloadMember {
  std::string key;
  PayloadValue value;
};
using Payload = std::vector<PayloadMember>;  // members in order

// Whether a payload value stands for none.
bool is_none(const PayloadValue& value);

// One call of the progress callback: "downloading" carries the pair (current, target) and no
// map; every other status carries a map.
struct ProgressEvent {
  const char* status;
  std::optional<std::pair<std::int64_t, std::int64_t>> pair;
  Payload map;
};
// Empty: no events are delivered. May throw; the throw ends the operation.
using EmitFn = std::function<void(const ProgressEvent&)>;

// One download progress pair: "downloading" with the clamped (current, target), then
// "downloading_detail" with current_size, target_size and `members` in their order.
void emit_download_progress(const EmitFn& emit, std::int64_t current_size, std::int64_t target_size,
                            const Payload& members);

// A progress report of the downloader: bytes done, total bytes (0 when unknown) and the
// report's own members (the file it concerns under "filename"). Called on whichever thread
// the downloader reports from; may throw.
using DownloadProgressFn = std::function<void(std::int64_t, std::int64_t, const Payload&)>;
// Fetches the artifact into the download folder (which it creates) and returns its path (a
// file, or the snapshot folder).
using DownloadFn =
    std::function<std::filesystem::path(const std::filesystem::path&, const DownloadProgressFn&)>;

// What the pipeline reads of the resolver's result.
struct ResolvedDistribution {
  std::string distribution_id;                 // folder name of the install folder
  std::string manifest_model_id;               // the model id recorded in install_state.json
  std::function<std::string()> manifest_json;  // the whole manifest as JSON text
  std::optional<std::string> provider;         // none when the source names no text
  ArtifactExpectation expected;                // artifact size and digest
  ArtifactLayout layout;                       // where and how the artifact is laid out
  std::string entry_relpath;                   // runtime entry, relative to the install folder
};

// The caller's side of an install.
struct InstallHooks {
  // Picks the distribution (called once per install, twice by ensure_model).
  std::function<ResolvedDistribution()> resolve;
  // The entry path of the distribution installed in an existing install folder.
  std::function<std::filesystem::path(const std::filesystem::path&)> load_installed;
  // Loads the repository downloader, right before the download is announced.
  std::function<DownloadFn()> open_downloader;
  // Checks a finished install folder (entry, required files, manifest copy); throws.
  std::function<void(const std::filesystem::path&)> validate_layout;
  EmitFn emit;
  // Whether an error of the look-up in ensure_model means "not installed". Empty: the core's
  // own errors only (is_not_found_error).
  std::function<bool(const std::exception_ptr&)> is_not_found;
};

struct InstallOptions {
  std::string model_id;               // the caller's id, verbatim: model folder and payloads
  std::filesystem::path models_root;  // resolved (see models_root)
  bool force = false;                 // remove an existing install and install afresh
  paths::Platform platform = paths::Platform::kOther;
};

// Installs the resolved distribution through a staging root inside the models root and
// returns its entry path. An existing install is returned as it is unless `force`. Events:
// "resolving", "downloading_started", the opening pair (0, size), one pair per download
// report, the closing pair (size, size), "finished". The staging root is removed on every
// path; stale staging roots of attempts that died are swept first. Installs of one folder
// in this process take turns; a progress callback that installs the same folder again gets
// the existing install, or Error (install_in_progress) when it is not in place yet or `force`
// is asked, and never waits. When another process put the install folder in place during the
// attempt, that folder is used if it passes the layout check (with the usual "finished"), and
// InstallDirTakenError is thrown otherwise; it is never merged into. Throws std::invalid_argument
// for ids and relative paths that leave their folder (before anything is written), for another
// provider than the model repository and for a mismatching artifact; OsError for file-system
// faults; whatever the hooks throw.
std::filesystem::path install_model(const InstallOptions& options, const InstallHooks& hooks);

// The entry path of the installed distribution; installs it (without force) when the look-up
// fails with a not-found error.
std::filesystem::path ensure_model(const InstallOptions& options, const InstallHooks& hooks);

// NotInstalledError, or an OsError / filesystem_error of a missing file.
bool is_not_found_error(const std::exception_ptr& error);

struct RemoveOptions {
  std::string model_id;
  std::filesystem::path models_root;  // resolved
  bool has_selector = false;          // a distribution, engine or provider was given
};

// Removes the whole model folder (no selector) or one install folder, and then the model
// folder when nothing is left in it. `resolve_distribution_id` is called only with a selector
// and only when the model folder exists. False when there was nothing to remove.
bool remove_model(const RemoveOptions& options,
                  const std::function<std::string()>& resolve_distribution_id);

// Models root / model id / distribution id; both ids are checked first.
std::filesystem::path distribution_install_dir(const std::filesystem::path& models_root,
                                               const std::string& model_id,
                                               const std::string& distribution_id);

// The install folder of the installed distribution that `resolve_distribution_id` picks; the
// model id is checked before it runs. NotInstalledError when the folder is missing.
std::filesystem::path find_installed_dir(
    const std::filesystem::path& models_root, const std::string& model_id,
    const std::function<std::string()>& resolve_distribution_id);

// Name of the lock file that a live install attempt holds (flock) inside its staging root.
inline constexpr const char* kStagingLockFile = ".install-attempt.lock";

// One install attempt's staging root: a new folder `prefix` + a random part inside `root`,
// readable only by its owner, with its lock file held for the attempt's lifetime. The
// destructor removes the folder (errors ignored), then lets the lock go. Throws OsError.
class StagingRoot {
 public:
  StagingRoot(const std::filesystem::path& root, const std::string& prefix);
  ~StagingRoot();
  StagingRoot(const StagingRoot&) = delete;
  StagingRoot& operator=(const StagingRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
};

// Removes the staging roots directly inside `root` whose lock file no live attempt holds (a
// process that was killed). Folders without a lock file are left alone; errors are ignored.
void sweep_stale_staging_roots(const std::filesystem::path& root) noexcept;

}  // namespace velmora::models
