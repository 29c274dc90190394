// Publishing tool of the model repository: repository-id rules, the downloadability rule of the
// catalog export, the tool's JSON file layout, payload inspection, the comparison of a payload
// with a remote listing, the upload run and the round-trip verification.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/common/error.h"
#include "velmora/common/json.h"
#include "velmora/common/platform_paths.h"

namespace velmora::models::publisher {

inline constexpr const char* kRepoTypeModel = "model";
inline constexpr const char* kPlaceholderRepoId = "__replace_me__";

// True for no id at all, or one holding the placeholder marker anywhere (letter case counts).
bool is_placeholder_repo_id(const std::optional<std::string>& repo_id);

// "<namespace>/<model_id>-<distribution_id>", taken as given.
std::string default_repo_id(const std::string& name_space, const std::string& model_id,
                            const std::string& distribution_id);

// What the downloadability rule reads of one distribution manifest.
struct DistributionFacts {
  std::string provider;
  std::optional<std::string> repo_id;
  bool has_sha256 = false;  // any text, even empty
  bool has_size = false;    // any size, 0 included
  std::string artifact_kind;
  std::optional<std::string> remote_path;
};

// Whether the model repository client can fetch the distribution: provider "modelscope", a
// chosen repository id, a digest and a size, and a remote path for a single file (none for a
// snapshot).
bool distribution_is_downloadable(const DistributionFacts& facts);

// The local wall-clock time as ISO 8601 without offset; no fraction at a whole second.
std::string local_iso_now();

// --- Catalog export -----------------------------------------------------------------------

// What the export reads of a model manifest record, in the export's key order. Each member names
// an attribute: null copies its value, an object names the attributes of a nested record (a
// record that is none reads as null), and an array holding one object is a sequence of such
// records (the model's distributions).
const json::Value& catalog_manifest_fields();
// The part of catalog_manifest_fields() that reads one distribution record.
const json::Value& catalog_distribution_fields();

// The downloadability facts of a distribution record read as catalog_distribution_fields()
// says. Throws KindError for a repository id or remote path that is neither text nor null.
DistributionFacts distribution_facts(const json::Value& distribution);

// distribution_is_downloadable() of a distribution record read as catalog_distribution_fields()
// says; throws as distribution_facts().
bool distribution_is_downloadable(const json::Value& distribution);

struct CatalogExportOptions {
  std::optional<std::set<std::string>> model_ids;  // none exports every model
  bool include_undownloadable = false;
  bool include_debug_metadata = false;
  std::string catalog_dir;                  // text of the catalog folder read; debug only
  std::optional<std::string> managed_root;  // text of the managed root as a path; debug only
};

// The catalog export record (keys in the record's order; the debug keys only when asked).
// `model_ids` are the catalog's ids, in any order; `read_manifest(id)` gives one model's record
// read as catalog_manifest_fields() says, and is called only for the ids exported, ascending by
// code point. With debug metadata, a distribution's managed folder is <managed_root>/<model
// id>/<distribution id> and its example is available when "quarlo_model.json" exists there.
json::Value export_model_catalog(
    std::vector<std::string> model_ids,
    const std::function<json::Value(const std::string&)>& read_manifest,
    const CatalogExportOptions& options);

// Writes a JSON file of the tool: indent 2, non-ASCII as is, one final line break, text mode.
// The text goes to a temporary file in the same folder renamed over the old one.
void write_json_file(const std::filesystem::path& path, const json::Value& data,
                     paths::Platform platform);

// Reads a JSON file of the tool: UTF-8 text whose top level must be an object (KindError
// otherwise); unreadable files and malformed JSON throw the read or parse error.
json::Value read_json_file(const std::filesystem::path& path);

// The shape of a local payload folder: one top-level file ("file") or a tree ("snapshot").
struct PayloadInspection {
  std::string artifact_kind;               // "file" or "snapshot"
  std::filesystem::path artifact_path;     // the single file, or the payload folder
  std::vector<std::string> file_paths;     // relative, "/"-separated, ascending; never empty
  std::optional<std::string> remote_path;  // the single file's relative path; none for a tree
};

// Every file below `payload_dir` at any depth (dot names included), relative with "/"
// separators, ascending by code point.
std::vector<std::string> iter_payload_files(const std::filesystem::path& payload_dir);

// Classifies a payload folder. Throws MissingPathError "payload 目录不存在: <path>" when it is
// not a folder and std::invalid_argument "payload 目录为空: <path>" when it holds no file.
PayloadInspection inspect_payload(const std::filesystem::path& payload_dir);

// A file or folder the managed tree or the catalog lacks (bindings raise FileNotFoundError).
class MissingPathError : public NotFoundError {
 public:
  using NotFoundError::NotFoundError;
};

// A distribution id absent from a manifest document (bindings raise KeyError).
class UnknownDistributionError : public KeyError {
 public:
  using KeyError::KeyError;
};

// A member a document must have is missing (bindings raise KeyError).
class MissingKeyError : public KeyError {
 public:
  using KeyError::KeyError;
};

// One distribution folder of a managed tree: <root>/<model_id>/<distribution_id>.
struct ManagedCandidate {
  std::string model_id;
  std::string distribution_id;
};

// Filters of the discovery; none means no filtering by that key, an empty set skips all.
struct DiscoveryFilters {
  std::optional<std::set<std::string>> model_ids;
  std::optional<std::set<std::string>> distribution_ids;
};

// The folders two levels below `root` that hold a "quarlo_model.json" (names starting with a dot
// included; the file name compared ignoring case on Windows), ordered by model then
// distribution name, with the filters applied. A missing root gives no candidates.
std::vector<ManagedCandidate> scan_managed_root(const std::filesystem::path& root,
                                                const DiscoveryFilters& filters,
                                                paths::Platform platform);

// Throws MissingPathError "缺少 payload 目录: <path>" when nothing exists at `payload_dir`.
void require_payload_dir(const std::filesystem::path& payload_dir);

// Throws std::invalid_argument when the manifest's model id differs from its folder's name.
void require_same_model_id(const std::string& folder_model_id,
                           const std::string& manifest_model_id);

// <catalog_dir>/<model_id>.json; throws MissingPathError "缺少源码 catalog: <path>" when absent.
std::filesystem::path catalog_manifest_path(const std::filesystem::path& catalog_dir,
                                            const std::string& model_id);

// One distribution found under a managed root.
struct ManagedTarget {
  std::string model_id;
  std::string distribution_id;
  std::filesystem::path managed_dir;
  std::filesystem::path payload_dir;
  std::filesystem::path managed_manifest_path;
  std::filesystem::path catalog_manifest_path;
};

// The managed manifest of one distribution folder as the discovery checks it, through the
// manifest records (which only the caller has).
class ManagedManifestReader {
 public:
  virtual ~ManagedManifestReader() = default;
  // Reads and validates the model manifest at `path`; returns the model id it names.
  virtual std::string read_model_id(const std::filesystem::path& path) = 0;
  // Throws when the manifest last read lacks the distribution.
  virtual void require_distribution(const std::string& distribution_id) = 0;
};

// The distributions under `root` (scan_managed_root with `filters`), each checked in order: its
// payload folder exists, its manifest names the folder's model and holds the distribution, and
// the catalog has the model's manifest file. Paths are `root` and `catalog_dir` joined as given.
// The first failed check ends the run; MissingPathError "在 <root> 下未找到可处理的受管模型目录。"
// when nothing is found.
std::vector<ManagedTarget> discover_managed_distributions(const std::filesystem::path& root,
                                                          const std::filesystem::path& catalog_dir,
                                                          const DiscoveryFilters& filters,
                                                          ManagedManifestReader& reader,
                                                          paths::Platform platform);

// Validation of manifest documents by the manifest records; each throws on invalid input.
struct ManifestChecks {
  std::function<void(const json::Value&)> model;
  std::function<void(const json::Value&)> distribution;
};

// The entry of `data["distributions"]` with member "id" equal to `distribution_id`; the first
// match in list order. Throws KindError for a non-object element reached first, and
// UnknownDistributionError when none matches.
json::Value& find_distribution(json::Value& data, const std::string& distribution_id);
// The position of that entry in `data["distributions"]`; throws as find_distribution().
std::size_t distribution_index(const json::Value& data, const std::string& distribution_id);

// A copy of `entry` pointed at the uploaded payload: source, artifact and install members set
// (existing members keep their place, missing ones go last). Hashes the artifact. Throws
// KindError when source, artifact or install is present but not an object.
json::Value normalize_distribution(const json::Value& entry, const PayloadInspection& payload,
                                   const std::string& repo_id, const std::string& revision,
                                   paths::Platform platform);

// Replaces the members of the entry `distribution_id` of `data` by those of `normalized`, in
// place and at the entry's position.
void replace_distribution(json::Value& data, const std::string& distribution_id,
                          const json::Value& normalized);

// Rewrites one distribution entry of the manifest `data` read from `file`: replaces it by
// `normalized`, validates the document with `checks.model` and writes it back to `file`.
void sync_distribution_in_manifest(const std::filesystem::path& file, json::Value data,
                                   const std::string& distribution_id,
                                   const json::Value& normalized, const ManifestChecks& checks,
                                   paths::Platform platform);

// --- Remote listings ---------------------------------------------------------------------

// Files a model repository keeps beside a payload; never compared, never deleted.
inline const std::set<std::string>& managed_metadata_files() {
  static const auto& names = *new std::set<std::string>{"README.md", "configuration.json"};
  return names;
}

// One file of a remote listing, as the comparison reads it.
struct RemoteFile {
  std::optional<std::string> sha256;  // none when missing or null
  std::optional<std::int64_t> size;   // none when missing, null or unreadable
  // Set when "Size" is present but cannot be read as an integer; thrown when the comparison
  // reaches this record.
  std::exception_ptr size_error;
};

// Repository path -> record; directory entries are never stored.
using RemoteFiles = std::map<std::string, RemoteFile>;

// True for a listing record whose "Type" marks a directory.
bool is_tree_entry(const std::optional<std::string>& type);

std::set<std::string> remote_paths(const RemoteFiles& files);

// Whether the payload's artifact is present: the single file's path for a file payload, any
// path but the metadata files for a tree.
bool artifact_exists_remotely(const PayloadInspection& payload,
                              const std::set<std::string>& remote_paths);

// Whether the remote copy equals the local payload, by size first and then SHA-256 (a local
// file is hashed only when its size matches). Any missing digest or size counts as a change.
// Throws the stored error of an unreadable remote size and OsError for an unreadable file.
bool artifact_is_unchanged(const PayloadInspection& payload,
                           const std::filesystem::path& payload_dir, const RemoteFiles& files,
                           paths::Platform platform);

// The revisions to look at for a requested one: itself, then "master" after "main".
std::vector<std::string> candidate_revisions(const std::string& requested);

struct RemoteRevision {
  std::string revision;
  RemoteFiles files;
};

// The revision whose files an upload compares and replaces: the first candidate whose listing
// holds the artifact, else a non-empty "master" fallback, else the requested revision with no
// files. `list` gives one revision's files (empty when the listing fails).
RemoteRevision resolve_remote_revision(const std::string& requested,
                                       const PayloadInspection& payload,
                                       const std::function<RemoteFiles(const std::string&)>& list);

// Remote paths a tree payload makes stale: neither payload files nor metadata files, sorted.
// Empty for a single-file payload.
std::vector<std::string> planned_snapshot_deletions(const PayloadInspection& payload,
                                                    const std::set<std::string>& remote_paths);

// The local wall-clock time as "%Y%m%d_%H%M%S".
std::string timestamp_slug();

// --- Upload -------------------------------------------------------------------------------

// The repository service as the upload uses it. Implementations hold the access token; it
// never reaches this code. Listing and existence queries swallow their own failures.
class RepoClient {
 public:
  virtual ~RepoClient() = default;
  // False when the repository does not exist or the query fails.
  virtual bool repo_exists(const std::string& repo_id) = 0;
  // The revision's files; empty when the listing fails.
  virtual RemoteFiles list_files(const std::string& repo_id, const std::string& revision) = 0;
  // Whether the repository has a branch or tag of that name; true when it cannot tell.
  virtual bool revision_exists(const std::string& repo_id, const std::string& revision) = 0;
  virtual void create_repo(const std::string& repo_id, const std::string& visibility,
                           const std::string& license_name) = 0;
  struct Commit {
    std::string repo_id;
    std::string revision;
    std::string message;
    std::string description;
  };
  virtual void upload_file(const std::filesystem::path& file, const std::string& path_in_repo,
                           const Commit& commit) = 0;
  virtual void upload_folder(const std::filesystem::path& folder, const Commit& commit) = 0;
  // Returns the paths the service reports as deleted.
  virtual std::vector<std::string> delete_files(const std::string& repo_id,
                                                const std::vector<std::string>& paths,
                                                const std::string& revision) = 0;
};

// Uploads one payload; for a tree, then deletes the files it made stale (a second commit).
// Returns the deleted paths, sorted.
std::vector<std::string> upload_payload(RepoClient& client, const PayloadInspection& payload,
                                        const std::filesystem::path& payload_dir,
                                        const RepoClient::Commit& commit);

struct UploadOptions {
  std::optional<std::string> name_space;
  std::string visibility = "public";
  std::string license_name = "apache-2.0";
  bool skip_existing = false;
  bool skip_unchanged = false;
  bool force = false;
  bool dry_run = false;
};

// Throws std::invalid_argument when `force` is combined with a skip flag.
void check_upload_flags(const UploadOptions& options);

// The repository id to publish to: the entry's own unless it is a placeholder, then the
// namespace's default id. Throws std::invalid_argument without a namespace.
std::string upload_repo_id(const std::optional<std::string>& repo_id,
                           const std::optional<std::string>& name_space,
                           const std::string& model_id, const std::string& distribution_id);

// The entry's revision, or "main" when it has none.
std::string requested_revision(const std::optional<std::string>& revision);

std::string commit_message(const std::string& model_id, const std::string& distribution_id);
std::string commit_description(const std::string& timestamp);

// A normalised copy of `entry`, validated as a distribution entry.
json::Value normalized_entry(const json::Value& entry, const PayloadInspection& payload,
                             const std::string& repo_id, const std::string& revision,
                             const ManifestChecks& checks, paths::Platform platform);

// Publishes every target in order and returns one row per target (keys in the report's
// order; a dry-run row has no "deleted_remote_files"). The first error ends the run.
std::vector<json::Value> upload_managed_distributions(const std::vector<ManagedTarget>& targets,
                                                      const UploadOptions& options,
                                                      RepoClient& client,
                                                      const ManifestChecks& checks,
                                                      paths::Platform platform);

// --- Round-trip verification --------------------------------------------------------------

// Name prefix of the temporary models root a verification makes when given none.
inline constexpr const char* kVerifyRootPrefix = "quarlo-whisper-modelscope-verify-";

// Existence, size and digest of a managed path against its installed copy, keys in report
// order (sizes and digests only when both sides exist).
json::Value compare_path_pair(const std::filesystem::path& source,
                              const std::filesystem::path& installed, paths::Platform platform);

// Where a distribution's artifact lies in the managed tree: the payload folder, or for a file
// artifact the payload folder joined with source.remote_path (std::invalid_argument when that
// is none).
std::filesystem::path distribution_artifact_source_path(const std::filesystem::path& payload_dir,
                                                        const json::Value& entry);

// What the installed copy of a distribution offers the comparison.
struct InstalledCopy {
  std::filesystem::path install_dir;
  std::filesystem::path entry_path;
  std::map<std::string, std::filesystem::path> runtime_files;  // role -> absolute path
};

// The report row of one distribution: its entry, artifact, runtime and required files compared
// with the installed copy. Throws MissingKeyError for a role the installed copy lacks and for a
// managed entry without the members it needs, KindError for members of the wrong kind.
json::Value verify_installed(const ManagedTarget& target, const json::Value& entry,
                             const InstalledCopy& installed, paths::Platform platform);

// Installs one distribution afresh from the repository into the verification's models root and
// describes the installed copy; what it throws ends the run.
using RoundtripInstaller = std::function<InstalledCopy(const ManagedTarget&)>;

// The round-trip report (keys "success", "models_root", "temporary_models_root", "results"): for
// every target in order, the entry of its managed manifest, a fresh installation through
// `install`, and the verify_installed() row. The first error ends the run; installations made
// before it stay. `finish` (the emptying of the callers' catalog cache), when given, runs after
// the run, whether it ended by an error or not; an error of its own replaces the run's.
json::Value verify_download_roundtrip(const std::vector<ManagedTarget>& targets,
                                      const std::string& models_root, bool temporary_models_root,
                                      const RoundtripInstaller& install, paths::Platform platform,
                                      const std::function<void()>& finish = {});

}  // namespace velmora::models::publisher
