// Python module quarlo_whisper.vad.silero_runner: the Silero VAD runner on ONNX Runtime,
// reached through its Python API (the PyPI wheel ships no C headers).
#include "velmora/vad/silero_runner.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>

#include "module.h"
#include "outside_calls.h"
#include "unpack.h"
#include "velmora/vad/messages.h"

namespace py = pybind11;
namespace vad = velmora::vad;
namespace pyb = velmora::pyb;

namespace {

// A float32 array of the given shape filled with zeros; the memset is needed because a freshly
// allocated array_t holds uninitialised memory.
py::array_t<float> zeros(const std::vector<std::int64_t>& shape) {
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  py::array_t<float> out(dims);
  std::memset(out.mutable_data(), 0, static_cast<std::size_t>(out.nbytes()));
  return out;
}

// True only for numpy arrays whose element type is exactly float32; lists and float64 arrays give
// false.
bool is_float32_array(py::handle value) {
  if (!py::isinstance<py::array>(value)) return false;
  return py::reinterpret_borrow<py::array>(value).dtype().is(py::dtype::of<float>());
}

// None or a list of texts: the execution providers asked for.
std::optional<std::vector<std::string>> provider_list(py::handle value, const char* name) {
  // None means the platform default; only a list or list subclass is accepted, so a tuple of names
  // raises.
  if (value.is_none()) return std::nullopt;
  if (!PyList_Check(value.ptr())) pyb::raise_kind(name, "a list or None", value);
  std::vector<std::string> names;
  for (py::handle item : value) names.push_back(pyb::require_str(item, "providers item"));
  return names;
}
using Providers = pyb::Checked<std::optional<std::vector<std::string>>, provider_list, "providers">;

class SileroVadOnnx {
 public:
  SileroVadOnnx(pyb::Path<"model_path"> model_path, Providers providers,
                pyb::Number<"threshold"> threshold, pyb::Int<"sample_rate"> sample_rate,
                const py::object& version)
      : model_path_(pyb::path_object(model_path)),
        threshold_(threshold),
        sample_rate_(sample_rate) {
    try {
      // A missing onnxruntime is reported as ImportError with the runner's own message, chained to
      // the original error.
      ort_ = pyb::import_parking("onnxruntime");
    } catch (py::error_already_set& e) {
      pyb::raise_from(PyExc_ImportError, vad::messages::kOnnxRuntimeMissing, e);
    }

    // Non-text versions go through str(), so version=5 is looked up as "5".
    const std::string version_text = PyUnicode_Check(version.ptr()) ? version.cast<std::string>()
                                                                    : std::string(py::str(version));
    const vad::VadModelConfig& core_config = vad::vad_version_config(version_text);
    // The rate is checked against the version before any session is built, so an unsupported rate
    // fails early.
    vad::check_sample_rate(core_config, sample_rate_);
    state_shape_ = core_config.state_shape;
    // The Python VadModelConfig record for the same version text, read from the module's own
    // table.
    config_ = pyb::import_parking("quarlo_whisper.vad.silero_runner")
                  .attr("VAD_VERSION_CONFIGS")[py::str(version_text)];

    // Without providers the platform defaults are used; the choice is then narrowed to those ONNX
    // Runtime reports as available.
    const std::vector<std::string> requested = providers ? *providers : default_providers();
    const auto available = ort_.attr("get_available_providers")().cast<std::vector<std::string>>();
    providers_ = vad::select_providers(requested, available);
    // The first selected provider is reported as the one in use.
    actual_provider_ = providers_.front();

    py::object options = ort_.attr("SessionOptions")();
    options.attr("graph_optimization_level") =
        ort_.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    options.attr("intra_op_num_threads") = vad::kSessionIntraOpThreads;
    options.attr("inter_op_num_threads") = vad::kSessionInterOpThreads;
    py::object providers_list = py::cast(providers_);
    // The session is built through outside_call with the caller's model path text, the tuned
    // options and the selected providers.
    session_ = pyb::outside_call([&] {
      return ort_.attr("InferenceSession")(static_cast<const std::string&>(model_path),
                                           py::arg("sess_options") = options,
                                           py::arg("providers") = providers_list);
    });
    // The bound run method is fetched once and reused for every frame.
    run_ = session_.attr("run");
    // Called last, once state_shape_ is known, to create both zeroed states.
    reset();
  }

  // ONNX Runtime may give the lock away while it frees the session: through the gate.
  ~SileroVadOnnx() {
    // run_ is a bound method holding the session, so it is dropped first.
    pyb::drop_outside(run_);
    pyb::drop_outside(session_);
  }
  SileroVadOnnx(const SileroVadOnnx&) = delete;
  SileroVadOnnx& operator=(const SileroVadOnnx&) = delete;

  static std::vector<std::string> default_providers() {
    const std::string os_name = py::str(pyb::import_parking("platform").attr("system")());
    return vad::get_default_providers(os_name);
  }

  void reset() {
    // Both states get fresh arrays, so arrays handed out earlier through _h and _c are not
    // altered.
    h_ = zeros(state_shape_);
    c_ = zeros(state_shape_);
  }

  // At most one element-type conversion and one scaling; the leading axis is a view.
  py::object prepare_input(const py::handle& frame) const {
    // numpy is imported once and kept for later calls.
    const py::handle numpy = pyb::static_object([] { return pyb::import_parking("numpy"); });
    // A float32 array is used as it is, without a copy; anything else goes through numpy.asarray
    // as float32.
    py::array samples = is_float32_array(frame)
                            ? py::reinterpret_borrow<py::array>(frame)
                            : py::array(numpy.attr("asarray")(frame, numpy.attr("float32")));
    // An empty frame raises the same ValueError that numpy's max raises on an empty array.
    if (samples.size() == 0) {
      throw py::value_error("zero-size array to reduction operation maximum which has no identity");
    }
    // For a C-contiguous buffer the peak is found directly on the raw floats; scaling writes into
    // a new array of the same shape, so the caller's array is never changed.
    const bool contiguous = (samples.flags() & py::array::c_style) != 0;
    if (contiguous) {
      const auto* data = static_cast<const float*>(samples.data());
      const auto count = static_cast<std::size_t>(samples.size());
      if (vad::needs_int16_scaling(vad::max_abs(data, count))) {
        py::array_t<float> scaled(
            std::vector<py::ssize_t>(samples.shape(), samples.shape() + samples.ndim()));
        vad::scale_from_int16_range(data, scaled.mutable_data(), count);
        samples = scaled;
      }
    } else {
      // Other layouts fall back to numpy's abs and max, and the division also produces a new
      // array.
      const float peak = numpy.attr("abs")(samples).attr("max")().cast<float>();
      if (vad::needs_int16_scaling(peak)) {
        samples = py::array(samples.attr("__truediv__")(32768.0));
      }
    }
    // Only one-dimensional frames get the batch axis; arrays of any other rank go to the model as
    // they are.
    if (samples.ndim() != 1) return samples;
    const py::ssize_t n = samples.shape(0);
    const py::ssize_t stride = samples.strides(0);
    // A view of shape (1, n) over the same memory, kept alive by samples as its base; for 512
    // contiguous float32 samples the strides are (2048, 4).
    return py::array(samples.dtype(), {py::ssize_t{1}, n}, {n * stride, stride}, samples.data(),
                     samples);
  }

  double get_prob(const py::handle& frame) {
    py::object input = prepare_input(frame);
    // The 0-d int64 rate tensor is built once and rebuilt only when sample_rate has been changed
    // through its setter.
    if (!sr_tensor_ || sr_value_ != sample_rate_) {
      py::array_t<std::int64_t> sr(std::vector<py::ssize_t>{});
      *sr.mutable_data() = sample_rate_;
      sr_tensor_ = sr;
      sr_value_ = sample_rate_;
    }
    py::dict feed;
    feed["input"] = input;
    feed["h"] = h_;
    feed["c"] = c_;
    feed["sr"] = sr_tensor_;
    // None asks ONNX Runtime for all outputs; the call goes through outside_call.
    py::object outputs = pyb::outside_call([&] { return run_(py::none(), feed); });
    // The outputs must be exactly three: probability, then the new h and c.
    auto [probability, h, c] = pyb::unpack<3>(outputs);
    double prob;
    // Fast path for a non-empty two-dimensional float32 result: the first element is read from its
    // buffer; any other result is indexed [0][0] through Python.
    if (is_float32_array(probability) &&
        py::reinterpret_borrow<py::array>(probability).ndim() == 2 &&
        py::reinterpret_borrow<py::array>(probability).size() > 0) {
      prob = *static_cast<const float*>(py::reinterpret_borrow<py::array>(probability).data());
    } else {
      prob = py::float_(probability[py::int_(0)][py::int_(0)]);
    }
    // The model's new state is taken over as returned, only once the frame fully succeeded.
    h_ = h;
    c_ = c;
    return prob;
  }

  // A probability equal to threshold counts as no speech.
  bool is_speech(const py::handle& frame) { return get_prob(frame) > threshold_; }

  std::string repr() const {
    // Uses only the file name of model_path, with the chosen provider and the current threshold.
    return vad::runner_repr(py::str(model_path_.attr("name")).cast<std::string>(), actual_provider_,
                            threshold_);
  }

  py::object model_path_;
  // Compared strictly in is_speech; replaceable through the threshold property.
  double threshold_ = vad::kDefaultThreshold;
  std::int64_t sample_rate_ = vad::kDefaultSampleRate;
  py::object ort_;
  py::object config_;
  // Shape of each recurrent state, copied from the version's core config.
  std::vector<std::int64_t> state_shape_;
  std::vector<std::string> providers_;
  std::string actual_provider_;
  py::object session_;
  py::object run_;
  // Recurrent states fed to the next frame; replaced by reset or after each successful get_prob.
  py::object h_;
  py::object c_;
  // Cached rate tensor; sr_value_ holds the rate it was built for, 0 before the first frame.
  py::object sr_tensor_;
  std::int64_t sr_value_ = 0;
};

}  // namespace

PYBIND11_MODULE(silero_runner, m) {
  pyb::init_module(m);
  m.doc() = R"(Silero voice-activity model on ONNX Runtime, one frame at a time.)";

  // The record type is not frozen; one instance per version is built below.
  py::object record = pyb::add_dataclass(
      m, "VadModelConfig",
      {{"state_shape", "Tuple[int, ...]"}, {"supported_sample_rates", "Tuple[int, ...]"}}, false,
      R"(Configuration for different Silero VAD model versions.)");
  py::dict configs;
  // Keys are the version names that the constructor's version argument is looked up with.
  for (const auto& [name, config] : vad::vad_version_configs()) {
    configs[py::str(name)] = record(py::tuple(py::cast(config.state_shape)),
                                    py::tuple(py::cast(config.supported_sample_rates)));
  }
  m.attr("VAD_VERSION_CONFIGS") = configs;

  m.def(
      "get_default_providers", &SileroVadOnnx::default_providers,
      "The platform's preferred ONNX Runtime execution providers: its accelerator, then the CPU.");

  py::class_<SileroVadOnnx>(m, "SileroVadOnnx", R"(Silero VAD on ONNX Runtime.

Carries the model's two recurrent state tensors from frame to frame, so consecutive frames are
judged as one stream; call reset() before the frames of another stream.)")
      .def(py::init<pyb::Path<"model_path">, Providers, pyb::Number<"threshold">,
                    pyb::Int<"sample_rate">, const py::object&>(),
           py::arg("model_path"), py::arg("providers") = py::none(),
           py::arg("threshold") = vad::kDefaultThreshold,
           py::arg("sample_rate") = vad::kDefaultSampleRate,
           py::arg("version") = vad::kDefaultVersion)
      .def_readonly("provider", &SileroVadOnnx::actual_provider_,
                    "The execution provider chosen for the session (the first available).")
      .def("reset", &SileroVadOnnx::reset, "Sets both recurrent states to zeros.")
      .def("_prepare_input", &SileroVadOnnx::prepare_input, py::arg("frame"))
      .def("get_prob", &SileroVadOnnx::get_prob, py::arg("frame"),
           "Speech probability of the frame; advances the recurrent state.")
      .def("is_speech", &SileroVadOnnx::is_speech, py::arg("frame"),
           "True when the frame's speech probability is strictly above threshold.")
      .def("__repr__", &SileroVadOnnx::repr)
      .def_property(
          "threshold", [](const SileroVadOnnx& r) { return r.threshold_; },
          [](SileroVadOnnx& r, pyb::Number<"threshold"> v) { r.threshold_ = v; })
      .def_property(
          "sample_rate", [](const SileroVadOnnx& r) { return r.sample_rate_; },
          [](SileroVadOnnx& r, pyb::Int<"sample_rate"> v) { r.sample_rate_ = v; })
      .def_readonly("model_path", &SileroVadOnnx::model_path_)
      .def_readonly("_ort", &SileroVadOnnx::ort_)
      .def_readonly("config", &SileroVadOnnx::config_)
      .def_readonly("_providers", &SileroVadOnnx::providers_)
      .def_readonly("_actual_provider", &SileroVadOnnx::actual_provider_)
      .def_readonly("session", &SileroVadOnnx::session_)
      .def_readonly("_h", &SileroVadOnnx::h_)
      .def_readonly("_c", &SileroVadOnnx::c_);

  // These names make up the star import; the underscore accessors stay reachable by name only.
  m.attr("__all__") = pyb::names(
      {"VAD_VERSION_CONFIGS", "SileroVadOnnx", "VadModelConfig", "get_default_providers"});
}
