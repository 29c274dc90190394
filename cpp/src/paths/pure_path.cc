// Lexical path parsing and joining with pathlib's rules.
#include "velmora/paths/pure_path.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velmora::paths {

// Only Windows maps to the Windows flavour; every other platform parses with POSIX rules.
Flavour flavour_for(Platform platform) {
  return platform == Platform::kWindows ? Flavour::kWindows : Flavour::kPosix;
}

Flavour native_flavour() {
#ifdef _WIN32
  return Flavour::kWindows;
#else
  return Flavour::kPosix;
#endif
}

namespace {

// Drive is filled only by the Windows splitter; rest is the text after the anchor, not yet cut
// into components.
struct Split {
  std::string drive;
  std::string root;
  std::string rest;
};

// POSIX: exactly two leading slashes are kept (they may mean something to the system), one or
// three and more give "/".
Split split_posix(std::string_view text) {
  // E.g. "//a/b" gives root "//" and rest "a/b", "///a" gives "/" and "a", and relative text goes
  // whole into rest.
  if (text.empty() || text[0] != '/') return {"", "", std::string(text)};
  const auto first_other = text.find_first_not_of('/');
  const std::size_t slashes = first_other == std::string_view::npos ? text.size() : first_other;
  std::string rest(text.substr(slashes));
  return {"", slashes == 2 ? "//" : "/", rest};
}

bool is_drive_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Windows, after "/" has become "\": a UNC share "\\server\share", a drive "C:", a root "\".
char char_at(std::string_view s, std::size_t i) { return i < s.size() ? s[i] : '\0'; }

Split split_windows(const std::string& native) {
  std::string part = native;
  if (char_at(part, 0) == '\\' && char_at(part, 1) == '\\' && char_at(part, 2) != '\\') {
    const auto index = part.find('\\', 2);
    if (index != std::string::npos) {
      auto index2 = part.find('\\', index + 1);
      // A UNC path cannot have two separators in a row after the first two.
      if (index2 != index + 1) {
        if (index2 == std::string::npos) index2 = part.size();
        std::string rest = index2 < part.size() ? part.substr(index2 + 1) : "";
        return {part.substr(0, index2), "\\", rest};
      }
    }
  }
  std::string drive;
  std::string root;
  // Text such as C:a gets a drive but no root, so is_absolute reports it as relative.
  if (char_at(part, 1) == ':' && is_drive_letter(char_at(part, 0))) {
    drive = part.substr(0, 2);
    part.erase(0, 2);
  }
  if (!part.empty() && part[0] == '\\') {
    root = "\\";
    const auto first_other = part.find_first_not_of('\\');
    part.erase(0, first_other == std::string::npos ? part.size() : first_other);
  }
  return {drive, root, part};
}

// Pieces left empty by repeated or trailing separators and "." pieces are dropped while ".." is
// kept; e.g. "a//./b/" gives [a, b].
std::vector<std::string> components(const std::string& rest, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto end = rest.find(sep, start);
    if (end == std::string::npos) end = rest.size();
    std::string piece = rest.substr(start, end - start);
    if (!piece.empty() && piece != ".") parts.push_back(std::move(piece));
    start = end + 1;
  }
  return parts;
}

// Lower-cases byte by byte with tolower; it is used only to compare Windows drives without regard
// to case.
std::string casefold(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// urllib.parse.quote_from_bytes with safe="/": letters, digits, "_.-~" and "/" stay as they are.
std::string percent_encode(std::string_view bytes) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    // The c < 0x80 test stops bytes of multi-byte UTF-8 from passing under a locale whose isalnum
    // accepts them, so é (C3 A9) always becomes %C3%A9.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

// Windows text has "/" turned into "\" before splitting, so both separators are accepted there;
// POSIX text keeps backslashes as ordinary characters.
PurePath::PurePath(std::string_view text, Flavour flavour) : flavour_(flavour) {
  Split split;
  char sep = '/';
  if (flavour == Flavour::kWindows) {
    std::string native(text);
    std::replace(native.begin(), native.end(), '/', '\\');
    split = split_windows(native);
    sep = '\\';
  } else {
    split = split_posix(text);
  }
  drive_ = std::move(split.drive);
  root_ = std::move(split.root);
  parts_ = components(split.rest, sep);
}

// A rooted right side replaces the left but keeps the left drive when it has none (C:\a / \b gives
// C:\b). A drive-only right side appends its parts when the drives match (case-insensitively on
// Windows) and replaces the left otherwise. A relative right side appends.
PurePath PurePath::operator/(const PurePath& other) const {
  if (!other.root_.empty()) {
    if (other.drive_.empty() && !drive_.empty()) {
      return PurePath(flavour_, drive_, other.root_, other.parts_);
    }
  } else if (!other.drive_.empty()) {
    const bool same_drive = flavour_ == Flavour::kWindows
                                ? casefold(other.drive_) == casefold(drive_)
                                : other.drive_ == drive_;
    if (same_drive) {
      std::vector<std::string> parts = parts_;
      parts.insert(parts.end(), other.parts_.begin(), other.parts_.end());
      return PurePath(flavour_, drive_, root_, std::move(parts));
    }
  } else {
    std::vector<std::string> parts = parts_;
    parts.insert(parts.end(), other.parts_.begin(), other.parts_.end());
    return PurePath(flavour_, drive_, root_, std::move(parts));
  }
  return other;
}

// An empty part list returns the path itself, so "/" stays "/" and "a" gives ".".
PurePath PurePath::parent() const {
  if (parts_.empty()) return *this;
  std::vector<std::string> parts(parts_.begin(), parts_.end() - 1);
  return PurePath(flavour_, drive_, root_, std::move(parts));
}

// Windows needs both drive and root, so \a and C:a count as relative; POSIX needs only a root,
// "//" included.
bool PurePath::is_absolute() const {
  if (flavour_ == Flavour::kWindows) return !drive_.empty() && !root_.empty();
  return !root_.empty();
}

// No separator follows drive and root because root already is one; a path with no drive, root or
// parts prints as ".".
std::string PurePath::str() const {
  const char sep = flavour_ == Flavour::kWindows ? '\\' : '/';
  std::string out = drive_ + root_;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out += parts_[i];
  }
  return out.empty() ? "." : out;
}

std::string PurePath::as_posix() const {
  std::string out = str();
  if (flavour_ == Flavour::kWindows) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string PurePath::as_uri() const {
  if (!is_absolute()) throw std::invalid_argument("relative path can't be expressed as a file URI");
  const std::string path = as_posix();
  if (flavour_ == Flavour::kWindows) {
    // A local drive gives file:///c:/a/b, a network share file://host/share/a/b.
    if (path.size() > 2 && path[1] == ':') {
      return "file:///" + path.substr(0, 2) + percent_encode(path.substr(2));
    }
    return "file:" + percent_encode(path);
  }
  return "file://" + percent_encode(path);
}

}  // namespace velmora::paths
