// Python module velmora_engine.audio_input: AudioInput, the audio source front (microphone or
// loopback), and the default-microphone query.
#include "velmora/audio/audio_input.h"

#include "audio_common.h"
#include "velmora/audio/messages.h"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::pyb::audio_binding;
using audio::AudioInput;

namespace {

// Module name used for the logger lookup and to re-import this module, so print_devices and
// get_default_microphone_device_info build whatever AudioInput class the module currently exposes.
constexpr const char* kModule = "velmora_engine.audio_input";

// The SystemAudioTap that a loopback source drives, reached through Python so that the module
// is loaded on first use and can be replaced.
class PyLoopbackSource : public audio::LoopbackSource {
 public:
  // The tap is kept as a shared Python object, and object() hands back that same object, so the
  // audio_queue and read_chunk bindings below reach the tap's own queue and reader.
  explicit PyLoopbackSource(py::object tap) : tap_(pyb::share_object(std::move(tap))) {}

  void start(std::optional<std::int64_t> device_index) override {
    // Each override takes the GIL before touching the tap, because the core may call it while the
    // GIL is released. A missing device_index reaches the tap as None; start(3) calls
    // tap.start(3).
    pyb::gil_acquire gil;
    tap_->attr("start")(device_index ? py::object(py::int_(*device_index)) : py::none());
  }
  void stop() override {
    pyb::gil_acquire gil;
    tap_->attr("stop")();
  }
  void close() override {
    pyb::gil_acquire gil;
    tap_->attr("close")();
  }
  bool is_running() override {
    pyb::gil_acquire gil;
    // is_running is read as an attribute and then truth-tested, so the tap may expose it as a
    // property or a plain field rather than a method.
    return pyb::truth(tap_->attr("is_running"));
  }
  py::object object() const { return *tap_; }

 private:
  std::shared_ptr<py::object> tap_;
};

// Imported at each call instead of at module load, so the tap module is loaded only when loopback
// is actually used.
py::object tap_module() { return pyb::import_parking("velmora_engine.system_audio_tap"); }

// Built fresh for each AudioInput: the logger is looked up through this module's logger attribute,
// and loopback sources are made lazily by make_loopback.
audio::AudioInputHooks hooks() {
  audio::AudioInputHooks h;
  h.logger = pyb::host_logger(kModule, "logger");
  h.make_thread = pyb::python_thread_factory();
  // The core calls this with the input's channels, rate and chunk size. It takes the GIL itself
  // because construction and start run with the GIL released.
  h.make_loopback = [](int channels, int rate, int chunk_size) {
    pyb::gil_acquire gil;
    py::object tap = tap_module().attr("SystemAudioTap")(
        py::arg("channels") = channels, py::arg("rate") = rate, py::arg("chunk_size") = chunk_size);
    return std::make_shared<PyLoopbackSource>(std::move(tap));
  };
  return h;
}

// Backs AudioInput(...). Each Python argument is validated while the GIL is held, and the GIL is
// released only for the core constructor, which initialises the audio library.
std::shared_ptr<AudioInput> make_input(py::object source_type, py::object format,
                                       py::object channels, py::object rate,
                                       py::object chunk_size) {
  const std::string source = name_setting(source_type, "source_type");
  // format must be a whole number, and it is stored as unsigned long.
  const auto fmt = static_cast<unsigned long>(pyb::require_whole_number(format, "format"));
  const int c = int_setting(channels, "channels");
  const int r = int_setting(rate, "rate");
  const int n = int_setting(chunk_size, "chunk_size");
  pyb::gil_release nogil;
  return std::make_shared<AudioInput>(source, fmt, c, r, n, hooks());
}

// Gives the tap only when the input's loopback source was made by make_loopback. With no loopback
// source, or a source of another type, it gives None.
py::object loopback_object(const AudioInput& input) {
  auto source = std::dynamic_pointer_cast<PyLoopbackSource>(input.loopback());
  return source ? source->object() : py::none();
}

// Device listing used by _main. It sets logging to INFO and builds a default AudioInput through
// the module. It then prints each device's index and name, and finally the default microphone
// after a blank line.
void print_devices() {
  namespace msg = audio::messages;
  py::module_ logging = pyb::import_parking("logging");
  logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"));
  py::object input = pyb::import_parking(kModule).attr("AudioInput")();
  pyb::print(msg::kMicrophonesHeading);
  for (py::handle d : input.attr("list_devices")()) {
    pyb::print(py::str(msg::kMicrophoneLine).format(d["index"], d["name"]));
  }
  py::object chosen = input.attr("get_default_microphone_device")();
  // With no default microphone, nothing follows the list.
  if (!chosen.is_none()) {
    pyb::print("");
    pyb::print(py::str(msg::kDefaultMicrophoneLine).format(chosen["index"], chosen["name"]));
  }
  // Releases the audio library that the constructor initialised.
  input.attr("close")();
}

}  // namespace

PYBIND11_MODULE(audio_input, m) {
  pyb::init_module(m);
  m.doc() = R"doc(The audio source front: captures a microphone, or the
system audio through a SystemAudioTap, and hands out 16-bit chunks from a queue.)doc";
  // hooks() reaches this attribute by name through host_logger(kModule, "logger").
  m.attr("logger") = pyb::import_parking("velmora_engine.utils.log").attr("get_logger")();
  bind_chunk_queue(m);
  bind_handles(m);

  py::class_<AudioInput, std::shared_ptr<AudioInput>> input(
      m, "AudioInput", py::dynamic_attr(),
      R"doc(AudioInput(source_type="microphone", format=paInt16,
channels=1, rate=16000, chunk_size=512)

source_type "loopback" records what the computer plays (velmora_engine.system_audio_tap, loaded
on first use); every other value records from a microphone. The audio library is initialised
here and released by close().)doc");
  // Defaults: the microphone source, the 16-bit format, and the core's default channels, rate and
  // chunk size.
  input.def(py::init(&make_input), py::arg("source_type") = audio::kMicrophoneSource,
            py::arg("format") = audio::kPaInt16, py::arg("channels") = AudioInput::kDefaultChannels,
            py::arg("rate") = AudioInput::kDefaultRate,
            py::arg("chunk_size") = AudioInput::kDefaultChunkSize);
  def_int_setting(input, "channels", &AudioInput::channels);
  def_int_setting(input, "rate", &AudioInput::rate);
  def_int_setting(input, "chunk_size", &AudioInput::chunk_size);
  input
      .def_property(
          "source_type", [](const AudioInput& a) { return name_value(a.source_type); },
          [](AudioInput& a, py::object v) { a.source_type = name_setting(v, "source_type"); })
      .def_property(
          "format", [](const AudioInput& a) { return a.format; },
          [](AudioInput& a, pyb::WholeNumber<"format"> v) {
            a.format = static_cast<unsigned long>(v.value);
          })
      .def_property_readonly("p", [](const AudioInput& a) { return handle_or_none(a.library()); })
      .def_property_readonly("stream",
                             [](const AudioInput& a) { return handle_or_none(a.stream()); })
      .def_property_readonly("is_running", &AudioInput::is_running)
      .def_property_readonly("_audio_queue", &AudioInput::own_queue)
      .def_property_readonly("audio_queue",
                             [](const AudioInput& a) -> py::object {
                               // While loopback is the source, the queue is the tap's, not
                               // own_queue. _audio_queue always gives own_queue.
                               if (a.reads_from_loopback()) {
                                 return loopback_object(a).attr("audio_queue");
                               }
                               return py::cast(a.own_queue());
                             })
      .def_property_readonly("thread",
                             [](const AudioInput& a) { return pyb::thread_object(a.thread()); })
      .def_property_readonly("_system_audio_tap", &loopback_object)
      .def(
          "list_devices",
          [](AudioInput& a, py::object include_loopback) {
            pyb::truth(include_loopback);  // taken as a truth value; loopback devices come only
                                           // from list_loopback_devices
            const std::vector<audio::DeviceRecord> devices =
                pyb::without_gil([&] { return a.list_devices(); });
            // The device list is gathered without the GIL and converted to Python records only
            // after the GIL is back.
            return record_list(devices);
          },
          py::arg("include_loopback") = false)
      .def("list_loopback_devices",
           [](AudioInput& a) {
             // A temporary tap with this input's channels and rate; chunk_size is left to the tap.
             // call_then_close lists its devices and then closes it.
             py::object tap = tap_module().attr("SystemAudioTap")(py::arg("channels") = a.channels,
                                                                  py::arg("rate") = a.rate);
             return call_then_close(tap, "list_devices");
           })
      .def("get_default_microphone_device",
           query_method(&AudioInput::get_default_microphone_device, optional_record))
      .def("start", start_method(&AudioInput::start), py::arg("device_index") = py::none())
      .def("_start_microphone", start_method(&AudioInput::start_microphone),
           py::arg("device_index") = py::none())
      .def("_start_loopback", start_method(&AudioInput::start_loopback),
           py::arg("device_index") = py::none())
      .def("stop", &AudioInput::stop, py::call_guard<pyb::gil_release>())
      .def(
          "read_chunk",
          [](AudioInput& a, py::object block, py::object timeout) -> py::object {
            // Same split as audio_queue. Loopback reads go to the tap's read_chunk with the same
            // block and timeout. Otherwise chunk_or_none turns an empty result from own_queue into
            // None.
            if (a.reads_from_loopback()) {
              return loopback_object(a).attr("read_chunk")(py::arg("block") = block,
                                                           py::arg("timeout") = timeout);
            }
            return chunk_or_none(pyb::queue_get(*a.own_queue(), block, timeout));
          },
          py::arg("block") = true, py::arg("timeout") = py::none(),
          R"doc(read_chunk(block=True, timeout=None) -> bytes | None

The next chunk, or None when none arrived (block False: at once; timeout: after that many
seconds).)doc")
      .def("close", &AudioInput::close, py::call_guard<pyb::gil_release>());

  // Builds and closes a throwaway AudioInput, so each call initialises and releases the audio
  // library once.
  m.def(
      "get_default_microphone_device_info",
      [] {
        py::object input = pyb::import_parking(kModule).attr("AudioInput")();
        return call_then_close(input, "get_default_microphone_device");
      },
      "The default microphone's device record, or None, from a temporary AudioInput.");
  m.def("_main", &print_devices, "Prints the microphones and the default microphone.");
  // Exported so that callers can pass the default format explicitly.
  m.attr("paInt16") = audio::kPaInt16;
  m.attr("__all__") = pyb::names({"AudioInput", "get_default_microphone_device_info"});
}
