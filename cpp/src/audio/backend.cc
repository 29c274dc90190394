// The process-wide choice of capture backend, and device index checks.
#include "velmora/audio/backend.h"

#include <limits>
#include <mutex>

namespace velmora::audio {
namespace {

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Allocated once and never destroyed, so the slot stays usable by code that runs during static
// destruction.
std::shared_ptr<AudioBackend>& installed() {
  static auto& backend = *new std::shared_ptr<AudioBackend>;
  return backend;
}

}  // namespace

// Nothing installed, including set_backend(nullptr), means the PortAudio backend.
std::shared_ptr<AudioBackend> current_backend() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  if (!installed()) return portaudio_backend();
  return installed();
}

void set_backend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  installed() = std::move(backend);
}

// Rejects indices outside int, so 2147483648 throws AudioLibraryError instead of wrapping.
int device_index_arg(std::int64_t index) {
  if (index < std::numeric_limits<int>::min() || index > std::numeric_limits<int>::max()) {
    throw AudioLibraryError("Invalid device index");
  }
  return static_cast<int>(index);
}

}  // namespace velmora::audio
