// LIKE matching for the task index's search, and its installation on a connection.
#include <cstring>
#include <memory>

#include "like_p.h"
#include "velmora/history/history_index.h"

namespace velmora::history::detail {
namespace {

std::string_view up_to_nul(std::string_view text) {
  const auto end = text.find('\0');
  return end == std::string_view::npos ? text : text.substr(0, end);
}

char32_t read_multibyte(std::string_view text, unsigned char lead, std::size_t& pos) {
  std::uint32_t code = lead >= 0xFE   ? 0
                       : lead >= 0xFC ? lead & 0x01u
                       : lead >= 0xF8 ? lead & 0x03u
                       : lead >= 0xF0 ? lead & 0x07u
                       : lead >= 0xE0 ? lead & 0x0Fu
                                      : lead & 0x1Fu;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
    code = (code << 6) + (static_cast<unsigned char>(text[pos++]) & 0x3Fu);
  }
  if (code < 0x80 || (code & 0xFFFFF800u) == 0xD800 || (code & 0xFFFFFFFEu) == 0xFFFE) {
    code = 0xFFFD;
  }
  return code;
}

// Reads one character at `pos` (advancing it) the way SQLite reads UTF-8: a lead byte takes
// every continuation byte that follows; a result that is no valid scalar value is U+FFFD.
inline char32_t read_char(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0xC0) return lead;
  return read_multibyte(text, lead, pos);
}

inline char32_t fold(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Whether `text`, up to its first NUL, holds `needle` (ASCII), ASCII letters regardless of
// case: `bits` holds 0x20 for each letter of the needle (which is in lower case), so that
// (byte | bits) == needle byte admits both cases of a letter and only the byte itself else.
bool contains_folded(std::string_view text, const std::string& needle, const std::string& bits) {
  const std::size_t m = needle.size();
  if (text.size() < m) return false;
  const char* const begin = text.data();
  const char* const end = begin + (text.size() - m + 1);  // where a match may start
  // Candidates are found with memchr, once per case of the first letter.
  const char lower = needle[0];
  const char upper = bits[0] ? static_cast<char>(lower - 0x20) : lower;
  auto next = [end](const char* from, char c) {
    return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
  };
  const char* at_lower = next(begin, lower);
  const char* at_upper = upper != lower ? next(begin, upper) : nullptr;
  while (at_lower || at_upper) {
    const bool take_lower = at_lower && (!at_upper || at_lower < at_upper);
    const char* at = take_lower ? at_lower : at_upper;
    std::size_t j = 1;
    while (j < m && static_cast<char>(at[j] | bits[j]) == needle[j]) ++j;
    // The needle holds no NUL, so a match runs across none; it counts only when no NUL
    // (the end of the text as SQLite reads it) comes before it.
    if (j == m) return std::memchr(begin, '\0', static_cast<std::size_t>(at - begin)) == nullptr;
    if (take_lower) {
      at_lower = next(at + 1, lower);
    } else {
      at_upper = next(at + 1, upper);
    }
  }
  return false;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) read_char(text, pos);
  return count;
}

const bool kLikeDoesntMatchBlobs = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;

// A value's text up to its first NUL, as SQLite's LIKE reads it.
std::string_view value_text(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return text ? std::string_view(text, std::strlen(text)) : std::string_view();
}

// like(pattern, text, escape): SQLite's checks in SQLite's order, then the compiled pattern
// kept as the pattern argument's auxiliary data while the statement runs.
void like_function(sqlite3_context* context, int, sqlite3_value** argv) {
  // A pattern compiled on an earlier row of this run is constant, so its own checks (kind,
  // length) come out as they did then; only the text, and in principle the escape, vary.
  if (const auto* kept = static_cast<const LikePattern*>(sqlite3_get_auxdata(context, 0))) {
    const auto* escape = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
    if (escape && kept->has_escape(escape)) {
      if (kLikeDoesntMatchBlobs && sqlite3_value_type(argv[1]) == SQLITE_BLOB) {
        sqlite3_result_int(context, 0);
        return;
      }
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
      if (!text) return;
      const std::string_view whole(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
      sqlite3_result_int(context, kept->matches(whole) ? 1 : 0);
      return;
    }
  }
  if (kLikeDoesntMatchBlobs &&
      (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(context, 0);
    return;
  }
  sqlite3* db = sqlite3_context_db_handle(context);
  if (sqlite3_value_bytes(argv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  if (sqlite3_value_text(argv[2]) == nullptr) return;  // a null escape: null
  const std::string_view escape = value_text(argv[2]);
  if (char_count(escape) != 1) {
    sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
    return;
  }
  if (sqlite3_value_text(argv[0]) == nullptr || sqlite3_value_text(argv[1]) == nullptr) return;
  std::unique_ptr<LikePattern> pattern;
  try {
    pattern = std::make_unique<LikePattern>(value_text(argv[0]), escape);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_result_int(context, pattern->matches(value_text(argv[1])) ? 1 : 0);
  // SQLite may free the pattern at once; it is not used after this call.
  sqlite3_set_auxdata(context, 0, pattern.release(),
                      [](void* p) { delete static_cast<LikePattern*>(p); });
}

}  // namespace

LikePattern::LikePattern(std::string_view pattern, std::string_view escape)
    : escape_(up_to_nul(escape)) {
  pattern = up_to_nul(pattern);
  char32_t escape_code = 0;
  bool has_escape = false;
  if (!escape_.empty()) {
    std::size_t pos = 0;
    escape_code = read_char(escape_, pos);
    has_escape = true;
  }
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const char32_t c = read_char(pattern, pos);
    // The escape character wins over the wildcard it may be.
    if (has_escape && c == escape_code) {
      if (pos >= pattern.size()) {
        never_ = true;
        return;
      }
      tokens_.push_back({Kind::kChar, fold(read_char(pattern, pos))});
    } else if (c == U'%') {
      // Runs of "%" are one run.
      if (tokens_.empty() || tokens_.back().kind != Kind::kAnyRun)
        tokens_.push_back({Kind::kAnyRun});
    } else if (c == U'_') {
      tokens_.push_back({Kind::kAnyOne});
    } else {
      tokens_.push_back({Kind::kChar, fold(c)});
    }
  }
  const std::size_t n = tokens_.size();
  if (n < 3 || tokens_.front().kind != Kind::kAnyRun || tokens_.back().kind != Kind::kAnyRun) {
    return;
  }
  std::string needle, bits;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const char32_t c = tokens_[i].code;
    if (tokens_[i].kind != Kind::kChar || c >= 0x80) return;
    needle += static_cast<char>(c);
    bits += c >= 'a' && c <= 'z' ? '\x20' : '\0';
  }
  needle_ = std::move(needle);
  needle_bits_ = std::move(bits);
}

bool LikePattern::matches(std::string_view text) const {
  if (never_) return false;
  if (!needle_.empty()) return contains_folded(text, needle_, needle_bits_);
  text = up_to_nul(text);
  // Every token but "%" takes exactly one character, so one backtracking point (the last
  // "%" seen) suffices: on a mismatch, let that "%" take one more character and retry.
  const std::size_t n = tokens_.size();
  std::size_t t = 0;  // token index
  std::size_t pos = 0;
  std::size_t star = n;  // index of the last "%" token; n: none yet
  std::size_t star_pos = 0;
  while (pos < text.size()) {
    if (t < n && tokens_[t].kind == Kind::kAnyRun) {
      star = t++;
      star_pos = pos;
      continue;
    }
    if (t < n) {
      std::size_t next = pos;
      const char32_t c = read_char(text, next);
      if (tokens_[t].kind == Kind::kAnyOne || tokens_[t].code == fold(c)) {
        ++t;
        pos = next;
        continue;
      }
    }
    if (star == n) return false;
    read_char(text, star_pos);
    pos = star_pos;
    t = star + 1;
  }
  while (t < n && tokens_[t].kind == Kind::kAnyRun) ++t;
  return t == n;
}

bool LikePattern::has_escape(const char* escape) const {
  // Mostly a one-byte escape: compared without a length count.
  if (escape_.size() == 1) return escape[0] == escape_[0] && escape[1] == '\0';
  return escape_ == escape;
}

void install_like(sqlite3* db) {
  const int code = sqlite3_create_function_v2(db, "like", 3,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                              nullptr, like_function, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db));
}

}  // namespace velmora::history::detail
