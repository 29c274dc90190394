// Builders of AudioDeviceInfo records.
#include "velmora/audio/device_records.h"

#include <cmath>
#include <stdexcept>

namespace velmora::audio {
namespace {

// The texts of a failed integer conversion, as the host's runtime words them.
constexpr const char* kIntOfNothing =
    "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'";

// Returns a reference into the optional itself, so it is valid only while that optional lives; an
// empty optional throws MissingFieldError carrying the key text.
template <typename T>
const T& strict(const std::optional<T>& value, const char* key) {
  if (!value) throw MissingFieldError(key);
  return *value;
}

}  // namespace

// Truncates toward zero, so 44100.9 gives 44100 and -1.5 gives -1. An absent rate throws KindError
// with the runtime's wording, and NaN and infinity throw their own errors before the cast is
// reached.
std::int64_t rate_to_int(const std::optional<double>& rate) {
  if (!rate) throw KindError(kIntOfNothing);
  if (std::isnan(*rate)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(*rate)) throw std::overflow_error("cannot convert float infinity to integer");
  return static_cast<std::int64_t>(std::trunc(*rate));
}

// The record's index is the caller's position, not info.index. The rate is kept as the raw float
// and flagged real, so record_json writes 44100.0 rather than 44100. An absent name or rate passes
// through empty, and only absent channels throw.
DeviceRecord microphone_list_entry(int position, const DeviceInfo& info) {
  if (!info.max_input_channels) {
    throw KindError("'>' not supported between instances of 'NoneType' and 'int'");
  }
  DeviceRecord r;
  r.index = position;
  r.name = info.name;
  r.channels = *info.max_input_channels;
  r.rate = info.default_sample_rate;
  r.rate_is_real = true;
  r.is_loopback = false;
  return r;
}

// The sample rate is truncated to a whole number and stored back as a double; rate_is_real is not
// set here. An absent name stays empty, while absent channels or rate throw.
DeviceRecord default_microphone_record(const DeviceInfo& info) {
  DeviceRecord r;
  r.index = info.index;
  r.name = info.name;
  if (!info.max_input_channels) throw KindError(kIntOfNothing);
  r.channels = *info.max_input_channels;
  r.rate = static_cast<double>(rate_to_int(info.default_sample_rate));
  r.is_default = true;
  return r;
}

// Every field is required, checked in the order name, maxInputChannels, defaultSampleRate, so the
// first missing one is the key reported by MissingFieldError.
DeviceRecord loopback_list_entry(const DeviceInfo& info) {
  DeviceRecord r;
  r.index = info.index;
  r.name = strict(info.name, "name");
  r.channels = strict(info.max_input_channels, "maxInputChannels");
  r.rate = static_cast<double>(rate_to_int(strict(info.default_sample_rate, "defaultSampleRate")));
  r.is_loopback = true;
  return r;
}

// Inherits every requirement of loopback_list_entry, so a default loopback missing a field throws
// the same MissingFieldError.
DeviceRecord default_loopback_record(const DeviceInfo& info) {
  DeviceRecord r = loopback_list_entry(info);
  r.is_default = true;
  return r;
}

// The rate is written as a real when rate_is_real is set and otherwise as an integer, so a stored
// 44100.0 becomes 44100. is_loopback and is_default are left out entirely when unset, rather than
// written as null.
json::Value record_json(const DeviceRecord& record) {
  json::Value out = json::Value::object();
  out["index"] = record.index;
  out["name"] = record.name ? json::Value(*record.name) : json::Value();
  out["channels"] = record.channels;
  if (!record.rate) {
    out["rate"] = nullptr;
  } else if (record.rate_is_real) {
    out["rate"] = *record.rate;
  } else {
    out["rate"] = static_cast<std::int64_t>(*record.rate);
  }
  if (record.is_loopback) out["is_loopback"] = *record.is_loopback;
  if (record.is_default) out["is_default"] = *record.is_default;
  return out;
}

}  // namespace velmora::audio
