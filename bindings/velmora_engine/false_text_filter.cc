// Python module velmora_engine.false_text_filter: the hallucination filter and the process-wide
// default filter.
#include "velmora/realtime/false_text_filter.h"

#include "host_imports.h"
#include "module.h"

namespace py = pybind11;
namespace pyb = velmora::pyb;
namespace rt = velmora::realtime;

namespace {

// Used to read the module's logger and, in get_default_filter, to re-import this module so the
// cached default lives in its globals.
constexpr const char* kModule = "velmora_engine.false_text_filter";

using Filter = rt::FalseTextFilter;
using Text = pyb::Str<"text">;
using Phrase = pyb::Str<"phrase">;

// Numbers are converted through JSON, so an integer setting comes back as a Python int and a
// fractional one as a float.
py::object number(const rt::Number& n) { return pyb::from_json(rt::number_json(n)); }

// A Python int keeps the integer path, so 3 becomes of_int(3). Bools are excluded from that path
// and, with floats and everything else, go through require_number; 0.5 becomes of_float(0.5).
rt::Number number_arg(py::handle value, const char* name) {
  if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    return rt::Number::of_int(value.cast<std::int64_t>());
  }
  return rt::Number::of_float(pyb::require_number(value, name));
}

// None gives an empty list. Only a real list is accepted, so a tuple is rejected by raise_kind.
// Every item must be a str, or require_str raises naming the parameter.
std::vector<std::string> phrase_list(py::handle value, const char* name) {
  std::vector<std::string> out;
  if (value.is_none()) return out;
  if (!PyList_Check(value.ptr())) pyb::raise_kind(name, "a list", value);
  for (py::handle item : value) out.push_back(pyb::require_str(item, name));
  return out;
}

// Handed to the filter as a callback, so the data directory is looked up only when the filter asks
// for it. It takes the GIL itself because make_filter releases the GIL before constructing the
// filter.
std::optional<std::string> data_dir() {
  pyb::gil_acquire gil;
  try {
    py::object dir = py::module_::import("velmora_engine.utils.app_paths").attr("get_data_dir")();
    return pyb::require_str_or_path(dir, "data directory");
  } catch (py::error_already_set&) {
    return std::nullopt;  // no data directory: the filter goes on without the user's file
  }
}

// Argument type that runs phrase_list on conversion, so a bad value raises with the parameter's
// name.
template <pyb::ArgName Name>
using Phrases = pyb::Checked<std::vector<std::string>, phrase_list, Name>;

std::shared_ptr<Filter> make_filter(pyb::OptStr<"blacklist_path"> blacklist_path,
                                    pyb::OptNumber<"short_segment_threshold"> threshold,
                                    pyb::OptWholeNumber<"min_text_length"> min_text_length,
                                    Phrases<"additional_complete_match"> complete,
                                    Phrases<"additional_partial_match"> partial) {
  // The options are gathered while the GIL is still held. Only the filter constructor runs without
  // it, and data_dir re-acquires the GIL when called.
  const rt::FilterOptions options{blacklist_path, threshold, min_text_length, complete, partial};
  pyb::gil_release nogil;
  return std::make_shared<Filter>(options, data_dir, pyb::host_logger(kModule, "logger"));
}

// What the last segment map says of its end, read as the filter's duration rule reads it.
std::optional<rt::LastSegmentEnd> last_segment_end(py::handle segments) {
  // None and an empty list both give nullopt, the same as an unknown end. Any other non-list
  // raises a type error through raise_kind.
  if (segments.is_none()) return std::nullopt;
  if (!PyList_Check(segments.ptr())) pyb::raise_kind("segments", "a list", segments);
  if (PyList_GET_SIZE(segments.ptr()) == 0) return std::nullopt;
  rt::LastSegmentEnd end;
  try {
    py::object last = py::reinterpret_borrow<py::list>(segments)[py::len(segments) - 1];
    // A missing "end" key reads as 0.0, while an explicit None gives kNull. Examples: [{"end":
    // 1.5}] gives kNumber 1.5, and [{"end": None}] gives kNull.
    py::object value = last.attr("get")("end", 0.0);
    if (value.is_none()) {
      end.kind = rt::LastSegmentEnd::Kind::kNull;
    } else {
      // Same conversion as Python float(), so an int or a numeric string such as "2.5" is
      // accepted. A failure raises the pending Python error, which the catch below turns into
      // kUnreadable.
      PyObject* f = PyNumber_Float(value.ptr());
      if (!f) throw py::error_already_set();
      end.value = PyFloat_AS_DOUBLE(f);
      Py_DECREF(f);
      end.kind = rt::LastSegmentEnd::Kind::kNumber;
    }
  } catch (py::error_already_set&) {
    // Any Python error while reading the last element becomes kUnreadable instead of propagating.
    // This happens when the element has no get, or when end cannot be converted. is_hallucination
    // still gets an answer.
    end.kind = rt::LastSegmentEnd::Kind::kUnreadable;
  }
  return end;
}

// The default filter in the module global _default_filter, made on first use.
py::object get_default_filter() {
  // Read through the module object, so a host that assigns _default_filter or replaces
  // FalseTextFilter on the module is followed.
  py::module_ m = py::module_::import(kModule);
  py::object current = m.attr("_default_filter");
  if (current.is_none()) {
    current = m.attr("FalseTextFilter")();
    m.attr("_default_filter") = current;
  }
  return current;
}

}  // namespace

PYBIND11_MODULE(false_text_filter, m) {
  pyb::init_module(m);
  m.doc() = R"(Hallucination filter for transcribed texts.)";
  m.attr("logger") = py::module_::import("velmora_engine.utils.log").attr("get_logger")();
  m.attr("BLACKLIST_FILENAME") = rt::kBlacklistFilename;
  // Starts as None; get_default_filter fills it on first use.
  m.attr("_default_filter") = py::none();

  py::class_<Filter, std::shared_ptr<Filter>> cls(
      m, "FalseTextFilter", R"(Decides whether a transcribed text is a hallucination.

Short segments (below short_segment_threshold seconds) are rejected when their normalised text
equals a complete-match phrase; longer ones (or those of unknown length) when a partial-match
phrase occurs in them, ignoring case. Texts shorter than min_text_length are rejected, and a text
that repeats the last accepted one (see update_history) is banned until clear_temp_blacklist.
Every operation is safe to call from any thread.)");
  // Built-in phrase lists exposed on the class as Python collections.
  cls.attr("BUILTIN_COMPLETE_MATCH") = py::cast(rt::builtin_complete_match());
  cls.attr("BUILTIN_PARTIAL_MATCH") = py::cast(rt::builtin_partial_match());
  cls.attr("DEFAULT_SHORT_SEGMENT_THRESHOLD") = rt::kDefaultShortSegmentThreshold;
  cls.attr("DEFAULT_MIN_TEXT_LENGTH") = rt::kDefaultMinTextLength;
  cls.def(py::init(&make_filter), py::arg("blacklist_path") = py::none(),
          py::arg("short_segment_threshold") = py::none(), py::arg("min_text_length") = py::none(),
          py::arg("additional_complete_match") = py::none(),
          py::arg("additional_partial_match") = py::none())
      .def(
          "is_hallucination",
          [](Filter& f, Text text, pyb::OptNumber<"duration"> duration, py::object segments) {
            // segments are Python objects, so they are parsed while the GIL is held. Only the core
            // check runs without it.
            const auto last = last_segment_end(segments);
            pyb::gil_release nogil;
            return f.is_hallucination(text, duration, last);
          },
          py::arg("text"), py::arg("duration") = py::none(), py::arg("segments") = py::none(),
          R"(True when the text is a hallucination and must be dropped.)")
      .def(
          "update_history", [](Filter& f, Text text) { f.update_history(std::move(text)); },
          py::arg("text"), pyb::kReleaseGil, R"(Records an accepted text for the repetition rule.)")
      .def("clear_temp_blacklist", &Filter::clear_temp_blacklist, pyb::kReleaseGil)
      .def(
          "add_complete_match", [](Filter& f, Phrase phrase) { f.add_complete_match(phrase); },
          py::arg("phrase"), pyb::kReleaseGil)
      .def(
          "add_partial_match", [](Filter& f, Phrase phrase) { f.add_partial_match(phrase); },
          py::arg("phrase"), pyb::kReleaseGil)
      .def("get_stats",
           [](const Filter& f) {
             // Stats are collected without the GIL, then converted through JSON into a plain dict.
             const rt::FilterStats s = pyb::without_gil([&] { return f.get_stats(); });
             return py::dict(pyb::from_json(rt::stats_json(s)));
           })
      .def(
          "save_blacklist", [](const Filter& f, pyb::Str<"path"> path) { f.save_blacklist(path); },
          py::arg("path"), pyb::kReleaseGil,
          R"(Writes the merged phrase lists and settings as JSON to path.)")
      .def(
          "_normalize", [](const py::object&, Text text) { return rt::normalize_phrase(text); },
          py::arg("text"))
      .def(
          "_detect_repetition",
          [](const Filter& f, Text text) { return f.detect_repetition(text); }, py::arg("text"),
          pyb::kReleaseGil)
      .def(
          "_update_temp_blacklist", [](Filter& f, Text text) { f.update_temp_blacklist(text); },
          py::arg("text"), pyb::kReleaseGil)
      .def_property_readonly(
          "complete_match_phrases",
          [](const Filter& f) { return py::set(py::cast(f.complete_match_phrases())); })
      .def_property_readonly(
          "partial_match_phrases",
          [](const Filter& f) { return py::list(py::cast(f.partial_match_phrases())); })
      .def_property_readonly("temp_blacklist",
                             [](const Filter& f) { return py::set(py::cast(f.temp_blacklist())); })
      .def_property_readonly(
          "recent_transcriptions",
          [](const Filter& f) { return py::list(py::cast(f.recent_transcriptions())); })
      .def_property(
          "short_segment_threshold",
          [](const Filter& f) { return number(f.short_segment_threshold()); },
          [](Filter& f, py::object v) {
            // Accepts either kind of number, so 2 stays an integer and 2.5 a float. The getter
            // returns the same kind.
            f.set_short_segment_threshold(number_arg(v, "short_segment_threshold"));
          })
      .def_property(
          "min_text_length", [](const Filter& f) { return number(f.min_text_length()); },
          [](Filter& f, py::object v) { f.set_min_text_length(number_arg(v, "min_text_length")); })
      .def_property(
          "max_history_size", [](const Filter& f) { return f.max_history_size(); },
          [](Filter& f, pyb::Int<"max_history_size"> v) { f.set_max_history_size(v); });

  m.def("get_default_filter", &get_default_filter, "The process-wide default filter.");
  m.def(
      "is_hallucination",
      [](py::object text, py::object duration, py::object segments) {
        // Forwards the arguments unchanged, so type checks and errors come from the default
        // filter's own is_hallucination.
        return get_default_filter().attr("is_hallucination")(text, duration, segments);
      },
      py::arg("text"), py::arg("duration") = py::none(), py::arg("segments") = py::none(),
      "is_hallucination through the default filter.");
  // Names exported by star-import.
  m.attr("__all__") = pyb::names(
      {"BLACKLIST_FILENAME", "FalseTextFilter", "get_default_filter", "is_hallucination"});
}
