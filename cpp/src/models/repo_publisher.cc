// Publishing tool rules: repository ids, downloadability, timestamps, the JSON layout, payload
// inspection, remote comparisons, the upload run and the round-trip verification.
#include "velmora/models/repo_publisher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "velmora/common/error.h"
#include "velmora/common/files.h"
#include "velmora/common/text.h"
#include "velmora/models/content.h"
#include "velmora/models/installation.h"
#include "velmora/models/messages.h"
#include "velmora/paths/pure_path.h"

namespace velmora::models::publisher {

// No repo id at all, or one that contains kPlaceholderRepoId anywhere in its text, counts as a
// placeholder.
bool is_placeholder_repo_id(const std::optional<std::string>& repo_id) {
  return !repo_id || repo_id->find(kPlaceholderRepoId) != std::string::npos;
}

// For example, name_space "ns", model "m" and distribution "d" give "ns/m-d".
std::string default_repo_id(const std::string& name_space, const std::string& model_id,
                            const std::string& distribution_id) {
  return name_space + "/" + model_id + "-" + distribution_id;
}

// Downloadable means all of these hold: the provider is modelscope, the repo id is real, and both
// digest and size are present. A "file" artifact also needs a non-empty remote_path and a
// "snapshot" must have none; any other kind passes on the earlier checks alone.
bool distribution_is_downloadable(const DistributionFacts& facts) {
  if (facts.provider != "modelscope") return false;
  if (is_placeholder_repo_id(facts.repo_id)) return false;
  if (!facts.has_sha256 || !facts.has_size) return false;
  if (facts.artifact_kind == "file") return facts.remote_path && !facts.remote_path->empty();
  if (facts.artifact_kind == "snapshot") return !facts.remote_path;
  return true;
}

std::string local_iso_now() {
  // The UTC form of the local wall-clock time, without its "+00:00".
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  // tm_gmtoff is the local offset from UTC in seconds, so for UTC+8 the instant is moved forward
  // 28800 s and its UTC text reads as local wall-clock time.
  std::string text = utc_iso(now + std::chrono::seconds(tm.tm_gmtoff));
  // Cutting six characters assumes utc_iso always ends in a six-character offset.
  return text.substr(0, text.size() - 6);
}

void write_json_file(const std::filesystem::path& path, const json::Value& data,
                     paths::Platform platform) {
  // The JSON is written with two-space indentation and a trailing newline.
  write_text_file(path, json::dumps_indent2(data) + "\n", platform);
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kManagedManifest = "quarlo_model.json";

// On Windows the manifest name matches without regard to ASCII case, as the file system there
// treats it; elsewhere the match is exact.
bool manifest_name_matches(const std::string& name, paths::Platform platform) {
  if (platform != paths::Platform::kWindows) return name == kManagedManifest;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == kManagedManifest;
}

// The sub-folders of `dir` by name; none for a missing or unreadable folder.
std::vector<std::string> subfolders(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  // An error while advancing stops the scan, so the folders already found are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // An entry whose kind cannot be read counts as not being a folder and is skipped.
    if (it->is_directory(kind_ec)) names.push_back(it->path().filename().string());
  }
  return names;
}

bool holds_manifest(const fs::path& dir, paths::Platform platform) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Any entry with the manifest's name counts, whether it is a file or a folder.
    if (manifest_name_matches(it->path().filename().string(), platform)) return true;
  }
  return false;
}

bool allowed(const std::optional<std::set<std::string>>& filter, const std::string& id) {
  // No filter admits every id; a filter that is present, even an empty one, admits only its
  // members.
  return !filter || filter->count(id) != 0;
}

// The member `key` of `object` as an object: added empty at the end when missing.
json::Value& object_member(json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) {
    object[key] = json::Value::object();
    return object[key];
  }
  // A member that exists but is not an object, null included, is rejected rather than overwritten.
  if (!it->is_object()) {
    throw KindError(std::string("distribution 的 `") + key + "` 必须是对象。");
  }
  return *it;
}

}  // namespace

// Looks exactly two levels deep for <model>/<distribution> folders that hold the manifest, sorts
// them, then applies the filters.
std::vector<ManagedCandidate> scan_managed_root(const fs::path& root,
                                                const DiscoveryFilters& filters,
                                                paths::Platform platform) {
  std::vector<ManagedCandidate> found;
  for (const std::string& model : subfolders(root)) {
    for (const std::string& dist : subfolders(root / model)) {
      if (holds_manifest(root / model / dist, platform)) found.push_back({model, dist});
    }
  }
  auto key = [platform](const std::string& name) {
    if (platform != paths::Platform::kWindows) return name;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
  };
  // On Windows the sort folds case, so ("alpha","x") comes before ("Beta","y"); elsewhere byte
  // order puts "Beta" first, because 'B' sorts before 'a'.
  std::sort(found.begin(), found.end(), [&](const ManagedCandidate& a, const ManagedCandidate& b) {
    return std::pair(key(a.model_id), key(a.distribution_id)) <
           std::pair(key(b.model_id), key(b.distribution_id));
  });
  std::vector<ManagedCandidate> kept;
  for (auto& candidate : found) {
    if (!allowed(filters.model_ids, candidate.model_id)) continue;
    if (!allowed(filters.distribution_ids, candidate.distribution_id)) continue;
    kept.push_back(std::move(candidate));
  }
  return kept;
}

void require_payload_dir(const fs::path& payload_dir) {
  std::error_code ec;
  // symlink_status is used so that a dangling symlink still counts as present. On an error the
  // status reads as not-found, and the payload is reported as missing.
  if (!fs::exists(fs::symlink_status(payload_dir, ec))) {
    throw MissingPathError(messages::kPayloadMissing + payload_dir.string());
  }
}

void require_same_model_id(const std::string& folder_model_id,
                           const std::string& manifest_model_id) {
  if (folder_model_id != manifest_model_id) {
    throw std::invalid_argument(messages::model_id_mismatch(folder_model_id, manifest_model_id));
  }
}

fs::path catalog_manifest_path(const fs::path& catalog_dir, const std::string& model_id) {
  fs::path path = catalog_dir / (model_id + ".json");
  std::error_code ec;
  // A failed existence check is reported as a missing catalog manifest.
  if (!fs::exists(path, ec)) throw MissingPathError(messages::kCatalogMissing + path.string());
  return path;
}

// Returns the index of the first entry whose string "id" equals distribution_id. Entries with no
// id or a non-string id are passed over. A "distributions" that is not a list, or a non-object
// entry met before the match, throws KindError; no list or no match throws
// UnknownDistributionError.
std::size_t distribution_index(const json::Value& data, const std::string& distribution_id) {
  auto list = data.find("distributions");
  if (list != data.end()) {
    if (!list->is_array()) throw KindError("manifest 的 `distributions` 必须是列表。");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json::Value& entry = (*list)[i];
      if (!entry.is_object()) throw KindError("distribution 条目必须是对象。");
      auto id = entry.find("id");
      if (id != entry.end() && id->is_string() && id->get<std::string>() == distribution_id) {
        return i;
      }
    }
  }
  throw UnknownDistributionError(messages::unknown_distribution(distribution_id));
}

json::Value& find_distribution(json::Value& data, const std::string& distribution_id) {
  // The index is checked first, so operator[] always reaches an existing element rather than
  // adding one.
  return data["distributions"][distribution_index(data, distribution_id)];
}

// Works on a copy of the entry. It overwrites the source, artifact and install fields that
// describe where and what the payload is, and keeps every other member. The digest and size are
// computed from the payload on disk at call time.
json::Value normalize_distribution(const json::Value& entry, const PayloadInspection& payload,
                                   const std::string& repo_id, const std::string& revision,
                                   paths::Platform platform) {
  json::Value out = entry;
  json::Value& source = object_member(out, "source");
  source["provider"] = "modelscope";
  source["repo_id"] = repo_id;
  source["revision"] = revision;
  source["remote_path"] =
      payload.remote_path ? json::Value(*payload.remote_path) : json::Value(nullptr);
  // The include patterns are always reset to an empty list.
  source["include_patterns"] = json::Value::array();
  json::Value& artifact = object_member(out, "artifact");
  artifact["kind"] = payload.artifact_kind;
  artifact["archive_format"] = nullptr;
  artifact["sha256"] = path_sha256(payload.artifact_path, platform);
  artifact["size"] = path_size(payload.artifact_path);
  json::Value& install = object_member(out, "install");
  // Only a snapshot gets target_relpath set; a file artifact keeps whatever the entry already had.
  if (payload.artifact_kind == "snapshot") install["target_relpath"] = "payload";
  install["extract"] = false;
  install["strip_top_level"] = false;
  return out;
}

void replace_distribution(json::Value& data, const std::string& distribution_id,
                          const json::Value& normalized) {
  json::Value& entry = find_distribution(data, distribution_id);
  entry = normalized;
}

// The document is taken by value, so the caller's copy is left untouched. It is validated after
// the replacement and before the write, so a document that fails the checks is never written.
void sync_distribution_in_manifest(const fs::path& file, json::Value data,
                                   const std::string& distribution_id,
                                   const json::Value& normalized, const ManifestChecks& checks,
                                   paths::Platform platform) {
  replace_distribution(data, distribution_id, normalized);
  checks.model(data);
  write_json_file(file, data, platform);
}

json::Value read_json_file(const fs::path& path) {
  const std::string bytes = files::read_all(path);
  // The bytes are checked as UTF-8 before parsing, so invalid text is reported as an encoding
  // error and not as a parse error.
  if (auto error = text::utf8_error(bytes)) throw std::invalid_argument(*error);
  json::Value data = json::parse(bytes);
  if (!data.is_object()) throw KindError("JSON 文件的顶层必须是对象: " + path.string());
  return data;
}

std::vector<std::string> iter_payload_files(const fs::path& payload_dir) {
  std::vector<std::string> out;
  for (const TreeFile& file : file_set(payload_dir)) out.push_back(file.relpath);
  // std::string compares bytes, which for UTF-8 is code-point order.
  std::sort(out.begin(), out.end());
  return out;
}

// One file and no subfolder makes a "file" artifact, with the file's relative path as its remote
// path. Anything else is a "snapshot" of the whole folder, so "model.bin" alone is a file, while
// "model.bin" plus any subfolder is a snapshot.
PayloadInspection inspect_payload(const fs::path& payload_dir) {
  std::error_code ec;
  if (!fs::is_directory(payload_dir, ec)) {
    throw MissingPathError(messages::kPayloadDirMissing + payload_dir.string());
  }
  std::vector<std::string> files = iter_payload_files(payload_dir);
  if (files.empty()) throw std::invalid_argument(messages::kPayloadDirEmpty + payload_dir.string());
  bool has_subfolder = !subfolders(payload_dir).empty();
  PayloadInspection out;
  if (files.size() == 1 && !has_subfolder) {
    out.artifact_kind = "file";
    out.artifact_path = payload_dir / files.front();
    out.remote_path = files.front();
  } else {
    out.artifact_kind = "snapshot";
    out.artifact_path = payload_dir;
  }
  out.file_paths = std::move(files);
  return out;
}

bool is_tree_entry(const std::optional<std::string>& type) { return type && *type == "tree"; }

std::set<std::string> remote_paths(const RemoteFiles& files) {
  std::set<std::string> out;
  for (const auto& [path, record] : files) out.insert(path);
  return out;
}

// A file artifact exists remotely only when its exact remote path is listed. A snapshot counts as
// existing as soon as any listed path is not a managed metadata file, even one the local payload
// lacks.
bool artifact_exists_remotely(const PayloadInspection& payload,
                              const std::set<std::string>& remote) {
  if (payload.artifact_kind == "file") {
    return payload.remote_path && remote.count(*payload.remote_path) != 0;
  }
  const auto& metadata = managed_metadata_files();
  return std::any_of(remote.begin(), remote.end(),
                     [&](const std::string& path) { return metadata.count(path) == 0; });
}

namespace {

// Size first, then the digest, of one local file against its remote record.
bool same_file(const RemoteFile& remote, const fs::path& local, paths::Platform platform) {
  if (!remote.sha256) return false;
  if (remote.size_error) std::rethrow_exception(remote.size_error);
  if (!remote.size) return false;
  if (*remote.size < 0 || static_cast<std::uint64_t>(*remote.size) != path_size(local)) {
    return false;
  }
  return *remote.sha256 == path_sha256(local, platform);
}

}  // namespace

// Unchanged needs the artifact to exist remotely. A file must match its remote record. For a
// snapshot, the set of non-metadata remote paths must equal the local file set exactly, so one
// extra remote file already makes it changed, and then every file must match.
bool artifact_is_unchanged(const PayloadInspection& payload, const fs::path& payload_dir,
                           const RemoteFiles& files, paths::Platform platform) {
  if (!artifact_exists_remotely(payload, remote_paths(files))) return false;
  if (payload.artifact_kind == "file") {
    if (!payload.remote_path) return false;
    auto it = files.find(*payload.remote_path);
    if (it == files.end()) return false;
    return same_file(it->second, payload.artifact_path, platform);
  }
  std::set<std::string> remote;
  for (const auto& [path, record] : files) {
    if (managed_metadata_files().count(path) == 0) remote.insert(path);
  }
  if (remote != std::set<std::string>(payload.file_paths.begin(), payload.file_paths.end())) {
    return false;
  }
  for (const std::string& rel : payload.file_paths) {
    // files.at cannot fail here, because the path sets were just found equal.
    if (!same_file(files.at(rel), payload_dir / rel, platform)) return false;
  }
  return true;
}

std::vector<std::string> candidate_revisions(const std::string& requested) {
  // "main" also tries "master"; any other revision is tried alone.
  if (requested == "main") return {requested, "master"};
  return {requested};
}

// Candidates are tried in order, and empty listings are skipped. The first listing that contains
// the artifact wins. Failing that, the last non-empty listing of a candidate other than the
// requested one is kept. For example, when both "main" and "master" lack the artifact and "master"
// is non-empty, the result is "master" with its files. When no candidate qualifies, the result is
// the requested revision with no files.
RemoteRevision resolve_remote_revision(const std::string& requested,
                                       const PayloadInspection& payload,
                                       const std::function<RemoteFiles(const std::string&)>& list) {
  RemoteRevision selected{requested, {}};
  for (const std::string& candidate : candidate_revisions(requested)) {
    RemoteFiles files = list(candidate);
    if (files.empty()) continue;
    if (artifact_exists_remotely(payload, remote_paths(files))) {
      return {candidate, std::move(files)};
    }
    if (candidate != requested) selected = {candidate, std::move(files)};
  }
  return selected;
}

// Lists the remote paths that are neither in the local payload nor managed metadata; a file
// artifact plans none.
std::vector<std::string> planned_snapshot_deletions(const PayloadInspection& payload,
                                                    const std::set<std::string>& remote) {
  std::vector<std::string> out;
  if (payload.artifact_kind != "snapshot") return out;
  const std::set<std::string> local(payload.file_paths.begin(), payload.file_paths.end());
  for (const std::string& path : remote) {  // a std::set is already in byte order
    if (local.count(path) == 0 && managed_metadata_files().count(path) == 0) out.push_back(path);
  }
  return out;
}

std::string timestamp_slug() {
  const std::time_t seconds = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char text[32];
  // The format yields 15 characters, so the 32-byte buffer always holds it and strftime never
  // returns 0 here.
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &tm);
  return text;
}

// Returns the sorted paths that delete_files reports. A file artifact and a snapshot with nothing
// stale both return an empty list.
std::vector<std::string> upload_payload(RepoClient& client, const PayloadInspection& payload,
                                        const fs::path& payload_dir,
                                        const RepoClient::Commit& commit) {
  if (payload.artifact_kind == "file") {
    client.upload_file(payload.artifact_path, payload.remote_path.value_or(""), commit);
    return {};
  }
  // Stale files are deleted only once the new payload is in the repository.
  const std::set<std::string> before =
      remote_paths(client.list_files(commit.repo_id, commit.revision));
  client.upload_folder(payload_dir, commit);
  // Stale paths are computed from the listing taken before the upload, so files the upload just
  // added are never among them.
  const std::vector<std::string> stale = planned_snapshot_deletions(payload, before);
  if (stale.empty()) return {};
  std::vector<std::string> deleted = client.delete_files(commit.repo_id, stale, commit.revision);
  std::sort(deleted.begin(), deleted.end());
  return deleted;
}

void check_upload_flags(const UploadOptions& options) {
  // force cannot be combined with either skip option; the check fails before any target is
  // touched.
  if (options.force && (options.skip_existing || options.skip_unchanged)) {
    throw std::invalid_argument(messages::kForceWithSkip);
  }
}

std::string upload_repo_id(const std::optional<std::string>& repo_id,
                           const std::optional<std::string>& name_space,
                           const std::string& model_id, const std::string& distribution_id) {
  // A real stored repo id is used as is; a placeholder needs a non-empty namespace to build the
  // default id.
  if (!is_placeholder_repo_id(repo_id)) return *repo_id;
  if (!name_space || name_space->empty()) {
    throw std::invalid_argument(messages::placeholder_repo_id(model_id, distribution_id));
  }
  return default_repo_id(*name_space, model_id, distribution_id);
}

std::string requested_revision(const std::optional<std::string>& revision) {
  // A missing or empty revision falls back to "main".
  return revision && !revision->empty() ? *revision : "main";
}

std::string commit_message(const std::string& model_id, const std::string& distribution_id) {
  return messages::commit_message(model_id, distribution_id);
}

std::string commit_description(const std::string& timestamp) {
  return messages::commit_description(timestamp);
}

json::Value normalized_entry(const json::Value& entry, const PayloadInspection& payload,
                             const std::string& repo_id, const std::string& revision,
                             const ManifestChecks& checks, paths::Platform platform) {
  json::Value out = normalize_distribution(entry, payload, repo_id, revision, platform);
  checks.distribution(out);
  return out;
}

namespace {

// A text member of an object, none when missing or null; KindError for another kind.
std::optional<std::string> optional_text(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw KindError(std::string("`") + key + "` 必须是字符串。");
  return it->get<std::string>();
}

// A non-object parent throws KindError; a missing key throws MissingKeyError.
const json::Value& member(const json::Value& object, const char* key) {
  if (!object.is_object()) throw KindError(std::string("`") + key + "` 的上级必须是对象。");
  auto it = object.find(key);
  if (it == object.end()) throw MissingKeyError(key);
  return *it;
}

json::Value text_list(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Writes the normalised entry into both manifests. Both documents are validated before either
// file is written, so a failure never leaves them disagreeing.
void rewrite_manifests(json::Value& catalog_doc, const ManagedTarget& target,
                       const json::Value& normalized, const ManifestChecks& checks,
                       paths::Platform platform) {
  replace_distribution(catalog_doc, target.distribution_id, normalized);
  checks.model(catalog_doc);
  // The managed manifest is read from disk again and both documents are checked before either
  // write. A failed check therefore leaves both files as they were, though a failure during the
  // second write can still leave the two disagreeing.
  json::Value managed_doc = read_json_file(target.managed_manifest_path);
  replace_distribution(managed_doc, target.distribution_id, normalized);
  checks.model(managed_doc);
  write_json_file(target.catalog_manifest_path, catalog_doc, platform);
  write_json_file(target.managed_manifest_path, managed_doc, platform);
}

// Reads both manifests and the payload, then decides between uploading and skipping from what the
// repository already holds. It normalises the entry, performs the chosen action, and returns a
// report row. Remote calls happen only after both manifests are known to contain the distribution.
json::Value upload_one(const ManagedTarget& target, const UploadOptions& options,
                       RepoClient& client, const ManifestChecks& checks, paths::Platform platform) {
  json::Value managed_doc = read_json_file(target.managed_manifest_path);
  json::Value catalog_doc = read_json_file(target.catalog_manifest_path);
  const json::Value managed_entry = find_distribution(managed_doc, target.distribution_id);
  // The result is discarded: this only makes a catalog that lacks the distribution throw before
  // any remote call.
  find_distribution(catalog_doc, target.distribution_id);
  const PayloadInspection payload = inspect_payload(target.payload_dir);

  json::Value source = json::Value::object();
  // A missing or null source becomes an empty object, so the repo id and revision read below come
  // out as none.
  if (auto it = managed_entry.find("source"); it != managed_entry.end() && !it->is_null()) {
    source = *it;
  }
  const std::string repo_id = upload_repo_id(optional_text(source, "repo_id"), options.name_space,
                                             target.model_id, target.distribution_id);
  const std::string requested = requested_revision(optional_text(source, "revision"));
  RepoClient::Commit commit{repo_id, requested,
                            commit_message(target.model_id, target.distribution_id),
                            commit_description(timestamp_slug())};

  const bool exists = client.repo_exists(repo_id);
  bool artifact_exists = false;
  bool unchanged = false;
  std::string action = "upload";
  std::vector<std::string> planned;
  if (exists) {
    RemoteRevision remote = resolve_remote_revision(
        requested, payload,
        [&](const std::string& rev) { return client.list_files(repo_id, rev); });
    // Later uploads target the revision actually found remotely, which may be "master" when "main"
    // was asked for.
    commit.revision = remote.revision;
    const std::set<std::string> paths = remote_paths(remote.files);
    artifact_exists = artifact_exists_remotely(payload, paths);
    if (payload.artifact_kind == "snapshot") planned = planned_snapshot_deletions(payload, paths);
    // With force the artifact is always uploaded. Otherwise skip_existing wins over
    // skip_unchanged, and "unchanged" is computed only when the artifact exists and force is off.
    if (artifact_exists && !options.force) {
      unchanged = artifact_is_unchanged(payload, target.payload_dir, remote.files, platform);
      if (options.skip_existing) {
        action = "skip_existing";
      } else if (options.skip_unchanged && unchanged) {
        action = "skip_unchanged";
      }
    }
  }
  // The entry is normalised on every path, dry runs included, so digests and sizes are computed
  // even when nothing is written.
  json::Value normalized =
      normalized_entry(managed_entry, payload, repo_id, commit.revision, checks, platform);

  std::string status;
  std::optional<std::vector<std::string>> deleted;
  if (options.dry_run) {
    // A dry run writes neither manifest and leaves deleted empty, so the row gets no
    // deleted_remote_files key.
    status = "dry_run";
  } else if (action == "skip_existing") {
    status = "skipped_existing";
    deleted.emplace();
  } else if (action == "skip_unchanged") {
    // An unchanged artifact is not re-uploaded, but both manifests are still rewritten with the
    // normalised entry.
    rewrite_manifests(catalog_doc, target, normalized, checks, platform);
    status = "skipped_unchanged";
    deleted.emplace();
  } else {
    client.create_repo(repo_id, options.visibility, options.license_name);
    try {
      deleted = upload_payload(client, payload, target.payload_dir, commit);
    } catch (...) {
      rethrow_if_thread_ends();
      // A repository without a "main" branch takes the payload at "master"; any other
      // failure is the caller's to see.
      if (commit.revision != "main" || client.revision_exists(repo_id, "main")) throw;
      // On this fallback the normalised entry is built again, so the manifests record "master"
      // rather than the requested "main".
      commit.revision = "master";
      deleted = upload_payload(client, payload, target.payload_dir, commit);
      normalized =
          normalized_entry(managed_entry, payload, repo_id, commit.revision, checks, platform);
    }
    rewrite_manifests(catalog_doc, target, normalized, checks, platform);
    status = "uploaded";
  }

  json::Value row = json::Value::object();
  row["model_id"] = target.model_id;
  row["distribution_id"] = target.distribution_id;
  row["repo_id"] = repo_id;
  row["requested_revision"] = requested;
  row["revision"] = commit.revision;
  row["repo_exists"] = exists;
  row["artifact_exists"] = artifact_exists;
  row["unchanged"] = unchanged;
  row["artifact_kind"] = normalized["artifact"]["kind"];
  row["remote_path"] = normalized["source"]["remote_path"];
  row["sha256"] = normalized["artifact"]["sha256"];
  row["size"] = normalized["artifact"]["size"];
  row["planned_action"] = action;
  row["planned_deletions"] = text_list(planned);
  if (deleted) row["deleted_remote_files"] = text_list(*deleted);
  row["status"] = status;
  row["managed_manifest_path"] = target.managed_manifest_path.string();
  row["catalog_manifest_path"] = target.catalog_manifest_path.string();
  return row;
}

}  // namespace

// The flags are checked once up front. Targets run in order, and an exception from any one of them
// ends the run without returning the rows already made.
std::vector<json::Value> upload_managed_distributions(const std::vector<ManagedTarget>& targets,
                                                      const UploadOptions& options,
                                                      RepoClient& client,
                                                      const ManifestChecks& checks,
                                                      paths::Platform platform) {
  check_upload_flags(options);
  std::vector<json::Value> rows;
  for (const ManagedTarget& target : targets) {
    rows.push_back(upload_one(target, options, client, checks, platform));
  }
  return rows;
}

// When either side is missing, both matches stay false and the size and digest keys are left out.
// An existence check that errors counts as missing.
json::Value compare_path_pair(const fs::path& source, const fs::path& installed,
                              paths::Platform platform) {
  std::error_code ec;
  const bool source_exists = fs::exists(source, ec);
  const bool installed_exists = fs::exists(installed, ec);
  json::Value out = json::Value::object();
  out["source_path"] = source.string();
  out["installed_path"] = installed.string();
  out["source_exists"] = source_exists;
  out["installed_exists"] = installed_exists;
  out["size_match"] = false;
  out["sha256_match"] = false;
  if (!source_exists || !installed_exists) return out;
  const std::uint64_t source_size = path_size(source);
  const std::uint64_t installed_size = path_size(installed);
  const std::string source_sha256 = path_sha256(source, platform);
  const std::string installed_sha256 = path_sha256(installed, platform);
  out["size_match"] = source_size == installed_size;
  out["sha256_match"] = source_sha256 == installed_sha256;
  out["source_size"] = source_size;
  out["installed_size"] = installed_size;
  out["source_sha256"] = source_sha256;
  out["installed_sha256"] = installed_sha256;
  return out;
}

fs::path distribution_artifact_source_path(const fs::path& payload_dir, const json::Value& entry) {
  const json::Value& kind = member(member(entry, "artifact"), "kind");
  // Any kind other than the string "file" maps to the whole payload folder.
  if (!(kind.is_string() && kind.get<std::string>() == "file")) return payload_dir;
  const json::Value& remote_path = member(member(entry, "source"), "remote_path");
  // A file artifact must name its remote path, since the artifact is that path inside the payload
  // folder.
  if (remote_path.is_null()) {
    throw std::invalid_argument(messages::kFileWithoutRemotePath);
  }
  if (!remote_path.is_string()) throw KindError("`remote_path` 必须是字符串。");
  return payload_dir / remote_path.get<std::string>();
}

namespace {

fs::path relative_text(const json::Value& value, const char* what) {
  if (!value.is_string()) throw KindError(std::string("`") + what + "` 必须是字符串。");
  return value.get<std::string>();
}

// Needs the "size_match" and "sha256_match" keys that compare_path_pair always sets.
bool matched(const json::Value& comparison) {
  return comparison["size_match"].get<bool>() && comparison["sha256_match"].get<bool>();
}

}  // namespace

// Every structural check runs before any comparison, so a malformed entry throws instead of
// producing a row. Success needs the entry file, the artifact, each runtime file and each required
// file to match in both size and digest.
json::Value verify_installed(const ManagedTarget& target, const json::Value& entry,
                             const InstalledCopy& installed, paths::Platform platform) {
  const json::Value& runtime = member(entry, "runtime");
  const fs::path entry_rel = relative_text(member(runtime, "entry_relpath"), "entry_relpath");
  const json::Value& files = member(runtime, "files");
  if (!files.is_object()) throw KindError("`runtime.files` 必须是对象。");
  const json::Value& required = member(runtime, "required_files");
  if (!required.is_array()) throw KindError("`runtime.required_files` 必须是列表。");
  const fs::path target_rel =
      relative_text(member(member(entry, "install"), "target_relpath"), "target_relpath");
  const json::Value artifact_kind = member(member(entry, "artifact"), "kind");
  const fs::path artifact_source = distribution_artifact_source_path(target.payload_dir, entry);

  json::Value row = json::Value::object();
  row["model_id"] = target.model_id;
  row["distribution_id"] = target.distribution_id;
  row["success"] = false;
  row["entry_path"] = installed.entry_path.string();
  row["install_dir"] = installed.install_dir.string();
  row["artifact_kind"] = artifact_kind;
  row["entry_check"] =
      compare_path_pair(target.managed_dir / entry_rel, installed.entry_path, platform);
  row["artifact_check"] =
      compare_path_pair(artifact_source, installed.install_dir / target_rel, platform);
  bool success = matched(row["entry_check"]) && matched(row["artifact_check"]);
  json::Value runtime_checks = json::Value::object();
  for (auto it = files.begin(); it != files.end(); ++it) {
    auto found = installed.runtime_files.find(it.key());
    // Each runtime file named in the entry must have an installed counterpart; a missing one
    // throws instead of counting as a failed match.
    if (found == installed.runtime_files.end()) throw MissingKeyError(it.key());
    runtime_checks[it.key()] = compare_path_pair(
        target.managed_dir / relative_text(it.value(), "runtime.files"), found->second, platform);
    success = success && matched(runtime_checks[it.key()]);
  }
  json::Value required_checks = json::Value::array();
  for (const json::Value& rel : required) {
    const fs::path relpath = relative_text(rel, "runtime.required_files");
    required_checks.push_back(
        compare_path_pair(target.managed_dir / relpath, installed.install_dir / relpath, platform));
    success = success && matched(required_checks.back());
  }
  row["success"] = success;
  row["runtime_checks"] = std::move(runtime_checks);
  row["required_checks"] = std::move(required_checks);
  return row;
}

// --- Catalog export -----------------------------------------------------------------------

namespace {

// A member of a record read by the export; MissingKeyError when the record lacks it.
const json::Value& field(const json::Value& record, const char* key) {
  // A record that is not an object is treated as lacking every key.
  if (!record.is_object()) throw MissingKeyError(key);
  auto it = record.find(key);
  if (it == record.end()) throw MissingKeyError(key);
  return *it;
}

std::optional<std::string> text_or_none(const json::Value& value, const char* name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw KindError(std::string(name) + " must be str, not " + json::python_type_name(value));
  }
  return value.get<std::string>();
}

std::string text(const json::Value& value, const char* name) {
  if (!value.is_string()) {
    throw KindError(std::string(name) + " must be str, not " + json::python_type_name(value));
  }
  return value.get<std::string>();
}

// Python's str() of a text or a number, as the rule compares it.
std::string str_of(const json::Value& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Path.exists(): false for the failures that mean nothing is there, OsError for the others.
bool path_exists(const std::string& path) {
  // A path with an embedded NUL cannot be passed to stat, so it counts as absent.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // These errno values mean nothing is there. Any other stat failure is thrown with its errno and
  // path.
  if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) return false;
  throw_os_error(errno, path);
}

// A copy of `record` with only the members `keys` names, in that order.
json::Value picked(const json::Value& record, std::initializer_list<const char*> keys) {
  json::Value out = json::Value::object();
  for (const char* key : keys) out[key] = field(record, key);
  return out;
}

}  // namespace

// A template whose keys name the members the export copies from each distribution sub-record; the
// null values are never read. It is allocated once and never destroyed, so it stays valid during
// program exit.
const json::Value& catalog_distribution_fields() {
  static const auto& fields = *new json::Value(json::Value::parse(R"({
    "id": null, "engine": null, "loader": null, "format": null,
    "artifact": {"kind": null, "size": null, "sha256": null},
    "source": {"provider": null, "repo_id": null, "revision": null, "remote_path": null,
               "include_patterns": null},
    "runtime": {"path_type": null, "entry_relpath": null, "required_files": null,
                "defaults": null},
    "supports": {"platforms": null, "providers": null},
    "language_support": {"source_language_codes": null, "supports_auto_detect": null}
  })"));
  return fields;
}

const json::Value& catalog_manifest_fields() {
  static const auto& fields = *new json::Value([] {
    json::Value out = json::Value::parse(R"({
      "model_id": null, "kind": null, "family": null, "variant": null, "display_name": null,
      "description": null, "languages": null, "tasks": null, "default_distribution": null,
      "tags": null
    })");
    // The manifest template lists its distributions as one element, the distribution template.
    out["distributions"] = json::Value::array({catalog_distribution_fields()});
    return out;
  }());
  return fields;
}

// Provider and kind go through str_of, so a non-text value is compared as its JSON text and simply
// fails the equality tests. repo_id and remote_path must be text or null, and any missing key
// throws MissingKeyError.
DistributionFacts distribution_facts(const json::Value& distribution) {
  const json::Value& source = field(distribution, "source");
  const json::Value& artifact = field(distribution, "artifact");
  DistributionFacts facts;
  facts.provider = str_of(field(source, "provider"));
  facts.repo_id = text_or_none(field(source, "repo_id"), "source.repo_id");
  facts.has_sha256 = !field(artifact, "sha256").is_null();
  facts.has_size = !field(artifact, "size").is_null();
  facts.artifact_kind = str_of(field(artifact, "kind"));
  facts.remote_path = text_or_none(field(source, "remote_path"), "remote_path");
  return facts;
}

bool distribution_is_downloadable(const json::Value& distribution) {
  return distribution_is_downloadable(distribution_facts(distribution));
}

// Reads each selected manifest in sorted id order and copies only the listed fields. Distributions
// that are not downloadable are left out unless include_undownloadable is set. downloadable_count
// counts only downloadable distributions that made it into the output.
json::Value export_model_catalog(
    std::vector<std::string> model_ids,
    const std::function<json::Value(const std::string&)>& read_manifest,
    const CatalogExportOptions& options) {
  // Byte order of UTF-8 is code-point order, as Python sorts texts.
  std::sort(model_ids.begin(), model_ids.end());
  const bool debug = options.include_debug_metadata;
  json::Value models = json::Value::array();
  std::int64_t downloadable_count = 0;
  for (const std::string& id : model_ids) {
    // A model-id filter that is present, even an empty one, admits only its members.
    if (options.model_ids && options.model_ids->count(id) == 0) continue;
    const json::Value manifest = read_manifest(id);
    json::Value distributions = json::Value::array();
    for (const json::Value& dist : field(manifest, "distributions")) {
      const bool downloadable = distribution_is_downloadable(dist);
      if (!downloadable && !options.include_undownloadable) continue;
      json::Value entry = picked(dist, {"id", "engine", "loader", "format"});
      entry["downloadable"] = downloadable;
      // Sub-records hold only the keys the export lists, whatever else the record carries.
      for (const char* key : {"artifact", "source", "runtime", "supports", "language_support"}) {
        const json::Value& record = field(dist, key);
        // The member is first set to null and stays null when the record is null.
        json::Value& copy = entry[key] = nullptr;
        if (record.is_null()) continue;
        copy = json::Value::object();
        // For example, an artifact record holding kind, size, sha256 and an extra key copies only
        // the first three; a listed key the record lacks throws MissingKeyError.
        for (const auto& item : catalog_distribution_fields()[key].items()) {
          copy[item.key()] = field(record, item.key().c_str());
        }
      }
      if (debug) {
        json::Value managed_dir = nullptr;
        bool available = false;
        if (options.managed_root) {
          const auto flavour = paths::native_flavour();
          const paths::PurePath dir = paths::PurePath(*options.managed_root, flavour) /
                                      text(field(manifest, "model_id"), "model_id") /
                                      text(field(dist, "id"), "id");
          // Only the managed manifest file is checked, on the native file system; a stat failure
          // other than "not there" throws.
          available = path_exists((dir / kManagedManifest).str());
          managed_dir = dir.str();
        }
        entry["managed_example_available"] = available;
        entry["managed_dir"] = std::move(managed_dir);
      }
      if (downloadable) ++downloadable_count;
      distributions.push_back(std::move(entry));
    }
    // With include_undownloadable set, a model is kept even when it has no distributions.
    if (distributions.empty() && !options.include_undownloadable) continue;
    json::Value entry =
        picked(manifest, {"model_id", "kind", "family", "variant", "display_name", "description",
                          "languages", "tasks", "default_distribution", "tags"});
    entry["distributions"] = std::move(distributions);
    models.push_back(std::move(entry));
  }
  json::Value record = json::Value::object();
  record["schema_version"] = 1;
  record["generated_at"] = local_iso_now();
  // Counts only the models kept after the filters.
  record["model_count"] = models.size();
  record["downloadable_distribution_count"] = downloadable_count;
  record["models"] = std::move(models);
  if (debug) {
    record["catalog_dir"] = options.catalog_dir;
    record["managed_root"] =
        options.managed_root ? json::Value(*options.managed_root) : json::Value(nullptr);
  }
  return record;
}

// --- Discovery and round trip -------------------------------------------------------------

std::vector<ManagedTarget> discover_managed_distributions(const fs::path& root,
                                                          const fs::path& catalog_dir,
                                                          const DiscoveryFilters& filters,
                                                          ManagedManifestReader& reader,
                                                          paths::Platform platform) {
  // The record paths are joined as pathlib joins them, so they keep the form of the given root.
  const paths::PurePath base(root.string(), paths::native_flavour());
  std::vector<ManagedTarget> out;
  for (const ManagedCandidate& c : scan_managed_root(root, filters, platform)) {
    const paths::PurePath dir = base / c.model_id / c.distribution_id;
    ManagedTarget target{c.model_id,
                         c.distribution_id,
                         dir.str(),
                         (dir / "payload").str(),
                         (dir / kManagedManifest).str(),
                         {}};
    // The checks run in this order, so a missing payload folder is reported before any manifest is
    // read.
    require_payload_dir(target.payload_dir);
    require_same_model_id(c.model_id, reader.read_model_id(target.managed_manifest_path));
    reader.require_distribution(c.distribution_id);
    // The catalog manifest must exist, or discovery stops with MissingPathError.
    target.catalog_manifest_path = catalog_manifest_path(catalog_dir, c.model_id);
    out.push_back(std::move(target));
  }
  // Finding nothing, including when the filters exclude every candidate, is an error rather than
  // an empty result.
  if (out.empty()) throw MissingPathError(messages::nothing_found(root.string()));
  return out;
}

namespace {

// For each target in order, reads the distribution entry from its managed manifest, has the
// callback install it, then compares the installed copy. The overall success is the AND of every
// row's success, and any exception propagates at once.
json::Value verify_targets(const std::vector<ManagedTarget>& targets,
                           const std::string& models_root, bool temporary_models_root,
                           const RoundtripInstaller& install, paths::Platform platform) {
  json::Value results = json::Value::array();
  bool success = true;
  for (const ManagedTarget& target : targets) {
    json::Value doc = read_json_file(target.managed_manifest_path);
    const json::Value entry = find_distribution(doc, target.distribution_id);
    const InstalledCopy copy = install(target);
    json::Value row = verify_installed(target, entry, copy, platform);
    success = success && row["success"].get<bool>();
    results.push_back(std::move(row));
  }
  json::Value report = json::Value::object();
  report["success"] = success;
  report["models_root"] = models_root;
  report["temporary_models_root"] = temporary_models_root;
  report["results"] = std::move(results);
  return report;
}

}  // namespace

// finish runs exactly once, whether the verification returns or throws, and any exception from the
// verification is rethrown after it.
json::Value verify_download_roundtrip(const std::vector<ManagedTarget>& targets,
                                      const std::string& models_root, bool temporary_models_root,
                                      const RoundtripInstaller& install, paths::Platform platform,
                                      const std::function<void()>& finish) {
  json::Value report;
  try {
    report = verify_targets(targets, models_root, temporary_models_root, install, platform);
  } catch (...) {
    if (finish) finish();
    throw;
  }
  if (finish) finish();
  return report;
}

}  // namespace velmora::models::publisher
