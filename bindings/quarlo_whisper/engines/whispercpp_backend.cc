// Python module quarlo_whisper.engines.whispercpp_backend: the engine backend on whisper.cpp
// (through pywhispercpp), and the CUDA folder set-up for its native libraries on Windows.
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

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

void add_cuda_dll_directory() {
  if (pyb::host_platform() != "win32") return;
  py::module_ os = pyb::import_parking("os");
  py::object env = os.attr("environ").attr("get")("CUDA_PATH");
  std::optional<std::string> cuda_path;
  if (py::isinstance<py::str>(env)) cuda_path = env.cast<std::string>();
  const char separator = py::str(os.attr("sep")).cast<std::string>().at(0);
  for (const std::string& path : core::cuda_bin_folders(cuda_path, separator)) {
    if (!pyb::truth(os.attr("path").attr("exists")(path))) continue;
    try {
      os.attr("add_dll_directory")(path);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
  try {
    py::object binding = pyb::import_parking("pywhispercpp");
    py::object file = os.attr("path").attr("realpath")(binding.attr("__file__"));
    os.attr("add_dll_directory")(os.attr("path").attr("dirname")(file));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError) &&
        !e.matches(PyExc_AttributeError)) {
      throw;
    }
  }
}

// The keywords of pywhispercpp whose callables whisper.cpp calls from inside a decode: the segment
// callback (through a method of the binding's own), the abort callback, and the progress
// callback, which is one of the model's decoding parameters and so may come with its load too.
// The others (encoder-begin, logits filter) are set through methods only, never keywords.
constexpr std::initializer_list<const char*> kCallbacks = {"new_segment_callback", "abort_callback",
                                                           "progress_callback"};

// The decoding parameters of one decode as the keyword map whisper.cpp's binding takes.
py::dict decode_params(const eng::DecodeArgs& args) {
  const auto lang = pyb::optional_str(args.language, "language");
  const std::string task_text = pyb::require_str(args.task, "task");
  const double temp = pyb::require_number(args.temperature, "temperature");
  const auto beam = pyb::require_int(args.beam_size, "beam_size");
  const auto prompt = pyb::optional_str(args.initial_prompt, "initial_prompt");
  const bool words = pyb::truth(args.word_timestamps);
  const core::WhisperDecodeParams p =
      core::whisper_decode_params(lang, task_text, temp, beam, prompt, words);
  py::dict d;
  d["temperature"] = p.temperature;
  if (p.language) d["language"] = args.language;
  if (p.translate) d["translate"] = true;
  if (p.beam_size) {
    d["beam_search"] =
        pyb::ordered_dict({{"beam_size", args.beam_size},
                           {"patience", py::float_(core::WhisperDecodeParams::kBeamPatience)}});
  }
  if (p.initial_prompt) d["initial_prompt"] = args.initial_prompt;
  if (p.token_timestamps) d["token_timestamps"] = true;
  return d;
}

// pywhispercpp's Model keeps every decoding parameter it is given for its later decodes; the
// core's WhisperParamMemory says which ones a decode gives back at their load-time values. The
// instance keeps here the model, its parameters read before its first decode ("at_load") and
// that memory ("memory").
constexpr const char* kParamsState = "_params_at_load";

// A reported parameter value that stays as it was when the model changes later. Plain values
// stay as they are; others are copied, since the binding reports some parameters (its VAD
// settings) as live views of the model's own parameters. A binding struct that cannot be copied
// becomes a new instance with each public field copied; what cannot be rebuilt either is kept.
py::object detached(py::handle value) {
  if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
      PyFloat_Check(value.ptr()) || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
    return py::reinterpret_borrow<py::object>(value);
  }
  try {
    return pyb::import_parking("copy").attr("deepcopy")(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  try {
    py::object clone = py::type::handle_of(value)();
    for (py::handle name : pyb::import_parking("builtins").attr("dir")(value)) {
      if (name.cast<std::string>().rfind('_', 0) == 0) continue;
      py::object field = value.attr(name);
      if (PyCallable_Check(field.ptr())) continue;
      py::setattr(clone, name, detached(field));
    }
    return clone;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::reinterpret_borrow<py::object>(value);
}

// The model's transcribe with `params` and the load-time values the memory gives back.
py::object transcribe_from_load_state(py::object self, py::object audio, py::dict params) {
  // Held so that, should the backend let its model go meanwhile, the last reference drops
  // through the gate.
  const pyb::OutsideObject held(self.attr("_model"));
  const py::object& model = *held;
  py::object state = py::getattr(self, kParamsState, py::none());
  if (state.is_none() || !py::object(state["model"]).is(model)) {
    py::dict at_load;
    std::vector<std::string> names;
    for (auto item : pyb::dict_of(model.attr("get_params")())) {
      at_load[item.first] = detached(item.second);
      names.push_back(py::str(item.first).cast<std::string>());
    }
    state = pyb::ordered_dict(
        {{"model", model},
         {"at_load", at_load},
         {"memory", py::capsule(new core::WhisperParamMemory(std::move(names)), [](void* p) {
            delete static_cast<core::WhisperParamMemory*>(p);
          })}});
    self.attr(kParamsState) = state;
  }
  py::dict at_load = state["at_load"];
  auto* memory = py::capsule(state["memory"]).get_pointer<core::WhisperParamMemory>();
  std::vector<std::string> given;
  for (auto item : params) given.push_back(py::str(item.first).cast<std::string>());
  for (const std::string& name : memory->begin_decode(given)) {
    params[py::str(name)] = at_load[py::str(name)];
  }
  py::object raw = pyb::outside_call([&] { return model.attr("transcribe")(audio, **params); });
  memory->finish_decode();
  return raw;
}

py::object decode_once(const py::module_& m, py::object self, py::object audio,
                       const eng::DecodeArgs& args, const py::dict& options) {
  py::dict params = decode_params(args);
  for (auto item : options) params[item.first] = item.second;
  eng::park_callbacks(params, kCallbacks);
  py::object raw = transcribe_from_load_state(self, audio, params);
  py::list segments;
  for (py::handle seg : raw) {
    const double t0 = pyb::require_number(seg.attr("t0"), "t0");
    const double t1 = pyb::require_number(seg.attr("t1"), "t1");
    py::object probability = py::hasattr(seg, "probability") ? py::object(seg.attr("probability"))
                                                             : py::object(py::float_(0.0));
    segments.append(eng::make_segment(m, py::float_(core::whisper_ticks_to_seconds(t0)),
                                      py::float_(core::whisper_ticks_to_seconds(t1)),
                                      seg.attr("text"), probability));
  }
  return eng::make_result(m, segments, eng::nonempty_language_or_empty(args.language));
}

// pywhispercpp's keyword that redirects whisper.cpp's logs during a load: anything but False
// points the process's stderr (file descriptor 2, or sys.stderr) elsewhere for the length of the
// load and back afterwards, which two loads at once would leave pointing elsewhere for good.
constexpr const char* kRedirectLogs = "redirect_whispercpp_logs_to";

// True when the load's own keywords `extra` redirect the logs. A value that is no mapping is
// left to call_with_extra to refuse.
bool redirects_logs(py::handle extra) {
  if (extra.is_none() || !py::hasattr(extra, "keys")) return false;
  for (py::handle key : extra.attr("keys")()) {
    if (PyUnicode_Check(key.ptr()) &&
        PyUnicode_CompareWithASCIIString(key.ptr(), kRedirectLogs) == 0) {
      return !extra.attr("__getitem__")(key).is(py::bool_(false));
    }
  }
  return false;
}

// The lock that holds the loads that redirect the logs one at a time; never destroyed, made anew
// in a child forked while another thread held it.
std::mutex& redirecting_loads() {
  static std::mutex& made = []() -> std::mutex& {
    std::mutex& fresh = *new std::mutex();
#ifndef _WIN32
    pthread_atfork(nullptr, nullptr, [] { new (&redirecting_loads()) std::mutex(); });
#endif
    return fresh;
  }();
  return made;
}

void load(const py::module_& m, py::object self) {
  m.attr("_add_cuda_dll_directory")();
  py::object model_cls =
      eng::import_engine_class("pywhispercpp.model", "Model", core::messages::kWhispercppMissing);
  py::object file = eng::model_location(self, "model", core::messages::kWhispercppNoModel);
  py::dict fixed;
  fixed["model"] = file;
  fixed["n_threads"] = self.attr("n_threads");
  py::object extra = self.attr("_engine_kwargs");
  std::unique_lock<std::mutex> turn(redirecting_loads(), std::defer_lock);
  if (redirects_logs(extra)) pyb::without_gil([&] { turn.lock(); });
  // The old model, and the load state that holds it, go here too.
  pyb::outside_call([&] {
    self.attr("_model") = eng::call_with_extra(model_cls, py::tuple(), fixed, extra, kCallbacks);
    self.attr(kParamsState) = py::none();
  });
}

void bind_whispercpp_backend(py::module_& m, py::handle base) {
  py::object cls = pyb::add_subclass(m, "WhispercppBackend", py::make_tuple(base), py::dict(),
                                     core::messages::kWhispercppDescription);
  py::handle cls_h = cls;

  pyb::add_method(
      cls, "__init__",
      [cls_h](py::object self, py::object model_path, py::object runtime_files,
              py::object n_threads, py::kwargs options) {
        pyb::optional_str(model_path, "model_path");
        pyb::optional_str_map(runtime_files, "runtime_files");
        const py::int_ threads = pyb::whole_number(n_threads, "n_threads");
        eng::init_base(cls_h, self, model_path, runtime_files, options);
        self.attr("n_threads") = threads;
      },
      py::arg("self"), py::kw_only(), py::arg("model_path") = py::none(),
      py::arg("runtime_files") = py::none(),
      py::arg("n_threads") = core::kDefaultWhispercppThreads);

  eng::add_constant_property(cls, "engine_name", "pywhispercpp");
  eng::free_through_gate(cls, {"_model", kParamsState});
  pyb::add_method(
      cls, "load", [m](py::object self) { load(m, self); }, py::arg("self"));
  eng::add_decode_once_method(
      cls, [m](py::object self, py::object audio, const eng::DecodeArgs& args, py::dict options) {
        return decode_once(m, self, audio, args, options);
      });
  eng::add_decode_once_transcribe(m, cls);
}

}  // namespace

PYBIND11_MODULE(VELMORA_MODULE_NAME, m) {
  pyb::init_module(m);
  m.doc() = "The whisper.cpp engine backend.";
  py::object base = eng::import_backend_names(m);
  m.def("_add_cuda_dll_directory", &add_cuda_dll_directory,
        R"doc(Adds the CUDA toolkit's bin folders and pywhispercpp's own folder to the DLL search
path (Windows only; elsewhere it does nothing). Never fails.)doc");
  bind_whispercpp_backend(m, base);
  m.attr("__all__") = pyb::names({"WhispercppBackend"});
}
