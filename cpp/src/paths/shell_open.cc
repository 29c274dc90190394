// Opening a file or folder with the desktop's default handler.
#include "velmora/paths/shell_open.h"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the declarations of windows.h first.
#include <shellapi.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <cerrno>

#include "velmora/common/error.h"
#include "velmora/common/files.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace velmora::paths {

const char* opener_for(Platform platform) {
  return platform == Platform::kMacOS ? "open" : "xdg-open";
}

void run_opener(const std::string& program, const std::string& path) {
  files::require_no_nul(path);
#ifdef _WIN32
  (void)program;
  throw_os_error(ENOSYS, program);
#else
  std::string arg0 = program;
  std::string arg1 = path;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // The child starts with default handling of the signals the Python host ignores (as
  // subprocess's restore_signals does), so a shell opener's pipelines behave normally.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) throw_os_error(rc, program);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
#endif
}

void open_path(const std::string& path, Platform platform) {
  if (platform != Platform::kWindows) return run_opener(opener_for(platform), path);
  files::require_no_nul(path);
#ifdef _WIN32
  // The shell's default action; it returns once the request is accepted.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(size > 0 ? size : 1, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), size);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, nullptr, wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    const int err = result == SE_ERR_FNF || result == SE_ERR_PNF ? ENOENT
                    : result == SE_ERR_ACCESSDENIED              ? EACCES
                                                                 : EINVAL;
    throw_os_error(err, path);
  }
#else
  throw_os_error(ENOSYS, path);
#endif
}

}  // namespace velmora::paths
