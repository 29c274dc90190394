// Front-end runtime environment.
#include "velmora/paths/deploy_env.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <utility>
#include <vector>

#include "velmora/common/error.h"
#include "velmora/common/files.h"

namespace velmora::paths {
namespace fs = std::filesystem;

// The export is looked up at run time; the result is nullptr off Windows, when kernel32 cannot be
// obtained, or when it does not export GetCurrentPackageFullName.
PackageFullNameFn lookup_package_full_name_fn() {
#ifdef _WIN32
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32");
  if (!kernel32) kernel32 = ::LoadLibraryW(L"kernel32");
  if (!kernel32) return nullptr;
  return reinterpret_cast<PackageFullNameFn>(
      ::GetProcAddress(kernel32, "GetCurrentPackageFullName"));
#else
  return nullptr;
#endif
}

namespace {

// Any failure to read the current directory is raised through throw_os_error with the system error
// code, so callers never see an empty path from here.
fs::path working_folder() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw_os_error(ec.value());
  return cwd;
}

// Picks 1 to 4 bytes by range; e.g. U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) =
// 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 up to the first null; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(const std::vector<char16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // A high and low pair makes one code point, e.g. D83D DE00 gives 0x10000 + (0x3D<<10) +
      // 0x200 = 0x1F600; the low unit is then skipped.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // This also catches a high surrogate in the last unit or one followed by a non-low unit, as
      // well as any stray low surrogate.
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

// Two calls: the first passes no buffer only to learn the length, and anything but the
// insufficient-buffer code with a non-zero length yields an empty string, as does a missing
// function or a failing second call.
std::string package_full_name(PackageFullNameFn fn) {
  if (!fn) return {};
  std::uint32_t length = 0;
  const long first = fn(&length, nullptr);
  if (first == kAppModelErrorNoPackage) return {};
  if (first != kErrorInsufficientBuffer || length == 0) return {};
  // The stored length already counts the terminating null.
  std::vector<char16_t> buffer(length, u'\0');
  if (fn(&length, buffer.data()) != 0) return {};
  return utf16_to_utf8(buffer);
}

std::string current_package_full_name(Platform platform) {
  if (platform != Platform::kWindows) return {};
  return package_full_name(lookup_package_full_name_fn());
}

// Unfrozen runs always give the dev channel; among frozen runs only macOS and Windows have their
// own channels, and is_msix is called only for frozen Windows runs.
std::string release_channel(HostRun run, const std::function<bool()>& is_msix) {
  if (!run.frozen) return kReleaseChannelDev;
  switch (run.platform) {
    case Platform::kMacOS:
      return kReleaseChannelMacosDmg;
    case Platform::kWindows:
      return is_msix() ? kReleaseChannelWindowsMsix : kReleaseChannelWindowsExe;
    default:
      return kReleaseChannelDev;
  }
}

// Returns the translated label of a known channel; an unknown non-empty channel comes back
// unchanged, and only an empty one gets the translated fallback text.
std::string release_channel_text(const std::string& channel, const TranslateFn& translate) {
  static constexpr char kContext[] = "DeployEnv";
  const std::pair<const char*, const char*> table[] = {
      {kReleaseChannelDev, "开发环境"},
      {kReleaseChannelWindowsExe, "Windows EXE"},
      {kReleaseChannelWindowsMsix, "Windows MSIX"},
      {kReleaseChannelMacosDmg, "macOS DMG"},
  };
  // Every entry is translated on each call, as the table is rebuilt each time.
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [key, source] : table) texts.emplace_back(key, translate(kContext, source));
  for (const auto& [key, text] : texts) {
    if (key == channel) return text;
  }
  if (!channel.empty()) return channel;
  return translate(kContext, "未知");
}

// Relative paths are anchored at the current directory; weakly_canonical resolves the part that
// exists, and if it fails the path is just normalised lexically.
fs::path resolve(const fs::path& path) {
  files::require_no_nul(path.native());
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : working_folder() / path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // weakly_canonical keeps a trailing separator of a missing tail; pathlib never shows one.
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Frozen runs take app_owned_root as given, without resolve; otherwise basedir, or the current
// directory when basedir is empty, is made absolute. Both cases pass the root to make_dirs before
// returning it.
fs::path runtime_root(HostRun run, const std::string& basedir,
                      const std::function<fs::path()>& app_owned_root) {
  fs::path root;
  if (run.frozen) {
    root = app_owned_root();
  } else {
    root = resolve(basedir.empty() ? working_folder() : fs::path(basedir));
  }
  files::make_dirs(root);
  return root;
}

}  // namespace velmora::paths
