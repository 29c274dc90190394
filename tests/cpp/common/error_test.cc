// Error texts for log lines: a std::exception's what(), "unknown error" for anything else.
#include "velmora/common/error.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ExceptionText, OfTheErrorBeingHandled) {
  try {
    throw std::invalid_argument("bad rate");
  } catch (...) {
    EXPECT_EQ(exception_text(), "bad rate");
  }
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(exception_text(), "unknown error");
  }
  EXPECT_EQ(exception_text(), "unknown error");  // outside a handler: no error at all
  EXPECT_EQ(exception_text(std::make_exception_ptr(Error("device gone"))), "device gone");
}

}  // namespace
}  // namespace velmora
