// Binding pieces shared by the audio modules: device records as dicts, the chunk queue and
// the library handles.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "module.h"
#include "threads.h"
#include "velmora/audio/backend.h"
#include "velmora/audio/device_records.h"
#include "velmora/audio/loopback_capture.h"

namespace velmora::pyb::audio_binding {

namespace audio = velmora::audio;

inline py::dict record_dict(const audio::DeviceRecord& r) {
  return from_json(audio::record_json(r));
}

inline py::object optional_record(const std::optional<audio::DeviceRecord>& r) {
  if (!r) return py::none();
  return record_dict(*r);
}

inline py::list record_list(const std::vector<audio::DeviceRecord>& records) {
  py::list out;
  for (const auto& r : records) out.append(record_dict(r));
  return out;
}

// An integer setting: an int as it is, another number cut to its whole part, anything else a
// TypeError naming it; a value beyond a C int an OverflowError.
inline int int_setting(py::handle value, const char* name) {
  return narrow_int<int>(require_whole_number(value, name));
}

// A read-write int property of a capture object, set through int_setting.
template <typename Class, typename Capture>
void def_int_setting(Class& cls, const char* name, int Capture::*member) {
  cls.def_property(
      name, [member](const Capture& c) { return c.*member; },
      [member, name](Capture& c, py::object v) { c.*member = int_setting(v, name); });
}

inline std::optional<std::int64_t> device_index_arg(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return require_whole_number(value, "device_index");
}

// A name setting (source type, platform): any str, kept exactly, lone surrogates included (such
// a name matches none the core knows, as in Python), and given back as the same str.
inline std::string name_setting(py::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) return require_str(value, name);  // the TypeError
  py::object bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
}

inline py::str name_value(const std::string& text) {
  PyObject* str =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!str) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

// A start method for Python: the device index checked, then the start without the GIL.
template <typename Capture>
auto start_method(void (Capture::*start)(std::optional<std::int64_t>)) {
  return [start](Capture& capture, py::object device_index) {
    auto index = device_index_arg(device_index);
    gil_release nogil;
    (capture.*start)(index);
  };
}

// A device question for Python: `query` runs without the GIL, `convert` turns its answer into
// Python objects.
template <typename Capture, typename Answer, typename Convert>
auto query_method(Answer (Capture::*query)(), Convert convert) {
  return [query, convert](Capture& capture) {
    Answer answer;
    {
      gil_release nogil;
      answer = (capture.*query)();
    }
    return convert(answer);
  };
}

// `obj.<method>()` on a temporary object, which is closed in every case: an error of the call
// reaches the caller after the close.
inline py::object call_then_close(const py::object& obj, const char* method) {
  try {
    py::object result = obj.attr(method)();
    obj.attr("close")();
    return result;
  } catch (...) {
    obj.attr("close")();
    throw;
  }
}

inline py::object chunk_or_none(const std::optional<std::string>& chunk) {
  if (!chunk) return py::none();
  return py::bytes(*chunk);
}

// The chunk queue, with the queue.Queue methods a reader uses. Bound in each audio module on
// its own (module-local), so no module needs another one loaded.
inline void bind_chunk_queue(py::module_& m) {
  using Queue = audio::ChunkQueue;
  py::class_<Queue, std::shared_ptr<Queue>> queue(
      m, "ChunkQueue", py::module_local(), "Unbounded thread-safe FIFO of audio chunks (bytes).");
  def_queue_reads(
      queue, [](Queue& q) -> Queue& { return q; },
      [](const std::string& chunk) { return py::bytes(chunk); });
  queue
      .def(
          "put", [](Queue& q, py::bytes item, py::object, py::object) { q.put(std::string(item)); },
          py::arg("item"), py::arg("block") = true, py::arg("timeout") = py::none())
      .def(
          "put_nowait", [](Queue& q, py::bytes item) { q.put(std::string(item)); }, py::arg("item"))
      .def("full", [](const Queue&) { return false; });
}

// Opaque handles for an audio library instance and an input stream.
inline void bind_handles(py::module_& m) {
  py::class_<audio::AudioLibrary, std::shared_ptr<audio::AudioLibrary>>(
      m, "AudioLibraryInstance", py::module_local(), "One initialisation of the audio library.");
  py::class_<audio::InputStream, std::shared_ptr<audio::InputStream>>(
      m, "InputStream", py::module_local(), "An open input stream.");
}

template <typename T>
py::object handle_or_none(const std::shared_ptr<T>& p) {
  if (!p) return py::none();
  return py::cast(p);
}

}  // namespace velmora::pyb::audio_binding
