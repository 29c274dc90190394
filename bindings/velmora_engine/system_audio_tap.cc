// Python module velmora_engine.system_audio_tap: SystemAudioTap, the loopback capture, and its
// two device functions.
#include "audio_common.h"
#include "velmora/audio/loopback_capture.h"
#include "velmora/audio/messages.h"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::pyb::audio_binding;
using audio::LoopbackCapture;

namespace {

// The module's import name, used both to fetch the module and to find its logger global.
constexpr const char* kModule = "velmora_engine.system_audio_tap";

// Imported at each call. Python returns the already loaded module from sys.modules, so attributes
// such as SystemAudioTap or is_loopback_supported are read as they stand at that moment.
py::object module() { return py::module_::import(kModule); }

// Factory behind SystemAudioTap(...). The three settings are validated as ints first, in argument
// order; then the platform name is taken from this module's get_platform(), once, at construction.
std::shared_ptr<LoopbackCapture> make_tap(py::object channels, py::object rate,
                                          py::object chunk_size) {
  const int c = int_setting(channels, "channels");
  const int r = int_setting(rate, "rate");
  const int n = int_setting(chunk_size, "chunk_size");
  py::object mod = module();
  // The result must pass name_setting, whose error names "get_platform()" as the source.
  const std::string platform = name_setting(mod.attr("get_platform")(), "get_platform()");
  audio::LoopbackHooks hooks;
  hooks.logger = pyb::host_logger(kModule, "logger");
  hooks.make_thread = pyb::python_thread_factory();
  // The capture may call this hook from its own thread without the interpreter lock. The hook
  // therefore takes the lock first and then calls the module's current is_loopback_supported.
  hooks.is_loopback_supported = [] {
    pyb::gil_acquire gil;
    return pyb::truth(module().attr("is_loopback_supported")());
  };
  // Built as a shared_ptr because the class is bound with a shared_ptr holder, which the capture
  // and Python then share.
  return std::make_shared<LoopbackCapture>(c, r, n, platform, std::move(hooks));
}

// A read-only property of what the running capture recorded; an AttributeError until then.
template <typename T>
void def_recorded(py::class_<LoopbackCapture, std::shared_ptr<LoopbackCapture>>& cls,
                  const char* name, std::optional<T> LoopbackCapture::Recorded::*field) {
  // Captures the property name (a literal that outlives the module) and the member pointer. Each
  // access reads the capture's current Recorded values.
  cls.def_property_readonly(name, [name, field](const LoopbackCapture& t) {
    const std::optional<T> value = t.recorded().*field;
    // An empty field raises AttributeError rather than returning None. hasattr and getattr with a
    // default therefore treat the attribute as absent until the capture has recorded it.
    if (!value) {
      throw py::attribute_error("'SystemAudioTap' object has no attribute '" + std::string(name) +
                                "'");
    }
    return *value;
  });
}

// A temporary capture for one device question, closed in every case.
py::object ask_temporary_tap(const char* question) {
  // The class is looked up on the module and constructed with its defaults; call_then_close then
  // calls the method named by question on it.
  return call_then_close(module().attr("SystemAudioTap")(), question);
}

// Logging is set to INFO first so the capture's log messages print alongside the listing.
// basicConfig does nothing when the root logger already has handlers.
void print_devices() {
  namespace msg = audio::messages;
  py::module_ logging = pyb::import_parking("logging");
  logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"));
  // Platform and loopback support come from platform_probe directly, while the device lines come
  // from this module's functions.
  py::module_ probe = pyb::import_parking("velmora_engine.platform_probe");
  py::object mod = module();
  pyb::print(py::str(msg::kPlatformLine) + py::str(probe.attr("get_platform")()));
  pyb::print(py::str(msg::kLoopbackSupportLine) +
             py::str(py::bool_(pyb::truth(probe.attr("is_loopback_supported")()))));
  pyb::print("");
  // A record indexed by "index" and "name"; None prints the no-default message instead.
  py::object chosen = mod.attr("get_default_loopback_device_info")();
  if (!chosen.is_none()) {
    pyb::print(py::str(msg::kDefaultLoopbackLine).format(chosen["index"], chosen["name"]));
  } else {
    pyb::print(msg::kNoDefaultLoopback);
  }
  pyb::print("");
  pyb::print(msg::kLoopbackHeading);
  py::list devices = mod.attr("list_loopback_devices")();
  // Each device record must offer "index", "name", "channels" and "rate".
  for (py::handle d : devices) {
    pyb::print(py::str(msg::kLoopbackLine).format(d["index"], d["name"], d["channels"], d["rate"]));
  }
  // An empty list still prints the heading above, followed by the no-devices line.
  if (devices.empty()) pyb::print(msg::kNoLoopbackDevices);
}

}  // namespace

PYBIND11_MODULE(system_audio_tap, m) {
  pyb::init_module(m);
  m.doc() = R"doc(System-audio (loopback) capture: what the computer plays,
recorded through a WASAPI loopback device (Windows), as 16-bit chunks on a queue.)doc";
  // Re-exported here because make_tap reads get_platform, and the support hook reads
  // is_loopback_supported, from this module.
  py::module_ probe = pyb::import_parking("velmora_engine.platform_probe");
  m.attr("get_platform") = probe.attr("get_platform");
  m.attr("is_loopback_supported") = probe.attr("is_loopback_supported");
  m.attr("logger") = py::module_::import("velmora_engine.utils.log").attr("get_logger")();
  bind_chunk_queue(m);
  bind_handles(m);

  // py::dynamic_attr lets Python code set new attributes on an instance, beyond the bound
  // properties.
  py::class_<LoopbackCapture, std::shared_ptr<LoopbackCapture>> tap(
      m, "SystemAudioTap", py::dynamic_attr(),
      R"doc(SystemAudioTap(channels=2, rate=16000, chunk_size=512)

Records what the computer plays. start() opens a loopback device at its own rate and channel
count; a daemon thread reads blocks of chunk_size frames, averages them to one channel when the
device has more channels than asked for, resamples them to `rate` and queues them as bytes of
16-bit samples. read_chunk() takes them; stop() and close() end the recording.)doc");
  tap.def(py::init(&make_tap), py::arg("channels") = LoopbackCapture::kDefaultChannels,
          py::arg("rate") = LoopbackCapture::kDefaultRate,
          py::arg("chunk_size") = LoopbackCapture::kDefaultChunkSize);
  def_int_setting(tap, "channels", &LoopbackCapture::channels);
  def_int_setting(tap, "rate", &LoopbackCapture::rate);
  def_int_setting(tap, "chunk_size", &LoopbackCapture::chunk_size);
  // The setter validates the new value through name_setting before it replaces the stored
  // platform.
  tap.def_property(
         "platform", [](const LoopbackCapture& t) { return name_value(t.platform); },
         [](LoopbackCapture& t, py::object v) { t.platform = name_setting(v, "platform"); })
      .def_property_readonly("is_running", &LoopbackCapture::is_running)
      .def_property_readonly("audio_queue", &LoopbackCapture::audio_queue)
      .def_property_readonly(
          "thread", [](const LoopbackCapture& t) { return pyb::thread_object(t.thread()); })
      .def_property_readonly(
          "_audio_library",
          [](const LoopbackCapture& t) { return handle_or_none(t.recording_library()); })
      .def_property_readonly("_stream",
                             [](const LoopbackCapture& t) { return handle_or_none(t.stream()); })
      .def_property_readonly(
          "p", [](const LoopbackCapture& t) { return handle_or_none(t.discovery_library()); });
  using Recorded = LoopbackCapture::Recorded;
  // Each of these raises AttributeError until a capture has recorded that value.
  def_recorded(tap, "_device_rate", &Recorded::device_rate);
  def_recorded(tap, "_device_channels", &Recorded::device_channels);
  def_recorded(tap, "_need_resample", &Recorded::need_resample);
  def_recorded(tap, "_resample_up", &Recorded::resample_up);
  def_recorded(tap, "_resample_down", &Recorded::resample_down);
  def_recorded(tap, "_use_polyphase_resample", &Recorded::use_polyphase_resample);
  tap.def("_get_audio_library",
          query_method(&LoopbackCapture::get_audio_library, handle_or_none<audio::AudioLibrary>))
      .def("list_devices", query_method(&LoopbackCapture::list_devices, record_list))
      .def("_list_devices_windows",
           query_method(&LoopbackCapture::list_devices_windows, record_list))
      .def("get_default_loopback_device",
           query_method(&LoopbackCapture::get_default_loopback_device, optional_record))
      .def("start", start_method(&LoopbackCapture::start), py::arg("device_index") = py::none())
      .def("_start_windows", start_method(&LoopbackCapture::start_windows),
           py::arg("device_index") = py::none())
      .def("stop", &LoopbackCapture::stop, py::call_guard<pyb::gil_release>())
      .def(
          "read_chunk",
          [](LoopbackCapture& t, py::object block, py::object timeout) {
            // block and timeout keep the meaning they have in queue.Queue.get, but a chunk that
            // did not arrive becomes None instead of an exception.
            return chunk_or_none(pyb::queue_get(*t.audio_queue(), block, timeout));
          },
          py::arg("block") = true, py::arg("timeout") = py::none(),
          R"doc(read_chunk(block=True, timeout=None) -> bytes | None

The next chunk, or None when none arrived (block False: at once; timeout: after that many
seconds).)doc")
      .def("close", &LoopbackCapture::close, py::call_guard<pyb::gil_release>());

  // Each call builds a new temporary tap, so the listing reflects the devices at that moment.
  m.def(
      "list_loopback_devices", [] { return ask_temporary_tap("list_devices"); },
      "The loopback devices, listed by a temporary SystemAudioTap.");
  m.def(
      "get_default_loopback_device_info",
      [] { return ask_temporary_tap("get_default_loopback_device"); },
      "The default loopback device, asked of a temporary SystemAudioTap.");
  m.def("_main", &print_devices, "Prints the platform, its loopback support and the devices.");
  m.attr("__all__") =
      pyb::names({"SystemAudioTap", "list_loopback_devices", "get_default_loopback_device_info"});
}
