// UTF-8 validation worded as Python's decoder.
#include "velmora/common/text.h"

#include <gtest/gtest.h>

namespace velmora::text {
namespace {

// utf8_error returns nullopt for valid input and otherwise the message Python's decoder gives. A
// single bad byte is reported alone with its position, as with 0xe4 at position 2. A lead byte
// plus one continuation is reported as the span 0-1: "unexpected end of data" when the input ends
// there, and "invalid continuation byte" when an ASCII byte follows.
TEST(Utf8ErrorTest, MatchesPythonsMessages) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain ascii", nullptr},
      {"\xe4\xb8\xad\xf0\x9f\x98\x80", nullptr},
      {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"ab\xe4x", "'utf-8' codec can't decode byte 0xe4 in position 2: invalid continuation byte"},
      {"\xe4\xb8", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xe4\xb8x", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xed\xa0\x80",
       "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    const auto error = utf8_error(bytes);
    if (expected) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(*error, expected);
    } else {
      EXPECT_FALSE(error.has_value());
    }
  }
}

}  // namespace
}  // namespace velmora::text
