// Per-user application data folder, as the desktop platforms define it.
#include "velmora/common/platform_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "velmora/common/error.h"

namespace velmora::paths {

// Only the exact, case-sensitive ids "win32" and "darwin" pick a named platform; any other id,
// "Win32" included, gives kOther, which user_data_dir resolves with the XDG rule.
Platform platform_from_id(const std::string& id) {
  if (id == "win32") return Platform::kWindows;
  if (id == "darwin") return Platform::kMacOS;
  return Platform::kOther;
}

namespace {

// Strips spaces, tabs, CR and LF from both ends, and an all-blank string gives an empty one, so a
// blank XDG_DATA_HOME counts as unset; " /data\n" becomes "/data".
std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A non-empty HOME wins; otherwise the password entry of the real user id is used, and when
// neither yields a folder this throws Error.
std::string home_dir(const std::function<std::string(const char*)>& getenv_fn) {
  std::string home = getenv_fn("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw Error("cannot determine the home folder");
}

// A separator is added only when base is non-empty and does not already end in sep or '/'. An
// empty base yields the leaf alone, so join("C:\\Users\\A", "Maker", '\\') gives
// "C:\\Users\\A\\Maker".
std::string join(std::string base, const std::string& leaf, char sep) {
  if (!base.empty() && base.back() != sep && base.back() != '/') base.push_back(sep);
  return base + leaf;
}

}  // namespace

std::string user_data_dir(const std::string& name, const std::string& author, Platform platform,
                          const std::function<std::string(const char*)>& getenv_fn) {
  switch (platform) {
    case Platform::kWindows: {
      const std::string local = getenv_fn("LOCALAPPDATA");
      if (local.empty()) throw Error("LOCALAPPDATA is not set");
      return join(join(local, author, '\\'), name, '\\');
    }
    case Platform::kMacOS:
      return join(home_dir(getenv_fn) + "/Library/Application Support", name, '/');
    case Platform::kOther:
    default: {
      std::string base = trimmed(getenv_fn("XDG_DATA_HOME"));
      if (base.empty()) base = home_dir(getenv_fn) + "/.local/share";
      return join(base, name, '/');
    }
  }
}

// Reads the real environment, where an unset variable becomes an empty string, the same value the
// branches above treat as unset.
std::string user_data_dir(const std::string& name, const std::string& author, Platform platform) {
  return user_data_dir(name, author, platform, [](const char* var) {
    const char* v = std::getenv(var);
    return std::string(v ? v : "");
  });
}

}  // namespace velmora::paths
