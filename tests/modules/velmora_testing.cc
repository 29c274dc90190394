// Python module velmora_testing: the helper layer, exposed so tests can hold it to Python's
// own behaviour. Not part of the installed packages.
#include <thread>

#include "module.h"
#include "threads.h"
#include "velmora/common/error.h"
#include "velmora/common/files.h"

namespace py = pybind11;
using namespace velmora;

PYBIND11_MODULE(velmora_testing, m) {
  pyb::init_module(m);

  // Each wrapper hands the object to one helper with a fixed second argument. Python sees the
  // helper's result or the exception it raises.
  m.def("require_str", [](py::object v) { return pyb::require_str(v, "value"); });
  m.def("optional_str", [](py::object v) { return pyb::optional_str(v, "value"); });
  m.def("require_str_or_path", [](py::object v) { return pyb::require_str_or_path(v, "path"); });
  m.def("require_str_map", [](py::object v) { return pyb::require_str_map(v, "mapping"); });
  m.def("require_number", [](py::object v) { return pyb::require_number(v, "number"); });
  m.def("require_int", [](py::object v) { return pyb::require_int(v, "count"); });
  m.def("whole_number", [](py::object v) { return pyb::whole_number(v, "count"); });
  m.def("require_whole_number", [](py::object v) { return pyb::require_whole_number(v, "count"); });
  // The value is first required to be a whole number and then narrowed to a 32-bit signed or
  // unsigned int.
  m.def("narrow_int32",
        [](py::object v) { return pyb::narrow_int<int>(pyb::require_whole_number(v, "count")); });
  m.def("narrow_uint32", [](py::object v) {
    return pyb::narrow_int<unsigned int>(pyb::require_whole_number(v, "count"));
  });
  m.def("path_bytes", [](py::object v) { return py::bytes(pyb::require_str_or_path(v, "path")); });
  m.def("path_str_bytes", [](py::object v) { return py::bytes(pyb::require_path_str(v, "path")); });
  m.def("path_round_trip",
        [](py::object v) { return pyb::path_str(pyb::require_str_or_path(v, "path")); });
  m.def("truth", [](py::object v) { return pyb::truth(v); });
  m.def(
      "keyword_only", [](py::object a, py::object b) { return py::make_tuple(a, b); }, py::arg("a"),
      py::kw_only(), py::arg("b") = py::none());

  m.def("raise_value_error", [](std::string msg) { pyb::raise(PyExc_ValueError, msg); });
  // Only Python exceptions from fn are caught and handed to raise_from. If fn succeeds, the call
  // returns None.
  m.def("raise_from_call", [](py::object fn, py::object type, std::string msg) {
    try {
      fn();
    } catch (py::error_already_set& e) {
      pyb::raise_from(type, msg, e);
    }
  });
  // raise_from_current works on the exception in flight, so it is called inside the handler while
  // the C++ exception is still current.
  m.def("raise_from_cpp", [](std::string inner, std::string msg) {
    try {
      throw std::invalid_argument(inner);
    } catch (...) {
      pyb::raise_from_current(PyExc_RuntimeError, msg);
    }
  });
  m.def("raise_os_error", [](std::string filename) { throw_os_error(ENOENT, filename); });
  pyb::add_exception_class(m, "SampleError", PyExc_RuntimeError, "A sample error class.");

  // name has no default and size defaults to 0. tags gets builtins.list as its fourth item instead
  // of a plain default. The final flag is false here and true for FrozenRecord.
  pyb::add_dataclass(m, "PlainRecord",
                     {{"name", "str"},
                      {"size", "int", py::int_(0)},
                      {"tags", "list", std::nullopt, py::module_::import("builtins").attr("list")}},
                     false);
  pyb::add_dataclass(m, "FrozenRecord", {{"model_id", "str"}, {"path", "str"}}, true);

  py::object base = py::module_::import("collections").attr("UserDict");
  py::object sub = pyb::add_subclass(m, "CountingDict", py::make_tuple(base));
  pyb::add_method(sub, "count_keys", [](py::object self) { return py::len(self.attr("data")); });
  // The base initializer runs first so self.data exists for count_keys; the object is then marked
  // as built by this code.
  pyb::add_method(sub, "__init__", [base](py::object self, py::object initial) {
    base.attr("__init__")(self, initial);
    self.attr("created_in_cpp") = true;
  });

  m.def("dumps", [](py::object v) { return pyb::dumps_indent2(v); });
  m.def("float_repr", [](double v) { return json::float_repr(v); });
  // The value goes to the JSON form and straight back.
  m.def("round_trip", [](py::object v) { return pyb::from_json(pyb::to_json(v)); });

  m.def(
      "replace_atomically",
      [](std::string path, py::bytes data, std::optional<int> mode) {
        std::string bytes = data;
        py::gil_scoped_release nogil;
        std::optional<std::filesystem::perms> perms;
        if (mode) perms = static_cast<std::filesystem::perms>(*mode);
        files::replace_atomically(path, bytes, perms);
      },
      py::arg("path"), py::arg("data"), py::arg("mode") = py::none());
  // The writer puts the head out and then throws, so tests can see what replace_atomically leaves
  // behind when a writer fails partway.
  m.def("replace_failing_midway", [](std::string path, py::bytes head) {
    std::string bytes = head;
    py::gil_scoped_release nogil;
    files::replace_atomically(path, [&](std::ostream& out) {
      out << bytes;
      throw std::runtime_error("writer failed");
    });
  });

  m.def("log_from_thread", [](py::object logger, std::string message) {
    // The logger is converted while the GIL is held. The emit then runs on a fresh C++ thread
    // without it, and join returns only after the thread ends, so the captured locals stay valid.
    log::Logger sink = pyb::logger_from(logger);
    py::gil_scoped_release nogil;
    std::thread([&] { log::emit(sink, log::Level::kWarning, message); }).join();
  });
  m.def("log_failure_of", [](py::object logger, py::object fn) {
    // catching runs fn and returns its exception, if any. Only a failure is logged, with a fixed
    // message and the error attached.
    const std::exception_ptr error = catching([&] { fn(); });
    if (error) log::emit(pyb::logger_from(logger), log::Level::kException, "任务失败", error);
  });
  // Logs from inside a catch-all handler, again and again, without the GIL between lines: what a
  // worker's failure path does when the interpreter exits under it.
  m.def("log_from_handlers_forever", [](py::object logger) {
    log::Logger sink = pyb::logger_from(logger);
    // The loop never ends by itself, so only an exception from rethrow_if_thread_ends or from emit
    // leaves it. That check runs before each emit.
    pyb::gil_release nogil;
    for (;;) {
      try {
        throw std::runtime_error("worker failed");
      } catch (...) {
        rethrow_if_thread_ends();
        log::emit(sink, log::Level::kError, "worker failed");
      }
    }
  });
  m.def("log_to_gui",
        [](std::string message) { log::emit(pyb::gui_logger(), log::Level::kError, message); });

  // A queue fed by a C++ thread; get waits with the GIL released.
  struct Feed {
    BlockingQueue<std::string> queue;
    std::thread producer;
    // The producer holds a reference to this Feed, so the destructor joins it before the queue is
    // destroyed.
    ~Feed() {
      if (producer.joinable()) producer.join();
    }
  };
  py::class_<Feed>(m, "Feed")
      .def(py::init<>())
      .def("start",
           [](Feed& f, int count, double delay) {
             // Each item is put after sleeping delay seconds, named item0, item1 and so on.
             f.producer = std::thread([&f, count, delay] {
               for (int i = 0; i < count; ++i) {
                 std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                 f.queue.put("item" + std::to_string(i));
               }
             });
           })
      .def(
          "get",
          [](Feed& f, py::object block, py::object timeout) -> py::object {
            auto item = pyb::queue_get(f.queue, block, timeout);
            // An empty result from queue_get becomes None. Items come back as bytes, not str.
            if (!item) return py::none();
            return py::bytes(*item);
          },
          py::arg("block") = true, py::arg("timeout") = py::none())
      .def("wake", [](Feed& f) { f.queue.wake_all(); })
      .def("join", [](Feed& f) {
        // The GIL is dropped while waiting, so Python threads keep running until the producer
        // ends.
        py::gil_scoped_release nogil;
        if (f.producer.joinable()) f.producer.join();
      });

  m.def("run_in_python_thread", [](py::object fn, std::string name) {
    auto call = pyb::callback_from<int>(fn);
    py::object t = pyb::make_thread(
        [call] {
          // The body drops the GIL before making the call, so the wrapped callback runs without
          // the lock held.
          py::gil_scoped_release nogil;
          call(42);
        },
        name, true);
    t.attr("start")();
    return t;
  });

  // Worker threads of the helper layer: `fn` is called with the interpreter lock, then the body
  // throws `error` when it is not empty.
  py::class_<WorkerThread, std::shared_ptr<WorkerThread>>(m, "Worker")
      .def_property_readonly(
          "thread", [](const std::shared_ptr<WorkerThread>& w) { return pyb::thread_object(w); })
      .def("start", &WorkerThread::start, py::call_guard<pyb::gil_release>())
      .def("join_for", &WorkerThread::join_for, py::call_guard<pyb::gil_release>())
      .def("is_alive", &WorkerThread::is_alive, py::call_guard<pyb::gil_release>())
      .def("error", [](const WorkerThread& w) -> py::object {
        // None means the worker ended without an error. Otherwise the error's text comes back as
        // str.
        if (!w.error()) return py::none();
        return py::str(exception_text(w.error()));
      });
  m.def("make_worker", [](py::object fn, std::string name, bool daemon, std::string error) {
    auto held = pyb::share_object(std::move(fn));
    return pyb::python_thread_factory()(
        [held, error] {
          {
            // The GIL scope closes before error is thrown, so the throw happens without the lock.
            pyb::gil_acquire gil;
            (*held)();
          }
          if (!error.empty()) throw std::runtime_error(error);
        },
        name, daemon);
  });
}
