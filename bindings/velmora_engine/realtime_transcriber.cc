// Python module velmora_engine.realtime_transcriber: the real-time transcriber with its worker
// thread, queues and hallucination filter.
#include <pybind11/numpy.h>

#include <cstring>

#include "host_imports.h"
#include "module.h"
#include "threads.h"
#include "velmora/realtime/messages.h"
#include "velmora/realtime/transcriber.h"

namespace py = pybind11;
namespace pyb = velmora::pyb;
namespace rt = velmora::realtime;

namespace {

// Used for the logger lookup and to re-import this module, so names replaced on it are followed.
constexpr const char* kModule = "velmora_engine.realtime_transcriber";

// An error of the host's language as the core carries it: message, trace text and the error
// itself. Needs the interpreter lock.
rt::ForeignError foreign_error(py::error_already_set& e) {
  // Kept as a PythonError, which the worker may drop without the interpreter lock; it carries
  // the traceback on the exception itself.
  pyb::PythonError error(e);
  // Stays "(no trace)" if formatting the traceback itself fails.
  std::string trace;
  try {
    // Formatted from the exception alone: an error raised by C++ code has no traceback, and
    // pybind11 gives that as a null handle, which no call can take as an argument.
    py::object lines = pyb::import_parking("traceback").attr("format_exception")(error.exception());
    trace = pyb::utf8_of(py::str("").attr("join")(lines));
  } catch (py::error_already_set&) {
    trace = "(no trace)";
  }
  // The message is str() of the exception value in UTF-8. The PythonError is moved into an
  // exception_ptr, so the core can rethrow the original error.
  return rt::ForeignError(pyb::utf8_of(pyb::str_of(e.value())), trace,
                          std::make_exception_ptr(std::move(error)));
}

// Python float() semantics, so ints, floats and numeric strings are all accepted. It takes no GIL
// itself, so callers must hold it.
double float_of(py::handle value) {
  PyObject* f = PyNumber_Float(value.ptr());
  if (!f) throw py::error_already_set();
  const double d = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return d;
}

// An engine object of the speech-engine library (or the host's stand-in for one).
class PythonEngine : public rt::Engine {
 public:
  // The engine is held as a shared Python object; object() hands the same one back for the model
  // property.
  explicit PythonEngine(py::object engine) : engine_(pyb::share_object(std::move(engine))) {}

  rt::EngineResult transcribe(const std::vector<float>& samples,
                              const std::optional<std::string>& language) override {
    // Takes the GIL itself, so the core can call it from a thread that does not hold it.
    pyb::gil_acquire gil;
    try {
      // Copies the samples into a new float32 numpy array of the same length. For example, 16000
      // samples copy 64000 bytes.
      py::array_t<float> audio(static_cast<py::ssize_t>(samples.size()));
      std::memcpy(audio.mutable_data(), samples.data(), samples.size() * sizeof(float));
      // An unset language is passed as None, leaving the choice to the engine.
      py::object lang = language ? py::object(py::str(*language)) : py::object(py::none());
      py::dict kwargs;
      kwargs["language"] = lang;
      py::object result =
          pyb::call_parking(engine_->attr("transcribe"), py::make_tuple(audio), kwargs);
      rt::EngineResult out;
      // Each segment must have str text and numeric start and end. A missing or None probability
      // becomes 0.0.
      for (py::handle seg : result.attr("segments")) {
        rt::SpanResult span;
        span.text = pyb::require_str(seg.attr("text"), "segment text");
        span.start = float_of(seg.attr("start"));
        span.end = float_of(seg.attr("end"));
        py::object probability = py::getattr(seg, "probability", py::none());
        span.probability = probability.is_none() ? 0.0 : float_of(probability);
        out.segments.push_back(std::move(span));
      }
      py::object text = result.attr("text");
      // A None result text becomes an empty string. The language is set only when the engine
      // reports one.
      out.text = text.is_none() ? std::string() : pyb::require_str(text, "result text");
      py::object reported = py::getattr(result, "language", py::none());
      if (!reported.is_none()) out.language = pyb::require_str(reported, "result language");
      return out;
    } catch (py::error_already_set& e) {
      // Python errors become ForeignError, so the core handles them in its own terms. C++
      // exceptions that are not Python errors pass through unchanged.
      throw foreign_error(e);
    }
  }

  py::object object() const { return *engine_; }

 private:
  std::shared_ptr<py::object> engine_;
};

// Result dicts are built from the core result's JSON form.
py::dict result_dict(const rt::TranscriberResult& r) { return pyb::from_json(rt::result_json(r)); }

// The selection's fields, by their Python names.
constexpr std::pair<const char*, std::string rt::Selection::*> kSelectionFields[] = {
    {"model_id", &rt::Selection::model_id}, {"family", &rt::Selection::family},
    {"engine", &rt::Selection::engine},     {"distribution", &rt::Selection::distribution},
    {"provider", &rt::Selection::provider}, {"models_root", &rt::Selection::models_root}};

class PyTranscriber;

// The transcriber's two queues as the host sees them (queue.Queue's reading methods).
struct InputQueue {
  // Each queue wrapper holds the transcriber by shared_ptr, so a queue object kept by Python stays
  // usable after the Transcriber object is gone.
  std::shared_ptr<rt::Transcriber> owner;
};
struct OutputQueue {
  std::shared_ptr<rt::Transcriber> owner;
};

class PyTranscriber {
 public:
  PyTranscriber(py::object model_id, py::object distribution, py::object engine,
                py::object provider, py::object models_root, py::object language,
                py::object blacklist_path, py::kwargs kwargs) {
    // Argument types are checked before anything is resolved, so a bad argument raises without
    // touching the model service. Only the language value is kept from these checks.
    pyb::require_str(model_id, "model_id");
    pyb::require_str(engine, "engine");
    pyb::optional_str(distribution, "distribution");
    pyb::optional_str(provider, "provider");
    pyb::optional_str(models_root, "models_root");
    auto lang = pyb::optional_str(language, "language");
    pyb::optional_str(blacklist_path, "blacklist_path");
    // Imported through the module so that a resolve_asr_model or FalseTextFilter replaced on it is
    // the one used.
    py::module_ m = pyb::import_parking(kModule);

    py::dict extra(kwargs);
    // model_size is popped from kwargs so it never reaches the engine loader. When it is given,
    // model_id and engine become None and the resolver decides from legacy_model alone.
    py::object model_size = extra.attr("pop")("model_size", py::none());
    if (!model_size.is_none()) {
      model_id = py::none();
      engine = py::none();
    }
    py::object resolved = m.attr("resolve_asr_model")(
        py::arg("model_id") = model_id, py::arg("distribution") = distribution,
        py::arg("engine") = engine, py::arg("provider") = provider,
        py::arg("models_root") = models_root, py::arg("legacy_model") = model_size);
    rt::Selection selection;
    for (const auto& [name, field] : kSelectionFields) {
      // Each selection field on the resolver's result must be a str, or the error names that
      // field.
      selection.*field = pyb::require_str(resolved.attr(name), name);
    }

    // Keys the engine does not accept are removed before the remaining kwargs are stored as the
    // load configuration.
    sanitize(selection.engine, extra);
    config_ = pyb::share_object(extra);

    filter_ = m.attr("FalseTextFilter")(py::arg("blacklist_path") = blacklist_path);
    // The filter object must be an instance of the C++ FalseTextFilter class, or the pybind11 cast
    // throws.
    auto core_filter = filter_.cast<std::shared_ptr<rt::FalseTextFilter>>();

    rt::Transcriber::Hooks hooks;
    hooks.logger = pyb::host_logger(kModule, "logger");
    hooks.make_thread = pyb::python_thread_factory();
    // The loader is bound only when the core asks for it, so construction loads no model. The
    // lambda captures its own copy of selection.
    hooks.bind_loader = [config = config_, selection]() { return bind_loader(config, selection); };
    // selection is moved only after the lambda has copied it; reversing the two lines would hand
    // the loader an empty selection.
    core_ = std::make_shared<rt::Transcriber>(std::move(selection), std::move(lang), core_filter,
                                              std::move(hooks));
  }

  // Removes the keys the engine does not accept from `kwargs` (in place).
  static void sanitize(const std::string& engine, py::dict kwargs) {
    // Keys are collected first and deleted afterwards, since deleting entries while iterating the
    // dict would break the iteration. Every key must be a str.
    std::vector<std::string> keys;
    for (auto item : kwargs) keys.push_back(pyb::require_str(item.first, "load keyword"));
    for (const auto& key :
         rt::unsupported_load_kwargs(engine, keys, pyb::host_logger(kModule, "logger"))) {
      PyDict_DelItemString(kwargs.ptr(), key.c_str());
    }
  }

  static rt::Transcriber::Loader bind_loader(std::shared_ptr<py::object> config, rt::Selection s) {
    // The engine library is imported when the loader is bound. If it is missing, the result is a
    // RuntimeError with kLibraryMissing, chained from the import error.
    pyb::gil_acquire gil;
    py::object load_model;
    try {
      load_model = pyb::import_parking("quarlo_whisper").attr("load_model");
    } catch (py::error_already_set& e) {
      pyb::raise_from(PyExc_RuntimeError, rt::messages::kLibraryMissing, e);
    }
    // load_model is kept shared so the returned loader can run later on any thread; it re-acquires
    // the GIL on each call.
    auto held = pyb::share_object(load_model);
    return [held, config, s]() -> std::shared_ptr<rt::Engine> {
      pyb::gil_acquire gil;
      try {
        py::dict kwargs;
        // Arguments derived from the selection go in first and config entries after them, so a
        // config key overrides the same key from the selection.
        for (const auto& [key, value] : rt::load_arguments(s)) kwargs[py::str(key)] = value;
        for (auto item : py::reinterpret_borrow<py::dict>(*config))
          kwargs[item.first] = item.second;
        return std::make_shared<PythonEngine>(pyb::call_parking(*held, py::tuple(), kwargs));
      } catch (py::error_already_set& e) {
        // A FileNotFoundError from loading becomes EngineNotInstalled; every other Python error
        // becomes a ForeignError.
        if (e.matches(PyExc_FileNotFoundError)) {
          throw rt::EngineNotInstalled(std::make_exception_ptr(pyb::PythonError(e)));
        }
        throw foreign_error(e);
      }
    };
  }

  // None until an engine is loaded, or when the core's engine is not a PythonEngine.
  py::object model() const {
    auto engine = std::dynamic_pointer_cast<PythonEngine>(core_->model());
    return engine ? engine->object() : py::none();
  }

  // Shared with the InputQueue and OutputQueue wrappers handed out by input_queue and
  // output_queue.
  std::shared_ptr<rt::Transcriber> core_;
  std::shared_ptr<py::object> config_;
  // The Python filter object; the filter methods below forward to it, so a replaced filter class
  // is honoured.
  py::object filter_;
};

}  // namespace

PYBIND11_MODULE(realtime_transcriber, m) {
  pyb::init_module(m);
  m.doc() = R"(Real-time transcription of speech segments on a worker thread.)";
  // Puts FalseTextFilter into this module's namespace, where the constructor reads it through
  // m.attr.
  pyb::import_names(m, "velmora_engine.false_text_filter", {"FalseTextFilter"});
  pyb::import_or_forward(m, "velmora_engine.utils.model_service", "resolve_asr_model");
  m.attr("logger") = pyb::import_parking("velmora_engine.utils.log").attr("get_logger")();

  py::class_<InputQueue> segments(m, "SegmentQueue",
                                  "Unbounded thread-safe FIFO of speech segments.");
  // SegmentQueue.put feeds the same put_audio as Transcriber.put_audio, with the item converted to
  // bytes by pybind11.
  segments.def(
      "put", [](InputQueue& q, py::bytes item) { q.owner->put_audio(std::string(item)); },
      py::arg("item"));
  // Read methods over the core's queues: segments come back as bytes and results as dicts.
  pyb::def_queue_reads(
      segments, [](InputQueue & q) -> auto& { return q.owner->input_queue(); },
      [](const std::string& item) { return py::bytes(item); });
  py::class_<OutputQueue> results(m, "ResultQueue", "Unbounded thread-safe FIFO of result dicts.");
  pyb::def_queue_reads(
      results, [](OutputQueue & q) -> auto& { return q.owner->output_queue(); }, &result_dict);

  using T = PyTranscriber;
  py::class_<T> cls(m, "Transcriber", py::dynamic_attr(), R"(Real-time transcriber.

Resolves its model through the model service when built, loads the engine lazily (start or
initialize_model), and turns each segment given to put_audio (16-bit PCM, mono, 16 kHz) into a
result dict on its worker thread: text, language, probability, segments, elapsed_time. Texts the
hallucination filter rejects, and segments whose transcription fails, give no result.)");
  cls.attr("_ALLOWED_LOAD_KWARGS") = py::cast(rt::allowed_load_kwargs());
  // Defaults: whisper-small on pywhispercpp with language "zh". Any extra keywords become load
  // kwargs after sanitizing.
  cls.def(py::init<py::object, py::object, py::object, py::object, py::object, py::object,
                   py::object, py::kwargs>(),
          py::arg("model_id") = "whisper-small", py::arg("distribution") = py::none(),
          py::arg("engine") = "pywhispercpp", py::arg("provider") = py::none(),
          py::arg("models_root") = py::none(), py::arg("language") = "zh",
          py::arg("blacklist_path") = py::none())
      .def_static(
          "get_realtime_params",
          [](pyb::Str<"engine"> engine) { return py::dict(py::cast(rt::realtime_params(engine))); },
          py::arg("engine") = "pywhispercpp")
      .def_static(
          "get_full_transcribe_params",
          [](pyb::Str<"engine"> engine) {
            return py::dict(py::cast(rt::full_transcribe_params(engine)));
          },
          py::arg("engine") = "pywhispercpp")
      .def(
          "matches_model",
          [](const T& t, pyb::Str<"model_id"> model_id, pyb::Str<"distribution"> distribution,
             pyb::Str<"engine"> engine, pyb::OptStr<"provider"> provider,
             pyb::Str<"models_root"> models_root) {
            return t.core_->matches_model(model_id, distribution, engine, provider, models_root);
          },
          py::kw_only(), py::arg("model_id"), py::arg("distribution"), py::arg("engine"),
          py::arg("provider"), py::arg("models_root"))
      .def(
          "_sanitize_load_kwargs",
          [](const T& t, py::object kwargs) {
            // Only a dict is accepted. It is sanitized in place and the same dict is returned.
            if (!PyDict_Check(kwargs.ptr())) pyb::raise_kind("kwargs", "a dict", kwargs);
            T::sanitize(t.core_->selection().engine, py::reinterpret_borrow<py::dict>(kwargs));
            return kwargs;
          },
          py::arg("kwargs"))
      .def("_build_missing_model_message",
           [](const T& t) { return t.core_->missing_model_message(); })
      .def(
          "initialize_model",
          [](T& t, pyb::Truth force_reload) { t.core_->initialize_model(force_reload); },
          py::arg("force_reload") = false, pyb::kReleaseGil)
      .def(
          "release_model", [](T& t) { t.core_->release_model(); },
          py::call_guard<pyb::gil_release>())
      .def(
          "start", [](T& t) { t.core_->start(); }, py::call_guard<pyb::gil_release>())
      .def(
          "stop", [](T& t, pyb::Truth release_model) { t.core_->stop(release_model); },
          py::arg("release_model") = false, pyb::kReleaseGil)
      .def(
          "put_audio",
          [](T& t, py::object audio_bytes) {
            // Only bytes are accepted, so a bytearray is rejected. The data is copied into a
            // std::string before it is queued.
            if (!PyBytes_Check(audio_bytes.ptr())) {
              pyb::raise_kind("audio_bytes", "bytes", audio_bytes);
            }
            t.core_->put_audio(std::string(py::reinterpret_borrow<py::bytes>(audio_bytes)));
          },
          py::arg("audio_bytes"))
      .def(
          "get_result",
          [](T& t, py::object block, py::object timeout) -> py::object {
            auto result = pyb::queue_get(t.core_->output_queue(), block, timeout);
            // None when the queue gives nothing, either at once (block False) or after the
            // timeout.
            if (!result) return py::none();
            return result_dict(*result);
          },
          py::arg("block") = true, py::arg("timeout") = py::none())
      .def("clear_temp_blacklist", [](T& t) { return t.filter_.attr("clear_temp_blacklist")(); })
      .def(
          "add_complete_match",
          [](T& t, py::object phrase) { return t.filter_.attr("add_complete_match")(phrase); },
          py::arg("phrase"))
      .def(
          "add_partial_match",
          [](T& t, py::object phrase) { return t.filter_.attr("add_partial_match")(phrase); },
          py::arg("phrase"))
      .def(
          "add_to_blacklist",
          [](py::object self, py::object phrase) { return self.attr("add_partial_match")(phrase); },
          py::arg("phrase"))
      .def_property(
          "language", [](const T& t) { return t.core_->language(); },
          [](T& t, pyb::OptStr<"language"> v) { t.core_->set_language(v); })
      .def_property_readonly("config", [](const T& t) { return *t.config_; })
      .def_property_readonly("model", &T::model)
      .def_property_readonly("is_running", [](const T& t) { return t.core_->is_running(); })
      .def_property_readonly("thread",
                             [](const T& t) { return pyb::thread_object(t.core_->thread()); })
      .def_property_readonly("false_text_filter", [](const T& t) { return t.filter_; })
      .def_property_readonly("input_queue", [](const T& t) { return InputQueue{t.core_}; })
      .def_property_readonly("output_queue", [](const T& t) { return OutputQueue{t.core_}; });

  // One read-only property per selection field. field is re-bound in the capture because a
  // structured binding cannot be captured by a lambda before C++20.
  for (const auto& [name, field] : kSelectionFields) {
    cls.def_property_readonly(name,
                              [field = field](const T& t) { return t.core_->selection().*field; });
  }

  // RealtimeTranscriber is the same class object under a second name.
  m.attr("RealtimeTranscriber") = cls;
  m.attr("__all__") = pyb::names({"RealtimeTranscriber", "Transcriber"});
}
