// Tests of the model service's status rules: blank values, the install status record, the
// recorded install and the entry updates of install progress events.
#include "velmora/model_service/status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora::model_service {
namespace {

// A fixed nine-field selection, in the order the Selection aggregate takes its fields; every
// install_status call in these tests uses it.
Selection selection() {
  return {"whisper-small", "asr",           "whisper", "faster-whisper", "ct2", "auto",
          "/models",       "Whisper small", ""};
}

// The cases trace the status rule. A blank stored status falls back to the installed flag, and a
// non-blank one is kept. "not_installed" yields when both recorded paths are present. When
// verifying, the verification result alone decides installed, status and entry_path.
TEST(InstallStatus, KeysInOrderAndTheStatusRule) {
  struct Case {
    const char* name;
    Value entry;
    bool verify;
    bool verified;
    bool installed;
    const char* status;
  };
  // Both paths are set, so a recorded install is found even though the stored status says
  // not_installed.
  const Value recorded = {{"installed", true},
                          {"status", "not_installed"},
                          {"entry_path", "/models/a/b/model.bin"},
                          {"install_dir", "/models/a/b"}};
  const std::vector<Case> cases = {
      {"blank status follows the flag", {{"installed", true}}, false, false, true, "installed"},
      {"stored status kept", {{"status", "downloading"}}, false, false, false, "downloading"},
      {"not_installed yields to an install", recorded, false, false, true, "installed"},
      {"verification that finds nothing wins", recorded, true, false, false, "not_installed"},
      {"verified install wins", {{"status", ""}}, true, true, true, "installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VerifiedInstall> verified;
    // A verified install whose paths differ from the recorded ones, so the output shows which
    // source supplied entry_path; it has one runtime file.
    if (c.verified) verified = VerifiedInstall{"/v/model.bin", "/v", {{"model", "/v/model.bin"}}};
    const Value out = install_status(selection(), c.entry, Value::object(), c.verify, verified);
    EXPECT_EQ(out["installed"], c.installed);
    EXPECT_EQ(out["status"], c.status);
    // Only when verifying do entry_path and runtime_files come from the verification: null and
    // empty when it found nothing, even though recorded paths exist.
    if (c.verify) {
      EXPECT_EQ(out["entry_path"], c.verified ? Value("/v/model.bin") : Value(nullptr));
      EXPECT_EQ(out["runtime_files"].size(), c.verified ? 1u : 0u);
    }
  }
  // Without verification the recorded entry_path is reported, and a missing download member comes
  // out as an empty object.
  const Value out = install_status(selection(), recorded, Value::object(), false, std::nullopt);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // The record always has these 21 keys in this order, whatever the entry holds.
  const std::vector<std::string> expected = {
      "model_id",    "kind",         "family",      "engine",     "distribution", "provider",
      "models_root", "display_name", "description", "installed",  "downloading",  "percent",
      "status",      "last_error",   "detail",      "entry_path", "install_dir",  "runtime_files",
      "verified_at", "installed_at", "download"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(out["entry_path"], "/models/a/b/model.bin");
  EXPECT_EQ(out["download"], Value::object());
}

// is_falsy follows Python truth. Null, false, integer and float zero, empty text, and empty arrays
// and objects are blank. True, 1, a text of a single space and non-empty containers are not.
TEST(Blank, PythonTruthOfJsonValues) {
  for (const Value& blank : {Value(nullptr), Value(false), Value(0), Value(0.0), Value(""),
                             Value::array(), Value::object()}) {
    SCOPED_TRACE(blank.dump());
    EXPECT_TRUE(json::is_falsy(blank));
  }
  for (const Value& set : {Value(true), Value(1), Value(" "), Value{1}, Value{{"a", 1}}}) {
    SCOPED_TRACE(set.dump());
    EXPECT_FALSE(json::is_falsy(set));
  }
}

// recorded_install needs both paths to be present and non-empty. An empty entry_path or a missing
// install_dir gives nothing, and with both set the pair is (install_dir, entry_path).
TEST(RecordedInstall, BothPathsOrNothing) {
  EXPECT_FALSE(recorded_install({{"install_dir", "/a"}, {"entry_path", ""}}));
  EXPECT_FALSE(recorded_install({{"entry_path", "/a/m"}}));
  const auto both = recorded_install({{"install_dir", "/a"}, {"entry_path", "/a/m"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first, "/a");
  EXPECT_EQ(both->second, "/a/m");
}

TEST(ProgressUpdates, EventsAndTheirEntryUpdates) {
  // Counts calls to catalog_size, to show that the payload's callbacks are read only by the events
  // that need them.
  int size_reads = 0;
  ProgressPayload payload;
  // Sizes of (5, 10); the downloading event turns them into its detail through size_detail.
  payload.sizes = [] { return std::make_pair(std::int64_t{5}, std::int64_t{10}); };
  payload.detail = [] { return std::optional<Value>(Value{{"current_size", 7}}); };
  // The catalog size is 42. Resolving reports it as (0, 42) and finished as (42, 42), so it is
  // read exactly twice.
  payload.catalog_size = [&] {
    ++size_reads;
    return std::int64_t{42};
  };
  struct Case {
    const char* event;
    // A null status marks an event that yields no update at all.
    const char* status;  // nullptr: not recorded
    bool downloading;
    Value detail;
  };
  const std::vector<Case> cases = {
      {"downloading", "downloading", true, size_detail(5, 10)},
      {"downloading_detail", "downloading", true, Value{{"current_size", 7}}},
      {"resolving", "resolving", true, size_detail(0, 42)},
      {"finished", "finished", false, size_detail(42, 42)},
      {"error", nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // The error event is expected to give no update, so progress_updates returns an empty optional
    // for it.
    const auto u = progress_updates(c.event, payload);
    if (!c.status) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u);
    EXPECT_EQ(*u->status, c.status);
    EXPECT_EQ(*u->downloading, c.downloading);
    // Every event that yields an update also clears last_error rather than leaving it as it was.
    EXPECT_EQ(u->last_error_kind, DownloadUpdates::ErrorUpdate::kClear);
    EXPECT_EQ(*u->detail, c.detail);
  }
  EXPECT_EQ(size_reads, 2);  // only the events that need the catalog size read it
}

TEST(NotDownloadable, MessageOnlyWithoutTheFlag) {
  // A true downloadable flag gives no message; a false one gives a text that names the model and
  // distribution ids it was passed.
  EXPECT_FALSE(not_downloadable_message({{"downloadable", true}}, "m", "d"));
  const auto message = not_downloadable_message({{"downloadable", false}}, "m", "d");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "模型 `m` 的 distribution `d` 当前尚未提供自动下载。");
}

// The state lock as Python code takes it: re-entrant for its holder; another thread gets it
// only when free, waiting no longer than asked.
TEST(StateLock, AcquireAsAPythonLock) {
  // state_store() returns one shared store, and the test ends with it released, so later users
  // find it free.
  StateStore& store = state_store();
  ASSERT_TRUE(store.acquire(std::nullopt));
  // The holding thread takes it again even with a zero wait, because the lock is re-entrant; it is
  // now held twice.
  EXPECT_TRUE(store.acquire(0.0));  // re-entrant
  // One release leaves the main thread still holding the lock once, so the threads below find it
  // taken.
  store.release();
  // A wait of 0 only tries (acquire(False), acquire(timeout=0)).
  for (const std::optional<double> wait : {std::optional<double>(0.0), std::optional(0.05)}) {
    // Both flags start true, so the expectations below prove that acquire and release actually ran
    // and returned false.
    bool got = true;
    bool released = true;
    std::thread([&] {
      // A wait of 0.0 only tries once. A wait of 0.05 gives up after about 50 ms, because the main
      // thread keeps the lock all that time.
      got = store.acquire(wait);
      if (got) store.release();
      released = store.release();  // a thread that does not hold it cannot release it
    }).join();
    EXPECT_FALSE(got) << *wait;
    EXPECT_FALSE(released);
  }
  // This drops the last hold; the lock was taken twice and is now released twice.
  EXPECT_TRUE(store.release());
  EXPECT_FALSE(store.release());  // released as often as taken
  bool got = false;
  // With the lock free, another thread gets it well within its wait and hands it back.
  std::thread([&] {
    got = store.acquire(0.05);
    if (got) store.release();
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace velmora::model_service
