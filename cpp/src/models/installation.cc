// Models root, install records and layout checks of the managed model tree.
#include "velmora/models/installation.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <stdexcept>

#include "velmora/common/error.h"
#include "velmora/common/files.h"
#include "velmora/common/json.h"
#include "velmora/models/materialize.h"
#include "velmora/models/messages.h"

namespace velmora::models {
namespace fs = std::filesystem;

// Rejects ids that could leave the single folder level they name: empty, "." or "..", any '/', '\'
// or NUL byte, or ':' as the second character, as in "C:x". The explicit length 3 is what puts the
// NUL into the character set.
void check_folder_id(const std::string& id, const char* what) {
  const bool bad = id.empty() || id == "." || id == ".." ||
                   id.find_first_of(std::string("/\\\0", 3)) != std::string::npos ||
                   (id.size() >= 2 && id[1] == ':');
  if (bad) {
    throw std::invalid_argument(messages::bad_id(what, printable(id)));
  }
}

// A NUL byte is shown as the four characters \x00 so the message stays printable; all other bytes
// are kept.
std::string printable(const std::string& text) {
  std::string shown;
  for (char c : text) shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
  return shown;
}

// Purely lexical, so links are not resolved. The path must lie strictly below root: root itself
// gives "." and is refused. With root /m, "/m/a/../../x" normalizes to "/x", whose relative form
// "../x" starts with ".." and is refused. An empty result, as between a relative and an absolute
// path, is refused too.
void check_inside(const fs::path& root, const fs::path& path) {
  const fs::path r = root.lexically_normal();
  const fs::path p = path.lexically_normal();
  const fs::path rel = p.lexically_relative(r);
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    throw std::invalid_argument(messages::outside_models_root(path.string()));
  }
}

// Only a leading '~' is expanded. "~" and "~/x" use HOME, or the password entry of the current uid
// when HOME is empty. "~name/x" uses that user's entry. Trailing slashes on the home folder are
// trimmed, except a lone "/", so HOME "/home/u/" and "~/m" give "/home/u/m".
std::string expand_user(const std::string& path,
                        const std::function<std::string(const char*)>& getenv_fn) {
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  const std::string user =
      path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    home = getenv_fn("HOME");
    if (home.empty()) {
      if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
  } else if (const passwd* pw = ::getpwnam(user.c_str()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return path;  // as the shell leaves an unknown user alone
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + (slash == std::string::npos ? "" : path.substr(slash));
}

// Empty input means the current folder. After making the path absolute, weakly_canonical resolves
// links in the existing prefix; if that fails, the lexically normal form is used instead.
fs::path resolve_path(const std::string& path) {
  fs::path p = path.empty() ? fs::path(".") : fs::path(path);
  p = fs::absolute(p);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  // weakly_canonical keeps a trailing separator of a missing tail; a resolved path has none.
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Precedence is the explicit root, then kModelsRootEnv when it is non-empty, then "models" under
// the platform's user data folder. The first two get '~' expansion, and getenv_fn must return an
// empty string for an unset variable.
fs::path models_root(const std::optional<std::string>& explicit_root, paths::Platform platform,
                     const std::function<std::string(const char*)>& getenv_fn) {
  if (explicit_root) return resolve_path(expand_user(*explicit_root, getenv_fn));
  const std::string env = getenv_fn(kModelsRootEnv);
  if (!env.empty()) return resolve_path(expand_user(env, getenv_fn));
  return resolve_path(paths::user_data_dir(kAppName, kAppAuthor, platform, getenv_fn)) / "models";
}

std::string utc_iso(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  // Before 1970 the remainder is negative, so one second is borrowed: -1.5 s gives seconds -2 and
  // fraction 500000.
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text = head;
  // The fraction appears only when nonzero, as in "2000-01-01T00:00:00+00:00" versus
  // "...T00:00:00.250000+00:00".
  if (fraction != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(fraction));
    text += frac;
  }
  return text + "+00:00";
}

// Builds a two-space indented JSON object with the three keys. On Windows every "\n" becomes
// "\r\n".
std::string install_state_text(const std::string& model_id, const std::string& distribution_id,
                               const std::string& installed_at, paths::Platform platform) {
  json::Value record = json::Value::object();
  record["model_id"] = model_id;
  record["distribution_id"] = distribution_id;
  record["installed_at"] = installed_at;
  std::string text = json::dumps_indent2(record);
  if (platform != paths::Platform::kWindows) return text;
  // Written as text: each line break becomes the platform's separator.
  std::string crlf;
  crlf.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  return crlf;
}

void write_install_state(const fs::path& install_dir, const std::string& model_id,
                         const std::string& distribution_id, paths::Platform platform) {
  // installed_at is taken at the moment of writing, in UTC.
  const std::string text = install_state_text(model_id, distribution_id,
                                              utc_iso(std::chrono::system_clock::now()), platform);
  files::replace_atomically(install_dir / kInstallStateFile, text);
}

// stat follows links, so a dangling link counts as absent. Any stat failure, not only ENOENT,
// gives false.
bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The entry is checked first, so its message wins when several paths are missing; checking stops
// at the first missing path.
void check_layout(const std::string& entry_path, const std::vector<std::string>& required_paths) {
  if (!exists(entry_path)) {
    throw std::invalid_argument(messages::entry_missing(entry_path));
  }
  for (const auto& path : required_paths) {
    if (!exists(path)) {
      throw std::invalid_argument(messages::required_file_missing(path));
    }
  }
}

// Negative values become 0. current is capped only when target is positive, since 0 stands for an
// unknown target: (150, 100) gives (100, 100), but (150, 0) stays (150, 0).
std::pair<std::int64_t, std::int64_t> clamp_progress(std::int64_t current, std::int64_t target) {
  if (current < 0) current = 0;
  if (target < 0) target = 0;
  if (target > 0 && current > target) current = target;
  return {current, target};
}

// A missing path is not an error for remove_all; any other failure throws with the path.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw_os_error(ec.value(), path.string());
}

// Errors are ignored, so this can run in destructors and sweeps that must not throw.
void remove_tree_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void move_into_place(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of replacing an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  // EINVAL or ENOSYS means the flag is unsupported, so the fallback checks for the target and then
  // renames. That leaves a window between the two steps.
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: check, then rename.
    if (models::exists(to)) throw_os_error(EEXIST, to.string());
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    err = errno;
  }
  // EXDEV means another file system: the tree is copied after the same existence check, and the
  // source is removed only after a full copy.
  if (err != EXDEV) throw_os_error(err, to.string());
  if (models::exists(to)) throw_os_error(EEXIST, to.string());
  copy_tree(from, to);
  remove_tree(from);
}

void write_text_file(const fs::path& path, const std::string& text, paths::Platform platform) {
  if (platform != paths::Platform::kWindows) {
    files::replace_atomically(path, text);
    return;
  }
  std::string crlf;
  // An extra sixteenth is reserved as a guess for the added '\r' bytes.
  crlf.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  files::replace_atomically(path, crlf);
}

// Gives false when the folder cannot be listed, so a missing path never counts as empty.
bool is_empty_folder(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  return !ec && it == fs::directory_iterator();
}

namespace {

// The innermost InsideInstall of this thread (a plain pointer: nothing to destroy at exit).
thread_local const InsideInstall* innermost_install = nullptr;

// The process-wide lock of one install folder.
std::shared_ptr<std::mutex> install_folder_lock(const std::string& install_dir) {
  static std::mutex registry_mutex;
  // The map is allocated and never freed, so it stays usable even during static destruction at
  // exit.
  static auto& registry = *new std::map<std::string, std::weak_ptr<std::mutex>>;
  std::lock_guard<std::mutex> guard(registry_mutex);
  // Expired entries are pruned on every call, so the map holds only folders whose mutex is still
  // shared by a live turn.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  // Callers for the same folder share one mutex while any of them holds it. Once all have let go,
  // the next call makes a fresh one.
  auto& slot = registry[install_dir];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

}  // namespace

// Pushes this object onto the thread's chain; the destructor pops it. Objects must end in reverse
// order of creation on the same thread, which scoped locals give.
InsideInstall::InsideInstall(std::string install_dir)
    : install_dir_(std::move(install_dir)), outer_(innermost_install) {
  innermost_install = this;
}

InsideInstall::~InsideInstall() { innermost_install = outer_; }

// Walks only the calling thread's chain. Installs running on other threads are not seen here.
bool InsideInstall::active(const std::string& install_dir) {
  for (const InsideInstall* at = innermost_install; at; at = at->outer_) {
    if (at->install_dir_ == install_dir) return true;
  }
  return false;
}

// If this thread is already inside an install of the same folder, no mutex is taken and held_
// stays empty: locking the non-recursive mutex again would block forever. Otherwise the
// constructor waits for the folder's mutex.
InstallTurn::InstallTurn(const std::string& install_dir)
    : mutex_(InsideInstall::active(install_dir) ? nullptr : install_folder_lock(install_dir)),
      held_(mutex_ ? std::unique_lock<std::mutex>(*mutex_) : std::unique_lock<std::mutex>()),
      inside_(install_dir) {}

void make_folders(const fs::path& path) {
  std::error_code ec;
  // A create error is tolerated when the path already stands as a folder, for example after a
  // concurrent creation; otherwise it is thrown.
  fs::create_directories(path, ec);
  struct stat st {};
  if (ec && !(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    throw_os_error(ec.value(), path.string());
  }
}

}  // namespace velmora::models
