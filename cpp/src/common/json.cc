// JSON writer that reproduces Python's json.dumps layout and number forms.
#include "velmora/common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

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

// Refuses text nested deeper than kMaxDepth before the parser builds anything from it.
// Brackets inside strings do not count; other faults are left to the parser.
void check_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        throw std::invalid_argument("parse error at byte " + std::to_string(i + 1) + ": " +
                                    too_deep());
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

// indent < 0 selects the one-line form; depth is the number of enclosing arrays and objects.
void append_value(std::string& out, const Value& v, int indent, int depth) {
  const bool is_object = v.is_object();
  if (!is_object && !v.is_array()) return append_scalar(out, v);
  if (depth >= kMaxDepth) throw std::invalid_argument("value " + too_deep());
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
  check_depth(text);
  try {
    return Value::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::invalid_argument(e.what());
  } catch (const nlohmann::json::out_of_range& e) {
    // A number beyond double's range (1e999) has no value here: the document is malformed.
    throw std::invalid_argument(e.what());
  }
}

}  // namespace velmora::json
