// What the three engine backend modules share: the speech-engine library's records, engine
// libraries imported at first use, option handling and Python-exact argument rules.
#pragma once

#include <string>

#include "module.h"

namespace velmora::pyb::engines {

// Imports `from module import name` for the module namespace being built and sets it there, as
// a Python module's own import line would: a missing one fails the module's load.
inline py::object import_into(py::module_& m, const char* module, const char* name) {
  py::object value = py::module_::import(module).attr(name);
  m.attr(name) = value;
  return value;
}

// `from module import name` at first use. An ImportError becomes ImportError(message) with the
// failed import as its cause; other errors pass unchanged.
inline py::object import_engine_library(const char* module, const char* name, const char* message) {
  try {
    py::object mod = py::module_::import(module);
    if (name == nullptr) return mod;
    return mod.attr(name);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError)) raise_from(PyExc_ImportError, message, e);
    throw;
  }
}

// `from module import name` where a missing attribute is an ImportError, as in Python.
inline py::object import_engine_class(const char* module, const char* name, const char* message) {
  py::object mod = import_engine_library(module, nullptr, message);
  if (!py::hasattr(mod, name)) {
    try {
      raise(PyExc_ImportError,
            "cannot import name '" + std::string(name) + "' from '" + module + "'");
    } catch (py::error_already_set& e) {
      raise_from(PyExc_ImportError, message, e);
    }
  }
  return mod.attr(name);
}

// Runs the base class's constructor as super(cls, self).__init__(**kwargs).
inline void super_init(py::handle cls, py::handle self, const py::dict& kwargs) {
  py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(**kwargs);
}

// options.pop(key, fallback)
inline py::object pop_option(py::dict& options, const char* key, py::object fallback) {
  return options.attr("pop")(key, fallback);
}

// A read-only property whose getter returns a constant text.
inline void add_constant_property(py::handle cls, const char* name, const char* value) {
  py::cpp_function getter([value](py::object) { return py::str(value); }, py::arg("self"));
  py::setattr(cls, name, py::module_::import("builtins").attr("property")(getter));
}

// `a, b = value` with Python's errors.
inline std::pair<py::object, py::object> unpack_pair(py::handle value) {
  if (!py::hasattr(value, "__iter__") && !py::hasattr(value, "__getitem__")) {
    raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
  }
  py::object items[2];
  std::size_t count = 0;
  for (py::handle item : py::iter(value)) {
    if (count == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    items[count++] = py::reinterpret_borrow<py::object>(item);
  }
  if (count < 2) {
    raise(PyExc_ValueError,
          "not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
  }
  return {items[0], items[1]};
}

// A number converted with int(): numbers only (texts and other kinds are a TypeError naming
// the argument), a fractional value cut toward zero.
inline py::object int_of_number(py::handle value, const char* name) {
  require_number(value, name);
  return py::module_::import("builtins").attr("int")(value);
}

// `Cls(*args, **fixed, **extra)` where `extra` (a mapping) may not repeat a fixed keyword and
// may not be None, with Python's TypeErrors.
inline py::object call_with_extra(py::handle callable, const py::tuple& args, py::dict fixed,
                                  py::handle extra) {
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

// The text of `language` when it is a non-empty text, else the empty text.
inline py::str nonempty_language_or_empty(py::handle language) {
  if (py::isinstance<py::str>(language) && py::len(language) > 0) {
    return py::reinterpret_borrow<py::str>(language);
  }
  return py::str("");
}

}  // namespace velmora::pyb::engines
