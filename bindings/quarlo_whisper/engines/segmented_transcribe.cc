// Python module quarlo_whisper.engines.segmented_transcribe: transcribes a long recording in
// VAD-cut chunks through a decoder that the engine backend supplies.
#include "velmora/engines/segmented_transcribe.h"

#include "host_imports.h"
#include "module.h"

namespace py = pybind11;
namespace eng = velmora::engines;
namespace pyb = velmora::pyb;

namespace {

// Imports this module by its full name at each call, so the attributes read through it (defaults,
// model store) are the ones set on the module at that moment.
py::object this_module() {
  return pyb::import_parking("quarlo_whisper.engines.segmented_transcribe");
}

// Builds a fresh dict in the order of kVadParameterKeys; keys of vad_parameters outside that list
// are dropped, and a key absent from both the given map and the defaults raises KeyError.
py::dict normalize_vad_parameters(const py::object& vad_parameters) {
  py::object given = pyb::optional_str_map(vad_parameters, "vad_parameters");
  py::dict copy = given.is_none() ? py::dict() : py::dict(given);
  py::dict defaults = this_module().attr("_VAD_PARAMETER_DEFAULTS");
  // Each given value or default in turn: threshold as a float (numbers and numeric text), the
  // durations as int() makes them.
  py::object builtins = pyb::import_parking("builtins");
  py::dict out;
  for (std::string_view key : eng::kVadParameterKeys) {
    py::str name(key.data(), key.size());
    py::object value = copy.contains(name) ? copy[name] : defaults[name];
    // Example: {"threshold": "0.6", "speech_pad_ms": 30.9} gives threshold 0.6 and speech_pad_ms
    // 30, the other durations being int() of their defaults.
    out[name] = builtins.attr(key == "threshold" ? "float" : "int")(value);
  }
  return out;
}

std::string resolve_vad_model_path(const py::object& vad_model, const py::object& models_root) {
  // models_root is type-checked even when vad_model is given and the root plays no part.
  std::optional<std::string> root = pyb::optional_str(models_root, "models_root");
  if (!vad_model.is_none()) {
    pyb::require_str_or_path(vad_model, "vad_model");
    py::object path = pyb::import_parking("pathlib").attr("Path")(vad_model);
    // A given vad_model is made absolute, with ~ expanded and links resolved; the file need not
    // exist for this to succeed.
    return py::str(path.attr("expanduser")().attr("resolve")());
  }
  // Read at call time, so the model store's function can be replaced.
  py::object ensure = this_module().attr("_installation").attr("ensure_model");
  // ensure_model gets the default model id and models_root as text or None; its result, turned to
  // text, is the path.
  py::object root_arg = root ? py::object(py::str(*root)) : py::object(py::none());
  return py::str(ensure(py::str(eng::kDefaultVadModelId.data(), eng::kDefaultVadModelId.size()),
                        py::arg("models_root") = root_arg));
}

// Raises through raise_kind unless the value is callable, or None where allow_none permits it; the
// expected kind it names follows allow_none.
void check_callable(const py::object& value, const char* name, bool allow_none) {
  if (allow_none && value.is_none()) return;
  if (!PyCallable_Check(value.ptr())) {
    pyb::raise_kind(name, allow_none ? "callable or None" : "callable", value);
  }
}

py::object transcribe_with_vad(const py::args& args, const py::kwargs& kwargs) {
  // The parameter table is built on the first call and never destroyed; its order is the order of
  // the values in v below.
  static const auto& params = *new std::vector<pyb::Param>{
      {"audio"},
      {"sample_rate", true},
      {"language", true},
      {"vad_model", true},
      {"vad_parameters", true},
      {"models_root", true},
      {"decode_chunk", true},
      {"progress_callback", true, py::none()},
  };
  const auto v = pyb::bind_arguments("transcribe_with_vad", params, args, kwargs);
  const py::object& audio = v[0];
  py::object sample_rate = v[1];
  const std::optional<std::string> language = pyb::optional_str(v[2], "language");
  const py::object& vad_model = v[3];
  const py::object& vad_parameters = v[4];
  const py::object& models_root = v[5];
  const py::object& decode_chunk = v[6];
  const py::object& progress = v[7];

  // Every argument is checked before any work.
  if (!sample_rate.is_none()) sample_rate = pyb::whole_number(sample_rate, "sample_rate");
  if (!vad_model.is_none()) pyb::require_str_or_path(vad_model, "vad_model");
  pyb::optional_str_map(vad_parameters, "vad_parameters");
  pyb::optional_str(models_root, "models_root");
  check_callable(decode_chunk, "decode_chunk", false);
  check_callable(progress, "progress_callback", true);

  py::object module = this_module();
  // load_audio is read from the module at each call; its result must be a tuple or list of exactly
  // two items, else ValueError naming the type it was.
  py::object loaded = module.attr("load_audio")(audio, sample_rate);
  const bool is_pair =
      (PyTuple_Check(loaded.ptr()) || PyList_Check(loaded.ptr())) && py::len(loaded) == 2;
  if (!is_pair) {
    throw py::value_error("load_audio must return a (waveform, sample_rate) pair, not " +
                          pyb::type_name(loaded));
  }
  py::object waveform = loaded[py::int_(0)];
  py::object rate_object = loaded[py::int_(1)];
  // rate is int() of the returned rate for the core's arithmetic, while rate_object itself goes to
  // the VAD and to every decode_chunk call.
  const std::int64_t rate = py::int_(rate_object).cast<std::int64_t>();

  // The VAD model is resolved only after the audio loads, so a failing load never installs the
  // default model.
  const std::string model_path = resolve_vad_model_path(vad_model, models_root);
  py::dict vad = normalize_vad_parameters(vad_parameters);
  py::object timestamps = module.attr("get_speech_timestamps")(
      waveform, py::arg("model_path") = model_path, py::arg("sample_rate") = rate_object,
      py::arg("threshold") = vad["threshold"],
      py::arg("min_speech_duration_ms") = vad["min_speech_duration_ms"],
      py::arg("min_silence_duration_ms") = vad["min_silence_duration_ms"],
      py::arg("speech_pad_ms") = vad["speech_pad_ms"], py::arg("use_directml") = false);

  // The chunk loop is the core's; here each step reads or calls the Python objects.
  py::object as_float = pyb::import_parking("builtins").attr("float");
  py::iterator spans = py::iter(timestamps);  // read one span at a time, as the loop asks
  py::object segment_type = module.attr("Segment");
  py::list segments;
  py::list chunk_segments;  // the segments of the chunk decoded last
  eng::ChunkLoopSteps steps;
  steps.next_span = [&]() -> std::optional<eng::SpeechSpan> {
    // PyIter_Next returns a new reference, or null both at the end and on error; only
    // PyErr_Occurred tells the two apart.
    py::object timestamp = py::reinterpret_steal<py::object>(PyIter_Next(spans.ptr()));
    if (!timestamp) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    // Each span must be indexable by "start" and "end"; both go through float() before the core
    // sees them.
    return eng::SpeechSpan{as_float(timestamp[py::str("start")]).cast<double>(),
                           as_float(timestamp[py::str("end")]).cast<double>()};
  };
  steps.decode = [&](const eng::ChunkRange& range) {
    // The range is in samples and the waveform is cut with a step-1 slice object, so it must
    // support that kind of indexing.
    py::object chunk = waveform[py::slice(static_cast<py::ssize_t>(range.begin),
                                          static_cast<py::ssize_t>(range.end), 1)];
    py::object result = decode_chunk(chunk, rate_object);
    py::object chunk_language = result.attr("language");
    // The chunk's segments are kept so add_segment can take text and probability from them by
    // index; the core gets only start and end, each required to be a number.
    chunk_segments = py::list(result.attr("segments"));
    eng::DecodedChunk decoded;
    for (py::handle segment : chunk_segments) {
      decoded.segments.emplace_back(pyb::require_number(segment.attr("start"), "start"),
                                    pyb::require_number(segment.attr("end"), "end"));
    }
    // The language check runs only if the core calls this; a false language gives "" without any
    // check, a true one must be text.
    decoded.language = [chunk_language]() {
      return pyb::truth(chunk_language) ? pyb::require_str(chunk_language, "language")
                                        : std::string();
    };
    return decoded;
  };
  steps.add_segment = [&](std::size_t index, double start, double end) {
    // index counts into the chunk decoded last; start and end come from the core and replace the
    // chunk's own times.
    py::handle segment = chunk_segments[index];
    segments.append(segment_type(py::arg("start") = start, py::arg("end") = end,
                                 py::arg("text") = segment.attr("text"),
                                 py::arg("probability") = segment.attr("probability")));
  };
  // With no callback the progress step stays empty rather than calling None.
  if (!progress.is_none()) {
    steps.progress = [&progress](double processed, double total) { progress(processed, total); };
  }
  // The core gets the sample count, the integer rate and the requested language or ""; the
  // language it returns labels the whole result.
  const std::string result_language = eng::transcribe_chunks(
      static_cast<std::size_t>(py::len(waveform)), rate, language.value_or(""), steps);
  return module.attr("TranscriptionResult")(py::arg("segments") = segments,
                                            py::arg("language") = result_language);
}

}  // namespace

PYBIND11_MODULE(segmented_transcribe, m) {
  pyb::init_module(m);
  m.doc() =
      R"(Offline VAD transcription: Silero VAD cuts the recording, a decoder transcribes each chunk.)";

  // The model store, for the default VAD model.
  m.attr("_installation") = pyb::import_parking("quarlo_whisper.models.installation");
  // The outside records, loader and VAD, as module attributes read at call time.
  pyb::import_names(m, "quarlo_whisper.base", {"Segment", "TranscriptionResult"});
  pyb::import_names(m, "quarlo_whisper.audio", {"load_audio"});
  pyb::import_names(m, "quarlo_whisper.vad", {"get_speech_timestamps"});

  py::module_ typing = pyb::import_parking("typing");
  py::object callable = typing.attr("Callable");
  py::object builtins = pyb::import_parking("builtins");
  // ProgressCallback is Callable[[float, float], Any] and ChunkTranscribeFn is Callable[[Any,
  // int], TranscriptionResult], built from the objects imported above.
  m.attr("ProgressCallback") = callable[py::make_tuple(
      py::list(py::make_tuple(builtins.attr("float"), builtins.attr("float"))),
      typing.attr("Any"))];
  m.attr("ChunkTranscribeFn") =
      callable[py::make_tuple(py::list(py::make_tuple(typing.attr("Any"), builtins.attr("int"))),
                              m.attr("TranscriptionResult"))];

  // Kept on the module and read by normalize_vad_parameters at each call, so replacing it changes
  // the defaults used.
  m.attr("_VAD_PARAMETER_DEFAULTS") = pyb::ordered_dict({
      {"threshold", py::float_(eng::kDefaultThreshold)},
      {"min_speech_duration_ms", py::int_(eng::kDefaultMinSpeechDurationMs)},
      {"min_silence_duration_ms", py::int_(eng::kDefaultMinSilenceDurationMs)},
      {"speech_pad_ms", py::int_(eng::kDefaultSpeechPadMs)},
  });

  m.def(
      "transcribe_with_vad", &transcribe_with_vad,
      R"(transcribe_with_vad(audio, *, sample_rate, language, vad_model, vad_parameters, models_root, decode_chunk, progress_callback=None)

Loads the audio, finds its speech with Silero VAD, decodes each speech span with
decode_chunk(chunk, sample_rate) and returns one TranscriptionResult whose segment times are
seconds of the whole recording. progress_callback(processed, total) gets seconds of audio.
Without vad_model the default VAD model is installed on demand under models_root.)");
  // The two helpers are also exposed under underscore names, taking the same arguments as the C++
  // functions.
  m.def("_normalize_vad_parameters", &normalize_vad_parameters, py::arg("vad_parameters"),
        "A new map of the four VAD parameters: the given values converted, defaults for the rest.");
  m.def("_resolve_vad_model_path", &resolve_vad_model_path, py::arg("vad_model"),
        py::arg("models_root"),
        "The VAD model file as text: vad_model made absolute, or the default model's entry path "
        "(installed first when missing).");

  m.attr("__all__") = pyb::names({"ChunkTranscribeFn", "ProgressCallback", "transcribe_with_vad"});
}
