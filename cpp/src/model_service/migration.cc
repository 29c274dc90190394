// Legacy layout migration: candidates, materialisation with a rollback that keeps the user's
// files, and the per-root lock.
#include "velmora/model_service/migration.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "velmora/common/error.h"
#include "velmora/common/files.h"
#include "velmora/model_service/messages.h"
#include "velmora/model_service/state.h"
#include "velmora/models/installation.h"
#include "velmora/models/messages.h"

namespace velmora::model_service {
namespace fs = std::filesystem;

namespace {

// A rename, or a copy and removal of the source where the two lie on different volumes.
void move_file(const fs::path& from, const fs::path& to) {
  // A plain rename when both paths lie on one volume. On cross_device_link the file is copied over
  // any existing target and the source is removed. Any other rename error, or a failed copy or
  // removal, throws with the path involved.
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw_os_error(ec.value(), from.string());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw_os_error(ec.value(), to.string());
  fs::remove(from, ec);
  if (ec) throw_os_error(ec.value(), from.string());
}

}  // namespace

// Lists legacy files to move into the per-distribution layout. small.bin is preferred over
// ggml-small.bin, and the VAD model is checked on its own. A candidate is skipped when its target
// folder already exists.
std::vector<LegacyCandidate> legacy_candidates(const fs::path& models_root) {
  std::vector<LegacyCandidate> out;
  for (const char* name : {"small.bin", "ggml-small.bin"}) {
    const fs::path file = models_root / name;
    if (!models::exists(file)) continue;
    if (!models::exists(models_root / kLegacyWhisperModelId / kLegacyWhisperDistribution)) {
      out.push_back(
          {kLegacyWhisperModelId, kLegacyWhisperDistribution, "payload/ggml-small.bin", file});
    }
    break;  // the first that exists wins; the other stays where it is
  }
  const fs::path vad = models_root / "vad" / "silero_vad_v4.onnx";
  if (models::exists(vad) &&
      !models::exists(models_root / kDefaultVadModelId / kDefaultVadDistribution)) {
    out.push_back({kDefaultVadModelId, kDefaultVadDistribution, "payload/model.onnx", vad});
  }
  return out;
}

// Writes the install state file as two-space-indented JSON ending in a newline. It holds both ids,
// the current time and a fixed source marker.
void write_legacy_install_state(const fs::path& install_dir, const std::string& model_id,
                                const std::string& distribution, paths::Platform platform) {
  Value record = Value::object();
  record["model_id"] = model_id;
  record["distribution_id"] = distribution;
  record["installed_at"] = now_iso();
  record["source"] = "velmora-legacy-migration";
  models::write_text_file(install_dir / models::kInstallStateFile,
                          json::dumps_indent2(record) + "\n", platform);
}

// Moves the source files into models_root/model/distribution, then writes the manifest and state
// files and checks the required files. An existing folder counts as already migrated, and nothing
// is moved then. Ids are checked before becoming folder names, and each target must stay inside
// the install folder.
fs::path materialize_legacy_distribution(const fs::path& models_root, const LegacyInstall& install,
                                         paths::Platform platform) {
  models::check_folder_id(install.model_id, models::messages::kModelWord);
  models::check_folder_id(install.distribution, models::messages::kDistributionWord);
  const fs::path install_dir = models_root / install.model_id / install.distribution;
  if (models::exists(install_dir)) return install_dir / install.entry_relpath;
  files::make_dirs(install_dir);

  std::vector<std::pair<fs::path, fs::path>> moved;  // (target, where it was)
  try {
    for (const auto& [relpath, source] : install.source_files) {
      const fs::path target = install_dir / relpath;
      models::check_inside(install_dir, target);
      files::make_dirs(target.parent_path());
      move_file(source, target);
      // A pair is recorded only after its move succeeded, so the rollback never moves back a file
      // that did not arrive.
      moved.emplace_back(target, source);
    }
    models::write_text_file(install_dir / models::kManifestFile, install.manifest_text + "\n",
                            platform);
    write_legacy_install_state(install_dir, install.model_id, install.distribution, platform);
    for (const auto& relpath : install.required_files) {
      const fs::path required = install_dir / relpath;
      if (!models::exists(required)) {
        throw FileMissing(messages::migrated_required_missing(required.string()));
      }
    }
    return install_dir / install.entry_relpath;
  } catch (...) {
    // The user's files go back first; the folder is removed only when all of them are back,
    // so a model file is never deleted with it.
    bool all_back = true;
    // Reverse order undoes the later moves first.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      try {
        move_file(it->first, it->second);
      } catch (...) {
        // rethrow_if_thread_ends may let the current exception escape here; otherwise the file
        // counts as not back and the loop goes on.
        rethrow_if_thread_ends();
        all_back = false;
      }
    }
    if (all_back) models::remove_tree_quietly(install_dir);
    throw;
  }
}

namespace {

// The lock that serialises first passes over one models root.
std::mutex& migration_lock(const std::string& models_root) {
  // The guard and the map are never destroyed. Each root's mutex sits behind a unique_ptr, so the
  // returned reference stays valid while the map grows.
  static std::mutex* guard = new std::mutex();
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(*guard);
  auto& slot = (*locks)[models_root];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

// existed is read before materialising, so only a distribution this call created gets logged.
fs::path migrate_legacy_distribution(const LegacyPort& port, const fs::path& models_root,
                                     LegacyInstall install) {
  port.describe(install);
  const bool existed = models::exists(models_root / install.model_id / install.distribution);
  const fs::path entry = materialize_legacy_distribution(models_root, install, port.platform);
  if (!existed) {
    log::emit(port.logger, log::Level::kInfo,
              messages::migrated(install.model_id, install.distribution));
  }
  return entry;
}

std::vector<std::pair<std::string, std::string>> migrate_legacy_model_layout(
    const LegacyPort& port, const fs::path& models_root) {
  const std::string key = models_root.string();
  // The check repeats under the lock, so a thread that waited while another ran the pass sees the
  // mark and returns nothing.
  if (port.migrated(key)) return {};
  std::lock_guard lock(migration_lock(key));
  if (port.migrated(key)) return {};
  std::vector<std::pair<std::string, std::string>> result;
  for (const LegacyCandidate& c : legacy_candidates(models_root)) {
    LegacyInstall install;
    install.model_id = c.model_id;
    install.distribution = c.distribution;
    install.source_files.emplace_back(c.relpath, c.source);
    const fs::path entry = migrate_legacy_distribution(port, models_root, std::move(install));
    result.emplace_back(state_key(c.model_id, c.distribution), entry.string());
  }
  // The root is marked only after every candidate went through; an exception leaves it unmarked,
  // so a later call tries again.
  port.mark_migrated(key);
  return result;
}

}  // namespace velmora::model_service
