// The process-wide choice of capture backend.
#include "velmora/audio/backend.h"

#include <mutex>

namespace velmora::audio {
namespace {

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<AudioBackend>& installed() {
  static std::shared_ptr<AudioBackend> backend;
  return backend;
}

}  // namespace

std::shared_ptr<AudioBackend> current_backend() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  if (!installed()) return portaudio_backend();
  return installed();
}

void set_backend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  installed() = std::move(backend);
}

}  // namespace velmora::audio
