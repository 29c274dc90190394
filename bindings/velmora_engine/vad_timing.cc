// Python module velmora_engine.vad_timing: the VAD timing record and its shared default.
#include "velmora/realtime/vad_timing.h"

#include "module.h"

namespace py = pybind11;
namespace pyb = velmora::pyb;
namespace rt = velmora::realtime;

namespace {

// The dataclass fields, each with its default and the annotation of its kind.
std::vector<pyb::Field> fields() {
  // The defaults come from serialising a default-constructed VadTiming, so the field names, their
  // order and their default values all follow that JSON object rather than a list kept in this
  // file.
  const velmora::json::Value defaults = rt::vad_timing_json(rt::VadTiming());
  std::vector<pyb::Field> out;
  for (const auto& [name, value] : defaults.items()) {
    // The annotation follows the JSON type of the default: a string default gives "str", an
    // integer such as 30 gives "int", and any other value, such as 0.5, gives "float".
    const char* annotation =
        value.is_string() ? "str" : (value.is_number_integer() ? "int" : "float");
    out.push_back({name, annotation, pyb::from_json(value), std::nullopt});
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(vad_timing, m) {
  pyb::init_module(m);
  m.doc() = R"(VAD timing parameters of the live pipeline.)";
  py::object cls =
      pyb::add_dataclass(m, "VADTiming", fields(), /*frozen=*/false,
                         R"(Timing and threshold parameters of voice-activity detection.

Units: a field whose name ends in _ms is in milliseconds; every other duration is in seconds.
The silero_*_frames counts are counts of VAD frames of frame_duration_ms each.)");

  pyb::add_method(
      cls, "to_dict",
      [](py::object self) {
        py::dict out;
        // Values are read back as attributes of self, so the dict holds the current values. The
        // class is not frozen, so these can differ from the defaults.
        for (const char* name : rt::kVadTimingFields) out[name] = self.attr(name);
        return out;
      },
      R"(A new dict of the eleven fields, in field order.)");

  py::cpp_function from_dict(
      [](py::object klass, py::object data) {
        py::object mapping = py::module_::import("collections.abc").attr("Mapping");
        // Anything that is not a collections.abc.Mapping is rejected here, before any key is read.
        if (!py::isinstance(data, mapping)) pyb::raise_kind("data", "a mapping", data);
        py::dict kwargs;
        for (const char* name : rt::kVadTimingFields) {
          // Only keys that are present are passed on, so a missing field keeps its dataclass
          // default, and keys that are not field names never reach the constructor.
          if (data.contains(py::str(name))) kwargs[name] = data[py::str(name)];
        }
        return klass(**kwargs);
      },
      py::name("from_dict"), py::arg("cls"), py::arg("data"),
      R"(A new VADTiming from a mapping: keys naming fields are taken over unchanged, others are ignored.)");
  // The function is wrapped with PyClassMethod_New, so Python binds cls to the class it is called
  // on. reinterpret_steal takes over the new reference that this call returns.
  py::setattr(cls, "from_dict",
              py::reinterpret_steal<py::object>(PyClassMethod_New(from_dict.ptr())));

  // A single instance is created at import and shared by everyone who imports it. Because the
  // class is not frozen, changing one of its attributes changes it for all of them.
  m.attr("DEFAULT_VAD_TIMING") = cls();
  m.attr("__all__") = pyb::names({"DEFAULT_VAD_TIMING", "VADTiming"});
}
