// Python module velmora_gui.core.caption_window: the floating subtitle window (CaptionWindow).
#include "module.h"
// Qt after pybind11.
#include "host_imports.h"
#include "qt_convert.h"
#include "qt_host.h"
#include "qt_object.h"
#include "qt_slot.h"
#include "velmora/qt/caption_window.h"

namespace py = pybind11;
using namespace velmora;
using Window = qt::CaptionWindow;
using Owned = pyb::QtOwned<Window>;

namespace {

constexpr const char* kClassDoc =
    R"(The floating subtitle window: always on top, frameless and translucent or framed with a
toolbar, showing the source text, its translation or both. Create it on the GUI thread after
the QApplication; set_text may be called from any thread. Other QWidget operations (show,
close, grab, ...) reach the window through qobject().)";
constexpr const char* kSetTextDoc =
    R"(Shows a new source text and translation; safe from any thread (the GUI thread applies it).)";

template <typename F>
py::cpp_function state(F read) {
  return py::cpp_function([read](const Owned& self) { return read(*self.get()); });
}

}  // namespace

PYBIND11_MODULE(caption_window, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});
  m.attr("DEFAULT_WIDTH") = Window::DEFAULT_WIDTH;
  m.attr("DEFAULT_HEIGHT") = Window::DEFAULT_HEIGHT;
  m.attr("BOTTOM_MARGIN") = Window::BOTTOM_MARGIN;
  m.attr("QWIDGETSIZE_MAX") = Window::QWIDGETSIZE_MAX_;

  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<Window>(m, "CaptionWindow", kClassDoc);
  cls.attr("MODE_SOURCE") = pyb::from_qstring(Window::MODE_SOURCE);
  cls.attr("MODE_TARGET") = pyb::from_qstring(Window::MODE_TARGET);
  cls.attr("MODE_BILINGUAL") = pyb::from_qstring(Window::MODE_BILINGUAL);

  const Window::Options defaults;
  cls.def(py::init([globals](const py::object& font_family, const py::object& font_size,
                             const py::object& font_color, const py::object& background_color,
                             const py::object& background_opacity, const py::object& frameless,
                             const py::object& display_mode, const py::object& width) {
            Window::Options o;
            o.font_family = pyb::to_qstring(font_family, "font_family");
            o.font_size = static_cast<int>(pyb::require_int(font_size, "font_size"));
            o.font_color = pyb::to_qstring(font_color, "font_color");
            o.background_color = pyb::to_qstring(background_color, "background_color");
            o.background_opacity = pyb::require_number(background_opacity, "background_opacity");
            o.frameless = pyb::truth(frameless);
            o.display_mode = pyb::to_qstring(display_mode, "display_mode");
            o.width = static_cast<int>(pyb::require_int(width, "width"));
            pyb::require_qapplication("CaptionWindow");
            log::Logger logger = pyb::global_logger(globals);
            pyb::gil_release nogil;
            return pyb::own(new Window(o, std::move(logger)));
          }),
          py::arg("font_family") = pyb::from_qstring(defaults.font_family),
          py::arg("font_size") = defaults.font_size,
          py::arg("font_color") = pyb::from_qstring(defaults.font_color),
          py::arg("background_color") = pyb::from_qstring(defaults.background_color),
          py::arg("background_opacity") = defaults.background_opacity,
          py::arg("frameless") = defaults.frameless,
          py::arg("display_mode") = pyb::from_qstring(defaults.display_mode),
          py::arg("width") = defaults.width);

  pyb::def_slot(cls, "set_text", &Window::set_text, py::arg("original") = "",
                py::arg("translated") = "", kSetTextDoc);
  pyb::def_slot(cls, "set_theme", &Window::set_theme, py::arg("theme"));
  pyb::def_slot(cls, "set_frameless", &Window::set_frameless, py::arg("frameless"));
  pyb::def_slot(cls, "set_display_mode", &Window::set_display_mode, py::arg("mode"));
  pyb::def_slot(cls, "set_position", &Window::set_position, py::arg("x"), py::arg("y"));
  cls.def("get_position", [](Owned& self) {
    const QPoint p = pyb::call_slot(self, [](Window* w) { return w->get_position(); });
    return py::make_tuple(p.x(), p.y());
  });
  cls.def(
      "_get_mode_index",
      [](Owned&, const py::object& mode) {
        return Window::modeIndex(pyb::to_qstring(mode, "mode"));
      },
      py::arg("mode"));
  pyb::def_slot(cls, "_adjust_font_size", &Window::adjustFontSize, py::arg("delta"));
  pyb::def_slot(cls, "_adjust_width", &Window::adjustWidth, py::arg("delta"));
  cls.def(
      "_resize_to_fit",
      [](Owned& self, const py::object& width) {
        const int w_arg = width.is_none() ? -1 : static_cast<int>(pyb::require_int(width, "width"));
        pyb::call_slot(self, [&](Window* w) { w->resizeToFit(w_arg); });
      },
      py::arg("width") = py::none());

  // The window's state, read-only.
  cls.def_property_readonly(
      "_font_family", state([](const Window& w) { return pyb::from_qstring(w.fontFamily()); }));
  cls.def_property_readonly("_font_size", state([](const Window& w) { return w.fontSize(); }));
  cls.def_property_readonly(
      "_font_color", state([](const Window& w) { return pyb::from_qstring(w.fontColor()); }));
  cls.def_property_readonly("_background_color", state([](const Window& w) {
                              return pyb::from_qstring(w.backgroundColor());
                            }));
  cls.def_property_readonly("_background_opacity",
                            state([](const Window& w) { return w.backgroundOpacity(); }));
  cls.def_property_readonly("_frameless", state([](const Window& w) { return w.frameless(); }));
  cls.def_property_readonly(
      "_display_mode", state([](const Window& w) { return pyb::from_qstring(w.displayMode()); }));
  cls.def_property_readonly("_width", state([](const Window& w) { return w.recordedWidth(); }));
  cls.def_property_readonly(
      "_original_text", state([](const Window& w) { return pyb::from_qstring(w.originalText()); }));
  cls.def_property_readonly("_translated_text", state([](const Window& w) {
                              return pyb::from_qstring(w.translatedText());
                            }));
  // The child widgets, as PyQt6 objects (owned by the window).
  cls.def_property_readonly("_label", [](const Owned& self) {
    return pyb::pyqt_view(self.get()->label(), "PyQt6.QtWidgets", "QLabel");
  });
  cls.def_property_readonly("_mode_combo", [](const Owned& self) {
    return pyb::pyqt_view(self.get()->modeCombo(), "PyQt6.QtWidgets", "QComboBox");
  });
  cls.def_property_readonly("_toggle_btn", [](const Owned& self) {
    return pyb::pyqt_view(self.get()->toggleButton(), "PyQt6.QtWidgets", "QPushButton");
  });
  cls.def_property_readonly("_save_timer", [](const Owned& self) {
    return pyb::pyqt_view(self.get()->saveTimer(), "PyQt6.QtCore", "QTimer");
  });

  m.attr("__all__") = pyb::names(
      {"CaptionWindow", "DEFAULT_WIDTH", "DEFAULT_HEIGHT", "BOTTOM_MARGIN", "QWIDGETSIZE_MAX"});
}
