// Whole-file reads and crash-safe whole-file replacement.
#include "velmora/common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <sstream>
#include <stdexcept>

#include "velmora/common/error.h"

namespace velmora::files {
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting for a writer; the
  // flag changes nothing for the regular files read below.
  const Fd in = open_fd(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_os_error(errno, path.string());
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path.string());
  // A FIFO, socket or device may never end (/dev/zero) or never answer.
  if (!S_ISREG(st.st_mode)) {
    throw OsError(EINVAL, "Not a regular file", path.string());
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

namespace {

constexpr std::size_t kSuffixLength = 12;

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const char* hex = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < kSuffixLength; ++i) s.push_back(hex[rng() % 16]);
  return s;
}

}  // namespace

void replace_atomically(const fs::path& given, const std::function<void(std::ostream&)>& write,
                        std::optional<fs::perms> mode) {
  // A file kept as a symbolic link stays one: its target is replaced.
  const fs::path path = final_target(given);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  sweep_temporaries(path);
  const mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0666;
  fs::path tmp;
  Fd out;
  // The temporary file is locked from its creation to the rename: the lock tells a sweep
  // (sweep_temporaries) that a live save owns it. A sweep that removed it in the instant
  // before the lock was taken leaves it unlinked; a fresh name is tried then.
  for (;;) {
    tmp = folder / ("." + path.filename().string() + "." + random_suffix() + ".tmp");
    out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (out.fd < 0) throw_os_error(errno, path.string());
    struct stat st {};
    if (::flock(out.fd, LOCK_EX) == 0 && ::fstat(out.fd, &st) == 0 && st.st_nlink > 0) break;
    ::close(out.release());
  }
  // A second descriptor of the same open file keeps the lock past the checked close.
  Fd lock(::dup(out.fd));
  try {
    if (lock.fd < 0) throw_os_error(errno, tmp.string());
    // The umask may have narrowed an explicit mode; an explicit mode is meant exactly.
    if (mode && ::fchmod(out.fd, static_cast<mode_t>(*mode)) != 0) {
      throw_os_error(errno, tmp.string());
    }
    std::ostringstream text;
    write(text);
    write_fully(out.fd, text.str(), tmp);
    if (::fsync(out.fd) != 0) throw_os_error(errno, tmp.string());
    close_checked(out, tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os_error(errno, path.string());
  } catch (...) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
  // Make the rename itself durable.
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) ::fsync(dir.fd);
}

void sweep_temporaries(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = "." + path.filename().string() + ".";
  const std::string suffix = ".tmp";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kSuffixLength + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    const Fd candidate(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (candidate.fd < 0) continue;
    // Held by a live save (in this process or another): not ours to remove.
    if (::flock(candidate.fd, LOCK_EX | LOCK_NB) != 0) continue;
    ::unlink(it->path().c_str());
  }
}

fs::path final_target(const fs::path& path) {
  fs::path current = path;
  // As the system does when it opens a path: at most 40 links, then ELOOP.
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) throw_os_error(ec.value(), current.string());
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  throw_os_error(ELOOP, path.string());
}

void replace_atomically(const fs::path& path, std::string_view bytes,
                        std::optional<fs::perms> mode) {
  replace_atomically(
      path, [&](std::ostream& out) { out.write(bytes.data(), bytes.size()); }, mode);
}

void require_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw std::invalid_argument("embedded null byte");
}

void make_dirs(const fs::path& path) {
  if (path.empty()) return;
  require_no_nul(path.native());
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int err = errno;
  if (err == ENOENT) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) throw_os_error(err, path.string());
    make_dirs(parent);
    if (::mkdir(path.c_str(), 0777) == 0) return;
    const int again = errno;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return;
    throw_os_error(again, path.string());
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  throw_os_error(err, path.string());
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

int Fd::release() {
  const int given = fd;
  fd = -1;
  return given;
}

Fd open_fd(const fs::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(errno, path.string());
  return Fd(fd);
}

void close_checked(Fd& fd, const fs::path& path) {
  if (::close(fd.release()) != 0) throw_os_error(errno, path.string());
}

void write_fully(int fd, std::string_view bytes, const fs::path& path) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace velmora::files
