// Text checks shared by every subsystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// Nothing when `bytes` is valid UTF-8; otherwise the message Python's decoder gives, such as
// "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte".
std::optional<std::string> utf8_error(std::string_view bytes);

// A double-quoted string literal of JSON or a TOML basic string, appended to `out`. Both
// escape '"', '\\', \b \t \n \f \r and every other control character below U+0020 as
// \u00xx, and write all else (UTF-8 included) as it is. Where they differ:
enum class QuoteRules {
  kJson,  // U+007F written as it is, as Python's json.dumps does
  kToml,  // U+007F escaped: TOML allows no DEL in a basic string
};
void append_quoted(std::string& out, std::string_view utf8, QuoteRules rules);

}  // namespace velmora::text
