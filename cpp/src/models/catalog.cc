// Catalog folder listing.
#include "velmora/models/catalog.h"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "velmora/models/content.h"

namespace velmora::models {

namespace {

// Only the last five characters are compared with ".json", so a name that is exactly ".json" also
// matches. With ignore_case, ASCII capitals are folded first, so "MODEL.JSON" matches too.
bool ends_with_json(std::string_view name, bool ignore_case) {
  constexpr std::string_view suffix = ".json";
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  if (!ignore_case) return tail == suffix;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

// Returns bare entry names, not full paths. A folder that cannot be opened gives an empty list
// rather than an error. The suffix ignores case only on Windows, and the sort uses path_less under
// the same platform rule.
std::vector<std::string> catalog_file_names(const std::filesystem::path& folder,
                                            paths::Platform platform) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  // closedir runs on every exit, including when emplace_back or the sort throws.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const bool windows = platform == paths::Platform::kWindows;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (ends_with_json(name, windows)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end(), [platform](const std::string& a, const std::string& b) {
    return path_less(a, b, platform);
  });
  return names;
}

}  // namespace velmora::models
