// Unicode helpers of the live text path, with Python's str semantics: white space as
// str.isspace() sees it, full lower-case mapping as str.lower() gives it, lengths in code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::realtime::unicode {

// True for the code points Python's str.isspace() accepts: category Zs, or bidirectional
// class WS, B or S.
bool is_space(char32_t c);

// text.strip(): leading and trailing white space removed. Throws std::invalid_argument on
// text that is not valid UTF-8.
std::string strip(std::string_view utf8);

// text.lower(): the full (context-sensitive) Unicode lower-case mapping.
std::string lower(std::string_view utf8);

// len(text): the number of code points.
std::size_t length(std::string_view utf8);

// True when the text is empty or made only of white space.
bool is_blank(std::string_view utf8);

}  // namespace velmora::realtime::unicode
