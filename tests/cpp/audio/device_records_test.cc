// Device records as the host reads them: key order, nulls, and the kind of the rate.
#include "velmora/audio/device_records.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::audio {
namespace {

// Keys always come as index, name, channels, rate, and a missing name or rate prints null.
// is_loopback and is_default appear only when set. The fifth field chooses the rate's kind:
// 44100.0 keeps its decimal point, while 48000 and 16000 print as integers.
TEST(DeviceRecordJson, KeysAndKinds) {
  struct Case {
    const char* name;
    DeviceRecord record;
    const char* expected;
  };
  const Case cases[] = {
      {"microphone with a real rate",
       {0, "Line in", 2, 44100.0, true, std::nullopt, std::nullopt},
       R"({"index": 0, "name": "Line in", "channels": 2, "rate": 44100.0})"},
      {"microphone missing name and rate",
       {3, std::nullopt, 1, std::nullopt, false, std::nullopt, std::nullopt},
       R"({"index": 3, "name": null, "channels": 1, "rate": null})"},
      {"default loopback with an integer rate",
       {1, "Speakers", 2, 48000.0, false, true, true},
       R"({"index": 1, "name": "Speakers", "channels": 2, "rate": 48000, "is_loopback": true, )"
       R"("is_default": true})"},
      {"only is_default set",
       {2, "USB mic", 1, 16000.0, false, std::nullopt, false},
       R"({"index": 2, "name": "USB mic", "channels": 1, "rate": 16000, "is_default": false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dumps_compact(record_json(c.record)), c.expected);
  }
}

}  // namespace
}  // namespace velmora::audio
