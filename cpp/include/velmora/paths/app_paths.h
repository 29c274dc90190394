// Engine-side application folders: the base folder, the data folder and the task output
// folder, for development and packaged runs.
#pragma once

#include <functional>
#include <string>

#include "velmora/common/platform_paths.h"

namespace velmora::paths {

// The host's facts, read afresh at every call by the caller.
struct HostRun {
  bool frozen = false;  // the run is packaged
  Platform platform = Platform::kOther;
};

// The text form of the lexical parent of `base_file` ("C:/app/main.py" gives "C:\app" on
// Windows, "main.py" gives ".").
std::string basedir_of(const std::string& base_file, Platform platform);

// `basedir` joined with `path` under the platform's join rule, as a text.
std::string get_file(const std::string& basedir, const std::string& path, Platform platform);

// The folder `relative` (the host's DATA_DIR or OUTPUT_DIR) under the per-user folder in a
// packaged run, else under `basedir`; created with its parents when nothing exists there.
// `user_data_base` is asked only in a packaged run. Throws OsError when the folder cannot be
// created; errors of `user_data_base` pass through.
std::string app_folder(const std::string& basedir, const std::string& relative, HostRun run,
                       const std::function<std::string()>& user_data_base);

}  // namespace velmora::paths
