// Publishing tool rules: repository ids, downloadability, timestamps and the JSON layout.
#include "velmora/models/repo_publisher.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "velmora/common/text.h"
#include "velmora/models/content.h"
#include "velmora/models/installation.h"

namespace velmora::models::publisher {

bool is_placeholder_repo_id(const std::optional<std::string>& repo_id) {
  return !repo_id || repo_id->find(kPlaceholderRepoId) != std::string::npos;
}

std::string default_repo_id(const std::string& name_space, const std::string& model_id,
                            const std::string& distribution_id) {
  return name_space + "/" + model_id + "-" + distribution_id;
}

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
  std::string text = utc_iso(now + std::chrono::seconds(tm.tm_gmtoff));
  return text.substr(0, text.size() - 6);
}

void write_json_file(const std::filesystem::path& path, const json::Value& data,
                     paths::Platform platform) {
  write_text_file(path, json::dumps_indent2(data) + "\n", platform);
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kManagedManifest = "quarlo_model.json";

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
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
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
    if (manifest_name_matches(it->path().filename().string(), platform)) return true;
  }
  return false;
}

bool allowed(const std::optional<std::set<std::string>>& filter, const std::string& id) {
  return !filter || filter->count(id) != 0;
}

// The member `key` of `object` as an object: added empty at the end when missing.
json::Value& object_member(json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) {
    object[key] = json::Value::object();
    return object[key];
  }
  if (!it->is_object()) {
    throw KindError(std::string("distribution 的 `") + key + "` 必须是对象。");
  }
  return *it;
}

}  // namespace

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
  if (!fs::exists(fs::symlink_status(payload_dir, ec))) {
    throw MissingPathError("缺少 payload 目录: " + payload_dir.string());
  }
}

void require_same_model_id(const std::string& folder_model_id,
                           const std::string& manifest_model_id) {
  if (folder_model_id != manifest_model_id) {
    throw std::invalid_argument("受管目录与 manifest.model_id 不一致: 目录=" + folder_model_id +
                                ", manifest=" + manifest_model_id);
  }
}

fs::path catalog_manifest_path(const fs::path& catalog_dir, const std::string& model_id) {
  fs::path path = catalog_dir / (model_id + ".json");
  std::error_code ec;
  if (!fs::exists(path, ec)) throw MissingPathError("缺少源码 catalog: " + path.string());
  return path;
}

std::string nothing_found_message(const std::string& root_text) {
  return "在 " + root_text + " 下未找到可处理的受管模型目录。";
}

json::Value& find_distribution(json::Value& data, const std::string& distribution_id) {
  auto list = data.find("distributions");
  if (list != data.end()) {
    if (!list->is_array()) throw KindError("manifest 的 `distributions` 必须是列表。");
    for (json::Value& entry : *list) {
      if (!entry.is_object()) throw KindError("distribution 条目必须是对象。");
      auto id = entry.find("id");
      if (id != entry.end() && id->is_string() && id->get<std::string>() == distribution_id) {
        return entry;
      }
    }
  }
  throw UnknownDistributionError("未找到 distribution `" + distribution_id + "`。");
}

json::Value normalize_distribution(const json::Value& entry, const PayloadFacts& payload,
                                   const std::string& repo_id, const std::string& revision,
                                   paths::Platform platform) {
  json::Value out = entry;
  json::Value& source = object_member(out, "source");
  source["provider"] = "modelscope";
  source["repo_id"] = repo_id;
  source["revision"] = revision;
  source["remote_path"] =
      payload.remote_path ? json::Value(*payload.remote_path) : json::Value(nullptr);
  source["include_patterns"] = json::Value::array();
  json::Value& artifact = object_member(out, "artifact");
  artifact["kind"] = payload.artifact_kind;
  artifact["archive_format"] = nullptr;
  artifact["sha256"] = path_sha256(payload.artifact_path, platform);
  artifact["size"] = path_size(payload.artifact_path);
  json::Value& install = object_member(out, "install");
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

}  // namespace velmora::models::publisher
