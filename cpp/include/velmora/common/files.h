// File helpers: whole-file reads, crash-safe whole-file replacement, folders and descriptors.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace velmora::files {

// Reads a whole file as bytes. Only a regular file (after following links) is read: anything
// else (a FIFO, a device, a socket) throws OsError EINVAL "Not a regular file" at once, a
// folder OsError EISDIR. Throws OsError when it cannot be opened or read.
std::string read_all(const std::filesystem::path& path);

// Replaces `path` with what `write` produces: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over `path`. A failure at any
// step (including an exception from `write`) removes the temporary file, leaves `path` as it
// was and rethrows. `mode`, when given, is applied to the temporary file before any byte is
// written (POSIX permission bits; ignored elsewhere). The folder is not created.
// A `path` that is a symbolic link stays one: its final target is replaced (final_target).
// Temporary files of killed replacements of the same file are swept first
// (sweep_temporaries). Every durable file write of the system goes through here.
void replace_atomically(const std::filesystem::path& path,
                        const std::function<void(std::ostream&)>& write,
                        std::optional<std::filesystem::perms> mode = std::nullopt);

// The temporary file of a replacement is ".<name>.<12 hex digits>.tmp" beside `path`, locked
// (flock) by its writer until the rename. This removes the ones no writer holds: those left
// by a process killed while it wrote. Errors are ignored.
void sweep_temporaries(const std::filesystem::path& path);

// `path` with every symbolic link along its final component followed (a dangling link gives
// the path it points to). Throws OsError ELOOP for a loop, or when a link cannot be read.
std::filesystem::path final_target(const std::filesystem::path& path);

// Convenience form for ready bytes.
void replace_atomically(const std::filesystem::path& path, std::string_view bytes,
                        std::optional<std::filesystem::perms> mode = std::nullopt);

// Creates `path` and any missing parents, as Python's Path.mkdir(parents=True, exist_ok=True):
// a folder that exists already (or that another thread creates meanwhile) is no error; any
// other failure throws OsError naming the folder that could not be made.
void make_dirs(const std::filesystem::path& path);

// Throws std::invalid_argument "embedded null byte" (Python's ValueError text) for a path
// text that the system calls would silently cut short.
void require_no_nul(std::string_view path);

// A POSIX file descriptor, closed when it goes out of scope; a failure of that close is not
// seen (use close_checked where it matters).
struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  // Gives the descriptor up without closing it.
  int release();
};

// open(2) of `path`, repeated while a signal interrupts it. Throws OsError naming `path`.
Fd open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// Closes `fd` now; a failing close (where a deferred write error may show) throws OsError
// naming `path`.
void close_checked(Fd& fd, const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, repeating writes that a signal interrupts or that write only a
// part. Throws OsError naming `path`.
void write_fully(int fd, std::string_view bytes, const std::filesystem::path& path);

}  // namespace velmora::files
