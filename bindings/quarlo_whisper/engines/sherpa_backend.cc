// Python module quarlo_whisper.engines.sherpa_backend: the engine backend on sherpa-onnx's
// offline recognizers (transducer, SenseVoice, Qwen3-ASR and Whisper models).
#include <array>
#include <optional>
#include <string>
#include <variant>

#include "engine_support.h"
#include "module.h"
#include "outside_calls.h"
#include "unpack.h"
#include "velmora/engines/backend_rules.h"
#include "velmora/engines/messages.h"
#include "velmora/engines/sherpa_rules.h"

namespace py = pybind11;
namespace pyb = velmora::pyb;
namespace eng = velmora::pyb::engines;
namespace core = velmora::engines;
namespace sherpa = velmora::engines::sherpa;

namespace {

// Imports builtins at every use and returns one of its names.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Applies one sherpa::Conversion: int(), float() or str() of the value, a plain bool of its truth,
// or the value unchanged for kAsStored. Example: kInteger on "4" gives 4.
py::object convert(const py::object& value, sherpa::Conversion conversion) {
  switch (conversion) {
    case sherpa::Conversion::kInteger:
      return builtin("int")(value);
    case sherpa::Conversion::kDecimal:
      return builtin("float")(value);
    case sherpa::Conversion::kText:
      return builtin("str")(value);
    case sherpa::Conversion::kTruth:
      return py::bool_(pyb::truth(value));
    case sherpa::Conversion::kAsStored:
      break;
  }
  return value;
}

// defaults.get(key, fallback)
py::object defaults_value(const py::object& defaults, const char* key,
                          const sherpa::Fallback& fallback) {
  return defaults.attr("get")(key, py::cast(fallback));  // std::monostate casts to None
}

// The call arguments of one recognizer build.
struct BuildArgs {
  py::object enable_token_timestamps;
  py::object enable_segment_timestamps;
  py::object language;
  py::object task;
};

// Builds an OfflineRecognizer from the recipe the loader picks: each keyword of the factory, in
// the factory's order, takes its value from runtime_files, a common option, this build's
// arguments, the language or the defaults, and the named class method is then called outside the
// lock.
py::object build_recognizer(py::object self, const BuildArgs& args) {
  pyb::require_str(args.task, "task");
  pyb::optional_str(args.language, "language");
  py::object library = eng::import_engine_library("sherpa_onnx", core::messages::kSherpaMissing);

  py::object options = self.attr("_recognizer_options");
  // num_threads is int() of the option, 1 when absent; debug is the option's truth, false when
  // absent.
  py::object num_threads = builtin("int")(options.attr("get")("num_threads", 1));
  py::bool_ debug(pyb::truth(options.attr("get")("debug", false)));

  py::object loader = self.attr("loader");
  // A non-text loader that is true is passed as its str() with the text flag false; a false loader
  // passes "".
  const sherpa::Factory& factory = sherpa::require_factory(
      py::isinstance<py::str>(loader), pyb::truth(loader) ? std::string(py::str(loader)) : "");

  py::object recognizer_cls = library.attr("OfflineRecognizer");
  py::object runtime_files = self.attr("runtime_files");
  py::object defaults = self.attr("defaults");
  // A common option or an argument of this build, by its name.
  auto named = [&](std::string_view key) -> py::object {
    // Any key not listed here falls through to enable_segment_timestamps.
    if (key == "num_threads") return num_threads;
    if (key == "debug") return debug;
    if (key == "provider") return self.attr("provider");
    if (key == "task") return args.task;
    if (key == "enable_token_timestamps") return args.enable_token_timestamps;
    return args.enable_segment_timestamps;
  };
  py::dict kw;
  for (const sherpa::Keyword& k : factory.keywords) {
    switch (k.source) {
      case sherpa::Source::kRole:
        // A missing role raises KeyError(key) as dict indexing would, tested through __contains__
        // so runtime_files may be any object with that method and __getitem__.
        if (!pyb::truth(runtime_files.attr("__contains__")(k.key))) {
          PyErr_SetObject(PyExc_KeyError, py::str(k.key).ptr());
          throw py::error_already_set();
        }
        kw[k.keyword] = runtime_files.attr("__getitem__")(k.key);
        break;
      case sherpa::Source::kOption:
      case sherpa::Source::kCall:
        kw[k.keyword] = convert(named(k.key), k.conversion);
        break;
      case sherpa::Source::kLanguage:
        // The call's language wins only as non-empty text; None or "" takes defaults.get(key,
        // fallback), which is not converted.
        if (py::isinstance<py::str>(args.language) && py::len(args.language) > 0) {
          kw[k.keyword] = args.language;
        } else {
          kw[k.keyword] = defaults_value(defaults, k.key, k.fallback);
        }
        break;
      case sherpa::Source::kDefaults:
        kw[k.keyword] = convert(defaults_value(defaults, k.key, k.fallback), k.conversion);
        break;
    }
  }
  return pyb::outside_call([&] { return recognizer_cls.attr(factory.method)(**kw); });
}

// The items of an optional list attribute of a result (absent counts as empty).
py::list list_attr(py::handle result, const char* name) {
  if (!py::hasattr(result, name)) return py::list();
  py::object value = result.attr(name);
  if (value.is_none()) return py::list();
  return py::list(value);
}

std::vector<double> numbers(const py::list& values, const char* name) {
  std::vector<double> out;
  out.reserve(values.size());
  for (py::handle v : values) out.push_back(pyb::require_number(v, name));
  return out;
}

py::object stripped_text(py::handle value) { return py::str(value).attr("strip")(); }

// Decodes the waveform in one fresh stream and turns the result into Segment records plus a
// language, returned as a pair.
py::tuple decode_once(const py::module_& m, py::object recognizer, py::object waveform,
                      py::object sample_rate, py::object language, double duration_seconds) {
  // Every step on the stream gives the lock away: one call into the library.
  py::object result = pyb::outside_call([&] {
    py::object stream = recognizer.attr("create_stream")();
    stream.attr("accept_waveform")(sample_rate, waveform);
    recognizer.attr("decode_stream")(stream);
    return py::object(stream.attr("result"));
  });

  sherpa::ResultTimes times;
  py::list texts;
  py::object seg_ts = py::hasattr(result, "segment_timestamps")
                          ? py::object(result.attr("segment_timestamps"))
                          : py::object(py::none());
  // Segment timestamps, when present and non-empty, decide the mode: segment_durations and
  // segment_texts are then required; otherwise token timestamps and durations are read, each
  // absent list counting as empty.
  if (!seg_ts.is_none() && pyb::truth(seg_ts)) {
    // A result with segment timestamps must carry their durations and texts too.
    times.segment_timestamps = numbers(py::list(seg_ts), "segment_timestamps");
    times.segment_durations =
        numbers(py::list(result.attr("segment_durations")), "segment_durations");
    texts = py::list(result.attr("segment_texts"));
    // The core gets only the number of texts; the texts themselves stay here to be picked by
    // index.
    times.segment_texts = texts.size();
  } else {
    times.timestamps = numbers(list_attr(result, "timestamps"), "timestamps");
    times.durations = numbers(list_attr(result, "durations"), "durations");
  }

  py::list segments;
  py::object whole_text;
  for (const sherpa::SegmentPlan& plan : sherpa::plan_segments(times, duration_seconds)) {
    py::object text;
    // A plan with a text index takes that segment's stripped text; one without shares the result's
    // whole text, stripped once on first need.
    if (plan.text_index >= 0) {
      text = stripped_text(texts[static_cast<std::size_t>(plan.text_index)]);
    } else {
      if (!whole_text) whole_text = stripped_text(result.attr("text"));
      text = whole_text;
    }
    segments.append(
        eng::make_segment(m, py::float_(plan.start), py::float_(plan.end), text, py::object()));
  }
  // result.lang is used whenever the attribute exists, even if empty; otherwise the requested
  // language when it is non-empty text, else "".
  py::object reported = py::hasattr(result, "lang")
                            ? py::object(result.attr("lang"))
                            : py::object(eng::nonempty_language_or_empty(language));
  return py::make_tuple(segments, reported);
}

// Seconds of audio from the sample count, as the core computes them with the given rate.
double waveform_duration(py::handle waveform, double rate) {
  return core::duration_seconds(static_cast<std::int64_t>(py::len(waveform)), rate);
}

// The module's result of one `_decode_once` of the whole waveform with `recognizer`.
py::object decode_to_result(const py::module_& m, py::handle self, py::handle recognizer,
                            py::handle waveform, py::handle rate, py::handle language) {
  // _decode_once is looked up on the instance and must return exactly two items; duration_seconds
  // is the length of this waveform at the given rate.
  auto [segments, reported] = pyb::unpack<2>(self.attr("_decode_once")(
      recognizer, waveform, rate, py::arg("language") = language,
      py::arg("duration_seconds") =
          waveform_duration(waveform, pyb::require_number(rate, "sample_rate"))));
  return eng::make_result(m, segments, reported);
}

// Checks all three arguments before the base constructor, which receives provider as a fixed
// keyword along with model_path, runtime_files and the extra options.
void init(py::handle cls, py::object self, py::object provider, py::object model_path,
          py::object runtime_files, const py::kwargs& options) {
  pyb::optional_str(provider, "provider");
  pyb::optional_str(model_path, "model_path");
  pyb::optional_str_map(runtime_files, "runtime_files");
  py::dict fixed;
  fixed["provider"] = provider;
  eng::init_base(cls, self, model_path, runtime_files, options, fixed);

  py::object from_defaults = self.attr("defaults").attr("get")("provider");
  // provider is None or text by this point, so len() applies.
  const bool ctor_nonempty = !provider.is_none() && py::len(provider) > 0;
  const bool defaults_nonempty = !from_defaults.is_none() && pyb::truth(from_defaults);
  // In the order of sherpa::ProviderChoice.
  const py::object choices[] = {provider, from_defaults, py::str("cpu")};
  const auto choice = sherpa::choose_provider(ctor_nonempty, defaults_nonempty);
  // choose_provider answers with an index into choices from whether the constructor's and the
  // defaults' providers are non-empty; the chosen value is lowercased, so it must have lower().
  self.attr("provider") = choices[static_cast<int>(choice)].attr("lower")();
  // A new dict made from _engine_kwargs, so reading options from it never touches the original
  // mapping.
  self.attr("_recognizer_options") = builtin("dict")(self.attr("_engine_kwargs"));
}

// Builds the shared recognizer from the defaults alone: timestamp flags by truth (false when
// absent), language as stored, task falling back to kDefaultTask.
void load(py::object self) {
  py::object d = self.attr("defaults");
  py::object recognizer = self.attr("_build_recognizer")(
      py::arg("enable_token_timestamps") =
          pyb::truth(d.attr("get")("enable_token_timestamps", false)),
      py::arg("enable_segment_timestamps") =
          pyb::truth(d.attr("get")("enable_segment_timestamps", false)),
      py::arg("language") = d.attr("get")("language"),
      py::arg("task") = d.attr("get")("task", core::kDefaultTask));
  // The old recognizer goes here.
  pyb::outside_call([&] { self.attr("_model") = recognizer; });
}

// Called for each VAD chunk: the rate must be a whole number, then the chunk is decoded as a whole
// recording with the call's recognizer.
py::object transcribe_chunk(const py::module_& m, py::object self, py::object recognizer,
                            py::object waveform, py::object sample_rate, py::object language) {
  const py::int_ rate = pyb::whole_number(sample_rate, "sample_rate");
  return decode_to_result(m, self, recognizer, waveform, rate, language);
}

// Checks the arguments, pops the VAD options and leaves the choice of steps to sherpa::transcribe,
// which decides from vad_filter, word timestamps and the loader text; the steps write result and
// loaded, shared by reference.
py::object transcribe(const py::module_& m, py::object self, py::object audio,
                      const eng::DecodeArgs& args, py::dict options) {
  // temperature, beam_size and initial_prompt are checked but do not reach sherpa-onnx.
  args.check(eng::BeamSizeKind::kNumber);
  const eng::VadOptions vad = eng::take_vad_options(options);
  const bool words = pyb::truth(args.word_timestamps);
  py::object loader = self.attr("loader");
  // A loader that is not text counts as "".
  const std::string loader_text =
      py::isinstance<py::str>(loader) ? loader.cast<std::string>() : std::string();

  // A recognizer for this call only, with the call's language and task.
  auto build_for_call = [&](const sherpa::CallRecognizer& r) {
    return self.attr("_build_recognizer")(
        py::arg("enable_token_timestamps") = r.enable_token_timestamps,
        py::arg("enable_segment_timestamps") = r.enable_segment_timestamps,
        py::arg("language") = args.language, py::arg("task") = args.task);
  };
  py::object result;
  std::array<py::object, 2> loaded;  // (waveform, sample rate) of the whole recording
  sherpa::TranscribeSteps steps;
  steps.has_model = [&]() { return !self.attr("_model").is_none(); };
  steps.load = [&]() { self.attr("load")(); };
  steps.transcribe_chunked = [&](const sherpa::CallRecognizer& r) {
    // The call's recognizer goes through the gate with the function that holds it.
    auto recognizer = std::make_shared<pyb::OutsideObject>(build_for_call(r));
    py::cpp_function decode_chunk(
        [self, recognizer, language = args.language](py::object chunk, py::object sample_rate) {
          const py::object& held = **recognizer;
          return self.attr("_transcribe_chunk")(held, chunk, sample_rate,
                                                py::arg("language") = language);
        },
        py::arg("chunk"), py::arg("sample_rate"));
    result = eng::run_vad_path(m, self, audio, vad, args.language, decode_chunk);
  };
  steps.load_audio = [&]() {
    // load_audio is read from the module at call time with the VAD sample_rate option; its result
    // must unpack into exactly two items.
    loaded = pyb::unpack<2>(m.attr("load_audio")(audio, vad.sample_rate));
  };
  steps.decode_whole = [&](const std::optional<sherpa::CallRecognizer>& fresh) {
    // A fresh recognizer when the core asks for one, else the loaded _model; either is held so its
    // last reference drops through the gate. It decodes the pair that load_audio stored.
    const pyb::OutsideObject recognizer(fresh ? build_for_call(*fresh)
                                              : py::object(self.attr("_model")));
    result = decode_to_result(m, self, *recognizer, loaded[0], loaded[1], args.language);
  };
  steps.progress = [&](double processed, double total) {
    eng::report_progress(vad.progress_callback, processed, total);
  };
  sherpa::transcribe(vad.vad_filter, words, loader_text, steps);
  return result;
}

// Adds SherpaBackend and its methods; transcribe and load reach _build_recognizer, _decode_once
// and _transcribe_chunk by attribute, so each can be replaced on a subclass.
void bind_sherpa_backend(py::module_& m, py::handle base) {
  py::object cls = pyb::add_subclass(m, "SherpaBackend", py::make_tuple(base), py::dict(),
                                     core::messages::kSherpaDescription);
  py::handle cls_h = cls;

  pyb::add_method(
      cls, "__init__",
      [cls_h](py::object self, py::object provider, py::object model_path, py::object runtime_files,
              py::kwargs options) {
        init(cls_h, self, provider, model_path, runtime_files, options);
      },
      py::arg("self"), py::kw_only(), py::arg("provider") = py::none(),
      py::arg("model_path") = py::none(), py::arg("runtime_files") = py::none());

  eng::add_constant_property(cls, "engine_name", "sherpa-onnx");
  // The recognizer in _model is released through the gate when the backend is deleted.
  eng::free_through_gate(cls, {"_model"});

  pyb::add_method(
      cls, "_build_recognizer",
      [](py::object self, py::object enable_token_timestamps, py::object enable_segment_timestamps,
         py::object language, py::object task) {
        return build_recognizer(
            self, {enable_token_timestamps, enable_segment_timestamps, language, task});
      },
      py::arg("self"), py::kw_only(), py::arg("enable_token_timestamps") = false,
      py::arg("enable_segment_timestamps") = false, py::arg("language") = py::none(),
      py::arg("task") = core::kDefaultTask);

  pyb::add_method(cls, "load", &load, py::arg("self"));

  // self is not read; rate, language and duration are checked before the stream is touched.
  pyb::add_method(
      cls, "_decode_once",
      [m](py::object, py::object recognizer, py::object waveform, py::object sample_rate,
          py::object language, py::object duration_seconds) {
        const py::int_ rate = pyb::whole_number(sample_rate, "sample_rate");
        pyb::optional_str(language, "language");
        const double duration = pyb::require_number(duration_seconds, "duration_seconds");
        return decode_once(m, recognizer, waveform, rate, language, duration);
      },
      py::arg("self"), py::arg("recognizer"), py::arg("waveform"), py::arg("sample_rate"),
      py::kw_only(), py::arg("language"), py::arg("duration_seconds"));

  pyb::add_method(
      cls, "_transcribe_chunk",
      [m](py::object self, py::object recognizer, py::object waveform, py::object sample_rate,
          py::object language) {
        return transcribe_chunk(m, self, recognizer, waveform, sample_rate, language);
      },
      py::arg("self"), py::arg("recognizer"), py::arg("waveform"), py::arg("sample_rate"),
      py::kw_only(), py::arg("language"));

  eng::add_transcribe_method(
      cls, [m](py::object self, py::object audio, const eng::DecodeArgs& args, py::dict options) {
        return transcribe(m, self, audio, args, options);
      });
}

}  // namespace

PYBIND11_MODULE(VELMORA_MODULE_NAME, m) {
  pyb::init_module(m);
  m.doc() = "The sherpa-onnx engine backend.";
  py::object base = eng::import_backend_names(m);
  // load_audio is imported here because transcribe reads it from this module for the
  // whole-recording path.
  pyb::import_names(m, "quarlo_whisper.audio", {"load_audio"});
  bind_sherpa_backend(m, base);
  m.attr("__all__") = pyb::names({"SherpaBackend"});
}
