// LIKE matching of the task search: every result and error must be the one SQLite's own LIKE
// gives, checked side by side on two connections (one with the replacement installed).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "history/like_p.h"

namespace velmora::history::detail {
namespace {

// A value to bind: text (any bytes, NULs included), a blob, or null.
struct Arg {
  // kText and kBlob bind bytes with their explicit length; kNull ignores bytes and binds SQL NULL.
  enum Kind { kText, kBlob, kNull } kind = kText;
  std::string bytes;
};
Arg text(std::string s) { return {Arg::kText, std::move(s)}; }
Arg blob(std::string s) { return {Arg::kBlob, std::move(s)}; }
const Arg kNull{Arg::kNull, {}};

// Owns one in-memory connection; with replaced set, install_like puts the LIKE under test on it,
// while the other connection keeps SQLite's.
class Db {
 public:
  explicit Db(bool replaced) {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    if (replaced) install_like(db_);
  }
  // Each Db closes its own connection, so the two never share state.
  ~Db() { sqlite3_close(db_); }
  sqlite3* handle() { return db_; }

  // "text LIKE pattern ESCAPE escape" as "0", "1", "null" or "error: <SQLite's text>".
  std::string like(const Arg& pattern, const Arg& subject, const Arg& escape) {
    sqlite3_stmt* st = nullptr;
    // The pattern is ?1 and the text ?2, as LIKE's function arguments are ordered, so the bind
    // numbers below match the parameter names.
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT ?2 LIKE ?1 ESCAPE ?3", -1, &st, nullptr), SQLITE_OK);
    bind(st, 1, pattern);
    bind(st, 2, subject);
    bind(st, 3, escape);
    std::string out;
    // A row means LIKE answered, NULL when any operand was NULL; otherwise the step failed and
    // SQLite's message is kept verbatim, so the replacement must raise the same error text.
    if (sqlite3_step(st) == SQLITE_ROW) {
      out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "null"
                                                      : std::to_string(sqlite3_column_int(st, 0));
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db_);
    }
    sqlite3_finalize(st);
    return out;
  }

  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  // Rows of table t whose s matches, a statement run that reuses one compiled pattern.
  std::string matching_rows(const std::string& pattern, const std::string& escape) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT id FROM t WHERE s LIKE ?1 ESCAPE ?2 ORDER BY id", -1,
                                 &st, nullptr),
              SQLITE_OK);
    bind(st, 1, text(pattern));
    bind(st, 2, text(escape));
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) out += std::to_string(sqlite3_column_int(st, 0)) + ",";
    sqlite3_finalize(st);
    return out;
  }

 private:
  static void bind(sqlite3_stmt* st, int index, const Arg& arg) {
    // The byte count is passed explicitly, so embedded NULs and invalid UTF-8 are bound as given,
    // and SQLITE_TRANSIENT makes SQLite copy the bytes before arg can go away.
    const int n = static_cast<int>(arg.bytes.size());
    switch (arg.kind) {
      case Arg::kText:
        sqlite3_bind_text(st, index, arg.bytes.data(), n, SQLITE_TRANSIENT);
        break;
      case Arg::kBlob:
        sqlite3_bind_blob(st, index, arg.bytes.data(), n, SQLITE_TRANSIENT);
        break;
      case Arg::kNull:
        sqlite3_bind_null(st, index);
    }
  }
  sqlite3* db_ = nullptr;
};

struct Case {
  const char* name;
  Arg pattern;
  Arg subject;
  Arg escape;
};

TEST(LikeTest, AgreesWithSqliteOnChosenCases) {
  using namespace std::string_literals;
  const std::string bs = "\\";
  // The cases cover escape edge cases, NUL-cut text, malformed UTF-8, blob and null operands, bad
  // escapes and a pattern one byte over SQLite's default 50000-byte limit.
  const std::vector<Case> cases = {
      {"ascii letters fold", text("%plan 42%"), text("Meeting 1 about PLAN 42 now"), text(bs)},
      {"no match", text("%plan 42%"), text("plan 4 2"), text(bs)},
      {"empty pattern, empty text", text(""), text(""), text(bs)},
      {"empty pattern", text(""), text("a"), text(bs)},
      {"lone run", text("%"), text(""), text(bs)},
      {"one character is a whole UTF-8 sequence", text("_"), text("中"), text(bs)},
      {"two for one", text("__"), text("中"), text(bs)},
      {"escaped percent", text("%\\%%"), text("100% done"), text(bs)},
      {"escaped percent, absent", text("%\\%%"), text("100 done"), text(bs)},
      {"escaped underscore", text("%\\_%"), text("snakecase"), text(bs)},
      {"escaped escape", text("%\\\\%"), text("a\\b"), text(bs)},
      {"trailing escape", text("abc\\"), text("abc"), text(bs)},
      {"trailing escape after run", text("%\\"), text("x\\"), text(bs)},
      {"no folding beyond ASCII", text("%é%"), text("É"), text(bs)},
      {"Chinese", text("%中文%"), text("这是中文字"), text(bs)},
      {"run then one", text("a%_b"), text("ab"), text(bs)},
      {"backtracking", text("%aab%"), text("aaab"), text(bs)},
      {"escape is percent", text("a%%"), text("a%"), text("%")},
      {"escape is percent, no wildcard left", text("a%"), text("ab"), text("%")},
      {"escape is underscore", text("_a_%"), text("a_x"), text("_")},
      {"non-ASCII escape", text("中%%"), text("%"), text("中")},
      {"text ends at NUL", text("%plan%"), text("ab\0plan"s), text(bs)},
      {"pattern ends at NUL", text("ab\0zz"s), text("ab"), text(bs)},
      {"malformed: lead takes every continuation", text("%\xC3\xA9%"), text("\xC3\xA9\xA9"),
       text(bs)},
      {"malformed: overlong three bytes", text("%\xC2\x80%"), text("\xE0\x82\x80"), text(bs)},
      {"malformed: lone continuation byte", text("_"), text("\xA9"), text(bs)},
      {"malformed: replacement character", text("%\xEF\xBF\xBD%"), text("a\xFF"), text(bs)},
      {"blob text", text("%a%"), blob("abc"), text(bs)},
      {"blob pattern", blob("%a%"), text("abc"), text(bs)},
      {"null text", text("%"), kNull, text(bs)},
      {"null pattern", kNull, text("a"), text(bs)},
      {"null escape", text("%"), text("a"), kNull},
      {"empty escape", text("%"), text("a"), text("")},
      {"two-character escape", text("%"), text("a"), text("ab")},
      {"pattern too long", text(std::string(50001, 'a')), text("a"), text(bs)},
  };
  // SQLite's own answer on the plain connection is the expected string for each case.
  Db sqlite(false), ours(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ours.like(c.pattern, c.subject, c.escape),
              sqlite.like(c.pattern, c.subject, c.escape));
  }
  // Spot checks that the comparison is not vacuous.
  EXPECT_EQ(ours.like(text("%plan 42%"), text("PLAN 42"), text(bs)), "1");
  // A two-byte escape must fail with exactly SQLite's message, not just some error.
  EXPECT_EQ(ours.like(text("%"), text("a"), text("ab")),
            "error: ESCAPE expression must be a single character");
  EXPECT_EQ(ours.like(text(std::string(50001, 'a')), text("a"), text(bs)),
            "error: LIKE or GLOB pattern too complex");
}

// Short random patterns and texts over wildcards, escapes, both letter cases and multi-byte
// characters: every answer must be SQLite's.
TEST(LikeTest, AgreesWithSqliteOnGeneratedCases) {
  // "\xC3" is a lead byte without its continuation, so generated texts include malformed UTF-8
  // next to real two- and three-byte characters.
  const std::vector<std::string> alphabet = {"a", "A", "b", "%", "_", "\\", "中", "é", "\xC3"};
  const std::vector<std::string> escapes = {"\\", "%", "_", "a", "中"};
  // A fixed seed makes every run draw the same 20000 cases, so a failure reproduces.
  std::mt19937 random(20261214);
  auto word = [&](int max_length) {
    std::string out;
    // Modulo max_length + 1 lets the length run from 0 to max_length, so empty patterns and texts
    // occur.
    const int length = static_cast<int>(random() % static_cast<unsigned>(max_length + 1));
    for (int i = 0; i < length; ++i) out += alphabet[random() % alphabet.size()];
    return out;
  };
  Db sqlite(false), ours(true);
  int matches = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string pattern = word(6), subject = word(8);
    const std::string escape = escapes[random() % escapes.size()];
    const std::string expected = sqlite.like(text(pattern), text(subject), text(escape));
    // ASSERT stops at the first disagreement and prints its triple, instead of flooding the log.
    ASSERT_EQ(ours.like(text(pattern), text(subject), text(escape)), expected)
        << "pattern '" << pattern << "' text '" << subject << "' escape '" << escape << "'";
    // Counts the cases where SQLite answered "1"; the check below ensures matches occur at all.
    matches += expected == "1";
  }
  EXPECT_GT(matches, 500);  // the cases reach both answers
}

// Within one statement the compiled pattern is kept from row to row.
TEST(LikeTest, AgreesWithSqliteAcrossTheRowsOfOneStatement) {
  // SQL values; the last is "ab", NUL, "plan 42": SQLite's LIKE reads text up to the NUL.
  const std::vector<std::string> rows = {"'Plan 42'",   "'plan 4'",
                                         "'100% done'", "'snake_case'",
                                         "'中文计划'",  "'back\\slash'",
                                         "''",          "'PLAN 42 again'",
                                         "NULL",        "CAST(X'616200706c616e203432' AS TEXT)"};
  Db sqlite(false), ours(true);
  // Both connections get the same table, ids equal to row positions, so their id lists can be
  // compared directly.
  for (Db* db : {&sqlite, &ours}) {
    db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      db->exec("INSERT INTO t (id, s) VALUES (" + std::to_string(i) + ", " + rows[i] + ")");
    }
  }
  // Each pattern runs across every row of one statement, including NULL and the NUL-cut row.
  for (const char* pattern :
       {"%plan 42%", "%\\%%", "%\\_%", "%计划%", "%", "%\\\\%", "p%", "%a_"}) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(ours.matching_rows(pattern, "\\"), sqlite.matching_rows(pattern, "\\"));
  }
  // Only "Plan 42" (0) and "PLAN 42 again" (7) match: "plan 4" lacks the 2, and row 9's "plan 42"
  // lies after its NUL.
  EXPECT_EQ(ours.matching_rows("%plan 42%", "\\"), "0,7,");
}

}  // namespace
}  // namespace velmora::history::detail
