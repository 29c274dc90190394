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

// What the pass over the text found: each non-finite name in value position, and the text to
// parse.
struct Scan {
  std::vector<StandIn> non_finite;
  // The text as the parser reads it, when that differs: each non-finite name replaced by a 0
  // padded to its length, and each NUL outside strings by U+0001. (The parser takes a NUL for
  // the end of its input and would accept a document followed by one and anything after; it
  // refuses U+0001 there as it refuses any control character.)
  std::string text;
};

// One pass over the text outside strings: refuses text nested deeper than kMaxDepth before the
// parser builds anything from it, and finds the non-finite names and NULs. Other faults are
// left to the parser.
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
    } else if (c == '\0') {
      if (found.text.empty()) found.text.assign(text);
      found.text[i] = '\x01';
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

bool is_control(char c) { return static_cast<unsigned char>(c) <= 0x1f; }

// The length of the character at `i`: that of its UTF-8 sequence when one stands there whole,
// else 1 (one byte that is no character).
std::size_t char_size(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (size == 1 || i + size > text.size() || text::utf8_error(text.substr(i, size))) return 1;
  return size;
}

// One character of the file as a message shows it: a control character as "<U+001F>" (as the
// parser writes it), a byte that is no UTF-8 as "\xff", anything else as it is.
void append_shown(std::string& out, std::string_view character) {
  const auto byte = static_cast<unsigned char>(character[0]);
  if (character.size() > 1 || (byte > 0x1f && byte < 0x80)) {
    out += character;
    return;
  }
  char code[9];
  std::snprintf(code, sizeof code, byte < 0x80 ? "<U+%.4X>" : "\\x%.2x", byte);
  out += code;
}

// Characters shown at each end of a long quote; the middle is left out as "...".
constexpr std::size_t kQuoteEnds = 24;

// The bytes [begin, end) of `text` as a message quotes them: every character shown safely,
// and of a long stretch only its first and last kQuoteEnds characters.
std::string quote_of(std::string_view text, std::size_t begin, std::size_t end) {
  text = text.substr(0, end);
  std::vector<std::size_t> starts;  // of the first characters, up to one past two ends' worth
  std::size_t i = begin;
  for (; i < end && starts.size() <= 2 * kQuoteEnds; i += char_size(text, i)) starts.push_back(i);
  std::string out;
  const bool whole = i >= end;
  const std::size_t head_end = whole ? end : starts[kQuoteEnds];
  for (std::size_t at = begin; at < head_end;) {
    const std::size_t size = char_size(text, at);
    append_shown(out, text.substr(at, size));
    at += size;
  }
  if (whole) return out;
  // The last characters lie within 4 bytes each of the end. Reading from 3 bytes further back
  // finds their starts: read from inside a character, its other bytes count one by one, and
  // the next character starts where it does.
  std::size_t from = end - std::min(end - head_end, 4 * kQuoteEnds + 3);
  starts.clear();
  for (; from < end; from += char_size(text, from)) starts.push_back(from);
  out += "...";
  for (std::size_t k = starts.size() - kQuoteEnds; k < starts.size(); ++k) {
    const std::size_t next = k + 1 < starts.size() ? starts[k + 1] : end;
    append_shown(out, text.substr(starts[k], next - starts[k]));
  }
  return out;
}

// Where the parser stopped, as its error handler hears of it.
struct Failure {
  std::string message;   // the parser's message, quoting `token`
  std::size_t byte = 0;  // bytes read, one past the end of the text when it ran out
  std::string token;     // what it read last, control characters as "<U+001F>"
};

// The parser's value builder, with its error handler taking the error down instead of throwing
// it, so that the message can be rewritten from the text.
template <class Builder>
class Reader : public Builder {
 public:
  template <class... Args>
  explicit Reader(Failure& failure, Args&&... args)
      : Builder(std::forward<Args>(args)...), failure_(failure) {}

  template <class Exception>
  bool parse_error(std::size_t byte, const std::string& token, const Exception& error) {
    failure_ = {error.what(), byte, token};
    return false;
  }

 private:
  Failure& failure_;
};

// The parser's message with its quote of the text rewritten: the quote shows the file's own
// bytes (not the parser's stand-ins), safely (no byte that is no UTF-8 reaches the message) and
// bounded. The parser quotes the bytes up to `byte` from the start of the last number or
// string it began; a stand-in has the length of its name and no line break, so line, column
// and byte are right already.
std::string message_of_text(Failure failure, std::string_view text, const Scan& found) {
  std::string& message = failure.message;
  std::size_t end = std::min(failure.byte, text.size());  // past the end: the end of the text
  for (const std::string_view lead : {"; last read: '", "number overflow parsing '"}) {
    const std::size_t pos = message.find(lead);
    if (pos == std::string::npos) continue;
    const std::size_t at = pos + lead.size();
    if (message.compare(at, failure.token.size() + 1, failure.token + "'") != 0) break;
    std::size_t begin = end;
    for (std::size_t width = 0; begin > 0 && width < failure.token.size();) {
      width += is_control(text[--begin]) ? 8 : 1;
    }
    // A character the parser stopped inside is shown whole.
    for (std::size_t lead_at = end; lead_at > begin && end - lead_at < 3;) {
      const std::size_t size = char_size(text, --lead_at);
      if (size > 1) {
        end = std::max(end, lead_at + size);
        break;
      }
    }
    message.replace(at, failure.token.size(), quote_of(text, begin, end));
    break;
  }
  // When a stand-in's 0 is the token the parser did not expect, the token ends at `byte`.
  auto last = std::find_if(found.non_finite.begin(), found.non_finite.end(),
                           [&](const StandIn& s) { return s.at + 1 == failure.byte; });
  if (last != found.non_finite.end()) {
    const std::string number = "unexpected number literal";
    const std::size_t pos = message.find(number);
    if (pos != std::string::npos) {
      message.replace(pos, number.size(),
                      "unexpected " + std::string(last->name->name) + " literal");
    }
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
  const std::string_view read = found.text.empty() ? text : std::string_view(found.text);
  Value result;
  Failure failure;
  bool parsed = false;
  if (found.non_finite.empty()) {
    Reader<nlohmann::detail::json_sax_dom_parser<Value>> reader(failure, result);
    parsed = Value::sax_parse(read.begin(), read.end(), &reader);
  } else {
    // The parser meets the numbers in the order of the text: each stand-in takes its value.
    std::size_t number = 0;
    auto next = found.non_finite.begin();
    const Value::parser_callback_t put_back = [&](int, Value::parse_event_t event, Value& value) {
      if (event == Value::parse_event_t::value && value.is_number()) {
        if (next != found.non_finite.end() && next->number == number) {
          value = (next++)->name->value;
        }
        ++number;
      }
      return true;
    };
    Reader<nlohmann::detail::json_sax_dom_callback_parser<Value>> reader(failure, result, put_back);
    parsed = Value::sax_parse(read.begin(), read.end(), &reader);
  }
  // Every fault the parser meets is a malformed document, a number beyond double's range
  // (1e999) among them: it has no value here.
  if (!parsed) throw std::invalid_argument(message_of_text(std::move(failure), text, found));
  return result;
}

}  // namespace velmora::json
