// Python module velmora_engine.vad_timing: the VAD timing record and its shared default.
#include "velmora/realtime/vad_timing.h"

#include "module.h"

namespace py = pybind11;
namespace pyb = velmora::pyb;
namespace rt = velmora::realtime;

namespace {

constexpr const char* kModuleDoc = R"(VAD timing parameters of the live pipeline.)";
constexpr const char* kVadTimingDoc =
    R"(Timing and threshold parameters of voice-activity detection.

Units: a field whose name ends in _ms is in milliseconds; every other duration is in seconds.
The silero_*_frames counts are counts of VAD frames of frame_duration_ms each.)";
constexpr const char* kToDictDoc = R"(A new dict of the eleven fields, in field order.)";
constexpr const char* kFromDictDoc =
    R"(A new VADTiming from a mapping: keys naming fields are taken over unchanged, others are ignored.)";

std::vector<pyb::Field> fields() {
  const rt::VadTiming d;
  auto field = [](const char* name, const char* annotation, py::object value) {
    return pyb::Field{name, annotation, value, std::nullopt};
  };
  return {
      field("backend", "str", py::str(d.backend)),
      field("sample_rate", "int", py::int_(d.sample_rate)),
      field("frame_duration_ms", "int", py::int_(d.frame_duration_ms)),
      field("min_duration", "float", py::float_(d.min_duration)),
      field("max_duration", "float", py::float_(d.max_duration)),
      field("silence_duration", "float", py::float_(d.silence_duration)),
      field("noise_threshold", "float", py::float_(d.noise_threshold)),
      field("silero_threshold", "float", py::float_(d.silero_threshold)),
      field("silero_onset_frames", "int", py::int_(d.silero_onset_frames)),
      field("silero_hangover_frames", "int", py::int_(d.silero_hangover_frames)),
      field("silero_prefill_frames", "int", py::int_(d.silero_prefill_frames)),
  };
}

}  // namespace

PYBIND11_MODULE(vad_timing, m) {
  pyb::init_module(m);
  m.doc() = kModuleDoc;
  py::object cls = pyb::add_dataclass(m, "VADTiming", fields(), /*frozen=*/false, kVadTimingDoc);

  pyb::add_method(
      cls, "to_dict",
      [](py::object self) {
        py::dict out;
        for (const char* name : rt::kVadTimingFields) out[name] = self.attr(name);
        return out;
      },
      kToDictDoc);

  py::cpp_function from_dict(
      [](py::object klass, py::object data) {
        py::object mapping = py::module_::import("collections.abc").attr("Mapping");
        if (!py::isinstance(data, mapping)) pyb::raise_kind("data", "a mapping", data);
        py::dict kwargs;
        for (const char* name : rt::kVadTimingFields) {
          if (data.contains(py::str(name))) kwargs[name] = data[py::str(name)];
        }
        return klass(**kwargs);
      },
      py::name("from_dict"), py::arg("cls"), py::arg("data"), kFromDictDoc);
  py::setattr(cls, "from_dict",
              py::reinterpret_steal<py::object>(PyClassMethod_New(from_dict.ptr())));

  m.attr("DEFAULT_VAD_TIMING") = cls();
  m.attr("__all__") = pyb::names({"DEFAULT_VAD_TIMING", "VADTiming"});
}
