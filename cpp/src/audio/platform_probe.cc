// Platform probe.
#include "velmora/audio/platform_probe.h"

#include "velmora/audio/messages.h"

namespace velmora::audio {

// Any identifier other than "win32" or "darwin" maps to "linux"; "freebsd", for example, gives
// "linux".
std::string platform_from_identifier(std::string_view identifier) {
  if (identifier == "win32") return "windows";
  if (identifier == "darwin") return "macos";
  return "linux";
}

std::string get_platform(std::string_view identifier, const AudioBackend& backend) {
  // A platform override from the backend wins over the identifier.
  if (auto forced = backend.platform_override()) return *forced;
  return platform_from_identifier(identifier);
}

// True only on Windows with the loopback build present. Every false case logs why: a warning on
// Windows, an info message elsewhere.
bool is_loopback_supported(const std::string& platform, AudioBackend& backend,
                           const log::Logger& logger) {
  if (platform == "windows") {
    if (backend.has_loopback_build()) return true;
    log::emit(logger, log::Level::kWarning,
              messages::windows_needs(kLoopbackPackage, kLoopbackInstallCommand));
    return false;
  }
  if (platform == "macos") {
    log::emit(logger, log::Level::kInfo, messages::kMacLoopbackNotImplemented);
    return false;
  }
  log::emit(logger, log::Level::kInfo, messages::kLinuxLoopbackUnsupported);
  return false;
}

std::string get_loopback_requirements(const std::string& platform) {
  if (platform == "windows") return messages::windows_hint(kLoopbackInstallCommand);
  if (platform == "macos") return messages::kMacHint;
  // Unknown platforms get the Linux hint, in line with platform_from_identifier.
  return messages::kLinuxHint;
}

}  // namespace velmora::audio
