// Unicode helpers on ICU: character properties for white space, the root locale's case mapping.
#include "velmora/realtime/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace velmora::realtime::unicode {
namespace {

// Decodes the code point at `i`, moving `i` past it.
char32_t next(std::string_view s, std::int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()),
          c);
  if (c < 0) throw std::invalid_argument("text is not valid UTF-8");
  return static_cast<char32_t>(c);
}

}  // namespace

bool is_space(char32_t c) {
  const auto dir = u_charDirection(static_cast<UChar32>(c));
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR || dir == U_WHITE_SPACE_NEUTRAL ||
         dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

std::string strip(std::string_view s) {
  std::int32_t i = 0;
  const auto size = static_cast<std::int32_t>(s.size());
  std::int32_t begin = size;
  std::int32_t end = 0;
  while (i < size) {
    const std::int32_t at = i;
    if (!is_space(next(s, i))) {
      if (begin == size) begin = at;
      end = i;
    }
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string lower(std::string_view s) {
  length(s);  // refuses invalid UTF-8 rather than letting ICU substitute it
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::size_t length(std::string_view s) {
  std::int32_t i = 0;
  std::size_t count = 0;
  while (i < static_cast<std::int32_t>(s.size())) {
    next(s, i);
    ++count;
  }
  return count;
}

bool is_blank(std::string_view s) { return strip(s).empty(); }

}  // namespace velmora::realtime::unicode
