// Tests of the model state entries: a new entry and an entry reset to "not installed" carry the
// same fields in the same order.
#include "velmora/model_service/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::model_service {
namespace {

std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(StateEntry, ResetToNotInstalledKeepsTheEntryShape) {
  const std::string now = "2026-01-02T03:04:05";
  const Value fresh = default_state_entry("whisper-small", "ct2", 1234, now);
  EXPECT_EQ(keys_of(fresh),
            (std::vector<std::string>{"model_id", "distribution_id", "installed", "status",
                                      "install_dir", "entry_path", "installed_at", "verified_at",
                                      "download", "last_error"}));
  EXPECT_EQ(fresh["verified_at"], nullptr);

  struct Case {
    const char* name;
    bool keep_last_error;
    Value last_error;
  };
  const Value error = {{"code", "install_failed"}, {"message", "boom"}};
  for (const Case& c : {Case{"error cleared", false, nullptr}, Case{"error kept", true, error}}) {
    SCOPED_TRACE(c.name);
    Value entry = fresh;
    entry["installed"] = true;
    entry["status"] = "installed";
    entry["install_dir"] = "/models/whisper-small/ct2";
    entry["entry_path"] = "/models/whisper-small/ct2/model.bin";
    entry["installed_at"] = "2025-12-31T00:00:00";
    entry["download"]["phase"] = "done";
    entry["last_error"] = error;
    mark_not_installed(entry, c.keep_last_error, 1234, now);

    Value expected = fresh;
    expected["verified_at"] = now;
    expected["last_error"] = c.last_error;
    EXPECT_EQ(keys_of(entry), keys_of(fresh));
    EXPECT_EQ(entry, expected);
  }
}

}  // namespace
}  // namespace velmora::model_service
