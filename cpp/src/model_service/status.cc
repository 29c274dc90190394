// Model service status: the install status view, recorded installs and progress updates.
#include "velmora/model_service/status.h"

#include "velmora/model_service/messages.h"
#include "velmora/models/installation.h"
#include "velmora/models/messages.h"

namespace velmora::model_service {

namespace {

// A recorded path: nothing when blank, a text as it is, another value as its JSON text.
std::string path_member(const Value& entry, const char* name) {
  const Value value = member_of(entry, name);
  if (json::is_falsy(value)) return "";
  // A non-text path such as the number 5 becomes "5".
  return value.is_string() ? value.get<std::string>() : json::dumps_compact(value);
}

// Every in-progress update sets the status, marks the model as downloading, clears last_error, and
// carries the given detail.
DownloadUpdates active(const char* status, std::optional<Value> detail) {
  DownloadUpdates u;
  u.status = Value(status);
  u.downloading = true;
  u.last_error_kind = DownloadUpdates::ErrorUpdate::kClear;
  u.detail = std::move(detail);
  return u;
}

}  // namespace

// Both paths must be non-blank. The pair comes back in the order install_dir, then entry_path.
std::optional<std::pair<std::string, std::string>> recorded_install(const Value& entry) {
  std::string install_dir = path_member(entry, "install_dir");
  std::string entry_path = path_member(entry, "entry_path");
  if (install_dir.empty() || entry_path.empty()) return std::nullopt;
  return std::make_pair(std::move(install_dir), std::move(entry_path));
}

std::optional<std::string> recorded_installed_at(const Value& entry) {
  const Value value = member_of(entry, "installed_at");
  // Only a string counts, and any other type gives nothing.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

Value install_status(const Selection& s, const Value& entry, const Value& summary,
                     bool verify_paths, const std::optional<VerifiedInstall>& verified) {
  // When verify_paths is set, the verified result replaces the stored installed flag, both paths
  // and runtime_files. Without a verified install, all of these are cleared.
  bool installed = !json::is_falsy(member_of(entry, "installed"));
  Value entry_path = member_of(entry, "entry_path");
  Value install_dir = member_of(entry, "install_dir");
  Value runtime_files = Value::object();
  if (verify_paths) {
    installed = verified.has_value();
    entry_path = verified ? Value(verified->entry_path) : Value(nullptr);
    install_dir = verified ? Value(verified->install_dir) : Value(nullptr);
    if (verified) runtime_files = verified->runtime_files;
  }
  const Value stored_status = member_of(entry, "status");
  std::string status = installed ? "installed" : "not_installed";
  // A truthy stored status always wins, so a verified install with stored status "error" stays
  // "error". Only "not_installed" is raised to "installed".
  if (!json::is_falsy(stored_status)) status = python_str(stored_status);
  if (installed && status == "not_installed") status = "installed";
  const Value download = member_of(entry, "download");

  Value out = Value::object();
  // fields() is called on a local copy, and each name in kSelectionFields receives the value
  // fields() holds at the same index.
  Selection copy = s;
  const auto fields = copy.fields();
  for (std::size_t i = 0; i < kSelectionFields.size(); ++i) out[kSelectionFields[i]] = *fields[i];
  out["installed"] = installed;
  out["downloading"] = member_of(summary, "downloading");
  out["percent"] = member_of(summary, "percent");
  out["status"] = status;
  out["last_error"] = member_of(entry, "last_error");
  out["detail"] = member_of(summary, "detail");
  out["entry_path"] = entry_path;
  out["install_dir"] = install_dir;
  out["runtime_files"] = runtime_files;
  out["verified_at"] = member_of(entry, "verified_at");
  out["installed_at"] = member_of(entry, "installed_at");
  // A non-map download record is reported as an empty map.
  out["download"] = download.is_object() ? download : Value::object();
  return out;
}

std::optional<std::string> not_downloadable_message(const Value& catalog_distribution,
                                                    const std::string& model_id,
                                                    const std::string& distribution) {
  // A truthy downloadable flag gives no message. A missing or false flag gives the
  // not-downloadable text.
  if (!json::is_falsy(member_of(catalog_distribution, "downloadable"))) return std::nullopt;
  return messages::not_downloadable(model_id, distribution);
}

void check_selection_ids(const std::string& model_id,
                         const std::optional<std::string>& distribution) {
  models::check_folder_id(model_id, models::messages::kModelWord);
  if (distribution) models::check_folder_id(*distribution, models::messages::kDistributionWord);
}

std::string catalog_install_dir(const Value& catalog_distribution, const std::string& entry_path) {
  // A missing runtime or entry_relpath reads as null, which python_str turns into the text "None",
  // and that text is passed on as the relative path.
  const Value rel = member_of(member_of(catalog_distribution, "runtime"), "entry_relpath");
  return install_dir_from_entry_path(entry_path,
                                     rel.is_string() ? rel.get<std::string>() : python_str(rel));
}

Value size_detail(std::int64_t current, std::int64_t target) {
  Value d = Value::object();
  d["current_size"] = current;
  d["target_size"] = target;
  d["filename"] = nullptr;
  return d;
}

DownloadUpdates queued_updates(std::int64_t target_size) {
  // The size detail starts at 0 of the catalog target.
  DownloadUpdates u = active("queued", size_detail(0, target_size));
  return u;
}

std::optional<DownloadUpdates> progress_updates(const std::string& status,
                                                const ProgressPayload& payload) {
  if (status == "downloading") {
    const auto [current, total] = payload.sizes();
    return active("downloading", size_detail(current, total));
  }
  if (status == "downloading_detail") return active("downloading", payload.detail());
  if (status == "resolving") return active("resolving", size_detail(0, payload.catalog_size()));
  if (status == "finished") {
    const std::int64_t size = payload.catalog_size();
    DownloadUpdates u = active("finished", size_detail(size, size));
    u.downloading = false;
    return u;
  }
  return std::nullopt;
}

}  // namespace velmora::model_service
