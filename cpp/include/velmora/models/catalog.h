// The catalog folder: which files of it hold model manifests, in which order.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "velmora/common/platform_paths.h"

namespace velmora::models {

// Names of the entries directly inside `folder` that match "*.json" (letter case ignored on
// Windows), sorted by path order. A folder that does not exist or is no folder gives none.
std::vector<std::string> catalog_file_names(const std::filesystem::path& folder,
                                            paths::Platform platform);

}  // namespace velmora::models
