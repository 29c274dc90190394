// The configuration file: TOML round trips, key order, and crash-safe saving.
#include "velmora/paths/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "velmora/common/error.h"
#include "velmora/common/files.h"

namespace velmora::paths::config {
namespace {

namespace fs = std::filesystem;

// These brace-initialise a Value from a Table or an Array, which keeps the literal trees below
// short.
Value table(Table t) { return {std::move(t)}; }
Value array(Array a) { return {std::move(a)}; }

// A comparable text form of a tree (key order included).
std::string show(const Value& v);
// Entries print in stored order, so equal strings mean equal keys, equal values and the same
// order. Every entry ends with a comma, and an empty table prints as "{}".
std::string show(const Table& t) {
  std::string out = "{";
  for (const auto& [k, v] : t) out += k + ":" + show(v) + ",";
  return out + "}";
}
// Numbers go through std::to_string, so 1.5 shows as 1.500000 on both sides of a comparison.
// Strings are quoted but not escaped, and a DateTime gets "@minutes" only when it has an offset.
// The last branch calls the Table overload.
std::string show(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "null";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
          return std::to_string(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return "'" + x + "'";
        else if constexpr (std::is_same_v<T, Date>)
          return std::to_string(x.year) + "-" + std::to_string(x.month) + "-" +
                 std::to_string(x.day);
        else if constexpr (std::is_same_v<T, Time>)
          return std::to_string(x.hour) + ":" + std::to_string(x.minute) + ":" +
                 std::to_string(x.second) + "." + std::to_string(x.microsecond);
        else if constexpr (std::is_same_v<T, DateTime>)
          return show(Value{x.date}) + "T" + show(Value{x.time}) +
                 (x.offset_minutes ? "@" + std::to_string(*x.offset_minutes) : "");
        else if constexpr (std::is_same_v<T, Array>) {
          std::string out = "[";
          for (const Value& item : x) out += show(item) + ",";
          return out + "]";
        } else
          return show(x);
      },
      v.data);
}

// The tree covers each value kind and the hard cases: the smallest int64; quotes, backslash,
// control bytes, DEL and non-ASCII text; a mixed array; a negative offset of 330 minutes; a local
// date-time; subtables listed "zz" before "aa" that must return in that order; an empty key; a key
// with a dot and a space; and an array of tables. The dumped text is printed when the trees
// differ.
TEST(TomlDocumentTest, RoundTripsEveryKindInOrder) {
  const Table root = {
      {"zeta", {std::int64_t{-9223372036854775807LL - 1}}},
      {"text", {std::string("quote \" backslash \\ tab \t nl \n ctl \x01 del \x7f 中文")}},
      {"flags", array({{true}, {false}})},
      {"floats", array({{1.0}, {1e-07}, {1e+16}, {-0.5}})},
      {"mixed", array({{std::int64_t{1}}, {std::string("x")}, array({}), table({{"k", {1.5}}})})},
      {"when", {DateTime{{2024, 2, 29}, {23, 59, 58, 123456}, -330}}},
      {"local", {DateTime{{1999, 12, 31}, {0, 0, 0, 0}, std::nullopt}}},
      {"day", {Date{2001, 1, 2}}},
      {"clock", {Time{7, 8, 9, 10}}},
      {"subtitle", table({{"theme", table({{"zz", table({{"size", {std::int64_t{20}}}})},
                                           {"aa", table({{"size", {std::int64_t{30}}}})}})},
                          {"current", table({})}})},
      {"a", table({{"", table({{"b", {std::string("empty-named table")}}})}})},
      {"dotted.key", table({{"with space", {std::int64_t{1}}}})},
      {"list", array({table({{"x", {std::int64_t{1}}}}), table({{"y", table({})}})})},
  };
  const std::string text = dump_document(root);
  EXPECT_EQ(show(parse_document(text)), show(root)) << text;
}

// Null values are dropped from tables and arrays, so "gone" vanishes in both places and the array
// keeps only 2. The key "arr" comes out ahead of "a" although it is declared after it.
TEST(TomlDocumentTest, NullsAreLeftOut) {
  const Table root = {{"a", table({{"gone", {}}, {"kept", {std::int64_t{1}}}})},
                      {"gone", {}},
                      {"arr", array({{}, {std::int64_t{2}}})}};
  // Plain values come before tables in a TOML table.
  EXPECT_EQ(show(parse_document(dump_document(root))), "{arr:[2,],a:{kept:1,},}");
}

TEST(TomlDocumentTest, ReadsKeysInDocumentOrder) {
  // Keys keep document order rather than being sorted: z before b, x before a, and y before a
  // inside the inline table. Headers with no keys give empty tables.
  const Table t = parse_document("z = 1\nb = 2\n[t.x]\n[t.a]\n[m]\nk = { y = 1, a = 2 }\n");
  EXPECT_EQ(show(t), "{z:1,b:2,t:{x:{},a:{},},m:{k:{y:1,a:2,},},}");
}

// The unclosed array fails with its line and column appended to the message. A repeated key and an
// invalid UTF-8 byte in a string also throw, while an empty document parses as an empty table.
TEST(TomlDocumentTest, ErrorsCarryThePosition) {
  try {
    parse_document("a = [1,\n");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("(at line 1, column "), std::string::npos) << e.what();
  }
  EXPECT_THROW(parse_document("a = 1\na = 2\n"), std::runtime_error);
  EXPECT_THROW(parse_document("a = \"\xff\"\n"), std::runtime_error);
  EXPECT_EQ(show(parse_document("")), "{}");
}

// Every dot splits and nothing is trimmed, so n dots give n + 1 parts with empty parts kept. The
// empty key is a single empty part.
TEST(TomlDocumentTest, DottedKeysSplitAtEveryDot) {
  EXPECT_EQ(split_dotted_key("a..b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_dotted_key(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_dotted_key(".x."), (std::vector<std::string>{"", "x", ""}));
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the process id and the test name gives each test its own folder, which is cleared
    // before and after the test.
    dir_ = fs::temp_directory_path() /
           ("velmora-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Masking with 0777 drops the file-type bits and leaves the permission bits, which must be owner
// read and write only. With no earlier file, no backup is made.
TEST_F(ConfigFileTest, SaveWritesOwnerOnlyFile) {
  const fs::path file = dir_ / "config.toml";
  save_file(file, {{"k", {std::string("secret")}}});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(show(load_file(file)), "{k:'secret',}");
  EXPECT_FALSE(fs::exists(dir_ / "config.toml.bak"));
}

// The unparsable text is copied to config.toml.bak before the save replaces it.
TEST_F(ConfigFileTest, BrokenFileIsKeptAsBackupOnce) {
  const fs::path file = dir_ / "config.toml";
  files::replace_atomically(file, "hand = edited = broken\n");
  save_file(file, {{"k", {std::int64_t{1}}}});
  EXPECT_EQ(files::read_all(dir_ / "config.toml.bak"), "hand = edited = broken\n");
  EXPECT_EQ(show(load_file(file)), "{k:1,}");
  // A later save of a readable file leaves the backup alone.
  save_file(file, {{"k", {std::int64_t{2}}}});
  // The second save found a parseable file, so the backup still holds the first, broken text.
  EXPECT_EQ(files::read_all(dir_ / "config.toml.bak"), "hand = edited = broken\n");
}

// save_file does not create the parent folder. It fails with ENOENT and a message in Python's
// "[Errno 2] ...: 'path'" form, and leaves no folder behind.
TEST_F(ConfigFileTest, MissingFolderFailsWithoutCreatingIt) {
  const fs::path file = dir_ / "missing" / "config.toml";
  try {
    save_file(file, {});
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] No such file or directory: '" + file.string() + "'");
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(ConfigFileTest, UnreadableFileIsAnOsError) {
  EXPECT_THROW(load_file(dir_ / "none.toml"), OsError);
  try {
    // Loading a folder reports EISDIR as an OsError rather than a parse error.
    load_file(dir_);
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.errnum(), EISDIR);
  }
}

}  // namespace
}  // namespace velmora::paths::config
