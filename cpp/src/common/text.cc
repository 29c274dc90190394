// Text helpers: UTF-8 validation worded as Python words it, and quoted string literals.
#include "velmora/common/text.h"

#include <cstdio>

namespace velmora::text {

void append_quoted(std::string& out, std::string_view utf8, QuoteRules rules) {
  out.push_back('"');
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || (c == 0x7F && rules == QuoteRules::kToml)) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {

// Uses Python's decode-error wording. A single byte is named by its value, and a longer stretch by
// its inclusive positions, so start 3 and end 5 read "position 3-4".
std::string describe(std::string_view bytes, std::size_t start, std::size_t end,
                     const char* reason) {
  char buf[160];
  if (end - start <= 1) {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned char>(bytes[start]), start, reason);
  } else {
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s",
                  start, end - 1, reason);
  }
  return buf;
}

}  // namespace

// Only the first fault is reported. Leads C0, C1 and F5 to FF, and continuation bytes standing
// alone, fail as invalid start bytes.
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Narrowing the first continuation byte rejects overlong forms (E0 below A0, F0 below 90),
    // surrogates (ED above 9F) and code points above U+10FFFF (F4 above 8F).
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return describe(bytes, i, i + 1, "invalid start byte");
    }
    std::size_t k = 1;
    for (; k < length; ++k) {
      // A sequence cut short names the bytes present, so E2 82 at the end reports positions i to
      // i+1.
      if (i + k >= bytes.size()) return describe(bytes, i, i + k, "unexpected end of data");
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      // The offending byte is not counted in the range: for E2 41, end is i+1, so the single-byte
      // form names 0xe2 at position i.
      if (c < lo || c > hi) return describe(bytes, i, i + k, "invalid continuation byte");
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace velmora::text
