// Tests of the model state entries: a new entry and an entry reset to "not installed" carry the
// same fields in the same order.
#include "velmora/model_service/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::model_service {
namespace {

// Collects the member names in the map's own iteration order, so comparing two results checks the
// order of the keys and not only which keys are present; a map with keys a then b yields {"a",
// "b"}.
std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A fresh entry must carry exactly these ten keys in this order, and resetting a filled-in entry
// must bring it back to that shape, whether the last error is kept or dropped.
TEST(StateEntry, ResetToNotInstalledKeepsTheEntryShape) {
  const std::string now = "2026-01-02T03:04:05";
  const Value fresh = default_state_entry("whisper-small", "ct2", 1234, now);
  EXPECT_EQ(keys_of(fresh),
            (std::vector<std::string>{"model_id", "distribution_id", "installed", "status",
                                      "install_dir", "entry_path", "installed_at", "verified_at",
                                      "download", "last_error"}));
  // A fresh entry has no verification time; the reset below is expected to stamp it with the time
  // it is given.
  EXPECT_EQ(fresh["verified_at"], nullptr);

  struct Case {
    const char* name;
    bool keep_last_error;
    Value last_error;
  };
  const Value error = {{"code", "install_failed"}, {"message", "boom"}};
  for (const Case& c : {Case{"error cleared", false, nullptr}, Case{"error kept", true, error}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of the fresh entry, so every field the loop does not set begins
    // with its default value.
    Value entry = fresh;
    entry["installed"] = true;
    entry["status"] = "installed";
    entry["install_dir"] = "/models/whisper-small/ct2";
    entry["entry_path"] = "/models/whisper-small/ct2/model.bin";
    entry["installed_at"] = "2025-12-31T00:00:00";
    // A change nested inside download checks that the reset restores the whole download map, not
    // only the top-level fields.
    entry["download"]["phase"] = "done";
    entry["last_error"] = error;
    // The reset gets the same size and time as the fresh entry, so apart from verified_at and
    // last_error the result must equal the fresh entry field for field.
    mark_not_installed(entry, c.keep_last_error, 1234, now);

    Value expected = fresh;
    expected["verified_at"] = now;
    expected["last_error"] = c.last_error;
    // Key order is checked apart from the value comparison on the next line.
    EXPECT_EQ(keys_of(entry), keys_of(fresh));
    EXPECT_EQ(entry, expected);
  }
}

// One progress update given as a JSON object, applied to an entry that is not installed.
TEST(DownloadUpdates, FromAJsonObject) {
  // One shared time for every entry and error built here, so a built error can be compared whole
  // at the end.
  const std::string now = "2026-01-02T03:04:05";
  const Value old_error = {{"code", "install_failed"}, {"message", "old"}};
  struct Case {
    const char* name;
    Value updates;
    Value want_status;
    Value want_last_error;  // the code of a built error, else the whole value
  };
  // Status follows JSON truth: a null status counts as absent, the text "yes" is truthy and
  // queues, and 0 is falsy and changes nothing. For last_error, null clears it, an object replaces
  // it, a text is classified (here "Connection reset" becomes network_error), and any other value
  // becomes an install_failed error built from its text.
  const Case cases[] = {
      {"null status changes nothing", {{"status", nullptr}}, "not_installed", old_error},
      {"truthy flag queues", {{"downloading", "yes"}}, "queued", old_error},
      {"falsy flag leaves it", {{"downloading", 0}}, "not_installed", old_error},
      {"null error clears", {{"last_error", nullptr}}, "not_installed", nullptr},
      {"map error replaces", {{"last_error", {{"code", "x"}}}}, "not_installed", {{"code", "x"}}},
      {"text error is classified",
       {{"last_error", "Connection reset"}},
       "not_installed",
       "network_error"},
      {"other error is its text", {{"last_error", 5}}, "not_installed", "install_failed"},
      {"unknown members are ignored",
       {{"phase", "x"}, {"detail", {1}}},
       "not_installed",
       old_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value entry = default_state_entry("m", "d", 0, now);
    // A prior error is seeded, so each case shows whether last_error was left alone, cleared or
    // replaced.
    entry["last_error"] = old_error;
    // A snapshot of download lets the cases that leave the status at not_installed also prove that
    // download was not touched.
    const Value before_download = entry["download"];
    apply_download_updates(entry, download_updates(c.updates), now);
    EXPECT_EQ(entry["status"], c.want_status);
    const Value& error = entry["last_error"];
    // A text in want_last_error names the code of a built error, so only its code member is
    // compared; any other expectation is compared with the whole value.
    EXPECT_EQ(c.want_last_error.is_string() ? error["code"] : error, c.want_last_error);
    if (c.want_status == "not_installed") {
      EXPECT_EQ(entry["download"], before_download);
    }
  }
  // The full check for a non-text error: 5 becomes the message "5", with no detail and the shared
  // time, and the stored value must equal this built error exactly.
  const Value error = build_error_info("install_failed", "5", std::nullopt, now);
  Value entry = default_state_entry("m", "d", 0, now);
  apply_download_updates(entry, download_updates({{"last_error", 5}}), now);
  EXPECT_EQ(entry["last_error"], error);
}

}  // namespace
}  // namespace velmora::model_service
