// Python module velmora_engine.utils.gpu_probe: NVIDIA GPU detection through NVML.
#include "velmora/paths/gpu_probe.h"

#include "host_imports.h"
#include "module.h"

namespace py = pybind11;
using namespace velmora;

namespace {

// size_bytes as int() takes it (any size), then as a float for the division.
double size_argument(const py::object& value) {
  // whole_number converts the argument as int() would, producing an exact Python int of any size;
  // its error texts name "size_bytes".
  const py::int_ whole = pyb::whole_number(value, "size_bytes", "int");
  // A Python int too large for a double makes PyLong_AsDouble fail with OverflowError.
  const double d = PyLong_AsDouble(whole.ptr());
  // -1.0 is also a genuine result (size_bytes -1), so only the set error flag tells a failure
  // apart.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

}  // namespace

PYBIND11_MODULE(gpu_probe, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_engine.utils.log", {"get_logger"});
  m.attr("logger") = m.attr("get_logger")();
  m.attr("MINIMUM_GPU_MEMORY") = paths::kMinimumGpuMemory;
  // Captured so check_gpu calls the module's current get_nvidia_info, including a replacement.
  py::dict g = m.attr("__dict__");

  m.def(
      "byte_to_gb",
      [](const py::object& size_bytes) { return paths::byte_to_gb(size_argument(size_bytes)); },
      py::arg("size_bytes"),
      R"(size_bytes in gigabytes of 2**30 bytes, rounded to 2 decimal places.)");
  m.def(
      "get_nvidia_info",
      []() {
        // The module's `logger` global, looked up at each message.
        const log::Logger logger = pyb::host_logger("velmora_engine.utils.gpu_probe", "logger");
        const paths::GpuInfo info =
            pyb::without_gil([&] { return paths::get_nvidia_info(logger); });
        // The core's info becomes JSON and then a plain Python dict.
        return py::dict(pyb::from_json(paths::gpu_info_json(info)));
      },
      R"(The first NVIDIA GPU: {"enabled", "product_name", "total_memory", "driver_version",
"cuda_version"}, or {"enabled": False} when there is none or the probe fails. Never raises.)");
  m.def(
      "check_gpu",
      [g]() {
        py::object info = g["get_nvidia_info"]();
        // A result without "enabled" counts as False; the answer is exactly the truth of that
        // member.
        return pyb::truth(info.attr("get")("enabled", false));
      },
      R"(True when the first NVIDIA GPU has more than MINIMUM_GPU_MEMORY gigabytes.)");
}
