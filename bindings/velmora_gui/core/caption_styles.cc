// Python module velmora_gui.core.caption_styles: the subtitle theme backend (CaptionStyles).
#include "module.h"
// Qt after pybind11.
#include <QGuiApplication>

#include "host_imports.h"
#include "qt_convert.h"
#include "qt_host.h"
#include "qt_object.h"
#include "qt_slot.h"
#include "velmora/qt/caption_styles.h"

namespace py = pybind11;
using namespace velmora;
using Owned = pyb::QtOwned<qt::CaptionStyles>;

namespace {

// The fonts need a QGuiApplication (Qt aborts without one).
void require_gui_application() {
  // qobject_cast yields null both when no application exists and when the application is only a
  // QCoreApplication. In both cases this throws, which pybind11 turns into a Python RuntimeError,
  // instead of letting Qt abort.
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
  // These imported names go into the module's globals, which the ModuleGlobals below wraps for
  // backend_host.
  pyb::import_names(m, "velmora_gui.config", {"cfg"});
  pyb::import_names(m, "velmora_gui.utils.common", {"generate_id"});
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});
  m.attr("DEFAULT_THEME") = pyb::from_ordered_map(qt::CaptionStyles::defaultTheme());
  m.attr("DEFAULT_CURRENT") = pyb::from_ordered_map(qt::CaptionStyles::defaultCurrent());

  // reinterpret_borrow takes a new reference to the module, so the captured globals keep the
  // module alive for as long as the constructor lambda exists.
  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<qt::CaptionStyles>(
      m, "CaptionStyles",
      R"(Subtitle themes ("subtitle.theme", one table per id) and the current subtitle settings
("subtitle.current") in the host's configuration; a default theme is stored on construction.
Methods are the front end's slots; signals: themeListChanged(), currentThemeChanged(theme).)");
  cls.def(py::init([globals](const py::object& parent) {
            QObject* qparent = pyb::qobject_parent(parent);
            // The host is built while the GIL is still held. The Python-free part, constructing
            // the object, comes after it is released.
            qt::BackendHost host = pyb::backend_host(globals);
            qt::CaptionStyles* object = nullptr;
            {
              // Construction runs without the GIL. Per the class docstring, this step stores a
              // default theme in the host's configuration.
              pyb::gil_release nogil;
              qt::ScopedRethrow rethrow;
              object = new qt::CaptionStyles(std::move(host), qparent);
            }
            return pyb::own(object);
          }),
          py::arg("parent") = py::none());

  using Styles = qt::CaptionStyles;
  pyb::def_slot(cls, "getThemeList", &Styles::themeList);
  pyb::def_slot(cls, "getTheme", &Styles::theme, py::arg("theme_id"));
  pyb::def_slot(cls, "getCurrentTheme", &Styles::currentTheme);
  pyb::def_slot(cls, "setCurrentTheme", &Styles::setCurrentTheme, py::arg("theme_id"));
  pyb::def_slot(cls, "createTheme", &Styles::createThemeFrom, py::arg("theme_data"));
  pyb::def_slot(cls, "updateTheme", &Styles::updateThemeFrom, py::arg("theme_id"),
                py::arg("theme_data"));
  pyb::def_slot(cls, "deleteTheme", &Styles::deleteTheme, py::arg("theme_id"));
  pyb::def_slot(cls, "getCurrentConfig", &Styles::currentConfig);
  pyb::def_slot(cls, "saveCurrentConfig", &Styles::saveCurrentConfig, py::arg("key"),
                py::arg("value"));
  pyb::def_slot(cls, "getOverlayPosition", &Styles::overlayPosition);
  pyb::def_slot(cls, "saveOverlayPosition", &Styles::saveOverlayPosition, py::arg("x"),
                py::arg("y"));
  // This method is bound by hand rather than through def_slot, so the QGuiApplication check runs
  // before the slot is reached.
  cls.def("getSystemFonts", [](Owned& self) {
    require_gui_application();
    return pyb::from_qvariant(pyb::call_slot(self, [](auto* o) { return o->getSystemFonts(); }));
  });
  // The option lists are static, so self is ignored and no call goes through the object. Both are
  // returned as plain lists of int.
  cls.def("getFontSizeOptions",
          [](Owned&) { return int_list(qt::CaptionStyles::fontSizeOptions()); });
  cls.def("getOpacityOptions",
          [](Owned&) { return int_list(qt::CaptionStyles::opacityOptions()); });

  // __all__ leaves out the imported cfg, generate_id and logger.
  m.attr("__all__") = pyb::names({"CaptionStyles", "DEFAULT_THEME", "DEFAULT_CURRENT"});
}
