// Python module quarlo_whisper.engines.fasterwhisper_backend: the engine backend on
// faster-whisper (CTranslate2 Whisper models).
#include <optional>
#include <string>

#include "engine_support.h"
#include "module.h"
#include "velmora/engines/backend_rules.h"
#include "velmora/engines/messages.h"

namespace py = pybind11;
namespace pyb = velmora::pyb;
namespace eng = velmora::pyb::engines;
namespace core = velmora::engines;
namespace msg = velmora::engines::messages;

namespace {

// Type checks of the decoding arguments (word_timestamps takes any value by its truth).
void check_decode_args(py::handle language, py::handle task, py::handle temperature,
                       py::handle beam_size, py::handle initial_prompt) {
  pyb::optional_str(language, "language");
  pyb::require_str(task, "task");
  pyb::require_number(temperature, "temperature");
  pyb::require_int(beam_size, "beam_size");
  pyb::optional_str(initial_prompt, "initial_prompt");
}

}  // namespace

PYBIND11_MODULE(VELMORA_MODULE_NAME, m) {
  pyb::init_module(m);
  m.doc() = "The faster-whisper engine backend.";
  m.attr("np") = py::module_::import("numpy");
  py::object base = eng::import_into(m, "quarlo_whisper.base", "ASREngine");
  eng::import_into(m, "quarlo_whisper.base", "Segment");
  eng::import_into(m, "quarlo_whisper.base", "TranscriptionResult");
  eng::import_into(m, "quarlo_whisper.engines.segmented_transcribe", "transcribe_with_vad");

  py::object cls = pyb::add_subclass(m, "FasterwhisperBackend", py::make_tuple(base));
  py::handle cls_h = cls;

  pyb::add_method(
      cls, "__init__",
      [cls_h](py::object self, py::object model_path, py::object runtime_files, py::object device,
              py::object compute_type, py::kwargs options) {
        pyb::optional_str(model_path, "model_path");
        pyb::optional_str_map(runtime_files, "runtime_files");
        pyb::require_str(device, "device");
        pyb::require_str(compute_type, "compute_type");
        py::dict kw;
        kw["model_path"] = model_path;
        kw["runtime_files"] = runtime_files;
        for (auto item : options) kw[item.first] = item.second;
        eng::super_init(cls_h, self, kw);
        self.attr("device") = device;
        self.attr("compute_type") = compute_type;
      },
      py::arg("self"), py::kw_only(), py::arg("model_path") = py::none(),
      py::arg("runtime_files") = py::none(), py::arg("device") = "auto",
      py::arg("compute_type") = "default");

  eng::add_constant_property(cls, "engine_name", "faster-whisper");

  pyb::add_method(
      cls, "load",
      [](py::object self) {
        py::object model_cls =
            eng::import_engine_class("faster_whisper", "WhisperModel", msg::kFasterwhisperMissing);
        py::object entry = self.attr("runtime_files").attr("get")("model_dir");
        py::object dir = (!entry.is_none() && pyb::truth(entry)) ? entry : self.attr("model_path");
        if (dir.is_none() || !pyb::truth(dir)) {
          pyb::raise(PyExc_ValueError, msg::kFasterwhisperNoModelDir);
        }
        py::dict fixed;
        fixed["device"] = self.attr("device");
        fixed["compute_type"] = self.attr("compute_type");
        // The model comes from the installed folder alone, never from a hub.
        fixed["local_files_only"] = true;
        py::object model = eng::call_with_extra(model_cls, py::make_tuple(dir), fixed,
                                                self.attr("_engine_kwargs"));
        self.attr("_model") = model;
      },
      py::arg("self"));

  pyb::add_method(
      cls, "_decode_once",
      [m](py::object self, py::object audio, py::object language, py::object task,
          py::object temperature, py::object beam_size, py::object initial_prompt,
          py::object word_timestamps, py::kwargs options) {
        check_decode_args(language, task, temperature, beam_size, initial_prompt);
        py::dict kw;
        kw["language"] = language;
        kw["task"] = task;
        kw["temperature"] = pyb::require_number(temperature, "temperature");
        kw["beam_size"] = beam_size;
        kw["initial_prompt"] = initial_prompt;
        kw["word_timestamps"] = pyb::truth(word_timestamps);
        for (auto item : options) {
          if (kw.contains(item.first)) {
            pyb::raise(PyExc_TypeError, "transcribe() got multiple values for keyword argument '" +
                                            item.first.cast<std::string>() + "'");
          }
          kw[item.first] = item.second;
        }
        auto [raw_segments, info] =
            eng::unpack_pair(self.attr("_model").attr("transcribe")(audio, **kw));
        // faster-whisper decodes as the segment sequence is read: one pass, in order.
        py::list segments;
        for (py::handle seg : py::iter(raw_segments)) {
          std::optional<double> no_speech;
          if (py::hasattr(seg, "no_speech_prob")) {
            no_speech = pyb::require_number(seg.attr("no_speech_prob"), "no_speech_prob");
          }
          segments.append(
              eng::make_segment(m, seg.attr("start"), seg.attr("end"), seg.attr("text"),
                                py::float_(core::fasterwhisper_probability(no_speech))));
        }
        py::object lang = py::hasattr(info, "language")
                              ? py::object(info.attr("language"))
                              : py::object(eng::nonempty_language_or_empty(language));
        return eng::make_result(m, segments, lang);
      },
      py::arg("self"), py::arg("audio"), py::kw_only(), py::arg("language"), py::arg("task"),
      py::arg("temperature"), py::arg("beam_size"), py::arg("initial_prompt"),
      py::arg("word_timestamps"));

  pyb::add_method(
      cls, "transcribe",
      [m](py::object self, py::object audio, py::object language, py::object task,
          py::object temperature, py::object beam_size, py::object initial_prompt,
          py::object word_timestamps, py::kwargs kwargs) -> py::object {
        check_decode_args(language, task, temperature, beam_size, initial_prompt);
        if (self.attr("_model").is_none()) self.attr("load")();
        py::dict options(kwargs);
        const eng::VadOptions vad = eng::take_vad_options(options);
        auto decode_kwargs = [=]() {
          py::dict kw;
          kw["language"] = language;
          kw["task"] = task;
          kw["temperature"] = temperature;
          kw["beam_size"] = beam_size;
          kw["initial_prompt"] = initial_prompt;
          kw["word_timestamps"] = word_timestamps;
          for (auto item : options) kw[item.first] = item.second;
          return kw;
        };
        if (vad.vad_filter) {
          // Every chunk is decoded with the requested language, never one found earlier.
          py::cpp_function decode_chunk(
              [self, decode_kwargs](py::object chunk, py::object) {
                return self.attr("_decode_once")(chunk, **decode_kwargs());
              },
              py::arg("chunk"), py::arg("sample_rate"));
          return eng::run_vad_path(m, self, audio, vad, language, decode_chunk);
        }
        eng::report_progress(vad.progress_callback, 0.0, 1.0);
        py::object result = self.attr("_decode_once")(audio, **decode_kwargs());
        eng::report_progress(vad.progress_callback, 1.0, 1.0);
        return result;
      },
      py::arg("self"), py::arg("audio"), py::arg("language") = py::none(),
      py::arg("task") = "transcribe", py::arg("temperature") = 0.0, py::arg("beam_size") = 5,
      py::arg("initial_prompt") = py::none(), py::arg("word_timestamps") = false);

  m.attr("__all__") = pyb::names({"FasterwhisperBackend"});
}
