// Where the platform keeps per-user application data, and lexical path helpers.
#pragma once

#include <functional>
#include <string>

namespace velmora::paths {

// Platform identifiers as the host reports them ("win32", "darwin", anything else).
enum class Platform { kWindows, kMacOS, kOther };
Platform platform_from_id(const std::string& id);

// Per-user, non-roaming application data folder for (name, author), no version part, not
// created:
//   Windows: %LOCALAPPDATA%\<author>\<name>
//   macOS:   ~/Library/Application Support/<name>
//   other:   $XDG_DATA_HOME/<name>, else ~/.local/share/<name>
// Throws velmora::Error when the home or LOCALAPPDATA folder cannot be determined.
std::string user_data_dir(const std::string& name, const std::string& author, Platform platform);

// Same, with the environment lookup supplied (tests and the Windows branch elsewhere).
std::string user_data_dir(const std::string& name, const std::string& author, Platform platform,
                          const std::function<std::string(const char*)>& getenv_fn);

}  // namespace velmora::paths
