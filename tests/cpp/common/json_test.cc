// Python-compatible JSON layout and float forms.
#include "velmora/common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "velmora/common/text.h"

namespace velmora::json {
namespace {

TEST(FloatRepr, MatchesPythonRepr) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {1e-07, "1e-07"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123.456, "123.456"},
      {1e22, "1e+22"},
      {2.5e-310, "2.5e-310"},
      {-3.25, "-3.25"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(float_repr(c.value), c.text);
  }
}

TEST(Dumps, IndentedLayout) {
  Value v = Value::parse(R"({"a": [1, 2.0, {}], "b": {"c": null, "d": []}, "e": "é\n"})");
  EXPECT_EQ(dumps_indent2(v),
            "{\n  \"a\": [\n    1,\n    2.0,\n    {}\n  ],\n  \"b\": {\n    \"c\": null,\n"
            "    \"d\": []\n  },\n  \"e\": \"é\\n\"\n}");
  EXPECT_EQ(dumps_compact(v), R"({"a": [1, 2.0, {}], "b": {"c": null, "d": []}, "e": "é\n"})");
}

TEST(Dumps, ControlCharactersAreEscaped) {
  EXPECT_EQ(quote(std::string("\x01\"\\\t", 4)), "\"\\u0001\\\"\\\\\\t\"");
}

// JSON and TOML share one quoting; they part only at DEL, which TOML must escape.
TEST(Quote, JsonAndTomlDifferOnlyAtDelete) {
  const std::string all = std::string("\x00\x1f\"\\\b\t\n\f\r é", 12) + "\x7f";
  std::string toml;
  text::append_quoted(toml, all, text::QuoteRules::kToml);
  EXPECT_EQ(quote(all), R"("\u0000\u001f\"\\\b\t\n\f\r é)"
                        "\x7f\"");
  EXPECT_EQ(toml, R"("\u0000\u001f\"\\\b\t\n\f\r é\u007f")");
}

// NaN, Infinity and -Infinity as Python's json.loads reads them; each case's text is what
// json.dumps writes of the value Python reads.
TEST(Parse, ReadsNonFiniteNamesAsPythonDoes) {
  const struct {
    const char* text;
    const char* python_dumps;
  } cases[] = {
      {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"NaN", "NaN"},
      {" -Infinity ", "-Infinity"},
      {R"({"a": 1, "d": NaN, "b": [2, -Infinity, 3.5e0, -1]})",
       R"({"a": 1, "d": NaN, "b": [2, -Infinity, 3.5, -1]})"},
      {"[-Infinity,-1,\nNaN]", "[-Infinity, -1, NaN]"},
      {R"({"a":NaN})", R"({"a": NaN})"},
      {R"(["NaN", "x \" Infinity"])", R"(["NaN", "x \" Infinity"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dumps_compact(parse(c.text)), c.python_dumps);
  }
  EXPECT_TRUE(std::isnan(parse("[NaN]")[0].get<double>()));
  EXPECT_EQ(parse("[1, -Infinity]")[1].get<double>(), -std::numeric_limits<double>::infinity());
  // What Python refuses too.
  for (const char* text :
       {"-NaN", "1NaN", "[NaN1]", "nan", "inf", "+Infinity", "Infinityx", "- Infinity"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse(text), std::invalid_argument);
  }
}

std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string parse_error(const std::string& text) {
  try {
    parse(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

// The reader hands NaN, Infinity and -Infinity to the parser in another form; its messages still
// quote the text as it stands, at the same line, column and byte.
TEST(Parse, ErrorsQuoteTheTextAroundNonFiniteNames) {
  const std::string syntax = "[json.exception.parse_error.101] parse error at line ";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      // Read on past a name.
      {R"({"x": [Infinity]x)", syntax + "1, column 17: syntax error while parsing object - "
                                        "invalid literal; last read: 'Infinity]x'; expected '}'"},
      {"[NaN, true x", syntax + "1, column 12: syntax error while parsing array - invalid "
                                "literal; last read: 'NaN, true x'; expected ']'"},
      {"[-Infinity ,\n x]", syntax + "2, column 2: syntax error while parsing value - invalid "
                                     "literal; last read: '-Infinity ,<U+000A> x'"},
      // A name with more glued to it.
      {"[NaNx]", syntax + "1, column 5: syntax error while parsing array - invalid literal; "
                          "last read: 'NaNx'; expected ']'"},
      {"Infinityx", syntax + "1, column 9: syntax error while parsing value - invalid literal; "
                             "last read: 'Infinityx'; expected end of input"},
      // A name where no value may stand: as an object key, or after the document.
      {R"({"a":1, NaN: 2})", syntax + "1, column 9: syntax error while parsing object key - "
                                      "unexpected NaN literal; expected string literal"},
      {"[1] -Infinity", syntax + "1, column 5: syntax error while parsing value - unexpected "
                                 "-Infinity literal; expected end of input"},
      {"NaN Infinity", syntax + "1, column 5: syntax error while parsing value - unexpected "
                                "Infinity literal; expected end of input"},
      // Faults away from the names, worded as without them.
      {"[NaN1]", syntax + "1, column 5: syntax error while parsing array - unexpected number "
                          "literal; expected ']'"},
      {R"({"a": NaN, "b": tru})", syntax + "1, column 20: syntax error while parsing value - "
                                           "invalid literal; last read: '\"b\": tru}'"},
      {std::string("[Infinity, \"a\x01\"]"),
       syntax + "1, column 14: syntax error while parsing value - invalid string: control "
                "character U+0001 (SOH) must be escaped to \\u0001; last read: '\"a<U+0001>'"},
      {"[NaN, -NaN]", syntax + "1, column 8: syntax error while parsing value - invalid number; "
                               "expected digit after '-'; last read: '-N'"},
      {"[Infinity", syntax + "1, column 10: syntax error while parsing array - unexpected end "
                             "of input; expected ']'"},
      {"[NaN, 1e999]", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"[NaN, " + std::string(kMaxDepth, '['),
       "parse error at byte 262: nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.message);
  }
}

// Messages quote the file's bytes as valid UTF-8: a character is shown whole, a byte that is no
// UTF-8 as \xNN, a control character as <U+NNNN>, and of a long stretch only its two ends.
TEST(Parse, ErrorsQuoteTheFileSafelyAndBriefly) {
  const std::string at = "[json.exception.parse_error.101] parse error at line 1, column ";
  std::string japanese;
  for (int i = 0; i < 100000; ++i) japanese += "日本語";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"a\": \"x\xffy\"}", at + "9: syntax error while parsing value - invalid string: "
                                   "ill-formed UTF-8 byte; last read: '\"x\\xff'"},
      {"[\"\xe6\x97(\"]", at + "5: syntax error while parsing value - invalid string: "
                               "ill-formed UTF-8 byte; last read: '\"\\xe6\\x97('"},
      // The parser stops at the first byte of a character where no value may start.
      {"[1, é]", at + "5: syntax error while parsing value - invalid literal; last read: '1, é'"},
      {"{\"a\": 1}日", at + "9: syntax error while parsing value - invalid literal; last read: "
                            "'1}日'; expected end of input"},
      {"[\x80]", at + "2: syntax error while parsing value - invalid literal; last read: '[\\x80'"},
      {"\"" + std::string(1 << 20, 'a') + "z",
       at + "1048579: syntax error while parsing value - invalid string: missing closing "
            "quote; last read: '\"aaaaaaaaaaaaaaaaaaaaaaa...aaaaaaaaaaaaaaaaaaaaaaaz'"},
      // Cut between characters; the end still shows the byte that is no UTF-8.
      {"\"" + japanese + "\xff",
       at + "900002: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
            "last read: '\"日本語日本語日本語日本語日本語日本語日本語日本...本語日本語日本語日本語"
            "日本語日本語日本語日本語\\xff'"},
      {"[" + std::string(300, '9') + "e999]",
       "[json.exception.out_of_range.406] number overflow parsing "
       "'999999999999999999999999...99999999999999999999e999'"},
      // A NUL is refused as any other control character: outside strings too, where the parser
      // alone would end the document there.
      {std::string("{\"task_id\": \"t\"}\0garbage {{{", 29),
       at + "17: syntax error while parsing value - invalid literal; last read: "
            "'\"t\"}<U+0000>'; expected end of input"},
      {std::string("[1,\0 2]", 7),
       at + "4: syntax error while parsing value - invalid literal; last read: '1,<U+0000>'"},
      {std::string("[\"a\0b\"]", 7),
       at + "4: syntax error while parsing value - invalid string: control character U+0000 "
            "(NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string message = parse_error(c.text);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(text::utf8_error(message), std::nullopt);
  }
  // An escaped NUL in a string is no fault.
  EXPECT_EQ(parse(R"({"a": "b\u0000"})")["a"].get<std::string>(), std::string("b\0", 2));
}

TEST(Depth, ParseAcceptsTheLimitAndRefusesDeeper) {
  EXPECT_EQ(dumps_compact(parse(nested(kMaxDepth, "1"))), nested(kMaxDepth, "1"));
  EXPECT_THROW(parse(nested(kMaxDepth + 1)), std::invalid_argument);
  // Brackets inside strings, escaped quotes included, are no nesting.
  const std::string in_text = "[\"\\\"" + std::string(1000, '[') + "\"]";
  EXPECT_EQ(parse(in_text)[0].get<std::string>().size(), 1001u);
}

TEST(Depth, DumpsRefusesValuesDeeperThanTheLimit) {
  Value value = Value::array();
  for (int level = 1; level < kMaxDepth; ++level) value = Value::array({std::move(value)});
  EXPECT_EQ(dumps_compact(value), nested(kMaxDepth));
  value = Value::object({{"x", std::move(value)}});
  EXPECT_THROW(dumps_compact(value), std::invalid_argument);
  EXPECT_THROW(dumps_indent2(value), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::json
