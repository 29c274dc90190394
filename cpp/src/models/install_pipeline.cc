// Install, ensure and remove: the steps of one install attempt, its staging root and the
// sweep of staging roots that killed attempts left behind.
#include "velmora/models/install_pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "velmora/common/error.h"
#include "velmora/models/content.h"
#include "velmora/models/errors.h"
#include "velmora/models/installation.h"
#include "velmora/models/messages.h"

namespace velmora::models {
namespace fs = std::filesystem;

namespace {

Payload ids_payload(const std::string& model_id, const std::string& distribution_id) {
  return {{"model_id", model_id}, {"distribution_id", distribution_id}};
}

void emit_status(const EmitFn& emit, const char* status, const Payload& ids) {
  if (emit) emit(ProgressEvent{status, std::nullopt, ids});
}

Payload with_members(Payload head, const Payload& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// State of one download shared with the downloader's progress function, which may outlive the
// attempt's stack frame on a client thread.
struct DownloadMemo {
  EmitFn emit;
  Payload ids;
  std::string install_dir;  // whose install the reports belong to
  std::mutex mutex;
  PayloadValue filename;  // the last file name a report carried that was not none
};

// Moves the checked staging install folder into place. Installs in one process take turns, but
// another process may have put the install folder there since it was found missing: the move
// then fails rather than merge into or nest inside it. When that folder passes the same layout
// check as the staging folder, it is the install this call was making and is used as it is (the
// caller removes the staging root); anything else is refused.
void place_install(const InstallOptions& options, const InstallHooks& hooks,
                   const ResolvedDistribution& resolved, const fs::path& stage,
                   const fs::path& install_dir) {
  try {
    move_into_place(stage, install_dir);
    return;
  } catch (const OsError& e) {
    if (e.errnum() != EEXIST && e.errnum() != ENOTEMPTY) throw;
  }
  try {
    hooks.validate_layout(install_dir);
  } catch (...) {
    rethrow_if_thread_ends();
    std::throw_with_nested(InstallDirTakenError(messages::install_dir_taken(
        options.model_id, resolved.distribution_id, install_dir.string())));
  }
}

// Steps of one attempt inside its staging root; the caller removes the root.
fs::path install_attempt(const InstallOptions& options, const InstallHooks& hooks,
                         const ResolvedDistribution& resolved, const fs::path& temp_root,
                         const fs::path& install_dir) {
  auto memo = std::make_shared<DownloadMemo>();
  memo->emit = hooks.emit;
  memo->ids = ids_payload(options.model_id, resolved.distribution_id);
  memo->install_dir = install_dir.string();
  const Payload& ids = memo->ids;
  emit_status(hooks.emit, kStatusResolving, ids);

  if (resolved.provider != kModelScopeProvider) {
    throw std::invalid_argument(messages::kOnlyModelScope);
  }
  const DownloadFn download = hooks.open_downloader();
  emit_status(hooks.emit, kStatusDownloadingStarted, ids);

  // A size of 0 is as good as none for the progress target.
  const std::int64_t target_size = resolved.expected.size.value_or(0);
  emit_download_progress(hooks.emit, 0, target_size,
                         with_members(ids, {{"filename", PayloadValue{}}}));
  const fs::path artifact = download(
      temp_root / "download",
      [memo](std::int64_t current, std::int64_t target, const Payload& members) {
        for (const auto& member : members) {
          if (member.key == "filename" && !is_none(member.value)) {
            std::lock_guard<std::mutex> guard(memo->mutex);
            memo->filename = member.value;
          }
        }
        // The client may report on a thread of its own: a callback there is inside this
        // install as well.
        const InsideInstall inside(memo->install_dir);
        emit_download_progress(memo->emit, current, target, with_members(memo->ids, members));
      });

  validate_artifact(resolved.expected, artifact, options.platform);
  std::int64_t final_size = target_size;
  if (final_size == 0) {
    const std::uint64_t measured = path_size(artifact);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    final_size = static_cast<std::int64_t>(measured > kMax ? kMax : measured);
  }
  PayloadValue last_filename;
  {
    std::lock_guard<std::mutex> guard(memo->mutex);
    last_filename = memo->filename;
  }
  emit_download_progress(hooks.emit, final_size, final_size,
                         with_members(ids, {{"filename", last_filename}}));

  const fs::path stage = temp_root / "install";
  make_folders(stage);
  materialize_distribution(resolved.layout, artifact, stage, options.platform);
  // Replaces a quarlo_model.json that the artifact itself may have laid there.
  write_text_file(stage / kManifestFile, resolved.manifest_json(), options.platform);
  write_install_state(stage, resolved.manifest_model_id, resolved.distribution_id,
                      options.platform);
  hooks.validate_layout(stage);
  make_folders(install_dir.parent_path());
  place_install(options, hooks, resolved, stage, install_dir);
  emit_status(hooks.emit, kStatusFinished, ids);
  return join_relpath(install_dir, resolved.entry_relpath);
}

// A staging root's name ends in "-" and the six characters mkdtemp puts there.
bool staging_like_name(const std::string& name) {
  if (name.size() < 8 || name[name.size() - 7] != '-') return false;
  for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

bool is_none(const PayloadValue& value) {
  const Opaque* opaque = std::get_if<Opaque>(&value);
  return opaque && !*opaque;
}

void emit_download_progress(const EmitFn& emit, std::int64_t current_size, std::int64_t target_size,
                            const Payload& members) {
  const auto [current, target] = clamp_progress(current_size, target_size);
  if (!emit) return;
  emit(ProgressEvent{kStatusDownloading, std::make_pair(current, target), {}});
  emit(ProgressEvent{kStatusDownloadingDetail, std::nullopt,
                     with_members({{"current_size", current}, {"target_size", target}}, members)});
}

fs::path distribution_install_dir(const fs::path& models_root, const std::string& model_id,
                                  const std::string& distribution_id) {
  check_folder_id(model_id, messages::kModelWord);
  check_folder_id(distribution_id, messages::kDistributionWord);
  fs::path dir = models_root / model_id / distribution_id;
  check_inside(models_root, dir);
  return dir;
}

fs::path find_installed_dir(const fs::path& models_root, const std::string& model_id,
                            const std::function<std::string()>& resolve_distribution_id) {
  check_folder_id(model_id, messages::kModelWord);
  const std::string distribution_id = resolve_distribution_id();
  fs::path dir = distribution_install_dir(models_root, model_id, distribution_id);
  if (!models::exists(dir)) {
    throw NotInstalledError(messages::not_installed(model_id, distribution_id));
  }
  return dir;
}

fs::path install_model(const InstallOptions& options, const InstallHooks& hooks) {
  check_folder_id(options.model_id, messages::kModelWord);
  const ResolvedDistribution resolved = hooks.resolve();
  const fs::path install_dir =
      distribution_install_dir(options.models_root, options.model_id, resolved.distribution_id);
  // Manifest paths that would lead the writes out of the staging and install folders are
  // refused before anything is touched, like ids.
  check_relpath(resolved.layout.target_relpath, "install.target_relpath", options.platform);
  check_relpath(resolved.entry_relpath, "runtime.entry_relpath", options.platform);

  // Installs of one distribution take turns: a second caller waits, then finds it installed.
  const InstallTurn turn(install_dir.string());
  const bool present = models::exists(install_dir);
  if (present && !options.force) return hooks.load_installed(install_dir);
  // A progress callback of the install under way that asks for it again: that install owns the
  // folder until the callback returns, so this call can neither wait for it nor redo it.
  if (turn.nested()) {
    throw Error(messages::install_in_progress(options.model_id, resolved.distribution_id));
  }
  if (present) remove_tree(install_dir);
  make_folders(options.models_root);
  sweep_stale_staging_roots(options.models_root);
  const StagingRoot staging(options.models_root,
                            options.model_id + "-" + resolved.distribution_id + "-");
  return install_attempt(options, hooks, resolved, staging.path(), install_dir);
}

bool is_not_found_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NotInstalledError&) {
    return true;
  } catch (const OsError& e) {
    return e.errnum() == ENOENT;
  } catch (const fs::filesystem_error& e) {
    return e.code() == std::errc::no_such_file_or_directory;
  } catch (...) {
    rethrow_if_thread_ends();
    return false;
  }
}

fs::path ensure_model(const InstallOptions& options, const InstallHooks& hooks) {
  check_folder_id(options.model_id, messages::kModelWord);
  try {
    return hooks.load_installed(find_installed_dir(
        options.models_root, options.model_id, [&] { return hooks.resolve().distribution_id; }));
  } catch (...) {
    rethrow_if_thread_ends();
    const auto error = std::current_exception();
    const bool missing = hooks.is_not_found ? hooks.is_not_found(error) : is_not_found_error(error);
    if (!missing) throw;
  }
  InstallOptions install = options;
  install.force = false;
  return install_model(install, hooks);
}

bool remove_model(const RemoveOptions& options,
                  const std::function<std::string()>& resolve_distribution_id) {
  check_folder_id(options.model_id, messages::kModelWord);
  const fs::path model_dir = options.models_root / options.model_id;
  check_inside(options.models_root, model_dir);
  if (!models::exists(model_dir)) return false;
  if (!options.has_selector) {
    remove_tree(model_dir);
    return true;
  }
  const fs::path install_dir =
      distribution_install_dir(options.models_root, options.model_id, resolve_distribution_id());
  if (!models::exists(install_dir)) return false;
  remove_tree(install_dir);
  if (models::exists(model_dir) && is_empty_folder(model_dir)) {
    std::error_code ec;
    fs::remove(model_dir, ec);
  }
  return true;
}

StagingRoot::StagingRoot(const fs::path& root, const std::string& prefix) {
  std::string pattern = (root / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw_os_error(errno, (root / (prefix + "XXXXXX")).string());
  path_ = pattern;
  // The lock is taken under a passing name and then renamed, so a sweep never finds the lock
  // file before it is held.
  const fs::path pending = path_ / (std::string(kStagingLockFile) + ".new");
  lock_fd_ = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int err = errno;
  if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX) == 0 &&
      ::rename(pending.c_str(), (path_ / kStagingLockFile).c_str()) == 0) {
    return;
  }
  if (lock_fd_ >= 0) err = errno;
  remove_tree_quietly(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  throw_os_error(err, pending.string());
}

StagingRoot::~StagingRoot() {
  remove_tree_quietly(path_);
  ::close(lock_fd_);
}

void sweep_stale_staging_roots(const fs::path& root) noexcept {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (staging_like_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const fs::path folder = root / name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const int fd =
        ::open((folder / kStagingLockFile).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    // Held: a live attempt (in any process) still works in this folder.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_tree_quietly(folder);
    ::close(fd);
  }
}

}  // namespace velmora::models
