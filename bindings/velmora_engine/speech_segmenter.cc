// Python module velmora_engine.speech_segmenter: the Silero speech segmenter of the live road.
#include "velmora/realtime/speech_segmenter.h"

#include <pybind11/numpy.h>

#include <filesystem>

#include "host_imports.h"
#include "module.h"
#include "velmora/realtime/messages.h"

namespace py = pybind11;
namespace pyb = velmora::pyb;
namespace rt = velmora::realtime;

namespace {

// The module's own import name. Each construction fetches the module through it, so VADTiming,
// get_vad_model_path, StreamingVadManager, StreamingVadTiming and logger are read from the
// module's attributes as they stand then, including any reassigned after import.
constexpr const char* kModule = "velmora_engine.speech_segmenter";

// A read-only numpy view of a block; the array keeps the block alive.
py::array as_array(const rt::FloatBlock& block) {
  // The block is copied onto the heap so the capsule can own that copy. numpy keeps the capsule as
  // the array's base, and the deleter runs only when the array and every view of it are gone, so
  // the samples outlive the caller's block.
  auto* keep = new rt::FloatBlock(block);
  py::capsule owner(keep, [](void* p) { delete static_cast<rt::FloatBlock*>(p); });
  // One dimension of block->size() floats with a stride of one float. Because a base object is
  // given, the array points at the block's own buffer instead of copying the samples.
  py::array_t<float> array({static_cast<py::ssize_t>(block->size())}, {sizeof(float)},
                           block->data(), owner);
  // The writeable flag is cleared after construction because the samples are shared with the C++
  // block, and Python code must not change them under the segmenter.
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return array;
}

// The speech-engine library's StreamingVadManager (or whatever the host put in its place),
// called with the interpreter lock held.
class PythonVad : public rt::StreamingVad {
 public:
  // Every method looks its Python attribute up again at each call, so a method replaced on the VAD
  // object is followed.
  explicit PythonVad(py::object vad) : vad_(std::move(vad)) {}
  void process_audio(const rt::FloatBlock& block) override {
    // Drained before in_speech is read again, so a lazy VAD has seen the whole chunk.
    for (py::handle pair : vad_.attr("process_audio")(as_array(block))) (void)pair;
  }
  // in_speech is read as an attribute, not called, and its truth value is taken as Python's bool()
  // would take it.
  bool in_speech() override { return pyb::truth(vad_.attr("in_speech")); }
  void reset() override { vad_.attr("reset")(); }
  // Gives the wrapped object to the provider property, the constructor's ready message and the
  // _vad property.
  const py::object& object() const { return vad_; }

 private:
  py::object vad_;
};

// Accepts bytes and its subclasses only; bytearray or memoryview raise through raise_kind. The
// view points into the bytes object's own buffer, so it is valid only while that object lives,
// which covers the binding call that passed it.
std::string_view chunk_bytes(py::handle chunk) {
  if (!PyBytes_Check(chunk.ptr())) pyb::raise_kind("chunk", "bytes", chunk);
  return {PyBytes_AS_STRING(chunk.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.ptr()))};
}

// Turns the core's optional segment into the Python result: an empty list when no segment closed,
// otherwise a list holding one bytes object.
py::list segment_list(const std::optional<std::string>& segment) {
  py::list out;
  if (segment) out.append(py::bytes(*segment));
  return out;
}

class Segmenter {
 public:
  // Construction order matters. The config is settled and models_root is checked before the model
  // path is asked for, the VAD is built before the core that shares it, and the ready message is
  // logged last, once everything has succeeded.
  Segmenter(py::object config, py::object models_root) : models_root_(models_root) {
    py::module_ m = pyb::import_parking(kModule);
    // A None config becomes VADTiming(backend="silero"), taken from this module's attribute.
    if (config.is_none()) config = m.attr("VADTiming")(py::arg("backend") = "silero");
    // Only the type is checked here; the original object is what get_vad_model_path receives.
    if (!models_root.is_none()) pyb::require_str_or_path(models_root, "models_root");
    config_ = config;
    sample_rate_ = config.attr("sample_rate");

    // Called with the caller's models_root, None included. The returned path must be a text or a
    // path object.
    py::object path = m.attr("get_vad_model_path")(py::arg("models_root") = models_root);
    const std::string path_text = pyb::require_str_or_path(path, "model path");
    std::error_code ec;
    // The error_code overload reports a failing filesystem query as "not there" instead of
    // throwing, so an unreachable path also ends in the FileNotFoundError below.
    if (!std::filesystem::exists(path_text, ec)) {
      // Decoded whole, as the path alone would be (os.fsdecode).
      py::str message = pyb::path_str(rt::messages::vad_model_missing(path_text));
      PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
      throw py::error_already_set();
    }
    // Keyword arguments of StreamingVadTiming: the model path as text, each keyword of
    // kStreamingVadTimingArgs paired with the config attribute it names, and an execution provider
    // list fixed to the CPU one.
    py::dict timing;
    timing["model_path"] = pyb::path_str(path_text);
    for (const auto& [arg, field] : rt::kStreamingVadTimingArgs) timing[arg] = config.attr(field);
    timing["providers"] = py::list(py::make_tuple("CPUExecutionProvider"));
    vad_ = std::make_shared<PythonVad>(
        m.attr("StreamingVadManager")(m.attr("StreamingVadTiming")(**timing)));
    // Multiplied in Python and truncated by int(). For example, sample_rate 16000 with
    // max_duration 30.0 gives 480000, and noise_threshold 0.25 gives 4000. The full Python ints
    // are kept for the read-only attributes.
    max_duration_samples_ = py::int_(config.attr("sample_rate") * config.attr("max_duration"));
    noise_threshold_samples_ =
        py::int_(config.attr("sample_rate") * config.attr("noise_threshold"));
    // No segment reaches 2^63 samples, so counts beyond 64 bits act as the clamped ones do.
    core_ = std::make_unique<rt::SpeechSegmenter>(vad_, pyb::clamped_int64(max_duration_samples_),
                                                  pyb::clamped_int64(noise_threshold_samples_));
    // The provider is read from the VAD object only after it is built, for the ready message.
    py::object provider = vad_->object().attr("provider");
    m.attr("logger").attr("info")(
        rt::messages::segmenter_ready(py::str(provider).cast<std::string>()));
  }

  // Each call feeds exactly one chunk, and the core returns at most one closed segment.
  py::list process_audio(py::handle chunk) {
    return segment_list(core_->process_audio(chunk_bytes(chunk)));
  }
  void reset() { core_->reset(); }

  // Read from the VAD object at each access, not cached.
  py::object provider() const { return vad_->object().attr("provider"); }
  // Asks the VAD directly, so it reflects the last chunk fed and not whether the core has an open
  // segment.
  bool in_speech() const { return vad_->in_speech(); }

  // Each block of the open segment becomes a read-only array sharing that block's samples.
  py::list current_segment() const {
    py::list out;
    for (const auto& b : core_->open_segment()) out.append(as_array(b));
    return out;
  }

  // Exposed read-only through def_readonly. The two int_ fields hold the unclamped Python values,
  // while the core was given clamped copies.
  py::object config_, sample_rate_, models_root_;
  py::int_ max_duration_samples_, noise_threshold_samples_;
  // The core receives this same pointer, so _vad and in_speech see the very VAD the core drives.
  std::shared_ptr<PythonVad> vad_;
  std::unique_ptr<rt::SpeechSegmenter> core_;
};

}  // namespace

// Names are imported into the module before the class is bound, because the constructor reads them
// as module attributes.
PYBIND11_MODULE(speech_segmenter, m) {
  pyb::init_module(m);
  m.doc() = R"(Speech segmentation of live audio with the Silero streaming VAD.)";
  pyb::import_names(m, "velmora_engine.vad_timing", {"VADTiming"});
  pyb::import_or_forward(m, "velmora_engine.utils.model_service", "get_vad_model_path");
  pyb::import_names(m, "quarlo_whisper.vad", {"StreamingVadManager", "StreamingVadTiming"});
  m.attr("logger") = pyb::import_parking("velmora_engine.utils.log").attr("get_logger")();

  py::class_<Segmenter>(m, "SileroSegmentedVADManager",
                        R"(Cuts a stream of 16-bit PCM chunks into speech segments.

process_audio(chunk) returns a list of zero or one segment: the bytes of the whole chunks from
the chunk in which the VAD's in_speech turned true up to the last chunk after which it was
still true. A segment is cut once it reaches config.max_duration seconds; segments shorter than
config.noise_threshold seconds are dropped. One thread at a time feeds a segmenter.)")
      .def(py::init<py::object, py::object>(), py::arg("config") = py::none(),
           py::arg("models_root") = py::none())
      .def("process_audio", &Segmenter::process_audio, py::arg("chunk"))
      .def("reset", &Segmenter::reset)
      .def_property_readonly("provider", &Segmenter::provider)
      .def_property_readonly("in_speech", &Segmenter::in_speech)
      .def_readonly("config", &Segmenter::config_)
      .def_readonly("sample_rate", &Segmenter::sample_rate_)
      .def_readonly("models_root", &Segmenter::models_root_)
      .def_readonly("max_duration_samples", &Segmenter::max_duration_samples_)
      .def_readonly("noise_threshold_samples", &Segmenter::noise_threshold_samples_)
      .def_property_readonly("_vad", [](const Segmenter& s) { return s.vad_->object(); })
      .def_property_readonly("_current_segment", &Segmenter::current_segment)
      .def("_get_segment_samples", [](const Segmenter& s) { return s.core_->segment_samples(); })
      .def("_flush_segment",
           [](Segmenter& s) -> py::object {
             // None when the core has no segment to give back; otherwise the segment's bytes.
             auto segment = s.core_->flush_segment();
             if (!segment) return py::none();
             return py::bytes(*segment);
           })
      .def(
          "_bytes_to_float32",
          [](const py::object&, py::handle audio_bytes) {
            auto block = std::make_shared<const std::vector<float>>(
                rt::bytes_to_float32(chunk_bytes(audio_bytes)));
            return as_array(block);
          },
          py::arg("audio_bytes"))
      .def(
          "_float32_to_bytes",
          [](const py::object&,
             py::array_t<float, py::array::c_style | py::array::forcecast> audio) {
            // forcecast and c_style make pybind11 convert any numeric array to a contiguous
            // float32 one first, so this flat copy reads the samples in order.
            std::vector<float> samples(audio.data(), audio.data() + audio.size());
            return py::bytes(rt::float32_to_bytes(samples));
          },
          py::arg("audio"));
  m.attr("__all__") = pyb::names({"SileroSegmentedVADManager"});
}
