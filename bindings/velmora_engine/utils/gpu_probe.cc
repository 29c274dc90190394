// Python module velmora_engine.utils.gpu_probe: NVIDIA GPU detection through NVML.
#include "velmora/paths/gpu_probe.h"

#include "host_imports.h"
#include "module.h"

namespace py = pybind11;
using namespace velmora;

namespace {

constexpr const char* kByteToGbDoc =
    R"(size_bytes in gigabytes of 2**30 bytes, rounded to 2 decimal places.)";
constexpr const char* kGetNvidiaInfoDoc =
    R"(The first NVIDIA GPU: {"enabled", "product_name", "total_memory", "driver_version",
"cuda_version"}, or {"enabled": False} when there is none or the probe fails. Never raises.)";
constexpr const char* kCheckGpuDoc =
    R"(True when the first NVIDIA GPU has more than MINIMUM_GPU_MEMORY gigabytes.)";

// An int, or any real number with its fraction dropped.
double size_argument(const py::object& value) {
  static const auto& real_type = *new py::object(py::module_::import("numbers").attr("Real"));
  py::object integer;
  if (PyLong_Check(value.ptr())) {
    integer = value;
  } else if (PyFloat_Check(value.ptr()) || py::isinstance(value, real_type)) {
    integer = py::int_(value);
  } else {
    pyb::raise_kind("size_bytes", "int", value);
  }
  const double d = PyLong_AsDouble(integer.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

}  // namespace

PYBIND11_MODULE(gpu_probe, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_engine.utils.log", {"get_logger"});
  m.attr("logger") = m.attr("get_logger")();
  m.attr("MINIMUM_GPU_MEMORY") = paths::kMinimumGpuMemory;
  py::dict g = m.attr("__dict__");

  m.def(
      "byte_to_gb",
      [](const py::object& size_bytes) { return paths::byte_to_gb(size_argument(size_bytes)); },
      py::arg("size_bytes"), kByteToGbDoc);
  m.def(
      "get_nvidia_info",
      []() {
        // The module's `logger` global, looked up at each message.
        const log::Logger logger = pyb::host_logger("velmora_engine.utils.gpu_probe", "logger");
        paths::GpuInfo info;
        {
          py::gil_scoped_release nogil;
          info = paths::get_nvidia_info(logger);
        }
        py::dict out;
        out["enabled"] = info.enabled;
        if (info.product_name) out["product_name"] = *info.product_name;
        if (info.total_memory) out["total_memory"] = *info.total_memory;
        if (info.driver_version) out["driver_version"] = *info.driver_version;
        if (info.cuda_version) out["cuda_version"] = *info.cuda_version;
        return out;
      },
      kGetNvidiaInfoDoc);
  m.def(
      "check_gpu",
      [g]() {
        py::object info = g["get_nvidia_info"]();
        return pyb::truth(info.attr("get")("enabled", false));
      },
      kCheckGpuDoc);
}
