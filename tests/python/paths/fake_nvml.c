/* A stand-in for the NVIDIA Management Library, driven by environment variables:
 *   FAKE_NVML_COUNT      number of devices (default 1)
 *   FAKE_NVML_NAME       the first device's name (default "Fake GPU")
 *   FAKE_NVML_TOTAL      total memory of device 0 in bytes; FAKE_NVML_TOTAL_1 of device 1
 *   FAKE_NVML_DRIVER     driver version text (default "550.54.14")
 *   FAKE_NVML_CUDA       CUDA driver version number (default 12040)
 *   FAKE_NVML_FAIL       name of a function that returns error 999 ("Unknown Error")
 *   FAKE_NVML_LOG        file that receives one line per call: "<function> [<device index>]"
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int nvmlReturn_t;
typedef struct nvmlDevice_st* nvmlDevice_t;
typedef struct {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
} nvmlMemory_t;

static const char* env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v ? v : fallback;
}

static nvmlReturn_t called(const char* function, long device) {
  const char* log = getenv("FAKE_NVML_LOG");
  if (log) {
    FILE* f = fopen(log, "a");
    if (f) {
      if (device >= 0)
        fprintf(f, "%s %ld\n", function, device);
      else
        fprintf(f, "%s\n", function);
      fclose(f);
    }
  }
  const char* fail = getenv("FAKE_NVML_FAIL");
  return fail && strcmp(fail, function) == 0 ? 999 : 0;
}

/* Device handles are the index plus one. */
static long index_of(nvmlDevice_t device) { return (long)(size_t)device - 1; }

const char* nvmlErrorString(nvmlReturn_t result) {
  return result == 999 ? "Unknown Error" : "Success";
}

nvmlReturn_t nvmlInit_v2(void) { return called("nvmlInit_v2", -1); }

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned* count) {
  *count = (unsigned)strtoul(env_or("FAKE_NVML_COUNT", "1"), NULL, 10);
  return called("nvmlDeviceGetCount_v2", -1);
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device) {
  *device = (nvmlDevice_t)(size_t)(index + 1);
  return called("nvmlDeviceGetHandleByIndex_v2", (long)index);
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) {
  snprintf(name, length, "%s", env_or("FAKE_NVML_NAME", "Fake GPU"));
  return called("nvmlDeviceGetName", index_of(device));
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
  const char* total = index_of(device) == 0 ? env_or("FAKE_NVML_TOTAL", "8589934592")
                                            : env_or("FAKE_NVML_TOTAL_1", "8589934592");
  memory->total = strtoull(total, NULL, 10);
  memory->free = memory->total;
  memory->used = 0;
  return called("nvmlDeviceGetMemoryInfo", index_of(device));
}

nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned length) {
  snprintf(version, length, "%s", env_or("FAKE_NVML_DRIVER", "550.54.14"));
  return called("nvmlSystemGetDriverVersion", -1);
}

nvmlReturn_t nvmlSystemGetCudaDriverVersion(int* version) {
  *version = atoi(env_or("FAKE_NVML_CUDA", "12040"));
  return called("nvmlSystemGetCudaDriverVersion", -1);
}
