// Publishing tool of the model repository: repository-id rules, the downloadability rule of the
// catalog export, and the tool's JSON file layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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
void write_json_file(const std::filesystem::path& path, const json::Value& data,
                     paths::Platform platform);

}  // namespace velmora::models::publisher
