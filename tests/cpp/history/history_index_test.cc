// The task index store: literal search through the store's own LIKE, the time thresholds,
// the once-only build when the first build fails while other threads wait for it, and the
// cancel that ends the waits for a lock another connection holds.
#include "velmora/history/history_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::history {
namespace {

namespace fs = std::filesystem;

class HistoryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velmora-history-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "output");
  }
  void TearDown() override { fs::remove_all(dir_); }

  HistoryIndexOptions options(log::Logger logger = {}) const {
    return {dir_ / "tasks.db", dir_ / "output", std::move(logger)};
  }
  void write_session(const std::string& folder, const std::string& text) const {
    fs::create_directories(dir_ / "output" / folder);
    std::ofstream(dir_ / "output" / folder / "session.json") << text;
  }
  fs::path dir_;
};

std::set<std::string> ids(const TaskPageRows& page) {
  std::set<std::string> out;
  for (const json::Value& row : page.rows) out.insert(row["task_id"].get<std::string>());
  return out;
}

TEST_F(HistoryIndexTest, SearchTakesItsTextLiterally) {
  HistoryIndex index(options());
  const std::vector<std::pair<std::string, std::string>> tasks = {
      {"a", "100% done"},        {"b", "snake_case"}, {"c", "back\\slash"},
      {"d", "Plan 42 审阅计划"}, {"e_1", "plain"},    {"f", "PLAN 4 2"}};
  int minute = 10;
  for (const auto& [id, description] : tasks) {
    index.upsert_task({{"task_id", id},
                       {"description", description},
                       {"created_at", "2026-01-01T10:" + std::to_string(minute++) + ":00"}});
  }
  const std::vector<std::pair<std::string, std::set<std::string>>> searches = {
      // "_" and "%" are no wildcards: "a_" would match "snake" and "back" otherwise.
      {"%", {"a"}},    {"_", {"b", "e_1"}}, {"\\", {"c"}},         {"e_", {"b", "e_1"}},
      {"a_", {}},      {"0% d", {"a"}},     {" plan 42\t", {"d"}}, {"PLAN", {"d", "f"}},
      {"计划", {"d"}}, {"审阅计划x", {}},
  };
  for (const auto& [search, expected] : searches) {
    SCOPED_TRACE(search);
    const TaskPageRows page = index.query_tasks({"all", "all", search, 1, 50});
    EXPECT_EQ(ids(page), expected);
    EXPECT_EQ(page.total, static_cast<std::int64_t>(expected.size()));
  }
}

// Wall-clock text "YYYY-MM-DDTHH:MM:SS[.ffffff]" as seconds on a zone-free day count.
double wall_seconds(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double s = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s), 6) << text;
  // Days from the civil date (proleptic Gregorian).
  y -= mo <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const double days = era * 146097.0 + doe;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

TEST(TimeThresholdTest, MovesTheWallClockBackByTheRangesDays) {
  for (const auto& [range, days] :
       std::vector<std::pair<std::string, int>>{{"week", 7}, {"month", 30}, {"year", 365}}) {
    SCOPED_TRACE(range);
    const std::string before = now_iso();
    const std::string threshold = build_time_threshold(range);
    const std::string after = now_iso();
    ASSERT_TRUE(threshold.size() == 19 || threshold.size() == 26) << threshold;
    const double back = days * 86400.0;
    EXPECT_GE(wall_seconds(threshold), wall_seconds(before) - back);
    EXPECT_LE(wall_seconds(threshold), wall_seconds(after) - back);
  }
  for (const char* none : {"all", "", "Week", "day"}) EXPECT_EQ(build_time_threshold(none), "");
}

// The first build fails while other threads wait for it: its caller gets the error, the
// waiters return normally, and the next call builds again.
TEST_F(HistoryIndexTest, FailedFirstBuildReleasesItsWaitersAndIsRetried) {
  write_session("broken", "{not json");
  write_session("good", R"({"task_id": "good"})");
  std::mutex mutex;
  std::condition_variable changed;
  bool in_build = false, go_on = false;
  int warnings = 0;
  // The skip warning comes from inside the build: the first one holds the build until the
  // waiters are there, then fails it.
  auto logger = [&](log::Level level, const std::string&) {
    if (level != log::Level::kWarning) return;
    std::unique_lock lock(mutex);
    if (++warnings > 1) return;
    in_build = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go_on; });
    throw std::runtime_error("the log is full");
  };
  HistoryIndex index(options(logger));

  std::exception_ptr builder_error;
  std::thread builder([&] {
    try {
      index.ensure_initialized();
    } catch (...) {
      builder_error = std::current_exception();
    }
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return in_build; });
  }
  std::vector<std::thread> waiters;
  std::vector<std::exception_ptr> waiter_errors(3);
  for (std::exception_ptr& error : waiter_errors) {
    waiters.emplace_back([&index, &error] {
      try {
        index.ensure_initialized();
      } catch (...) {
        error = std::current_exception();
      }
    });
  }
  // Give the waiters time to block on the running build; one that comes too late builds
  // by itself, which also returns normally.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mutex);
    go_on = true;
  }
  changed.notify_all();
  builder.join();
  for (std::thread& waiter : waiters) waiter.join();

  ASSERT_TRUE(builder_error);
  EXPECT_THROW(std::rethrow_exception(builder_error), std::runtime_error);
  for (const std::exception_ptr& error : waiter_errors) EXPECT_FALSE(error);
  index.ensure_initialized();
  EXPECT_TRUE(index.initialized());
  EXPECT_EQ(ids(index.query_tasks({"all", "all", "", 1, 10})), std::set<std::string>{"good"});
}

// A rebuild holds connections open across its tasks; whether it ends normally or with an
// error, it closes every one: the last to close folds the write-ahead log into the database
// and removes it.
TEST_F(HistoryIndexTest, RebuildLeavesNoConnectionOpen) {
  write_session("good", R"({"task_id": "good"})");
  write_session("broken", "{not json");
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    HistoryIndex index(options([fail](log::Level level, const std::string&) {
      if (fail && level == log::Level::kWarning) throw std::runtime_error("the log is full");
    }));
    if (fail) {
      EXPECT_THROW(index.rebuild(), std::runtime_error);
    } else {
      index.rebuild();
    }
    EXPECT_TRUE(fs::exists(dir_ / "tasks.db"));
    EXPECT_FALSE(fs::exists(dir_ / "tasks.db-wal"));
  }
}

// The kernel's state letter of this process's thread `tid` ('R' running, 'S' asleep, ...), or
// '?' when it cannot be read.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');  // the thread's name may hold spaces
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// Another connection holds the write lock of an index of twenty tasks. Each call, cancelled
// while it waits, ends at once with the lock's error (without the cancel each task's write
// would wait 5 s) and no skipped-task line; a later call fails before it opens the database;
// what was committed stays. The cancel comes once the call is seen asleep: a call meets no
// other wait than the one for the lock (the busy handler's timed sleeps), nor logs before it.
TEST_F(HistoryIndexTest, CancelEndsTheWaitForALockAnotherConnectionHolds) {
  for (int n = 0; n < 20; ++n) {
    write_session("t" + std::to_string(n), R"({"task_id": "t)" + std::to_string(n) + R"("})");
  }
  HistoryIndex(options()).ensure_initialized();
  struct Case {
    const char* name;
    bool built_before;  // the object's first build done before the lock was taken
    std::function<void(HistoryIndex&)> call;
  };
  const std::vector<Case> cases = {
      {"rebuild", false, [](HistoryIndex& index) { index.rebuild(); }},
      {"first build of a refresh", false,
       [](HistoryIndex& index) { index.refresh_task_from_disk("t3"); }},
      {"single write", true,
       [](HistoryIndex& index) {
         index.upsert_task({{"task_id", "live"}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> warnings{0};
    HistoryIndex index(options([&warnings](log::Level level, const std::string&) {
      if (level == log::Level::kWarning) ++warnings;
    }));
    if (c.built_before) index.ensure_initialized();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "tasks.db").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::string error;
    std::atomic<pid_t> caller_id{0};
    std::thread caller([&] {
      caller_id = ::gettid();
      try {
        c.call(index);
      } catch (const DatabaseError& e) {
        error = e.what();
      }
    });
    const auto started = std::chrono::steady_clock::now();
    while (caller_id.load() == 0 || thread_state(caller_id.load()) != 'S') {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) {
        ADD_FAILURE() << "the call never waited for the lock";
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto cancelled = std::chrono::steady_clock::now();
    index.cancel();
    caller.join();
    const auto took = std::chrono::steady_clock::now() - cancelled;
    EXPECT_LT(took, std::chrono::seconds(2));  // a fault check: uncancelled, it takes > 5 s
    EXPECT_EQ(error, "database is locked");
    EXPECT_EQ(warnings.load(), 0);

    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    try {
      index.query_tasks({"all", "all", "", 1, 50});
      ADD_FAILURE() << "a call after the cancel ran";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), "the task index's work was cancelled");
    }
  }
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "tasks.db").c_str(), &reader), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_exec(
      reader, "SELECT task_id FROM tasks ORDER BY task_id",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(rows.size(), 20u);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "live"), 0);
}

TEST(TaskPageJson, CountsInTheHostsKeyOrderWithEmptyItems) {
  TaskPageRows page;
  page.rows = {json::Value::object()};
  page.total = 41;
  page.page = 3;
  page.page_size = 20;
  page.total_pages = 3;
  EXPECT_EQ(json::dumps_compact(task_page_json(page)),
            R"({"items": [], "total": 41, "page": 3, "pageSize": 20, "totalPages": 3})");
}

}  // namespace
}  // namespace velmora::history
