// Python module velmora_gui.core.task_browser: the task-history page's backend (TaskBrowser).
#include <cerrno>

#include "module.h"
#include "unpack.h"
// Qt after pybind11.
#include "host_imports.h"
#include "qt_convert.h"
#include "qt_host.h"
#include "qt_object.h"
#include "qt_slot.h"
#include "threads.h"
#include "velmora/qt/task_browser.h"

namespace py = pybind11;
using namespace velmora;
using Browser = qt::TaskBrowser;
using Owned = pyb::QtOwned<Browser>;

namespace {

// Runs `fn` with the GIL; FileNotFoundError becomes the core's ENOENT error, any other Python
// error a velmora::Error with the error's text; either carries the Python error (for the stack
// of an exception-level log line).
template <typename F>
auto host_call(F&& fn) {
  // The GIL is held for the whole call, including the handler's reading of the error text.
  pyb::gil_acquire gil;
  try {
    return fn();
  } catch (py::error_already_set& e) {
    // The text is taken before the type is matched, so both branches carry the same message.
    const std::string text = py::str(e.value()).cast<std::string>();
    if (e.matches(PyExc_FileNotFoundError)) {
      // A Python FileNotFoundError becomes an OsError with errno ENOENT; throw_carrying keeps e
      // attached to the thrown error.
      pyb::throw_carrying(OsError(ENOENT, text, {}, text), e);
    }
    // Every other Python error reaches here, including ones outside Exception such as
    // KeyboardInterrupt, because the handler catches all error_already_set.
    pyb::throw_carrying(Error(text), e);
  }
}

// The cast back to py::object is sound only for hosts from browser_host, which stores a shared
// SimpleNamespace in services through share_object.
py::object services_of(const Browser& browser) {
  return *std::static_pointer_cast<py::object>(browser.host().services);
}

// Every lazy import of a host module in this file goes through this one helper.
py::object host_module(const char* name) { return pyb::import_parking(name); }

// The progress payload as (current, total).
std::pair<double, double> progress_values(py::handle info) {
  // A tuple or list must hold exactly two items (unpack<2>), and each must be a number; for
  // example (30, 120) gives {30.0, 120.0}.
  if (py::isinstance<py::tuple>(info) || py::isinstance<py::list>(info)) {
    const auto [current, total] = pyb::unpack<2>(info);
    return {pyb::require_number(current, "current"), pyb::require_number(total, "total")};
  }
  // Dict values pass through Python's int() first, so {"current_size": "40"} with no target_size
  // gives {40.0, 100.0}, and a fractional size is truncated.
  if (py::isinstance<py::dict>(info)) {
    py::dict map = py::reinterpret_borrow<py::dict>(info);
    py::object int_type = pyb::import_parking("builtins").attr("int");
    const double current = map.contains("current_size")
                               ? py::float_(int_type(map["current_size"])).cast<double>()
                               : 0.0;
    const double total = map.contains("target_size")
                             ? py::float_(int_type(map["target_size"])).cast<double>()
                             : 100.0;
    return {current, total};
  }
  // Any other payload, None included, reports 0 of 100.
  return {0.0, 100.0};
}

// The output directory is resolved first because the task manager, the engine and the history
// index are all built from it.
qt::TaskBrowserHost browser_host(const pyb::ModuleGlobals& globals) {
  qt::TaskBrowserHost host;
  host.logger = pyb::gui_logger();
  host.presets = pyb::backend_host(globals);
  py::object output_dir =
      host_module("velmora_gui.utils.deploy_env").attr("get_runtime_output_dir")();
  // The text form goes into the host and into the TaskManager and VelmoraEngine constructors;
  // HistoryIndex and ns.output_dir get the original Python object.
  const std::string output_text = pyb::require_str_or_path(output_dir, "get_runtime_output_dir()");
  host.output_dir = QString::fromStdString(output_text);
  py::object ns = py::module_::import("types").attr("SimpleNamespace")();
  ns.attr("output_dir") = output_dir;
  ns.attr("task_manager") = globals.get("TaskManager")(output_text);
  ns.attr("engine") = globals.get("VelmoraEngine")(output_text);
  py::object index = host_module("velmora_gui.core.history_index")
                         .attr("HistoryIndex")(py::arg("output_dir") = output_dir);
  ns.attr("index_store") = index;
  // The same HistoryIndex is reachable from Python as index_store and from C++ as host.index; the
  // cast fails unless the Python object wraps a history::HistoryIndex.
  host.index = index.cast<std::shared_ptr<history::HistoryIndex>>();
  // held is captured by the callbacks below and looked up on every call, so rebinding task_manager
  // or engine through the Python properties changes what later calls use.
  auto held = pyb::share_object(ns);
  host.services = held;

  // Each callback enters Python through host_call, so a Python failure reaches the core as a
  // velmora error and not as a raw Python exception.
  host.load_task = [held](const QString& id) {
    return host_call([&] {
      py::object session = held->attr("task_manager").attr("load_task")(pyb::from_qstring(id));
      return pyb::to_ordered_map(session, "load_task()");
    });
  };
  host.delete_task = [held](const QString& id) {
    return host_call([&] {
      // The Python return value is reduced to a bool with pyb::truth.
      return pyb::truth(held->attr("task_manager").attr("delete_task")(pyb::from_qstring(id)));
    });
  };
  host.set_task_description = [held](const QString& id, const QString& description) {
    host_call([&] {
      held->attr("task_manager")
          .attr("set_task_description")(pyb::from_qstring(id), pyb::from_qstring(description));
    });
  };
  // The config makes a round trip through a Python dict and is converted back into an ordered map.
  host.upgrade_config = [](const qt::OrderedMap& config) {
    return host_call([&] {
      py::object upgraded = host_module("velmora_engine.utils.model_service")
                                .attr("upgrade_legacy_task_config")(pyb::from_ordered_map(config));
      return pyb::to_ordered_map(upgraded, "upgrade_legacy_task_config()");
    });
  };
  host.format_model_label = [globals](const qt::OrderedMap& config) {
    return host_call([&] {
      py::object label = host_module("velmora_gui.constants")
                             .attr("format_model_label")(pyb::from_ordered_map(config));
      return QString::fromStdString(py::str(label).cast<std::string>());
    });
  };
  // The constant is read again on every call; a value that is not an int fails in require_int.
  host.default_page_size = [] {
    return host_call([] {
      return pyb::require_int(
          host_module("velmora_gui.constants").attr("TASK_LIST_PAGE_SIZE_DEFAULT"),
          "TASK_LIST_PAGE_SIZE_DEFAULT");
    });
  };
  host.openfile = [globals](const QString& path) {
    // Whatever openfile returns is discarded.
    host_call([&] { globals.get("openfile")(pyb::from_qstring(path)); });
  };
  host.translator_kwargs = [](const QString& type) {
    return host_call([&] {
      py::object kwargs = host_module("velmora_gui.utils.translator_setup")
                              .attr("get_translator_kwargs")(pyb::from_qstring(type));
      return pyb::to_ordered_map(kwargs, "get_translator_kwargs()");
    });
  };
  host.actual_translator_type = [](const QString& type) {
    return host_call([&] {
      return pyb::to_qstring(host_module("velmora_gui.utils.translator_setup")
                                 .attr("get_actual_translator_type")(pyb::from_qstring(type)),
                             "get_actual_translator_type()");
    });
  };
  host.proxy_url = [] {
    return host_call([] {
      return pyb::to_qvariant(
          host_module("velmora_gui.utils.translator_setup").attr("get_proxy_url")(),
          "get_proxy_url()");
    });
  };
  // The engine's retranscribe runs on the calling thread and holds the GIL until it returns;
  // progress reaches the core through the callback built below.
  host.retranscribe = [held](const qt::RetranscribeRequest& request,
                             const qt::RetranscribeProgress& progress) {
    host_call([&] {
      // The callback converts its arguments while it holds the GIL and releases it only around
      // progress, so the C++ handler runs without the GIL.
      py::cpp_function callback(
          [progress](const py::object& status, const py::object& progress_info) {
            const QString text = pyb::to_qstring(status, "status");
            // For example, a progress_info of (30, 120) passes current 30 and total 120 to
            // progress_percent.
            const auto [current, total] = progress_values(progress_info);
            pyb::gil_release nogil;
            progress(text, qt::progress_percent(current, total));
          },
          py::arg("status"), py::arg("progress_info"));
      py::dict kwargs;
      kwargs["task_id"] = pyb::from_qstring(request.task_id);
      kwargs["translate"] = request.translate;
      kwargs["translator_type"] = pyb::from_qstring(request.translator_type);
      kwargs["progress_callback"] = callback;
      kwargs["model_id"] = pyb::from_qstring(request.model_id);
      kwargs["distribution"] = pyb::from_qstring(request.distribution);
      kwargs["engine"] = pyb::from_qstring(request.engine);
      // Translator settings are added after the fixed keys, so a setting with the same name, such
      // as engine, replaces the fixed value.
      for (const auto& [key, value] : request.translator_settings.entries()) {
        kwargs[pyb::from_qstring(key)] = pyb::from_qvariant(value);
      }
      // All arguments are passed as keywords; the positional tuple is empty.
      pyb::call_parking(held->attr("engine").attr("retranscribe"), py::tuple(), kwargs);
    });
  };
  host.make_thread = pyb::python_thread_factory();
  return host;
}

}  // namespace

// The imports put their names into the module globals that browser_host reads through
// ModuleGlobals; history_index is imported at load time ahead of its use in browser_host.
PYBIND11_MODULE(task_browser, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.config", {"cfg"});
  pyb::import_names(m, "velmora_gui.utils.common", {"generate_id"});
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});
  pyb::import_names(m, "velmora_gui.utils.shell_open", {"openfile"});
  pyb::import_names(m, "velmora_gui.core.task_manager", {"TaskManager"});
  pyb::import_names(m, "velmora_gui.core.engine_facade", {"VelmoraEngine"});
  py::module_::import("velmora_gui.core.history_index");

  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<Browser>(
      m, "TaskBrowser",
      R"(The task-history page's backend: the task list from the SQLite index, task details,
deletion and descriptions through the host's task manager, one re-transcription at a time on a
daemon thread, output folders and duration texts. Methods are the front end's slots; signals:
taskListChanged(), retranscribeProgress(taskId, percent, status),
retranscribeFinished(taskId, success, message), the last two from the worker's thread.)");
  // Each TaskBrowser instance gets its own host, services namespace and HistoryIndex.
  pyb::def_backend_init(cls, [globals] { return browser_host(globals); });
  cls.def_property_readonly(
      "_output_dir", [](Owned& self) { return services_of(*self.get()).attr("output_dir"); });
  // The setter rebinds the attribute on the shared namespace, so the load, delete and description
  // callbacks use the new object from their next call on.
  cls.def_property(
      "_task_manager", [](Owned& self) { return services_of(*self.get()).attr("task_manager"); },
      [](Owned& self, py::object v) { services_of(*self.get()).attr("task_manager") = v; });
  cls.def_property(
      "_engine", [](Owned& self) { return services_of(*self.get()).attr("engine"); },
      [](Owned& self, py::object v) { services_of(*self.get()).attr("engine") = v; });
  cls.def_property_readonly(
      "_index_store", [](Owned& self) { return services_of(*self.get()).attr("index_store"); });
  // The task id is copied out as a Python str; the C++ side decides what is returned when no
  // re-transcription is running.
  cls.def_property_readonly("_retranscribing_task", [](Owned& self) {
    return pyb::from_qstring(self.get()->getRetranscribingTask());
  });

  pyb::def_slot(cls, "prepareIndex", &Browser::prepareIndex);
  pyb::def_slot(cls, "clearCache", &Browser::clearCache);
  pyb::def_slot(cls, "listTasks", &Browser::taskList);
  pyb::def_slot(cls, "queryTasks", &Browser::taskPage, py::arg("time_range"),
                py::arg("audio_source"), py::arg("search_text"), py::arg("page"),
                py::arg("page_size"));
  pyb::def_slot(cls, "rebuildIndex", &Browser::rebuildIndex);
  pyb::def_slot(cls, "onTaskSessionCreated", &Browser::onTaskSessionCreatedMap,
                py::arg("task_data"));
  pyb::def_slot(cls, "onTaskSaved", &Browser::onTaskSavedMap, py::arg("task_data"));
  // run_args is shared, so retranscribe and _retranscribe_thread take the same three keyword
  // names.
  const auto task_id = py::arg("task_id");
  const auto run_args = std::make_tuple(task_id, py::arg("translate"), py::arg("template_id"));
  pyb::def_slot(cls, "loadTask", &Browser::taskDetail, task_id);
  pyb::def_slot(cls, "deleteTask", &Browser::deleteTask, task_id);
  pyb::def_slot(cls, "setTaskDescription", &Browser::setTaskDescription, task_id,
                py::arg("description"));
  pyb::def_slot(cls, "retranscribe", &Browser::retranscribe, run_args);
  pyb::def_slot(cls, "_retranscribe_thread", &Browser::_retranscribe_thread, run_args);
  pyb::def_slot(cls, "getOutputDir", &Browser::getOutputDir);
  pyb::def_slot(cls, "openOutputDir", &Browser::openOutputDir);
  pyb::def_slot(cls, "openTaskDir", &Browser::openTaskDir, task_id);
  pyb::def_slot(cls, "isRetranscribing", &Browser::isRetranscribing);
  pyb::def_slot(cls, "getRetranscribingTask", &Browser::getRetranscribingTask);
  // Number<"seconds"> is applied to the argument before formatDuration runs; the same lambda backs
  // both the static method and the slot.
  auto format_duration = [](pyb::Number<"seconds"> seconds) {
    return pyb::from_qstring(Browser::formatDuration(seconds));
  };
  cls.def_static("formatDuration", format_duration, py::arg("seconds"));
  // The slot form ignores the instance and returns the same text as the static formatDuration.
  cls.def(
      "formatDurationSlot",
      [format_duration](Owned&, pyb::Number<"seconds"> seconds) {
        return format_duration(seconds);
      },
      py::arg("seconds"));
  m.attr("__all__") = pyb::names({"TaskBrowser"});
}
