// Artifact validation, zip extraction with libzip, and copies with file metadata.
#include "velmora/models/materialize.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "velmora/common/error.h"
#include "velmora/common/files.h"
#include "velmora/models/content.h"
#include "velmora/models/errors.h"
#include "velmora/models/installation.h"
#include "velmora/models/messages.h"

namespace velmora::models {
namespace fs = std::filesystem;
using files::close_checked;
using files::Fd;
using files::open_fd;
using files::write_fully;

namespace {

// True only for exactly 64 hex digits, in either case.
bool is_hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                          [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps tolower defined for bytes above 0x7f.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_dir_followed(const fs::path& path) {
  struct stat st {};
  // Follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- zip ----

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

// zip_discard frees the archive without writing any changes, matching the read-only open.
struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

struct MemberFile {
  // Closes the member when extraction leaves early through an exception.
  zip_file_t* zf = nullptr;
  ~MemberFile() {
    if (zf) zip_fclose(zf);
  }
};

// The member name as a path below the target: "/" and, on Windows, "\" separate components;
// a drive prefix, empty, "." and ".." components are dropped.
std::string safe_member_path(std::string name, paths::Platform platform) {
  // On Windows, "C:\a\..\b:c." becomes "C:/a/../b:c."; the drive is dropped, "a" is kept and ".."
  // is dropped. "b:c." becomes "b_c." and then "b_c", giving "a/b_c". Elsewhere, "../x/./y" gives
  // "x/y". Because ".." is dropped rather than resolved, the result never climbs.
  const bool windows = platform == paths::Platform::kWindows;
  if (windows) std::replace(name.begin(), name.end(), '\\', '/');
  if (windows && name.size() >= 2 && name[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(name[0]))) {
    name = name.substr(2);
  }
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == "." || part == "..") continue;
    if (windows) {
      for (char& c : part) {
        if (std::string_view(":<>|\"?*").find(c) != std::string_view::npos ||
            static_cast<unsigned char>(c) < 32) {
          c = '_';
        }
      }
      while (!part.empty() && part.back() == '.') part.pop_back();
      // A part made only of dots, such as "...", is trimmed to nothing and dropped on Windows.
      if (part.empty()) continue;
    }
    if (!out.empty()) out.push_back('/');
    out += part;
  }
  return out;
}

void extract_member(zip_t* za, zip_uint64_t index, const fs::path& target,
                    std::vector<char>& block) {
  MemberFile member;
  member.zf = zip_fopen_index(za, index, 0);
  if (!member.zf) throw ZipError(zip_message(zip_get_error(za)));
  // An existing file is truncated, so a later member with the same cleaned path overwrites an
  // earlier one.
  Fd out = open_fd(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  for (;;) {
    // libzip checks the member's CRC when its end is read and reports a mismatch here.
    const zip_int64_t n = zip_fread(member.zf, block.data(), block.size());
    if (n < 0) throw ZipError(zip_message(zip_file_get_error(member.zf)));
    if (n == 0) break;
    write_fully(out.fd, {block.data(), static_cast<std::size_t>(n)}, target);
  }
  // The pointer is detached before the checked close, so the destructor does not close it a second
  // time.
  zip_file_t* zf = member.zf;
  member.zf = nullptr;
  if (zip_fclose(zf) != 0) throw ZipError("zip member could not be closed");
  close_checked(out, target);
}

// rename works for files and folders on one file system. EXDEV falls back to copy then remove, and
// any other error throws with the source path.
void move_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw_os_error(errno, from.string());
  // Another volume: copy, then remove the source.
  if (is_dir_followed(from)) {
    copy_tree(from, to);
  } else {
    copy_file_with_metadata(from, to);
  }
  std::error_code ec;
  fs::remove_all(from, ec);
  if (ec) throw_os_error(ec.value(), from.string());
}

void strip_single_top_folder(const fs::path& target_dir) {
  std::vector<fs::path> top;
  std::error_code ec;
  for (fs::directory_iterator it(target_dir, ec), end; !ec && it != end; it.increment(ec)) {
    top.push_back(it->path());
  }
  if (ec) throw_os_error(ec.value(), target_dir.string());
  // Exactly one entry is required, and it must be a folder, following links. A lone file or
  // several top entries are refused.
  if (top.size() != 1 || !is_dir_followed(top.front())) {
    throw std::invalid_argument(messages::kNoSingleTopFolder);
  }
  const fs::path folder = top.front();
  // Listing every child first means the moves never run while the top folder is still being
  // iterated.
  std::vector<fs::path> inner;  // listed once, before anything moves
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    inner.push_back(it->path());
  }
  if (ec) throw_os_error(ec.value(), folder.string());
  for (const auto& entry : inner) move_entry(entry, target_dir / entry.filename());
  // rmdir succeeds only when every child has left, so a failed move stops before this point.
  if (::rmdir(folder.c_str()) != 0) throw_os_error(errno, folder.string());
}

}  // namespace

void validate_artifact(const ArtifactExpectation& expected, const fs::path& artifact,
                       paths::Platform platform) {
  // Size is checked before the digest because it is cheaper. A negative expected size is always
  // refused: expected 1024 against an artifact of 1000 bytes fails here.
  if (expected.size) {
    const std::uint64_t actual = path_size(artifact);
    if (*expected.size < 0 || static_cast<std::uint64_t>(*expected.size) != actual) {
      throw std::invalid_argument(messages::size_mismatch(*expected.size, actual));
    }
  }
  // An absent or empty expected digest skips the check. For a folder artifact, the digest follows
  // path_sha256's scheme of relpaths plus contents.
  if (expected.sha256 && !expected.sha256->empty()) {
    const std::string actual = path_sha256(artifact, platform);
    const std::string& want = *expected.sha256;
    // A digest written in upper case names the same content: compare the hex digits
    // without regard to case once the text is a well-formed digest.
    const bool same = is_hex64(want) ? lower(want) == actual : want == actual;
    if (!same) {
      throw std::invalid_argument(messages::digest_mismatch(want, actual));
    }
  }
}

void extract_zip(const fs::path& archive, const fs::path& target_dir, bool strip_top_level,
                 paths::Platform platform) {
  {
    int code = 0;
    Archive a;
    a.za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!a.za) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      const bool system = zip_error_system_type(&error) == ZIP_ET_SYS;
      const int sys = zip_error_code_system(&error);
      std::string message = zip_message(&error);
      zip_error_fini(&error);
      // A missing archive becomes an ENOENT OS error, which is_not_found_error recognizes. An open
      // failure carrying a system errno keeps that errno, and everything else becomes a ZipError
      // with libzip's message and the path.
      if (code == ZIP_ER_NOENT) throw_os_error(ENOENT, archive.string());
      if (code == ZIP_ER_OPEN && system && sys != 0) throw_os_error(sys, archive.string());
      throw ZipError(message + ": '" + archive.string() + "'");
    }
    const zip_int64_t count = zip_get_num_entries(a.za, 0);
    // A 1 MiB buffer is shared by every member's extraction.
    std::vector<char> block(1 << 20);
    fs::path last_parent;
    for (zip_int64_t i = 0; i < count; ++i) {
      // ZIP_FL_ENC_GUESS makes libzip guess the name's encoding and return it as UTF-8.
      const char* raw = zip_get_name(a.za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (!raw) throw ZipError(zip_message(zip_get_error(a.za)));
      const std::string name = raw;
      const std::string rel = safe_member_path(name, platform);
      const fs::path target = rel.empty() ? target_dir : target_dir / rel;
      // A folder entry is recognized by the raw name's trailing separator, before any cleaning.
      const bool is_dir =
          !name.empty() &&
          (name.back() == '/' || (platform == paths::Platform::kWindows && name.back() == '\\'));
      if (is_dir) {
        make_folders(target);
        continue;
      }
      const fs::path parent = target.parent_path();
      // last_parent skips repeated make_folders calls for consecutive members in one folder. Any
      // member order still works, because make_folders tolerates existing folders.
      if (parent != last_parent) {
        make_folders(parent);
        last_parent = parent;
      }
      extract_member(a.za, static_cast<zip_uint64_t>(i), target, block);
    }
  }
  if (strip_top_level) strip_single_top_folder(target_dir);
}

fs::path copy_file_with_metadata(const fs::path& src, const fs::path& dst_in) {
  // If dst_in is an existing folder, the copy goes inside it under the source's name, and the real
  // destination is returned.
  fs::path dst = is_dir_followed(dst_in) ? dst_in / src.filename() : dst_in;
  Fd in = open_fd(src, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_os_error(errno, src.string());
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, src.string());
  Fd out = open_fd(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  off_t offset = 0;
  bool kernel_copy = true;
  // sendfile runs from offset 0 up to the size fstat reported. A 0 return before that size means
  // the source got shorter, and copying stops.
  while (kernel_copy && offset < st.st_size) {
    const ssize_t n =
        ::sendfile(out.fd, in.fd, &offset, static_cast<std::size_t>(st.st_size - offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      // EINVAL or ENOSYS means sendfile cannot serve these descriptors. The loop switches to read
      // and write, starting at the offset already reached (hence the lseek).
      if (errno == EINVAL || errno == ENOSYS) {
        kernel_copy = false;
        break;
      }
      throw_os_error(errno, dst.string());
    }
    if (n == 0) break;
  }
  if (!kernel_copy) {
    if (::lseek(in.fd, offset, SEEK_SET) < 0) throw_os_error(errno, src.string());
    std::vector<char> block(1 << 20);
    for (;;) {
      const ssize_t n = ::read(in.fd, block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, src.string());
      }
      if (n == 0) break;
      write_fully(out.fd, {block.data(), static_cast<std::size_t>(n)}, dst);
    }
  }
  // Mode bits, including setuid, setgid and sticky, are applied after writing, so a read-only mode
  // cannot block writes through the descriptor already open. Ownership is not copied.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw_os_error(errno, dst.string());
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) throw_os_error(errno, dst.string());
  close_checked(out, dst);
  return dst;
}

// Recurses into folders, following links to folders; every other entry goes through
// copy_file_with_metadata, which follows links too. Folder modes and times are not copied.
void copy_tree(const fs::path& src, const fs::path& dst) {
  make_folders(dst);
  std::error_code ec;
  fs::directory_iterator it(src, ec);
  if (ec) throw_os_error(ec.value(), src.string());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw_os_error(ec.value(), src.string());
    const fs::path from = it->path();
    const fs::path to = dst / from.filename();
    if (is_dir_followed(from)) {
      copy_tree(from, to);
    } else {
      make_folders(to.parent_path());
      copy_file_with_metadata(from, to);
    }
  }
  if (ec) throw_os_error(ec.value(), src.string());
}

// An absent kind, like any unknown text, ends in the unsupported-kind error using kind_text.
// "file" copies to target, or into it when target is a folder. "archive" extracts into a fresh
// target folder, and "snapshot" copies the artifact's tree.
void materialize(const std::optional<std::string>& kind, const std::string& kind_text,
                 const fs::path& artifact, const fs::path& target, bool strip_top_level,
                 paths::Platform platform) {
  // The parent comes first, whatever the kind turns out to be.
  make_folders(target.parent_path());
  if (kind == "file") {
    copy_file_with_metadata(artifact, target);
  } else if (kind == "archive") {
    make_folders(target);
    extract_zip(artifact, target, strip_top_level, platform);
  } else if (kind == "snapshot") {
    copy_tree(artifact, target);
  } else {
    throw std::invalid_argument(messages::unsupported_kind(kind_text));
  }
}

// Refuses a NUL, a leading separator, a Windows drive such as "C:", and any component exactly
// "..". On Windows '\' also separates. "a/../b" is refused, while "a/..b" and "" pass.
void check_relpath(const std::string& relpath, const char* what, paths::Platform platform) {
  const bool windows = platform == paths::Platform::kWindows;
  const auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  bool bad = relpath.find('\0') != std::string::npos || (!relpath.empty() && is_sep(relpath[0])) ||
             (windows && relpath.size() >= 2 && relpath[1] == ':');
  std::size_t start = 0;
  while (!bad && start <= relpath.size()) {
    std::size_t end = start;
    while (end < relpath.size() && !is_sep(relpath[end])) ++end;
    // compare gives 0 only when the component is exactly "..", not merely starting with it.
    bad = relpath.compare(start, end - start, "..") == 0;
    start = end + 1;
  }
  if (!bad) return;
  throw std::invalid_argument(messages::bad_relpath(what, printable(relpath)));
}

// Splits only on '/', skipping empty and "." parts, so "" or "./" gives base itself. ".." is not
// handled here, which is why check_relpath runs first.
fs::path join_relpath(const fs::path& base, const std::string& relpath) {
  fs::path out = base;
  std::size_t start = 0;
  while (start <= relpath.size()) {
    std::size_t end = relpath.find('/', start);
    if (end == std::string::npos) end = relpath.size();
    const std::string part = relpath.substr(start, end - start);
    if (!part.empty() && part != ".") out /= part;
    start = end + 1;
  }
  return out;
}

void materialize_distribution(const ArtifactLayout& layout, const fs::path& artifact,
                              const fs::path& stage_install_dir, paths::Platform platform) {
  // The target path is checked here too, so this function refuses ".." and absolute targets even
  // when called directly.
  check_relpath(layout.target_relpath, "install.target_relpath", platform);
  materialize(layout.kind, layout.kind_text, artifact,
              join_relpath(stage_install_dir, layout.target_relpath), layout.strip_top_level,
              platform);
}

}  // namespace velmora::models
