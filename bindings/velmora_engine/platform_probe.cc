// Python module velmora_engine.platform_probe: the desktop platform and whether loopback
// capture can work on it.
#include "velmora/audio/platform_probe.h"

#include "module.h"
#include "velmora/audio/backend.h"

namespace py = pybind11;
using namespace velmora;

namespace {

std::string platform_now() {
  return audio::get_platform(pyb::host_platform(), *audio::current_backend());
}

// The other operations ask the module's own get_platform, so a host or test that replaces it
// is followed.
std::string module_platform() {
  py::object get = py::module_::import("velmora_engine.platform_probe").attr("get_platform");
  return pyb::require_str(get(), "get_platform()");
}

}  // namespace

PYBIND11_MODULE(platform_probe, m) {
  pyb::init_module(m);
  m.doc() = R"doc(Which desktop platform this is, and whether system-audio
(loopback) capture can work on it.)doc";
  // The engine logger, obtained once; every line goes to the module's `logger`.
  m.attr("logger") = py::module_::import("velmora_engine.utils.log").attr("get_logger")();
  static const auto& logger =
      *new log::Logger(pyb::host_logger("velmora_engine.platform_probe", "logger"));

  m.def(
      "get_platform", [] { return platform_now(); },
      R"doc(Returns "windows", "macos" or "linux" (every system that is neither Windows nor macOS).)doc");
  m.def(
      "is_loopback_supported",
      [] {
        const std::string platform = module_platform();
        auto backend = audio::current_backend();
        pyb::gil_release nogil;
        return audio::is_loopback_supported(platform, *backend, logger);
      },
      R"doc(True when loopback capture can be used here; otherwise logs one line and returns False.)doc");
  m.def(
      "get_loopback_requirements",
      [] { return audio::get_loopback_requirements(module_platform()); },
      R"doc(One hint line saying what loopback capture needs on this platform.)doc");
  m.attr("__all__") =
      pyb::names({"get_platform", "is_loopback_supported", "get_loopback_requirements"});
}
