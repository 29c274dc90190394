// Python module velmora_fake_audio: installs the scripted fake audio library in place of
// PortAudio for the audio tests, and exposes the conversion of one block. Not installed.
#include "module.h"
#include "velmora/audio/backend.h"
#include "velmora/audio/conversion.h"
#include "velmora/audio/fake_backend.h"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::audio;

namespace {

// Keys missing from the dict keep the FakeDevice defaults, except the name, which falls back to
// "Device".
FakeDevice device_from(py::handle spec) {
  py::dict d = py::reinterpret_borrow<py::dict>(spec);
  FakeDevice dev;
  dev.name = d.contains("name") ? d["name"].cast<std::string>() : "Device";
  if (d.contains("channels")) dev.max_input_channels = d["channels"].cast<int>();
  if (d.contains("rate")) dev.default_sample_rate = d["rate"].cast<double>();
  if (d.contains("host_api")) dev.host_api = d["host_api"].cast<int>();
  if (d.contains("loopback")) dev.loopback = d["loopback"].cast<bool>();
  if (d.contains("signal")) {
    const auto s = d["signal"].cast<std::string>();
    if (s == "sine") {
      dev.signal = FakeSignal::kSine;
    } else if (s == "ramp") {
      dev.signal = FakeSignal::kRamp;
    } else if (s == "pattern") {
      dev.signal = FakeSignal::kPattern;
    } else {
      throw py::value_error("unknown signal " + s);
    }
  }
  // This check runs after "signal", so a "pattern" key forces the pattern signal whatever "signal"
  // said.
  if (d.contains("pattern")) {
    dev.signal = FakeSignal::kPattern;
    dev.pattern = d["pattern"].cast<std::vector<std::int16_t>>();
  }
  if (d.contains("missing")) dev.missing = d["missing"].cast<std::vector<std::string>>();
  return dev;
}

template <typename T>
std::optional<T> optional_of(py::handle v) {
  // None becomes an empty optional, which clears the setting; any other value must cast to T.
  if (v.is_none()) return std::nullopt;
  return v.cast<T>();
}

// Each keyword sets one FakeScript field, in the order the keywords were given. "devices" replaces
// the whole list. An unknown key raises TypeError after the earlier keys were already applied to
// s.
void apply(FakeScript& s, const py::kwargs& changes) {
  for (auto [key, value] : changes) {
    const auto k = key.cast<std::string>();
    if (k == "devices") {
      s.devices.clear();
      for (py::handle d : value) s.devices.push_back(device_from(d));
    } else if (k == "default_input") {
      s.default_input = optional_of<int>(value);
    } else if (k == "default_loopback") {
      s.default_loopback = optional_of<int>(value);
    } else if (k == "loopback_build") {
      s.loopback_build = value.cast<bool>();
    } else if (k == "platform") {
      s.platform = optional_of<std::string>(value);
    } else if (k == "read_delay") {
      s.read_delay = value.cast<double>();
    } else if (k == "load_error") {
      s.load_error = value.cast<std::string>();
    } else if (k == "open_error") {
      s.open_error = value.cast<std::string>();
    } else if (k == "default_input_error") {
      s.default_input_error = value.cast<std::string>();
    } else if (k == "default_loopback_error") {
      s.default_loopback_error = value.cast<std::string>();
    } else if (k == "enumerate_error_at") {
      s.enumerate_error_at = value.cast<int>();
    } else if (k == "enumerate_error") {
      s.enumerate_error = value.cast<std::string>();
    } else if (k == "fail_read_after") {
      s.fail_read_after = value.cast<int>();
    } else if (k == "read_error") {
      s.read_error = value.cast<std::string>();
    } else if (k == "stop_error") {
      s.stop_error = value.cast<std::string>();
    } else if (k == "close_error") {
      s.close_error = value.cast<std::string>();
    } else if (k == "terminate_error") {
      s.terminate_error = value.cast<std::string>();
    } else {
      throw py::type_error("unknown fake audio setting '" + k + "'");
    }
  }
}

// last_open becomes None when no open was recorded. Its device_index is None when the open named
// no device.
py::dict stats_dict(const FakeStats& st) {
  py::dict d;
  d["instances_created"] = st.instances_created;
  d["instances_live"] = st.instances_live;
  d["streams_opened"] = st.streams_opened;
  d["streams_live"] = st.streams_live;
  d["reads"] = st.reads;
  d["blocked_reads"] = st.blocked_reads;
  if (st.last_open) {
    py::dict o;
    o["format"] = st.last_open->format;
    o["channels"] = st.last_open->channels;
    o["rate"] = st.last_open->rate;
    o["device_index"] =
        st.last_open->device_index ? py::object(py::int_(*st.last_open->device_index)) : py::none();
    o["frames_per_buffer"] = st.last_open->frames_per_buffer;
    d["last_open"] = o;
  } else {
    d["last_open"] = py::none();
  }
  d["events"] = st.events;
  return d;
}

}  // namespace

PYBIND11_MODULE(velmora_fake_audio, m) {
  pyb::init_module(m);
  m.doc() = "The scripted fake audio library for the audio tests.";

  // The shared_ptr holder lets install return the same object it set as the backend.
  // wait_for_blocked_reads drops the GIL so other Python threads can run while it waits, 5 seconds
  // by default.
  py::class_<FakeAudioBackend, std::shared_ptr<FakeAudioBackend>>(m, "FakeAudio")
      .def("update",
           [](FakeAudioBackend& f, py::kwargs changes) {
             // The changes go to a copy of the script first, so a bad key raises before the
             // backend changes. The whole copy is then swapped in, and unnamed settings keep their
             // values.
             FakeScript s = f.script();
             apply(s, changes);
             f.update([&](FakeScript& target) { target = s; });
           })
      .def_property_readonly("stats",
                             [](const FakeAudioBackend& f) { return stats_dict(f.stats()); })
      .def("hold_reads", &FakeAudioBackend::hold_reads)
      .def("release_reads", &FakeAudioBackend::release_reads)
      .def("wait_for_blocked_reads", &FakeAudioBackend::wait_for_blocked_reads,
           py::call_guard<pyb::gil_release>(), py::arg("count"), py::arg("timeout") = 5.0);

  m.def("install", [](py::kwargs script) {
    // Unlike update, install starts from a default script, so earlier settings are not carried
    // over.
    FakeScript s;
    apply(s, script);
    auto fake = std::make_shared<FakeAudioBackend>(s);
    set_backend(fake);
    return fake;
  });
  m.def("uninstall", [] { set_backend(nullptr); });
  m.def("use_polyphase", &set_polyphase_enabled, py::arg("enabled"));
  m.def(
      "convert_block",
      [](py::bytes block, int device_channels, int channels, int device_rate, int rate,
         bool polyphase) {
        const BlockFormat f =
            make_block_format(device_channels, channels, device_rate, rate, polyphase);
        // The input is copied out of the Python bytes while the GIL is held, because the
        // conversion runs without it. The result is wrapped back into bytes after the block
        // re-takes the GIL.
        std::string in = block;
        std::string out;
        {
          pyb::gil_release nogil;
          out = convert_block(in, f);
        }
        return py::bytes(out);
      },
      py::arg("block"), py::arg("device_channels"), py::arg("channels"), py::arg("device_rate"),
      py::arg("rate"), py::arg("polyphase") = true);
}
