// Python module quarlo_whisper.vad.smoothing: onset, hangover and pre-roll over the
// frame-by-frame decisions of a VAD engine.
#include "velmora/vad/smoothing.h"

#include <pybind11/numpy.h>

#include "module.h"

namespace py = pybind11;
namespace vad = velmora::vad;
namespace pyb = velmora::pyb;

namespace {

// Reads one count from the config object and requires it to be an int; the attribute name also
// serves as the name in the error. process_frame calls this on every frame, so a changed
// onset_frames or hangover_frames takes effect on the next frame, while prefill_frames is read
// only once, in the constructor.
std::int64_t count_field(const py::object& config, const char* name) {
  return pyb::require_int(config.attr(name), name);
}

class SmoothedVad {
 public:
  // Members initialise in declaration order (engine_, config_, core_), so core_ reads
  // prefill_frames from config_, which by then holds the default config when None was passed; the
  // parameter `config` cannot be used there because it may already have been moved from.
  SmoothedVad(py::object engine, py::object config)
      : engine_(std::move(engine)),
        config_(config.is_none() ? default_config() : std::move(config)),
        core_(count_field(config_, "prefill_frames")) {}

  // Builds the default by importing this module under its Python name and calling the
  // SmoothingConfig dataclass that the module body registers below.
  static py::object default_config() {
    return py::module_::import("quarlo_whisper.vad.smoothing").attr("SmoothingConfig")();
  }

  // The frame is buffered before the engine judges it, so the current frame is always among the
  // frames that can be handed out. decide returns how many of the newest buffered frames to emit
  // now, and zero gives the (False, empty float32) answer.
  py::tuple process_frame(const py::handle& frame) {
    const py::handle numpy = pyb::static_object([] { return pyb::import_parking("numpy"); });
    // numpy.array copies its argument by default, so the buffer keeps the audio as it was even if
    // the caller reuses or changes its frame array afterwards.
    core_.push(numpy.attr("array")(frame));
    // The engine receives the caller's original object, not the copy, and any result is reduced to
    // a bool by Python truth.
    const bool speech = pyb::truth(engine_.attr("is_speech")(frame));
    const std::int64_t onset = count_field(config_, "onset_frames");
    const std::int64_t hangover = count_field(config_, "hangover_frames");
    const std::size_t count = core_.decide(speech, onset, hangover);
    if (count == 0) return py::make_tuple(false, py::array_t<float>(0));
    const auto& buffer = core_.buffer();
    py::list frames(count);
    // Takes the newest `count` buffered frames, oldest first. For example, with 5 buffered frames
    // and count 3, the indices are 2, 3 and 4.
    for (std::size_t i = 0; i < count; ++i) frames[i] = buffer[buffer.size() - count + i];
    return py::make_tuple(true, numpy.attr("concatenate")(frames));
  }

  // The core is cleared before the engine, so an exception from the engine's reset still leaves
  // the buffer and counters empty.
  void reset() {
    core_.reset();
    engine_.attr("reset")();
  }

  // The text form never fails: counts that are not integers are written as Python writes them.
  std::string repr() const {
    const auto text = [this](const char* name) { return std::string(py::str(config_.attr(name))); };
    return vad::smoothed_vad_repr(text("onset_frames"), text("hangover_frames"),
                                  text("prefill_frames"));
  }

  // The GC hooks below visit and clear engine_ and config_; after a clear both hold None.
  py::object engine_;
  py::object config_;
  vad::FrameSmoother<py::object> core_;
};

}  // namespace

PYBIND11_MODULE(smoothing, m) {
  pyb::init_module(m);
  m.doc() = R"(VAD smoothing: onset, hangover and pre-roll.)";

  py::module_ typing = py::module_::import("typing");
  py::object engine = pyb::add_subclass(m, "IVadEngine", py::make_tuple(typing.attr("Protocol")),
                                        py::dict(), R"(Protocol for VAD engine interface.)");
  // The protocol's own operations do nothing; an engine is any object offering both.
  pyb::add_method(
      engine, "is_speech", [](py::object, py::object) {}, py::arg("self"), py::arg("frame"),
      "Whether the frame holds speech (a bool); the engine may keep state between frames.");
  pyb::add_method(
      engine, "reset", [](py::object) {}, "Forgets all per-stream state.");

  // The Python defaults come from the core's own SmoothingCounts, so the two cannot disagree.
  const vad::SmoothingCounts defaults;
  pyb::add_dataclass(m, "SmoothingConfig",
                     {{"onset_frames", "int", py::int_(defaults.onset_frames)},
                      {"hangover_frames", "int", py::int_(defaults.hangover_frames)},
                      {"prefill_frames", "int", py::int_(defaults.prefill_frames)}},
                     false, R"(Configuration for VAD smoothing behavior.)");

  // The engine is any caller object and may refer back to this one: take part in the cyclic
  // garbage collector so such a cycle is freed.
  auto gc_support = py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self_base, visitproc visit, void* arg) {
      // A heap type's instances must visit their type so the collector counts the reference each
      // instance holds to it.
      Py_VISIT(Py_TYPE(self_base));
      // An instance whose __init__ has not run, or has failed, has no SmoothedVad to cast, so only
      // the type is visited.
      if (py::detail::is_holder_constructed(self_base)) {
        auto& self = py::cast<SmoothedVad&>(py::handle(self_base));
        Py_VISIT(self.engine_.ptr());
        Py_VISIT(self.config_.ptr());
      }
      return 0;
    };
    type->tp_clear = [](PyObject* self_base) {
      if (py::detail::is_holder_constructed(self_base)) {
        auto& self = py::cast<SmoothedVad&>(py::handle(self_base));
        // Replacing the members with None drops this object's references and breaks any cycle
        // through the engine.
        self.engine_ = py::none();
        self.config_ = py::none();
      }
      return 0;
    };
  });
  py::class_<SmoothedVad>(m, "SmoothedVad", R"(VAD with smoothing to improve detection quality.

Speech starts after onset_frames consecutive speech frames and is held for hangover_frames
non-speech frames after the last one; when it starts, the buffered frames before it (up to
prefill_frames) are handed out with it, each frame at most once.)",
                          gc_support)
      .def(py::init<py::object, py::object>(), py::arg("engine"), py::arg("config") = py::none())
      .def("reset", &SmoothedVad::reset,
           "Empties the buffer, zeroes the counters, leaves speech and resets the engine.")
      .def_property_readonly("in_speech", [](const SmoothedVad& s) { return s.core_.in_speech(); })
      .def("process_frame", &SmoothedVad::process_frame, py::arg("frame"),
           "Returns (has_speech, audio): the frames handed out for this frame, joined, or "
           "(False, an empty float32 array).")
      .def("__repr__", &SmoothedVad::repr)
      .def_readonly("engine", &SmoothedVad::engine_)
      .def_readonly("config", &SmoothedVad::config_)
      .def_property_readonly(
          "_frame_buffer",
          [](const SmoothedVad& s) {
            // Builds a fresh list, so later frames do not change a snapshot already returned; the
            // list shares the same array objects as the buffer.
            py::list frames;
            for (const py::object& f : s.core_.buffer()) frames.append(f);
            return frames;
          },
          "A snapshot of the buffered frame copies, oldest first.")
      .def_property_readonly("_onset_counter",
                             [](const SmoothedVad& s) { return s.core_.onset_counter(); })
      .def_property_readonly("_hangover_counter",
                             [](const SmoothedVad& s) { return s.core_.hangover_counter(); })
      .def_property_readonly("_in_speech",
                             [](const SmoothedVad& s) { return s.core_.in_speech(); });

  m.attr("__all__") = pyb::names({"IVadEngine", "SmoothingConfig", "SmoothedVad"});
}
