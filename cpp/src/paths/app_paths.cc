// Engine-side application folders.
#include "velmora/paths/app_paths.h"

#include <filesystem>

#include "velmora/common/files.h"
#include "velmora/paths/pure_path.h"

namespace velmora::paths {

// Drops the last component by the platform's path rules, so "/opt/app/main.py" on POSIX gives
// "/opt/app" and a bare "main.py" gives ".".
std::string basedir_of(const std::string& base_file, Platform platform) {
  return PurePath(base_file, flavour_for(platform)).parent().str();
}

std::string get_file(const std::string& basedir, const std::string& path, Platform platform) {
  return (PurePath(basedir, flavour_for(platform)) / path).str();
}

std::string app_folder(const std::string& basedir, const std::string& relative, HostRun run,
                       const std::function<std::string()>& user_data_base) {
  const Flavour flavour = flavour_for(run.platform);
  // user_data_base is called only for frozen runs; every other run puts the folder under basedir.
  const std::string root = run.frozen ? user_data_base() : basedir;
  const std::string folder = (PurePath(root, flavour) / relative).str();
  files::require_no_nul(folder);
  // exists reports errors through ec instead of throwing, and then returns false, so an unreadable
  // path counts as missing and make_dirs is still tried.
  std::error_code ec;
  // Anything already there (a plain file included) is returned as it is.
  if (!std::filesystem::exists(folder, ec)) files::make_dirs(folder);
  return folder;
}

}  // namespace velmora::paths
