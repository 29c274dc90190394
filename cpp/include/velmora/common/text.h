// Text checks shared by every subsystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// Nothing when `bytes` is valid UTF-8; otherwise the message Python's decoder gives, such as
// "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace velmora::text
