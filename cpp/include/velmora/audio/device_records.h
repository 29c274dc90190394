// AudioDeviceInfo records: the device maps that listings and default-device queries return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/audio/backend.h"
#include "velmora/common/json.h"

namespace velmora::audio {

// A key that a strict reader needs is missing; the message is the key in quotes ("'name'").
class MissingFieldError : public KeyError {
 public:
  explicit MissingFieldError(const std::string& key) : KeyError("'" + key + "'", key) {}
};

// One AudioDeviceInfo. The keys, in order: index, name, channels, rate, then is_loopback and
// is_default where set.
struct DeviceRecord {
  std::int64_t index = 0;
  std::optional<std::string> name;  // null only in a microphone list entry
  std::int64_t channels = 0;
  std::optional<double> rate;  // Hz; null only in a microphone list entry
  bool rate_is_real = false;   // a microphone list entry keeps the library's real number
  std::optional<bool> is_loopback;
  std::optional<bool> is_default;

  bool operator==(const DeviceRecord&) const = default;
};

// Microphone list entry: `position` within host API 0; name and rate as reported (null when
// missing). Throws KindError when the channel count is missing.
DeviceRecord microphone_list_entry(int position, const DeviceInfo& info);
// Default microphone: channels and rate converted to integers (KindError when missing).
DeviceRecord default_microphone_record(const DeviceInfo& info);
// Loopback list entry and default loopback record: every field read strictly
// (MissingFieldError), the rate converted to an integer.
DeviceRecord loopback_list_entry(const DeviceInfo& info);
DeviceRecord default_loopback_record(const DeviceInfo& info);

// Whole-number part of a rate, failing as an integer conversion would (KindError for a
// missing value, std::invalid_argument / std::overflow_error for NaN and infinity).
std::int64_t rate_to_int(const std::optional<double>& rate);

// The record as the host reads it: its keys in order, a missing name or rate as null, the rate
// a float only where rate_is_real says so, and is_loopback / is_default only when set.
json::Value record_json(const DeviceRecord& record);

}  // namespace velmora::audio
