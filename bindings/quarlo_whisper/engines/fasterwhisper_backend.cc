// Python module quarlo_whisper.engines.fasterwhisper_backend: the engine backend on
// faster-whisper (CTranslate2 Whisper models).
#include <optional>
#include <string>

#include "engine_support.h"
#include "module.h"
#include "outside_calls.h"
#include "velmora/engines/backend_rules.h"
#include "velmora/engines/messages.h"

namespace py = pybind11;
namespace pyb = velmora::pyb;
namespace eng = velmora::pyb::engines;
namespace core = velmora::engines;

namespace {

// Creates FasterwhisperBackend as a subclass of `base` and gives it its methods; transcribe, added
// last, reaches the model only through load and _decode_once, both looked up on the instance.
void bind_fasterwhisper_backend(py::module_& m, py::handle base) {
  py::object cls = pyb::add_subclass(m, "FasterwhisperBackend", py::make_tuple(base));
  py::handle cls_h = cls;

  // Every argument is type-checked before the base constructor runs, so a wrong type raises with
  // nothing set; device and compute_type are stored only after it and are not among the keywords
  // the base receives.
  pyb::add_method(
      cls, "__init__",
      [cls_h](py::object self, py::object model_path, py::object runtime_files, py::object device,
              py::object compute_type, py::kwargs options) {
        pyb::optional_str(model_path, "model_path");
        pyb::optional_str_map(runtime_files, "runtime_files");
        pyb::require_str(device, "device");
        pyb::require_str(compute_type, "compute_type");
        eng::init_base(cls_h, self, model_path, runtime_files, options);
        self.attr("device") = device;
        self.attr("compute_type") = compute_type;
      },
      py::arg("self"), py::kw_only(), py::arg("model_path") = py::none(),
      py::arg("runtime_files") = py::none(), py::arg("device") = core::kDefaultFasterwhisperDevice,
      py::arg("compute_type") = core::kDefaultFasterwhisperComputeType);

  eng::add_constant_property(cls, "engine_name", "faster-whisper");
  eng::free_through_gate(cls, {"_model"});

  pyb::add_method(
      cls, "load",
      [](py::object self) {
        // The library is imported at the first load, not at module import; an ImportError from it
        // becomes ImportError with the missing-library message and the original failure as its
        // cause.
        py::object model_cls = eng::import_engine_class("faster_whisper", "WhisperModel",
                                                        core::messages::kFasterwhisperMissing);
        py::object dir =
            eng::model_location(self, "model_dir", core::messages::kFasterwhisperNoModelDir);
        py::dict fixed;
        fixed["device"] = self.attr("device");
        fixed["compute_type"] = self.attr("compute_type");
        // The model comes from the installed folder alone, never from a hub.
        fixed["local_files_only"] = true;
        // _engine_kwargs is spread after the fixed keywords; if it repeats device, compute_type or
        // local_files_only, or is None, the call raises TypeError before the model class is
        // called.
        py::object extra = self.attr("_engine_kwargs");
        // The old model, replaced here, gives the lock away as it goes too.
        pyb::outside_call([&] {
          self.attr("_model") = eng::call_with_extra(model_cls, py::make_tuple(dir), fixed, extra);
        });
      },
      py::arg("self"));

  eng::add_decode_once_method(cls, [m](py::object self, py::object audio,
                                       const eng::DecodeArgs& args, py::dict options) {
    args.check();
    py::dict kw = args.keywords(options);
    // Two keywords are replaced with checked values: temperature becomes what require_number
    // returns and word_timestamps a plain bool, so the library never sees the caller's own objects
    // for these two.
    kw["temperature"] = pyb::require_number(args.temperature, "temperature");
    kw["word_timestamps"] = pyb::truth(args.word_timestamps);
    // Held so that, should the backend let its model go meanwhile, the last reference drops
    // through the gate: the segment sequence holds the model too.
    const pyb::OutsideObject model(self.attr("_model"));
    // The library's transcribe must give exactly two items, the segment sequence and the info; any
    // other count raises Python's unpacking ValueError.
    auto decoded =
        pyb::unpack<2>(pyb::outside_call([&] { return model->attr("transcribe")(audio, **kw); }));
    const pyb::OutsideObject raw_segments(std::move(decoded[0]));
    const py::object info = std::move(decoded[1]);
    // faster-whisper decodes as the segment sequence is read: one pass, in order, each step
    // one call into the library.
    py::list segments;
    const py::iterator steps = py::iter(*raw_segments);
    while (const std::optional<py::object> next = pyb::outside_next(steps)) {
      const py::handle seg = *next;
      std::optional<double> no_speech;
      // A segment without no_speech_prob leaves no_speech empty, and the probability is then
      // whatever the core gives for no value.
      if (py::hasattr(seg, "no_speech_prob")) {
        no_speech = pyb::require_number(seg.attr("no_speech_prob"), "no_speech_prob");
      }
      segments.append(eng::make_segment(m, seg.attr("start"), seg.attr("end"), seg.attr("text"),
                                        py::float_(core::fasterwhisper_probability(no_speech))));
    }
    // info.language is taken as it is whenever the attribute exists; only without it does the
    // requested language, or "", stand in.
    py::object lang = py::hasattr(info, "language")
                          ? py::object(info.attr("language"))
                          : py::object(eng::nonempty_language_or_empty(args.language));
    return eng::make_result(m, segments, lang);
  });

  eng::add_decode_once_transcribe(m, cls);
}

}  // namespace

// numpy is kept as the module attribute np, and the base names are imported before binding because
// the class derives from ASREngine.
PYBIND11_MODULE(VELMORA_MODULE_NAME, m) {
  pyb::init_module(m);
  m.doc() = "The faster-whisper engine backend.";
  m.attr("np") = py::module_::import("numpy");
  py::object base = eng::import_backend_names(m);
  bind_fasterwhisper_backend(m, base);
  m.attr("__all__") = pyb::names({"FasterwhisperBackend"});
}
