// JSON text in Python's own layout, so files written here equal what Python's json module
// writes byte for byte.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velmora::json {

// Ordered, so maps keep the key order they were built in (as Python dicts do).
using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects read or written (the outermost one is level 1).
// Deeper documents and values are refused, so no recursion over them can exhaust the stack;
// real files nest a few levels.
inline constexpr int kMaxDepth = 256;

// Throws the error of a value nested deeper than kMaxDepth (std::invalid_argument), for the
// conversions into Value that keep the same bound.
[[noreturn]] void throw_value_too_deep();

// Same text as Python's json.dumps(value, indent=2, ensure_ascii=False). Both dumps throw
// std::invalid_argument for a value nested deeper than kMaxDepth.
std::string dumps_indent2(const Value& value);

// Same text as Python's json.dumps(value, ensure_ascii=False): one line, ", " and ": ".
std::string dumps_compact(const Value& value);

// Python's repr() of a float, which json.dumps uses for finite floats ("1.0", "1e-07").
std::string float_repr(double value);

// A JSON string literal with Python's escapes for ensure_ascii=False.
std::string quote(std::string_view utf8);

// Python's truth of a value, negated: true for null, false, 0, 0.0, "", [] and {}. (nlohmann's
// empty() alone does not say it: it is false for every text.)
bool is_falsy(const Value& value);

// The name Python gives the type of the decoded value ("dict", "list", "str", "int", "float",
// "bool", "NoneType"), for type errors worded as Python's.
const char* python_type_name(const Value& value);

// Parses JSON text; throws std::invalid_argument with the parser's message on bad input, and
// for text nested deeper than kMaxDepth (checked before any value is built). NaN, Infinity and
// -Infinity are read as the floats they name, as Python's json module reads them (and writes
// them, as the dumps above do). A raw NUL byte is a fault wherever it stands, as any other
// control character is: it never ends the text. A message says where the fault is (line and
// column in bytes) and quotes the text as it stands up to there: always valid UTF-8 (a byte that
// is no UTF-8 as \xff, a control character as <U+001F>) and at most a few dozen characters
// long (the two ends of a longer stretch, with "..." between).
Value parse(std::string_view text);

}  // namespace velmora::json
