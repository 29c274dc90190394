// Download progress aggregation with a controlled clock.
#include "velmora/models/progress_reporter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <vector>

namespace velmora::models {
namespace {

using Call = std::tuple<std::int64_t, std::int64_t, std::string>;

struct Fixture {
  double now = 100.0;
  std::vector<Call> calls;
  DownloadProgressReporter::Emit emit = [this](std::int64_t d, std::int64_t t,
                                               const std::optional<std::string>& f) {
    calls.emplace_back(d, t, f.value_or("<none>"));
  };
  // Builds a reporter with a callback present, the given total and throttle interval, and this
  // fixture's clock.
  DownloadProgressReporter make(std::optional<std::int64_t> target, double interval = 0.2) {
    return DownloadProgressReporter(target, true, interval, [this] { return now; });
  }
};

// register_file emits at 100.0 whatever the time. An update at 100.1 is only 0.1 s later and is
// dropped, while 100.2 meets the 0.2 s interval and passes. finish at 100.25 is forced, so an
// update at 100.3 is only 0.05 s later and is dropped.
TEST(ProgressReporter, ThrottleCountsFromTheStartOfTheLastCompletedCall) {
  Fixture f;
  auto r = f.make(std::nullopt);
  r.register_file("a", 1000, f.emit);  // t = 100.0, forced
  f.now = 100.1;
  r.update("a", 10, f.emit);  // within 0.2 s: held back
  EXPECT_EQ(f.calls.size(), 1u);
  f.now = 100.2;
  r.update("a", 10, f.emit);  // exactly the interval: passed on
  EXPECT_EQ(f.calls.size(), 2u);
  f.now = 100.25;
  r.finish("a", f.emit);  // forced, whatever the time
  EXPECT_EQ(f.calls.back(), Call(1000, 1000, "a"));
  f.now = 100.3;
  r.update("a", 5, f.emit);  // within the interval after the forced call
  EXPECT_EQ(f.calls.size(), 3u);
  EXPECT_DOUBLE_EQ(r.last_emit_at(), 100.25);
}

// A callback that throws lets the error out and does not move the last emit time. The interval is
// therefore still counted from 100.0.
TEST(ProgressReporter, FailedCallLeavesTheLastEmitTime) {
  Fixture f;
  int n = 0;
  auto r = DownloadProgressReporter(std::nullopt, true, 0.2, [&f] { return f.now; });
  DownloadProgressReporter::Emit failing = [&n](std::int64_t, std::int64_t,
                                                const std::optional<std::string>&) {
    ++n;
    throw std::runtime_error("callback failed");
  };
  r.register_file("a", 10, f.emit);
  f.now = 100.3;
  EXPECT_THROW(r.update("a", 1, failing), std::runtime_error);
  EXPECT_DOUBLE_EQ(r.last_emit_at(), 100.0);
  f.now = 100.35;  // 0.35 s after the last good call: passes although the failed one was 0.05 s ago
  r.update("a", 1, f.emit);
  EXPECT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(n, 1);
}

// With a zero interval every update emits. 150 bytes against a total of 100 is reported as
// 100/100, and finish then settles the file at 100.
TEST(ProgressReporter, OvershootIsSettledByFinish) {
  Fixture f;
  auto r = f.make(std::nullopt, 0.0);
  r.register_file("a", 100, f.emit);
  r.update("a", 150, f.emit);
  EXPECT_EQ(f.calls.back(), Call(100, 100, "a"));  // clamped to the known total
  r.finish("a", f.emit);
  EXPECT_EQ(f.calls.back(), Call(100, 100, "a"));
  EXPECT_EQ(r.file_progress().front().second, 100);
}

// Without a callback nothing is emitted and the last emit time stays 0, but sizes are still
// tracked: the 3-byte file counts fully after finish.
TEST(ProgressReporter, NoCallbackTouchesNothing) {
  DownloadProgressReporter r(5, false, 0.2, [] { return 50.0; });
  int n = 0;
  DownloadProgressReporter::Emit count = [&n](std::int64_t, std::int64_t,
                                              const std::optional<std::string>&) { ++n; };
  r.register_file("a", 3, count);
  r.finish("a", count);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(r.last_emit_at(), 0.0);
  EXPECT_EQ(r.current_size_locked(), 3);
}

}  // namespace
}  // namespace velmora::models
