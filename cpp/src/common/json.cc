// JSON writer that reproduces Python's json.dumps layout and number forms.
#include "velmora/common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "velmora/common/text.h"

namespace velmora::json {
namespace {

void append_quoted(std::string& out, std::string_view s) {
  text::append_quoted(out, s, text::QuoteRules::kJson);
}

void append_scalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      out += float_repr(v.get<double>());
      break;
    case Value::value_t::string:
      append_quoted(out, v.get_ref<const std::string&>());
      break;
    default:
      throw std::invalid_argument("value is not JSON serializable");
  }
}

std::string too_deep() { return "nesting deeper than " + std::to_string(kMaxDepth) + " levels"; }

// Python's json reads these names as floats (and json.dump writes them so by default).
struct NonFinite {
  std::string_view name;
  double value;
};
constexpr NonFinite kNonFinite[] = {
    {"NaN", std::numeric_limits<double>::quiet_NaN()},
    {"Infinity", std::numeric_limits<double>::infinity()},
    {"-Infinity", -std::numeric_limits<double>::infinity()},
};

bool in_number(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The non-finite name at `i`, when one stands there where a value may start (at the start or
// after white space, '[', ',' or ':'), so that "-NaN" and "1NaN" stay the errors they are.
const NonFinite* non_finite_at(std::string_view text, std::size_t i) {
  const char before = i == 0 ? ' ' : text[i - 1];
  if (std::string_view(" \t\n\r[,:").find(before) == std::string_view::npos) return nullptr;
  for (const NonFinite& name : kNonFinite) {
    if (text.substr(i, name.name.size()) == name.name) return &name;
  }
  return nullptr;
}

// A non-finite name in value position, and the number that stands in for it.
struct StandIn {
  std::size_t number;  // the how-manieth number of the text, counting from 0
  std::size_t at;      // byte offset of the name in the text
  const NonFinite* name;
};

// What the pass over the text found: each non-finite name in value position.
struct Scan {
  std::vector<StandIn> non_finite;
  std::string text;  // the text with each of them replaced by a 0 padded to its length
};

// One pass over the text outside strings: refuses text nested deeper than kMaxDepth before the
// parser builds anything from it, and finds the non-finite names. Other faults are left to the
// parser.
Scan scan(std::string_view text) {
  Scan found;
  int depth = 0;
  bool in_string = false;
  std::size_t numbers = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        throw std::invalid_argument("parse error at byte " + std::to_string(i + 1) + ": " +
                                    too_deep());
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == 'N' || c == 'I' || c == '-') {
      if (const NonFinite* name = non_finite_at(text, i)) {
        if (found.text.empty()) found.text.assign(text);
        found.text.replace(i, name->name.size(), name->name.size(), ' ');
        found.text[i] = '0';
        found.non_finite.push_back({numbers++, i, name});
        i += name->name.size() - 1;
      } else if (c == '-') {
        ++numbers;
        while (i + 1 < text.size() && in_number(text[i + 1])) ++i;
      }
    } else if (c >= '0' && c <= '9') {
      ++numbers;
      while (i + 1 < text.size() && in_number(text[i + 1])) ++i;
    }
  }
  return found;
}

// The parser's quote of the bytes it read last: control characters as "<U+001F>".
std::string token_quote(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) <= 0x1f) {
      char code[9];
      std::snprintf(code, sizeof code, "<U+%.4X>", static_cast<unsigned char>(c));
      out += code;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The parser's message about the text with stand-ins, reworded to quote the text itself. A
// stand-in has the length of its name and no line break, so line, column and byte are right
// already. The parser's "last read" quote runs from the start of the last number or string it
// read up to `byte`, and a stand-in's 0 always starts a number: the quote holds stand-in bytes
// only when it starts at the last stand-in before `byte`. When that 0 is the token the parser
// did not expect, the token ends at `byte`.
std::string message_of_text(std::string message, std::size_t byte, std::string_view text,
                            const Scan& found) {
  const std::size_t end = std::min(byte, text.size());  // past the end: the end of the text
  auto last = std::find_if(found.non_finite.rbegin(), found.non_finite.rend(),
                           [&](const StandIn& s) { return s.at < end; });
  if (last == found.non_finite.rend()) return message;
  const std::size_t at = last->at;
  if (at + 1 == byte) {
    const std::string number = "unexpected number literal";
    const std::size_t pos = message.find(number);
    if (pos != std::string::npos) {
      message.replace(pos, number.size(),
                      "unexpected " + std::string(last->name->name) + " literal");
    }
  }
  const std::string read = "; last read: '";
  const std::string quoted = read + token_quote(std::string_view(found.text).substr(at, end - at));
  const std::size_t pos = message.find(quoted + "'");
  if (pos != std::string::npos) {
    message.replace(pos, quoted.size(), read + token_quote(text.substr(at, end - at)));
  }
  return message;
}

// indent < 0 selects the one-line form; depth is the number of enclosing arrays and objects.
void append_value(std::string& out, const Value& v, int indent, int depth) {
  const bool is_object = v.is_object();
  if (!is_object && !v.is_array()) return append_scalar(out, v);
  if (depth >= kMaxDepth) throw_value_too_deep();
  if (v.empty()) {
    out += is_object ? "{}" : "[]";
    return;
  }
  out.push_back(is_object ? '{' : '[');
  const std::string inner = indent < 0 ? "" : "\n" + std::string((depth + 1) * indent, ' ');
  bool first = true;
  auto separate = [&] {
    if (!first) out += indent < 0 ? ", " : ",";
    out += inner;
    first = false;
  };
  if (is_object) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      separate();
      append_quoted(out, it.key());
      out += ": ";
      append_value(out, it.value(), indent, depth + 1);
    }
  } else {
    for (const auto& item : v) {
      separate();
      append_value(out, item, indent, depth + 1);
    }
  }
  if (indent >= 0) out += "\n" + std::string(depth * indent, ' ');
  out.push_back(is_object ? '}' : ']');
}

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits in scientific form, then laid out the way Python's repr does:
  // positional for decimal exponents in [-4, 16), scientific otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::stoi(sci.substr(e_pos + 1));
  std::string out;
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out = "0." + std::string(-exp - 1, '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      out = digits + std::string(exp + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  }
  return sign + out;
}

void throw_value_too_deep() { throw std::invalid_argument("value " + too_deep()); }

std::string quote(std::string_view utf8) {
  std::string out;
  append_quoted(out, utf8);
  return out;
}

std::string dumps_indent2(const Value& value) {
  std::string out;
  append_value(out, value, 2, 0);
  return out;
}

std::string dumps_compact(const Value& value) {
  std::string out;
  append_value(out, value, -1, 0);
  return out;
}

const char* python_type_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object:
      return "dict";
    case Value::value_t::array:
      return "list";
    case Value::value_t::string:
      return "str";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_float:
      return "float";
    case Value::value_t::null:
      return "NoneType";
    default:
      return "int";
  }
}

bool is_falsy(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return true;
    case Value::value_t::boolean:
      return !value.get<bool>();
    case Value::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Value::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Value::value_t::number_float:
      return value.get<double>() == 0.0;
    case Value::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

Value parse(std::string_view text) {
  const Scan found = scan(text);
  try {
    if (found.non_finite.empty()) {
      return Value::parse(text.begin(), text.end(), nullptr, true, false);
    }
    // The parser meets the numbers in the order of the text: each stand-in takes its value.
    std::size_t number = 0;
    auto next = found.non_finite.begin();
    const Value::parser_callback_t put_back = [&](int, Value::parse_event_t event, Value& parsed) {
      if (event == Value::parse_event_t::value && parsed.is_number()) {
        if (next != found.non_finite.end() && next->number == number) {
          parsed = (next++)->name->value;
        }
        ++number;
      }
      return true;
    };
    return Value::parse(found.text.begin(), found.text.end(), put_back, true, false);
  } catch (const nlohmann::json::parse_error& e) {
    if (found.non_finite.empty()) throw std::invalid_argument(e.what());
    throw std::invalid_argument(message_of_text(e.what(), e.byte, text, found));
  } catch (const nlohmann::json::out_of_range& e) {
    // A number beyond double's range (1e999) has no value here: the document is malformed.
    throw std::invalid_argument(e.what());
  }
}

}  // namespace velmora::json
