// What the three engine backend modules share: the speech-engine library's records, engine
// libraries imported at first use, option handling and Python-exact argument rules.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gil.h"
#include "host_imports.h"
#include "module.h"
#include "unpack.h"
#include "velmora/engines/backend_rules.h"

namespace velmora::pyb::engines {

// The names every backend module takes from the speech-engine library at load: ASREngine,
// Segment, TranscriptionResult and transcribe_with_vad. Returns ASREngine.
inline py::object import_backend_names(py::module_& m) {
  import_names(m, "quarlo_whisper.base", {"ASREngine", "Segment", "TranscriptionResult"});
  import_names(m, "quarlo_whisper.engines.segmented_transcribe", {"transcribe_with_vad"});
  return m.attr("ASREngine");
}

// `import module` at first use. An ImportError becomes ImportError(message) with the failed
// import as its cause; other errors pass unchanged.
inline py::object import_engine_library(const char* module, const char* message) {
  try {
    return import_parking(module);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) raise_from(PyExc_ImportError, message, e);
    throw;
  }
}

// `from module import name` where a missing attribute is an ImportError, as in Python. Any
// other error of taking the name (a lazily loading module that fails, for one) passes unchanged:
// the library is there but broken, which is not the same as missing.
inline py::object import_engine_class(const char* module, const char* name, const char* message) {
  py::object mod = import_engine_library(module, message);
  try {
    return mod.attr(name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  try {
    raise(PyExc_ImportError,
          "cannot import name '" + std::string(name) + "' from '" + module + "'");
  } catch (py::error_already_set& e) {
    raise_from(PyExc_ImportError, message, e);
  }
}

// Frees the engine library's objects that a backend keeps in the attributes `names` (its model,
// and what else holds it) as outside calls when the backend goes: the library may give the lock
// away while it frees them (outside_calls.h).
inline void free_through_gate(py::handle cls, std::initializer_list<const char*> names) {
  std::vector<const char*> kept(names);
  pyb::add_method(
      cls, "__del__",
      [kept](py::handle self) {
        try {
          const py::object dict = py::getattr(self, "__dict__", py::none());
          if (!PyDict_Check(dict.ptr())) return;
          for (const char* name : kept) {
            PyObject* found = PyDict_GetItemString(dict.ptr(), name);
            if (!found) continue;
            py::object held = py::reinterpret_borrow<py::object>(found);
            if (PyDict_DelItemString(dict.ptr(), name) != 0) throw py::error_already_set();
            pyb::drop_outside(held);
          }
        } catch (py::error_already_set& e) {
          e.discard_as_unraisable(py::reinterpret_borrow<py::object>(self));
        }
      },
      py::arg("self"));
}

// Runs the base class's constructor as super(cls, self).__init__(model_path=model_path,
// runtime_files=runtime_files, **fixed, **options), everything passed unchanged.
inline void init_base(py::handle cls, py::handle self, py::handle model_path,
                      py::handle runtime_files, const py::kwargs& options,
                      const py::dict& fixed = py::dict()) {
  py::dict kw;
  kw["model_path"] = model_path;
  kw["runtime_files"] = runtime_files;
  for (auto item : fixed) kw[item.first] = item.second;
  for (auto item : options) kw[item.first] = item.second;
  import_parking("builtins").attr("super")(cls, self).attr("__init__")(**kw);
}

// Where a backend loads its model from: runtime_files[key] when set and true, else model_path;
// ValueError(message) when neither is.
inline py::object model_location(py::handle self, const char* key, const char* message) {
  py::object entry = self.attr("runtime_files").attr("get")(key);
  py::object location = (!entry.is_none() && truth(entry)) ? entry : self.attr("model_path");
  if (location.is_none() || !truth(location)) raise(PyExc_ValueError, message);
  return location;
}

// options.pop(key, fallback)
inline py::object pop_option(py::dict& options, const char* key, py::object fallback) {
  return options.attr("pop")(key, fallback);
}

// A read-only property whose getter returns a constant text.
inline void add_constant_property(py::handle cls, const char* name, const char* value) {
  py::cpp_function getter([value](py::object) { return py::str(value); }, py::arg("self"));
  py::setattr(cls, name, import_parking("builtins").attr("property")(getter));
}

// Hands the value of each keyword of `kw` named in `callbacks` to the engine library through
// pyb::parking_callable: the keywords whose callables the library calls from inside its own native
// frames.
inline void park_callbacks(py::dict& kw, std::initializer_list<const char*> callbacks) {
  for (const char* name : callbacks) {
    if (kw.contains(name)) kw[name] = parking_callable(kw[name]);
  }
}

// `Cls(*args, **fixed, **extra)` where `extra` (a mapping) may not repeat a fixed keyword and
// may not be None, with Python's TypeErrors; the keywords named in `callbacks` go through
// park_callbacks.
inline py::object call_with_extra(py::handle callable, const py::tuple& args, py::dict fixed,
                                  py::handle extra,
                                  std::initializer_list<const char*> callbacks = {}) {
  const std::string what = py::str(py::getattr(callable, "__qualname__", py::str("function")));
  if (extra.is_none() || !py::hasattr(extra, "keys")) {
    raise(PyExc_TypeError,
          what + "() argument after ** must be a mapping, not " + type_name(extra));
  }
  for (py::handle key : extra.attr("keys")()) {
    if (!py::isinstance<py::str>(key)) raise(PyExc_TypeError, "keywords must be strings");
    if (fixed.contains(key)) {
      raise(PyExc_TypeError,
            what + "() got multiple values for keyword argument '" + key.cast<std::string>() + "'");
    }
    fixed[key] = extra.attr("__getitem__")(key);
  }
  park_callbacks(fixed, callbacks);
  return callable(*args, **fixed);
}

// The speech-engine library's result records, taken from the module's namespace at call time.
inline py::object make_segment(const py::module_& m, py::object start, py::object end,
                               py::object text, py::object probability) {
  py::object segment_cls = m.attr("Segment");
  if (!probability) {
    return segment_cls(py::arg("start") = start, py::arg("end") = end, py::arg("text") = text);
  }
  return segment_cls(py::arg("start") = start, py::arg("end") = end, py::arg("text") = text,
                     py::arg("probability") = probability);
}

inline py::object make_result(const py::module_& m, py::list segments, py::object language) {
  return m.attr("TranscriptionResult")(py::arg("segments") = segments,
                                       py::arg("language") = language);
}

// The options every transcribe takes out of its keyword options, in this order.
struct VadOptions {
  bool vad_filter = false;
  py::object vad_parameters = py::none();
  py::object vad_model = py::none();
  py::object sample_rate = py::none();
  py::object progress_callback = py::none();
};

inline VadOptions take_vad_options(py::dict& options) {
  VadOptions o;
  o.vad_filter = truth(pop_option(options, "vad_filter", py::bool_(false)));
  o.vad_parameters = pop_option(options, "vad_parameters", py::none());
  o.vad_model = pop_option(options, "vad_model", py::none());
  o.sample_rate = pop_option(options, "sample_rate", py::none());
  o.progress_callback = pop_option(options, "progress_callback", py::none());
  return o;
}

// Calls the module's transcribe_with_vad (read at call time, so it can be replaced).
inline py::object run_vad_path(const py::module_& m, py::handle self, py::object audio,
                               const VadOptions& o, py::object language,
                               const py::object& decode_chunk) {
  return m.attr("transcribe_with_vad")(
      audio, py::arg("sample_rate") = o.sample_rate, py::arg("language") = language,
      py::arg("vad_model") = o.vad_model, py::arg("vad_parameters") = o.vad_parameters,
      py::arg("models_root") = self.attr("models_root"),
      py::arg("progress_callback") = o.progress_callback, py::arg("decode_chunk") = decode_chunk);
}

inline void report_progress(const py::object& callback, double processed, double total) {
  if (!callback.is_none()) callback(processed, total);
}

// How transcribe checks `beam_size`: as an integer, or as any number (for a backend that
// accepts the argument but does not use it).
enum class BeamSizeKind { kInteger, kNumber };

// The six decoding arguments of transcribe and _decode_once, as the caller gave them.
struct DecodeArgs {
  py::object language, task, temperature, beam_size, initial_prompt, word_timestamps;

  // Type checks made before any work (word_timestamps takes any value by its truth).
  void check(BeamSizeKind beam_kind = BeamSizeKind::kInteger) const {
    optional_str(language, "language");
    require_str(task, "task");
    require_number(temperature, "temperature");
    if (beam_kind == BeamSizeKind::kInteger) {
      require_int(beam_size, "beam_size");
    } else {
      require_number(beam_size, "beam_size");
    }
    optional_str(initial_prompt, "initial_prompt");
  }

  // The six as keywords, in this order, then `options`.
  py::dict keywords(const py::dict& options) const {
    py::dict kw;
    kw["language"] = language;
    kw["task"] = task;
    kw["temperature"] = temperature;
    kw["beam_size"] = beam_size;
    kw["initial_prompt"] = initial_prompt;
    kw["word_timestamps"] = word_timestamps;
    for (auto item : options) kw[item.first] = item.second;
    return kw;
  }
};

// A backend method `name(self, audio, <the six>, **options)`: `body` takes (self, audio, the
// six as DecodeArgs, options); `extra` are the method's argument descriptions.
template <typename F, typename... Extra>
void add_decode_method(py::handle cls, const char* name, F body, const Extra&... extra) {
  add_method(
      cls, name,
      [body](py::object self, py::object audio, py::object language, py::object task,
             py::object temperature, py::object beam_size, py::object initial_prompt,
             py::object word_timestamps, py::kwargs options) -> py::object {
        return body(
            self, audio,
            DecodeArgs{language, task, temperature, beam_size, initial_prompt, word_timestamps},
            py::dict(options));
      },
      extra...);
}

// Adds the engine call `transcribe(audio, language=None, task="transcribe", temperature=0.0,
// beam_size=5, initial_prompt=None, word_timestamps=False, **options)`, the same on every
// backend.
template <typename F>
void add_transcribe_method(py::handle cls, F body) {
  add_decode_method(cls, "transcribe", std::move(body), py::arg("self"), py::arg("audio"),
                    py::arg("language") = py::none(),
                    py::arg("task") = velmora::engines::kDefaultTask,
                    py::arg("temperature") = velmora::engines::kDefaultTemperature,
                    py::arg("beam_size") = velmora::engines::kDefaultBeamSize,
                    py::arg("initial_prompt") = py::none(), py::arg("word_timestamps") = false);
}

// Adds `_decode_once(audio, *, language, task, temperature, beam_size, initial_prompt,
// word_timestamps, **options)`, one decode with the loaded model. None of the six has a
// default.
template <typename F>
void add_decode_once_method(py::handle cls, F body) {
  add_decode_method(cls, "_decode_once", std::move(body), py::arg("self"), py::arg("audio"),
                    py::kw_only(), py::arg("language"), py::arg("task"), py::arg("temperature"),
                    py::arg("beam_size"), py::arg("initial_prompt"), py::arg("word_timestamps"));
}

// Adds `transcribe` to a backend whose `_decode_once` decodes audio with the loaded model.
// transcribe checks the arguments and runs the core's call order: the VAD path hands the audio
// to the module's transcribe_with_vad with `_decode_once` as the per-chunk decoder; every other
// option reaches each decode.
inline void add_decode_once_transcribe(const py::module_& m, py::handle cls) {
  add_transcribe_method(
      cls, [m](py::object self, py::object audio, const DecodeArgs& args, py::dict options) {
        args.check();
        VadOptions vad;
        py::object result;
        velmora::engines::DecodeOnceSteps steps;
        steps.has_model = [&]() { return !self.attr("_model").is_none(); };
        steps.load = [&]() { self.attr("load")(); };
        steps.take_vad_options = [&]() {
          vad = take_vad_options(options);
          return vad.vad_filter;
        };
        steps.transcribe_chunked = [&]() {
          // Every chunk is decoded with the requested language, never one found earlier.
          py::cpp_function decode_chunk(
              [self, kw = args.keywords(options)](py::object chunk, py::object) {
                return self.attr("_decode_once")(chunk, **kw);
              },
              py::arg("chunk"), py::arg("sample_rate"));
          result = run_vad_path(m, self, audio, vad, args.language, decode_chunk);
        };
        steps.decode_whole = [&]() {
          result = self.attr("_decode_once")(audio, **args.keywords(options));
        };
        steps.progress = [&](double processed, double total) {
          report_progress(vad.progress_callback, processed, total);
        };
        velmora::engines::transcribe_decode_once(steps);
        return result;
      });
}

// The text of `language` when it is a non-empty text, else the empty text.
inline py::str nonempty_language_or_empty(py::handle language) {
  if (py::isinstance<py::str>(language) && py::len(language) > 0) {
    return py::reinterpret_borrow<py::str>(language);
  }
  return py::str("");
}

}  // namespace velmora::pyb::engines
