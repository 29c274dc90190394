// Python module velmora_gui.core.model_page: the model management page's backend (ModelPage).
#include "module.h"
#include "unpack.h"
// Qt after pybind11.
#include "host_imports.h"
#include "logging.h"
#include "qt_convert.h"
#include "qt_host.h"
#include "qt_object.h"
#include "qt_slot.h"
#include "threads.h"
#include "velmora/qt/model_page.h"

namespace py = pybind11;
using namespace velmora;
using Page = qt::ModelPage;
using Owned = pyb::QtOwned<Page>;

namespace {

// The module is looked up on every call rather than held in a static.
py::object service() { return pyb::import_parking("velmora_engine.utils.model_service"); }
py::object constants() { return pyb::import_parking("velmora_gui.constants"); }

QString text(const py::handle& value, const char* name) { return pyb::to_qstring(value, name); }

// A Python error goes through the page as a pyb::PythonError: its text is the error's str()
// (for log lines and messages), a Python caller of the slot gets the original error back.
template <typename F>
auto with_gil(F&& fn) {
  // The GIL is held for all of fn, including the conversion of Python results into Qt values, so
  // the caller receives only C++ and Qt types.
  pyb::gil_acquire gil;
  try {
    return fn();
  } catch (py::error_already_set& e) {
    throw pyb::PythonError(e);
  }
}

// One progress event of the service, read as the page needs it.
qt::DownloadEvent read_event(const py::object& status, const py::object& payload) {
  // Each status is read differently. For "downloading", the payload must unpack into exactly two
  // values, current and total. For "downloading_detail", the payload must offer get(), with sizes
  // defaulting to 0 and a filename. For "finished", a filename is read only when the payload is a
  // dict. Any other status sets only status. For example, ("downloading", (512, 2048)) gives
  // current 512.0 and total 2048.0.
  qt::DownloadEvent event;
  event.status = text(status, "status");
  py::object int_type = pyb::import_parking("builtins").attr("int");
  auto filename_of = [](const py::object& map) {
    py::object name = map.attr("get")("filename");
    // A None filename becomes an empty QString. Any other value goes through str() first, so 3
    // becomes "3".
    return name.is_none() ? QString() : text(py::str(name), "filename");
  };
  if (event.status == "downloading") {
    const auto [current, total] = pyb::unpack<2>(payload);
    event.current = py::float_(current).cast<double>();
    event.total = py::float_(total).cast<double>();
  } else if (event.status == "downloading_detail") {
    // Python's int() is applied before float, so "1024" becomes 1024.0 and 1.9 becomes 1.0. A
    // value that int() rejects raises, and with_gil is not in use here.
    event.current = py::float_(int_type(payload.attr("get")("current_size", 0))).cast<double>();
    event.total = py::float_(int_type(payload.attr("get")("target_size", 0))).cast<double>();
    event.filename = filename_of(payload);
  } else if (event.status == "finished" && py::isinstance<py::dict>(payload)) {
    event.filename = filename_of(payload);
  }
  return event;
}

qt::ModelPageHost page_host(const pyb::ModuleGlobals& globals) {
  qt::ModelPageHost host;
  host.logger = pyb::gui_logger();
  host.list_downloadable_models = [](const QVariant& kind) {
    return with_gil([&] {
      // An invalid QVariant means no kind was given, and the service gets kind=None.
      py::object kind_arg =
          kind.isValid() ? py::object(pyb::from_qstring(kind.toString())) : py::object(py::none());
      py::object rows = service().attr("list_downloadable_models")(py::arg("kind") = kind_arg);
      QList<qt::OrderedMap> out;
      // Every row must convert to an ordered map, and a failure names list_downloadable_models()
      // in its message.
      for (py::handle row : rows)
        out.append(pyb::to_ordered_map(row, "list_downloadable_models()"));
      return out;
    });
  };
  host.install_status = [](const QString& model_id, const QString& distribution,
                           const QString& engine) {
    return with_gil([&] {
      py::object status = service().attr("get_model_install_status")(
          pyb::from_qstring(model_id), py::arg("distribution") = pyb::from_qstring(distribution),
          py::arg("engine") = pyb::from_qstring(engine));
      return pyb::to_ordered_map(status, "get_model_install_status()");
    });
  };
  host.download_model = [](const QString& model_id, const QString& distribution,
                           const QString& engine, const qt::DownloadProgressHandler& progress) {
    // The GIL is taken directly rather than through with_gil because errors from this call are
    // mapped to ModelDownloadFailure or Error instead of PythonError.
    pyb::gil_acquire gil;
    // The service calls this callback with the GIL held. The event is read under the GIL, and then
    // the GIL is released while the page's progress handler runs.
    py::cpp_function on_progress(
        [progress](const py::object& status, const py::object& payload) {
          const qt::DownloadEvent event = read_event(status, payload);
          pyb::gil_release nogil;
          progress(event);
        },
        py::arg("status"), py::arg("payload"));
    py::object svc = service();
    py::dict kwargs;
    kwargs["distribution"] = pyb::from_qstring(distribution);
    kwargs["engine"] = pyb::from_qstring(engine);
    kwargs["progress_callback"] = on_progress;
    try {
      // The model id is passed positionally, and distribution, engine and the callback are passed
      // as keywords.
      pyb::call_parking(svc.attr("download_model"), py::make_tuple(pyb::from_qstring(model_id)),
                        kwargs);
    } catch (py::error_already_set& e) {
      const std::string message = py::str(e.value()).cast<std::string>();
      // matches() also accepts subclasses of ModelDownloadError. Those become
      // ModelDownloadFailure, and every other Python error becomes Error. Both carry the
      // exception's str() as their message and carry e along.
      if (e.matches(svc.attr("ModelDownloadError"))) {
        pyb::throw_carrying(qt::ModelDownloadFailure(message), e);
      }
      pyb::throw_carrying(Error(message), e);
    }
  };
  host.remove_model = [](const QString& model_id, const QString& distribution,
                         const QString& engine) {
    return with_gil([&] {
      // Only the truth value of the service's result is returned.
      return pyb::truth(service().attr("remove_model")(
          pyb::from_qstring(model_id), py::arg("distribution") = pyb::from_qstring(distribution),
          py::arg("engine") = pyb::from_qstring(engine)));
    });
  };
  // text_call builds a callback with no arguments. name serves both as the service attribute to
  // call and as the label in conversion errors.
  auto text_call = [](const char* name) {
    return [name] { return with_gil([&] { return text(service().attr(name)(), name); }); };
  };
  host.refresh_model_catalog = text_call("refresh_model_catalog");
  host.model_catalog_path = text_call("get_model_catalog_path");
  host.model_dir = text_call("get_model_dir");
  // openfile is looked up through the module's globals, where the import at module setup placed
  // it.
  host.openfile = [globals](const QString& path) {
    with_gil([&] { globals.get("openfile")(pyb::from_qstring(path)); });
  };
  host.build_model_key = [](const QString& model_id, const QString& distribution,
                            const QString& engine) {
    return with_gil([&] {
      return text(constants().attr("build_model_key")(pyb::from_qstring(model_id),
                                                      pyb::from_qstring(distribution),
                                                      pyb::from_qstring(engine)),
                  "build_model_key()");
    });
  };
  // The size is converted from QVariant to a Python value before format_artifact_size sees it, and
  // the result must be a str.
  host.format_artifact_size = [](const QVariant& size) {
    return with_gil([&] {
      return text(constants().attr("format_artifact_size")(pyb::from_qvariant(size)),
                  "format_artifact_size()");
    });
  };
  // Download threads come from python_thread_factory.
  host.make_thread = pyb::python_thread_factory();
  return host;
}

}  // namespace

PYBIND11_MODULE(model_page, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});
  pyb::import_names(m, "velmora_gui.utils.shell_open", {"openfile"});

  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<Page>(
      m, "ModelPage",
      R"(The model management page's backend: rows of the downloadable model catalog with their
install state, one download at a time on a daemon thread, removal and the models folder.
Methods are the front end's slots; signals: modelCatalogChanged(), modelStatusChanged(row),
downloadProgress(modelId, distribution, percent, status, filename) and
downloadFinished(modelId, distribution, success, message), the download's from its threads.)");
  // The host is built by this lambda when an instance is constructed, so each page gets its own
  // host over the same module globals.
  pyb::def_backend_init(cls, [globals] { return page_host(globals); });
  cls.def_property_readonly("_active_download_key", [](Owned& self) {
    return pyb::from_qstring(pyb::call_slot(self, [](Page* o) { return o->activeDownloadKey(); }));
  });

  // The same three keyword arguments are reused by every slot that identifies a model by id,
  // distribution and engine.
  const auto triple =
      std::make_tuple(py::arg("model_id"), py::arg("distribution"), py::arg("engine"));
  pyb::def_slot(cls, "refreshModelCatalog", &Page::refreshModelCatalog);
  pyb::def_slot(cls, "getModelCatalogPath", &Page::getModelCatalogPath);
  pyb::def_slot(cls, "getDownloadableModels", &Page::downloadableRows, py::arg("kind") = "");
  pyb::def_slot(cls, "getModelInstallStatus", &Page::installStatusRow, triple);
  pyb::def_slot(cls, "refreshModelStatus", &Page::refreshStatusRow, triple);
  pyb::def_slot(cls, "downloadModel", &Page::downloadModel, triple);
  pyb::def_slot(cls, "_download_thread", &Page::_download_thread, triple);
  pyb::def_slot(cls, "removeModel", &Page::removeModel, triple);
  pyb::def_slot(cls, "getModelDir", &Page::getModelDir);
  pyb::def_slot(cls, "openModelDir", &Page::openModelDir);
  pyb::def_slot(cls, "_find_catalog_item", &Page::_find_catalog_item, triple);
  cls.def(
      "_build_catalog_row",
      [](Owned& self, const py::object& item, const py::object& status_override) {
        // item must be a str-keyed mapping. status_override is keyword-only, and None becomes an
        // empty OrderedMap.
        const qt::OrderedMap i = pyb::to_ordered_map(pyb::require_str_map(item, "item"), "item");
        const py::object s = pyb::optional_str_map(status_override, "status_override");
        const qt::OrderedMap status =
            s.is_none() ? qt::OrderedMap() : pyb::to_ordered_map(s, "status_override");
        return pyb::from_ordered_map(
            pyb::call_slot(self, [&](Page* o) { return o->_build_catalog_row(i, status); }));
      },
      py::arg("item"), py::kw_only(), py::arg("status_override") = py::none());
  pyb::def_slot(cls, "_emit_model_status", &Page::_emit_model_status, triple);
  cls.def_static(
      "_extract_filename",
      [](const py::object& detail) {
        // Anything other than a dict gives "" without calling the page's helper.
        if (!py::isinstance<py::dict>(detail)) return pyb::from_qstring(QString());
        return pyb::from_qstring(
            Page::_extract_filename(QVariant::fromValue(pyb::to_ordered_map(detail, "detail"))));
      },
      py::arg("detail"));
  cls.def_static(
      "_calculate_percent",
      [](const py::object& download, const py::object& installed) {
        const qt::OrderedMap d =
            pyb::to_ordered_map(pyb::require_str_map(download, "download"), "download");
        // Only the truth value of installed is passed on.
        return Page::_calculate_percent(d, pyb::truth(installed));
      },
      py::arg("download"), py::arg("installed"));
  // Only ModelPage is exported. The imported logger and openfile stay out of __all__.
  m.attr("__all__") = pyb::names({"ModelPage"});
}
