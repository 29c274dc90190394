// Publishing tool of the model repository: repository-id rules, the downloadability rule of the
// catalog export, and the tool's JSON file layout.
#pragma once

#include <filesystem>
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

// Writes a JSON file of the tool: indent 2, non-ASCII as is, one final line break, text mode.
// The text goes to a temporary file in the same folder renamed over the old one.
void write_json_file(const std::filesystem::path& path, const json::Value& data,
                     paths::Platform platform);

// A file or folder the managed tree or the catalog lacks (bindings raise FileNotFoundError).
class MissingPathError : public Error {
 public:
  using Error::Error;
};

// A distribution id absent from a manifest document (bindings raise KeyError).
class UnknownDistributionError : public Error {
 public:
  using Error::Error;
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

// The message when a managed root yields no distribution.
std::string nothing_found_message(const std::string& root_text);

// The entry of `data["distributions"]` with member "id" equal to `distribution_id`; the first
// match in list order. Throws KindError for a non-object element reached first, and
// UnknownDistributionError when none matches.
json::Value& find_distribution(json::Value& data, const std::string& distribution_id);

// What the normalisation reads of a payload inspection.
struct PayloadFacts {
  std::string artifact_kind;  // "file" or "snapshot"
  std::filesystem::path artifact_path;
  std::optional<std::string> remote_path;
};

// A copy of `entry` pointed at the uploaded payload: source, artifact and install members set
// (existing members keep their place, missing ones go last). Hashes the artifact. Throws
// KindError when source, artifact or install is present but not an object.
json::Value normalize_distribution(const json::Value& entry, const PayloadFacts& payload,
                                   const std::string& repo_id, const std::string& revision,
                                   paths::Platform platform);

// Replaces the members of the entry `distribution_id` of `data` by those of `normalized`, in
// place and at the entry's position.
void replace_distribution(json::Value& data, const std::string& distribution_id,
                          const json::Value& normalized);

}  // namespace velmora::models::publisher
