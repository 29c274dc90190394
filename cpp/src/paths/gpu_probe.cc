// NVIDIA GPU detection through NVML, loaded with dlopen.
#include "velmora/paths/gpu_probe.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "velmora/common/json.h"
#include "velmora/common/text.h"
#include "velmora/paths/messages.h"

namespace velmora::paths {

// Divides by 2^30 and rounds to two decimals by printing and parsing back; e.g. 6000000000 bytes
// is 5.5879... and comes back as 5.59.
double byte_to_gb(double size_bytes) {
  const double gb = size_bytes / 1073741824.0;
  // printf rounds the exact binary value correctly, as Python's round(x, 2) does.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", gb);
  return std::strtod(buf, nullptr);
}

namespace {

// The parts of NVML's C interface used here, as the driver's library exports them.
using nvmlReturn_t = int;
using nvmlDevice_t = struct nvmlDevice_st*;
// Laid out as NVML fills it; only total is read below.
struct nvmlMemory_t {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
constexpr nvmlReturn_t kNvmlSuccess = 0;
constexpr unsigned kDeviceNameBufferSize = 96;
constexpr unsigned kDriverVersionBufferSize = 80;

// A failure whose text is what gets logged.
struct ProbeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owns the dlopen handle; construction throws ProbeError when the library cannot be opened, while
// nvmlErrorString may be absent without failing.
class Nvml {
 public:
  // The library stays loaded: NVML is initialised and never shut down.
  explicit Nvml(const char* file) : handle_(::dlopen(file, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw ProbeError(messages::kNvmlNotFound);
    error_string_ =
        reinterpret_cast<const char* (*)(nvmlReturn_t)>(::dlsym(handle_, "nvmlErrorString"));
  }

  // Tries the versioned name first and the older name as fallback, throwing ProbeError when
  // neither exists. The cast is unchecked, so Fn must match the library's real signature.
  template <typename Fn>
  Fn function(const char* name, const char* fallback = nullptr) const {
    void* symbol = ::dlsym(handle_, name);
    if (!symbol && fallback) symbol = ::dlsym(handle_, fallback);
    if (!symbol) throw ProbeError(messages::kNvmlFunctionNotFound);
    return reinterpret_cast<Fn>(symbol);
  }

  // Turns every non-zero return into a ProbeError carrying the library's own text, or a generic
  // message when nvmlErrorString is missing or returns null.
  void check(nvmlReturn_t code) const {
    if (code == kNvmlSuccess) return;
    const char* text = error_string_ ? error_string_(code) : nullptr;
    throw ProbeError(text ? text : messages::kNvmlUnknownError);
  }

 private:
  void* handle_;
  const char* (*error_string_)(nvmlReturn_t) = nullptr;
};

// The environment override applies only when it is set and non-empty.
std::string library_file() {
  const char* override_file = std::getenv(kNvmlLibraryEnv);
  return override_file && *override_file ? override_file : "libnvidia-ml.so.1";
}

// Each call goes through check, so the first failing step throws; info is written only after every
// call and the name check succeed, and with zero devices it is left as it came.
void probe(GpuInfo& info, const log::Logger& logger) {
  const Nvml nvml(library_file().c_str());
  nvml.check(nvml.function<nvmlReturn_t (*)()>("nvmlInit_v2", "nvmlInit")());
  unsigned count = 0;
  nvml.check(nvml.function<nvmlReturn_t (*)(unsigned*)>("nvmlDeviceGetCount_v2",
                                                        "nvmlDeviceGetCount")(&count));
  if (count == 0) return;

  // Only the first GPU is ever examined.
  nvmlDevice_t device = nullptr;
  nvml.check(nvml.function<nvmlReturn_t (*)(unsigned, nvmlDevice_t*)>(
      "nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex")(0, &device));
  char name[kDeviceNameBufferSize] = {};
  nvml.check(nvml.function<nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned)>("nvmlDeviceGetName")(
      device, name, sizeof name));
  nvmlMemory_t memory{};
  nvml.check(nvml.function<nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*)>(
      "nvmlDeviceGetMemoryInfo")(device, &memory));
  char driver[kDriverVersionBufferSize] = {};
  nvml.check(nvml.function<nvmlReturn_t (*)(char*, unsigned)>("nvmlSystemGetDriverVersion")(
      driver, sizeof driver));
  int cuda = 0;
  nvml.check(nvml.function<nvmlReturn_t (*)(int*)>("nvmlSystemGetCudaDriverVersion")(&cuda));

  // The last byte is forced to NUL so the string constructors stop inside the array even if the
  // library filled it completely.
  name[sizeof name - 1] = '\0';
  driver[sizeof driver - 1] = '\0';
  const std::string product(name);
  // A name that is not valid UTF-8 ends the probe, with the decoder's message as the logged text.
  if (auto bad = text::utf8_error(product)) throw ProbeError(*bad);

  info.product_name = product;
  info.total_memory = byte_to_gb(static_cast<double>(memory.total));
  info.driver_version = std::string(driver);
  info.cuda_version = std::to_string(cuda);
  // The rounded value must be strictly above kMinimumGpuMemory, so a card exactly at the minimum
  // stays disabled.
  info.enabled = *info.total_memory > kMinimumGpuMemory;
  log::emit(logger, log::Level::kInfo,
            "Detected GPU: " + product + ", Memory: " + json::float_repr(*info.total_memory) +
                "GB, Enabled: " + (info.enabled ? "True" : "False"));
}

}  // namespace

// Any std::exception from probing, a missing library included, is logged at debug level and
// swallowed, so the caller always receives a GpuInfo.
GpuInfo get_nvidia_info(const log::Logger& logger) {
  GpuInfo info;
  try {
    probe(info, logger);
  } catch (const std::exception& e) {
    log::emit(logger, log::Level::kDebug,
              std::string("GPU detection failed or no GPU found: ") + e.what());
  }
  return info;
}

// enabled is always written; each optional field appears only when set, so a failed probe yields
// an object holding enabled alone.
json::Value gpu_info_json(const GpuInfo& info) {
  json::Value out = json::Value::object();
  out["enabled"] = info.enabled;
  if (info.product_name) out["product_name"] = *info.product_name;
  if (info.total_memory) out["total_memory"] = *info.total_memory;
  if (info.driver_version) out["driver_version"] = *info.driver_version;
  if (info.cuda_version) out["cuda_version"] = *info.cuda_version;
  return out;
}

}  // namespace velmora::paths
