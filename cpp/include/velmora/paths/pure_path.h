// Lexical paths with the rules of Python's pathlib (PurePosixPath and PureWindowsPath), so the
// texts handed to the host equal what pathlib would give. Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/platform_paths.h"

namespace velmora::paths {

enum class Flavour { kPosix, kWindows };

// The flavour of a host platform identifier: Windows notation for "win32", POSIX otherwise.
Flavour flavour_for(Platform platform);
// The flavour of the operating system this library was built for.
Flavour native_flavour();

class PurePath {
 public:
  // Parses `text` as pathlib does: separators collapse, "." components vanish, ".." stays.
  // Windows notation accepts both separators and knows drive letters and UNC shares.
  PurePath(std::string_view text, Flavour flavour);

  // pathlib's `self / other`: an anchored `other` replaces this path (on Windows a rooted
  // `other` without drive keeps this drive, and a relative one on the same drive appends).
  PurePath operator/(const PurePath& other) const;
  PurePath operator/(std::string_view other) const { return *this / PurePath(other, flavour_); }

  // The lexical parent; an anchor or the empty path is its own parent.
  PurePath parent() const;

  bool is_absolute() const;

  // The text form in the flavour's notation; "." for the empty path.
  std::string str() const;
  // The text form with forward slashes.
  std::string as_posix() const;
  // A "file:" URI, percent-encoded as pathlib's as_uri() does. Throws std::invalid_argument
  // for a relative path.
  std::string as_uri() const;

  Flavour flavour() const { return flavour_; }

 private:
  PurePath(Flavour flavour, std::string drive, std::string root, std::vector<std::string> parts)
      : flavour_(flavour),
        drive_(std::move(drive)),
        root_(std::move(root)),
        parts_(std::move(parts)) {}

  Flavour flavour_;
  std::string drive_;
  std::string root_;
  std::vector<std::string> parts_;  // the components after the anchor
};

}  // namespace velmora::paths
