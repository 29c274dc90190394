// Platform probe: which desktop platform this is and whether loopback capture can work here.
#pragma once

#include <string>
#include <string_view>

#include "velmora/audio/backend.h"
#include "velmora/common/log.h"

namespace velmora::audio {

// "windows" for the platform identifier "win32", "macos" for "darwin", "linux" for any other.
std::string platform_from_identifier(std::string_view identifier);

// The platform the captures see: the backend's override when it has one (fakes), else the
// host's platform identifier mapped as above.
std::string get_platform(std::string_view identifier, const AudioBackend& backend);

// True on "windows" when the backend finds the WASAPI-loopback build (without loading it);
// otherwise false after one log line: a warning on Windows, an info line elsewhere.
bool is_loopback_supported(const std::string& platform, AudioBackend& backend,
                           const log::Logger& logger);

// One hint line saying what loopback capture needs on `platform`.
std::string get_loopback_requirements(const std::string& platform);

}  // namespace velmora::audio
