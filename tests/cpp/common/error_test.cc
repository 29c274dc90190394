// Error texts for log lines: a std::exception's what(), "unknown error" for anything else; the
// catch-all seam that hands an error over after its handler, and the error a log line reports.
#include "velmora/common/error.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

#include <vector>

#include "velmora/common/log.h"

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

TEST(Catching, GivesWhatTheBodyThrew) {
  EXPECT_EQ(catching([] {}), nullptr);
  const std::exception_ptr error = catching([] { throw OsError(2, "No such file", "/x"); });
  EXPECT_EQ(exception_text(error), "[Errno 2] No such file: '/x'");
  EXPECT_TRUE(error_is<Error>(error));
  EXPECT_TRUE(error_is<OsError>(error, [](const OsError& e) { return e.errnum() == 2; }));
  EXPECT_FALSE(error_is<OsError>(error, [](const OsError& e) { return e.errnum() == 13; }));
  EXPECT_FALSE(error_is<KeyError>(error));
  EXPECT_FALSE(error_is<Error>(catching([] { throw 42; })));
}

#if defined(__GLIBC__)
TEST(Catching, LetsTheSystemEndTheThread) {
  // pthread_exit ends the thread by forced unwinding, as CPython ends a daemon thread at exit; a
  // catch-all that kept it would abort the process.
  static bool went_on = false;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void*) -> void* {
                  const std::exception_ptr error = catching([] { pthread_exit(nullptr); });
                  went_on = true;
                  return nullptr;
                },
                nullptr),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_FALSE(went_on);
}
#endif

TEST(LogEmit, TheLoggerSeesTheErrorOfItsMessageOnly) {
  const std::exception_ptr error = std::make_exception_ptr(Error("disk gone"));
  std::vector<const std::exception_ptr*> seen;
  const log::Logger logger = [&](log::Level, const std::string&) {
    seen.push_back(log::reported_error());
  };
  log::emit(logger, log::Level::kException, "failed", error);
  log::emit(logger, log::Level::kError, "no error");
  EXPECT_EQ(seen, (std::vector<const std::exception_ptr*>{&error, nullptr}));
}

}  // namespace
}  // namespace velmora
