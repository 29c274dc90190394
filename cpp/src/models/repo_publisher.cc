// Publishing tool rules: repository ids, downloadability, timestamps and the JSON layout.
#include "velmora/models/repo_publisher.h"

#include <chrono>
#include <ctime>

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

}  // namespace velmora::models::publisher
