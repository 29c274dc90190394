// Size and SHA-256 digest of a model artifact (a file or a folder tree). The folder digest is
// a data format shared with the publishing tool: the relative path of every file, then its
// content, in path order, with nothing in between.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/platform_paths.h"

namespace velmora::models {

// Bytes read and hashed per step; at most one such block of a file is held at a time.
inline constexpr std::size_t kDigestBlockSize = 1 << 20;

// One file of a folder's file set.
struct TreeFile {
  std::string relpath;         // components joined with "/"
  std::filesystem::path path;  // the file itself (a link to a file counts as that file)
};

// Path order of two relative paths ("/"-separated): component by component by Unicode code
// point; on Windows each component is lower-cased first.
bool path_less(std::string_view a, std::string_view b, paths::Platform platform);

// Every file at any depth below `folder` (links to files followed, links to folders not
// descended into, dangling links and unlistable folders passed over), unsorted. A folder that
// does not exist or cannot be listed gives an empty set.
std::vector<TreeFile> file_set(const std::filesystem::path& folder);

// Size in bytes of a file (no content read), or the sum over a folder's file set (0 for a
// path that does not exist). Throws OsError when the file system refuses a stat.
std::uint64_t path_size(const std::filesystem::path& path);

// SHA-256 of a file's content, or of a folder's file set in path order; 64 lower-case hex
// digits. A path that does not exist hashes as an empty folder. Throws OsError when a file
// cannot be opened or read.
std::string path_sha256(const std::filesystem::path& path, paths::Platform platform);

// SHA-256 of one file's content.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace velmora::models
