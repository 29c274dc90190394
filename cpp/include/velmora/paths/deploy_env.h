// Front-end runtime environment: the runtime root, Windows app-package detection and the
// release channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "velmora/common/platform_paths.h"
#include "velmora/paths/app_paths.h"

namespace velmora::paths {

inline constexpr char kReleaseChannelDev[] = "dev";
inline constexpr char kReleaseChannelWindowsExe[] = "windows_exe";
inline constexpr char kReleaseChannelWindowsMsix[] = "windows_msix";
inline constexpr char kReleaseChannelMacosDmg[] = "macos_dmg";

// Result codes of GetCurrentPackageFullName.
inline constexpr long kAppModelErrorNoPackage = 15700;  // the process has no package identity
inline constexpr long kErrorInsufficientBuffer = 122;   // the needed length has been stored

#ifdef _WIN32
#define VELMORA_WINAPI __stdcall
#else
#define VELMORA_WINAPI
#endif

// kernel32's GetCurrentPackageFullName(UINT32* length, PWSTR name).
using PackageFullNameFn = long(VELMORA_WINAPI*)(std::uint32_t* length, char16_t* name);

// Looks the function up in kernel32; nullptr when it is missing (older Windows) or the
// library is not Windows.
PackageFullNameFn lookup_package_full_name_fn();

// The package's full name through `fn` as UTF-8, or "" for no package, an unexpected code, a
// zero length or a null `fn`.
std::string package_full_name(PackageFullNameFn fn);

// "" off Windows, else package_full_name(lookup_package_full_name_fn()).
std::string current_package_full_name(Platform platform);

// The release channel: dev, windows_exe, windows_msix or macos_dmg. `is_msix` is asked only for
// a packaged Windows run.
std::string release_channel(HostRun run, const std::function<bool()>& is_msix);

// Qt's translate(context, source text), supplied by the caller.
using TranslateFn = std::function<std::string(const std::string& context, const std::string& text)>;

// The display text of a channel: its translated table entry, else the channel itself when not
// empty, else the translation of "未知". The four table texts are translated at every call.
std::string release_channel_text(const std::string& channel, const TranslateFn& translate);

// `path` made absolute with symbolic links resolved as far as it exists (Python's
// Path.resolve()).
std::filesystem::path resolve(const std::filesystem::path& path);

// The writable runtime root, created with its parents: `app_owned_root()` in a packaged run,
// else `basedir` (or the working folder when it is empty) resolved. Throws OsError when it
// cannot be created.
std::filesystem::path runtime_root(HostRun run, const std::string& basedir,
                                   const std::function<std::filesystem::path()>& app_owned_root);

}  // namespace velmora::paths
