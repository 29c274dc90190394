// Python-compatible JSON layout and float forms.
#include "velmora/common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
