// Python module velmora_gui.core.caption_styles: the subtitle theme backend (CaptionStyles).
#include "module.h"
// Qt after pybind11.
#include <QGuiApplication>

#include "host_imports.h"
#include "qt_convert.h"
#include "qt_host.h"
#include "qt_object.h"
#include "velmora/qt/caption_styles.h"

namespace py = pybind11;
using namespace velmora;
using Owned = pyb::QtOwned<qt::CaptionStyles>;

namespace {

constexpr const char* kClassDoc =
    R"(Subtitle themes ("subtitle.theme", one table per id) and the current subtitle settings
("subtitle.current") in the host's configuration; a default theme is stored on construction.
Methods are the front end's slots; signals: themeListChanged(), currentThemeChanged(theme).)";

// The fonts need a QGuiApplication (Qt aborts without one).
void require_gui_application() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    throw std::runtime_error("getSystemFonts needs a QGuiApplication");
  }
}

py::list int_list(const QList<int>& values) {
  py::list out;
  for (int v : values) out.append(v);
  return out;
}

}  // namespace

PYBIND11_MODULE(caption_styles, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.config", {"cfg"});
  pyb::import_names(m, "velmora_gui.utils.common", {"generate_id"});
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});
  m.attr("DEFAULT_THEME") = pyb::from_ordered_map(qt::CaptionStyles::defaultTheme());
  m.attr("DEFAULT_CURRENT") = pyb::from_ordered_map(qt::CaptionStyles::defaultCurrent());

  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<qt::CaptionStyles>(m, "CaptionStyles", kClassDoc);
  cls.def(py::init([globals](const py::object& parent) {
            QObject* qparent = pyb::qobject_parent(parent);
            qt::BackendHost host = pyb::backend_host(globals);
            qt::CaptionStyles* object = nullptr;
            {
              pyb::gil_release nogil;
              qt::ScopedRethrow rethrow;
              object = new qt::CaptionStyles(std::move(host), qparent);
            }
            return pyb::own(object);
          }),
          py::arg("parent") = py::none());

  cls.def("getThemeList", [](Owned& self) {
    return pyb::from_ordered_maps(pyb::call_slot(self, [](auto* o) { return o->themeList(); }));
  });
  cls.def(
      "getTheme",
      [](Owned& self, const py::object& theme_id) {
        const QString id = pyb::to_qstring(theme_id, "theme_id");
        return pyb::from_ordered_map(pyb::call_slot(self, [&](auto* o) { return o->theme(id); }));
      },
      py::arg("theme_id"));
  cls.def("getCurrentTheme", [](Owned& self) {
    return pyb::from_ordered_map(pyb::call_slot(self, [](auto* o) { return o->currentTheme(); }));
  });
  cls.def(
      "setCurrentTheme",
      [](Owned& self, const py::object& theme_id) {
        const QString id = pyb::to_qstring(theme_id, "theme_id");
        pyb::call_slot(self, [&](auto* o) { o->setCurrentTheme(id); });
      },
      py::arg("theme_id"));
  cls.def(
      "createTheme",
      [](Owned& self, const py::object& theme_data) {
        const qt::OrderedMap data = pyb::to_ordered_map(theme_data, "theme_data");
        return pyb::from_qstring(
            pyb::call_slot(self, [&](auto* o) { return o->createThemeFrom(data); }));
      },
      py::arg("theme_data"));
  cls.def(
      "updateTheme",
      [](Owned& self, const py::object& theme_id, const py::object& theme_data) {
        const QString id = pyb::to_qstring(theme_id, "theme_id");
        const qt::OrderedMap data = pyb::to_ordered_map(theme_data, "theme_data");
        return pyb::call_slot(self, [&](auto* o) { return o->updateThemeFrom(id, data); });
      },
      py::arg("theme_id"), py::arg("theme_data"));
  cls.def(
      "deleteTheme",
      [](Owned& self, const py::object& theme_id) {
        const QString id = pyb::to_qstring(theme_id, "theme_id");
        return pyb::call_slot(self, [&](auto* o) { return o->deleteTheme(id); });
      },
      py::arg("theme_id"));
  cls.def("getCurrentConfig", [](Owned& self) {
    return pyb::from_ordered_map(pyb::call_slot(self, [](auto* o) { return o->currentConfig(); }));
  });
  cls.def(
      "saveCurrentConfig",
      [](Owned& self, const py::object& key, const py::object& value) {
        const QString k = pyb::to_qstring(key, "key");
        const QVariant v = pyb::to_qvariant(value, "value");
        pyb::call_slot(self, [&](auto* o) { o->saveCurrentConfig(k, v); });
      },
      py::arg("key"), py::arg("value"));
  cls.def("getOverlayPosition", [](Owned& self) {
    return pyb::from_ordered_map(
        pyb::call_slot(self, [](auto* o) { return o->overlayPosition(); }));
  });
  cls.def(
      "saveOverlayPosition",
      [](Owned& self, const py::object& x, const py::object& y) {
        const int px = static_cast<int>(pyb::require_int(x, "x"));
        const int py_ = static_cast<int>(pyb::require_int(y, "y"));
        pyb::call_slot(self, [&](auto* o) { o->saveOverlayPosition(px, py_); });
      },
      py::arg("x"), py::arg("y"));
  cls.def("getSystemFonts", [](Owned& self) {
    require_gui_application();
    return pyb::from_qvariant(pyb::call_slot(self, [](auto* o) { return o->getSystemFonts(); }));
  });
  cls.def("getFontSizeOptions",
          [](Owned&) { return int_list(qt::CaptionStyles::fontSizeOptions()); });
  cls.def("getOpacityOptions",
          [](Owned&) { return int_list(qt::CaptionStyles::opacityOptions()); });

  m.attr("__all__") = pyb::names({"CaptionStyles", "DEFAULT_THEME", "DEFAULT_CURRENT"});
}
