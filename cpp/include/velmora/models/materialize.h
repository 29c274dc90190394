// Artifact validation and lay-out: size and digest checks, zip extraction, file and tree
// copies into a staging install folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/common/platform_paths.h"

namespace velmora::models {

// What the manifest promises of an artifact.
struct ArtifactExpectation {
  std::optional<std::int64_t> size;   // none: not checked (0 is checked)
  std::optional<std::string> sha256;  // none or empty: not checked
};

// How the manifest lays an artifact out inside the install folder.
struct ArtifactLayout {
  std::optional<std::string> kind;  // "file", "archive" or "snapshot"; none when not a text
  std::string kind_text;            // the kind's text form, for the error message
  std::string target_relpath;       // relative to the install folder; "" or "." is the folder
  bool strip_top_level = false;     // archives: drop the single top folder
};

// Refuses (std::invalid_argument naming `what`) a relative path from a manifest that is
// absolute, climbs out with "..", or holds NUL: joined to a folder it would name a place
// outside it. "" and "." are fine.
void check_relpath(const std::string& relpath, const char* what, paths::Platform platform);

// `base` joined with a checked relative path, "." and empty components dropped.
std::filesystem::path join_relpath(const std::filesystem::path& base, const std::string& relpath);

// Size first (the digest of a wrong-sized artifact is never computed), then the digest.
// An expected digest of 64 hex digits in upper case matches without regard to case.
// Throws std::invalid_argument with the mismatch message.
void validate_artifact(const ArtifactExpectation& expected, const std::filesystem::path& artifact,
                       paths::Platform platform);

// Extracts every member of the zip archive into `target_dir`, streaming each member and
// checking its CRC. Member names never leave `target_dir`: a drive or root prefix is ignored
// and empty, "." and ".." components are dropped (on Windows characters a file name cannot
// hold become "_" and trailing dots go). Existing files are overwritten; member times and
// permissions are not restored. With `strip_top_level`, the single top folder's entries are
// then moved up into `target_dir` and the folder removed.
// Throws ZipError for archive faults, OsError for file-system faults, std::invalid_argument
// when strip_top_level finds no single top folder.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& target_dir,
                 bool strip_top_level, paths::Platform platform);

// The platform's file copy with content, access and modification times and permission bits;
// an existing file is replaced, and an existing folder at `dst` receives the file under its
// own name. Returns the path written.
std::filesystem::path copy_file_with_metadata(const std::filesystem::path& src,
                                              const std::filesystem::path& dst);

// Copies everything inside `src` into `dst` (created with its ancestors), merging with what
// `dst` holds: folders (links followed) are merged, files replaced.
void copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

// Lays the artifact out at `target` inside the staging install folder by its kind: "file"
// (copied), "archive" (extracted as zip) or "snapshot" (tree copied). `kind` is none when the
// manifest's kind is not a text; `kind_text` is its text form for the error message.
void materialize(const std::optional<std::string>& kind, const std::string& kind_text,
                 const std::filesystem::path& artifact, const std::filesystem::path& target,
                 bool strip_top_level, paths::Platform platform);

// The same at `stage_install_dir` joined with the layout's target path, which is checked
// (check_relpath) before anything is written.
void materialize_distribution(const ArtifactLayout& layout, const std::filesystem::path& artifact,
                              const std::filesystem::path& stage_install_dir,
                              paths::Platform platform);

}  // namespace velmora::models
