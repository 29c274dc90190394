// Artifact size and digest: the file set of a folder, its order, and streamed SHA-256.
#include "velmora/models/content.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "velmora/common/error.h"
#include "velmora/common/files.h"

namespace velmora::models {
namespace fs = std::filesystem;

namespace {

// Splits on '/' and drops empty pieces, so "a//b/" gives {"a", "b"} and "" gives nothing. The loop
// runs while start <= size so that the piece after the last slash is still taken.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Folds only ASCII A-Z. Every other byte, including the bytes of UTF-8 sequences, passes
// unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Byte order of UTF-8 text is the code point order.
int compare_bytes(std::string_view a, std::string_view b) {
  // Bytes compare as unsigned, so bytes of 0x80 and above sort after ASCII.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one string is a prefix of the other, the shorter sorts first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// EVP_MD_CTX_new may return null; digest_init reports that, and the destructor frees the context
// on every path.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

void digest_init(DigestContext& d) {
  if (!d.ctx || EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is not available");
  }
}

void digest_update(DigestContext& d, const void* data, std::size_t size) {
  if (EVP_DigestUpdate(d.ctx, data, size) != 1) throw Error("SHA-256 update failed");
}

// Each byte becomes two lowercase hex digits, high nibble first, so SHA-256's 32 bytes give 64
// characters. validate_artifact relies on this lowercase form.
std::string digest_hex(DigestContext& d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(d.ctx, out, &len) != 1) throw Error("SHA-256 finish failed");
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(hex[out[i] >> 4]);
    text.push_back(hex[out[i] & 0xf]);
  }
  return text;
}

// Streams one file into the digest, one block at a time.
void digest_file(DigestContext& d, const fs::path& path, std::vector<char>& block) {
  const files::Fd in = files::open_fd(path, O_RDONLY | O_CLOEXEC);
  ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    // A read interrupted by a signal is retried. Any other failure throws with the file's path,
    // and a read of 0 ends the file.
    const ssize_t n = ::read(in.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    if (n == 0) break;
    digest_update(d, block.data(), static_cast<std::size_t>(n));
  }
}

// stat follows links, so a link to a regular file counts, while a dangling link or a folder does
// not.
bool is_regular_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Relative paths are joined with '/', so folder/a/b.bin is recorded as "a/b.bin". Entries that
// vanish between readdir and lstat are skipped. Output follows readdir order, so callers needing a
// stable order must sort.
void collect(const fs::path& folder, const std::string& prefix, std::vector<TreeFile>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;  // an unlistable folder contributes nothing
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = folder / std::string(name);
    const std::string rel = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    struct stat lst {};
    // lstat sees links as links, which is what keeps links to folders from being walked.
    if (::lstat(child.c_str(), &lst) != 0) continue;
    if (S_ISDIR(lst.st_mode)) {
      collect(child, rel, out);
    } else if (S_ISLNK(lst.st_mode)) {
      // A link counts as the file it leads to; links to folders are not descended into.
      if (is_regular_file_followed(child)) out.push_back({rel, child});
    } else if (S_ISREG(lst.st_mode)) {
      out.push_back({rel, child});
    }
  }
}

}  // namespace

// Compares component by component, so "a/b" sorts before "a-b": "a" is a prefix of "a-b". A plain
// byte compare would put "a-b" first, since '-' is below '/'. On Windows each component is
// ASCII-lowercased first, so "B" equals "b". When all shared components are equal, the path with
// fewer components is less.
bool path_less(std::string_view a, std::string_view b, paths::Platform platform) {
  const auto pa = split_components(a);
  const auto pb = split_components(b);
  const std::size_t n = std::min(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c;
    if (platform == paths::Platform::kWindows) {
      c = compare_bytes(lower_ascii(pa[i]), lower_ascii(pb[i]));
    } else {
      c = compare_bytes(pa[i], pb[i]);
    }
    if (c != 0) return c < 0;
  }
  return pa.size() < pb.size();
}

// Gives readdir order; a missing or unlistable folder gives an empty list.
std::vector<TreeFile> file_set(const fs::path& folder) {
  std::vector<TreeFile> files;
  collect(folder, "", files);
  return files;
}

// A regular file, following links, gives its own size. Anything else is summed over file_set, so a
// missing path gives 0, but a listed file that disappears before its stat throws.
std::uint64_t path_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t total = 0;
  for (const auto& file : file_set(path)) {
    if (::stat(file.path.c_str(), &st) != 0) throw_os_error(errno, file.path.string());
    total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

std::string file_sha256(const fs::path& path) {
  DigestContext d;
  digest_init(d);
  // One buffer is reused for every file streamed below.
  std::vector<char> block(kDigestBlockSize);
  digest_file(d, path, block);
  return digest_hex(d);
}

// A single file gets the plain digest of its bytes, the same as file_sha256. A folder's files are
// sorted with path_less, and each one's relpath bytes and then its contents go into one digest.
// Renaming or moving a file therefore changes the result even when every content is unchanged.
std::string path_sha256(const fs::path& path, paths::Platform platform) {
  if (is_regular_file_followed(path)) return file_sha256(path);
  auto files = file_set(path);
  std::sort(files.begin(), files.end(), [platform](const TreeFile& x, const TreeFile& y) {
    return path_less(x.relpath, y.relpath, platform);
  });
  DigestContext d;
  digest_init(d);
  std::vector<char> block(kDigestBlockSize);
  for (const auto& file : files) {
    digest_update(d, file.relpath.data(), file.relpath.size());
    digest_file(d, file.path, block);
  }
  return digest_hex(d);
}

}  // namespace velmora::models
