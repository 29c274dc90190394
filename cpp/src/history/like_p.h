// LIKE matching for the task index's search: SQLite's own LIKE rules (with an escape
// character), compiled once per pattern, installed as a connection's three-argument like().
//
// The rules: "%" matches any run of characters (none included), "_" exactly one character,
// the escape character makes the next character literal (a pattern ending in it matches
// nothing); ASCII letters match regardless of case, every other character only itself.
// Characters are read from UTF-8 as SQLite reads them (a malformed sequence counts as one
// U+FFFD); pattern, escape and text end at their first NUL byte, as SQLite reads them.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::history::detail {

class LikePattern {
 public:
  // `escape` holds one character's bytes, or is empty for none.
  LikePattern(std::string_view pattern, std::string_view escape);

  bool matches(std::string_view text) const;
  // Whether `escape` (NUL-terminated) is the escape this pattern was compiled with.
  bool has_escape(const char* escape) const;

 private:
  enum class Kind { kAnyRun, kAnyOne, kChar };
  struct Token {
    Kind kind;
    char32_t code = 0;  // kChar: the character, an ASCII letter in lower case
  };

  std::string escape_;
  std::vector<Token> tokens_;
  bool never_ = false;  // the pattern ends in the escape character
  // "%", ASCII characters only, "%": a search for needle_ (in lower case) among the bytes,
  // which is exact since an ASCII byte is always a character of its own; needle_bits_ marks
  // its letters.
  std::string needle_;
  std::string needle_bits_;
};

// Replaces the connection's like(pattern, text, escape) (the form of "X LIKE Y ESCAPE Z")
// by LikePattern, keeping SQLite's results, errors and limits; the compiled pattern is kept
// for the statement's run. Throws DatabaseError when SQLite refuses the function.
void install_like(sqlite3* db);

}  // namespace velmora::history::detail
