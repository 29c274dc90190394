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

// A text argument, checked as exactly a str.
template <pyb::ArgName Name>
using QText = pyb::Checked<QString, pyb::to_qstring, Name>;

// A read-only property of the window's recorded state; texts come back as str.
template <typename R>
void def_state(py::class_<Owned>& cls, const char* name, R (Window::*read)() const) {
  // if constexpr picks the conversion when the template is compiled. Only getters returning const
  // QString& go through from_qstring. Any other return type is handed to pybind11 as it is.
  cls.def_property_readonly(name, [read](const Owned& self) {
    if constexpr (std::is_same_v<R, const QString&>) {
      return pyb::from_qstring((self.get()->*read)());
    } else {
      return (self.get()->*read)();
    }
  });
}

}  // namespace

PYBIND11_MODULE(caption_window, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});
  // The size constants are copied into the module at import, so reassigning them in Python does
  // not affect the C++ window.
  m.attr("DEFAULT_WIDTH") = Window::DEFAULT_WIDTH;
  m.attr("DEFAULT_HEIGHT") = Window::DEFAULT_HEIGHT;
  m.attr("BOTTOM_MARGIN") = Window::BOTTOM_MARGIN;
  m.attr("QWIDGETSIZE_MAX") = Window::QWIDGETSIZE_MAX_;

  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<Window>(
      m, "CaptionWindow",
      R"(The floating subtitle window: always on top, frameless and translucent or framed with a
toolbar, showing the source text, its translation or both. Create it on the GUI thread after
the QApplication; set_text may be called from any thread. Other QWidget operations (show,
close, grab, ...) reach the window through qobject().)");
  // The mode constants are converted to str once and set on the class, not on the module, which is
  // why they are missing from __all__.
  cls.attr("MODE_SOURCE") = pyb::from_qstring(Window::MODE_SOURCE);
  cls.attr("MODE_TARGET") = pyb::from_qstring(Window::MODE_TARGET);
  cls.attr("MODE_BILINGUAL") = pyb::from_qstring(Window::MODE_BILINGUAL);

  // A default-constructed Options supplies every Python default below, so the constructor's
  // defaults match those of the C++ window.
  const Window::Options defaults;
  cls.def(
      py::init([globals](QText<"font_family"> font_family, pyb::Int<"font_size"> font_size,
                         QText<"font_color"> font_color, QText<"background_color"> background_color,
                         pyb::Number<"background_opacity"> background_opacity, pyb::Truth frameless,
                         QText<"display_mode"> display_mode, pyb::Int<"width"> width) {
        // The aggregate is filled in Options' field order: family, size, colour, background
        // colour, opacity, frameless, mode and width. The checked integers are narrowed to int.
        const Window::Options o{font_family,        static_cast<int>(font_size.value),
                                font_color,         background_color,
                                background_opacity, frameless,
                                display_mode,       static_cast<int>(width.value)};
        // The QApplication check runs after every argument has been converted, so a wrongly typed
        // argument is reported first.
        pyb::require_qapplication("CaptionWindow");
        // The logger is fetched from the module's globals while the GIL is held. Only the
        // construction that follows runs without it.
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

  pyb::def_slot(
      cls, "set_text", &Window::set_text, py::arg("original") = "", py::arg("translated") = "",
      R"(Shows a new source text and translation; safe from any thread (the GUI thread applies it).)");
  pyb::def_slot(cls, "set_theme", &Window::set_theme, py::arg("theme"));
  pyb::def_slot(cls, "set_frameless", &Window::set_frameless, py::arg("frameless"));
  pyb::def_slot(cls, "set_display_mode", &Window::set_display_mode, py::arg("mode"));
  pyb::def_slot(cls, "set_position", &Window::set_position, py::arg("x"), py::arg("y"));
  cls.def("get_position", [](Owned& self) {
    // The getter runs through call_slot, and the resulting QPoint becomes an (x, y) tuple of ints.
    const QPoint p = pyb::call_slot(self, [](Window* w) { return w->get_position(); });
    return py::make_tuple(p.x(), p.y());
  });
  // modeIndex is static, so the instance is ignored and only the str check on mode applies.
  cls.def(
      "_get_mode_index", [](Owned&, QText<"mode"> mode) { return Window::modeIndex(mode); },
      py::arg("mode"));
  pyb::def_slot(cls, "_adjust_font_size", &Window::adjustFontSize, py::arg("delta"));
  pyb::def_slot(cls, "_adjust_width", &Window::adjustWidth, py::arg("delta"));
  cls.def(
      "_resize_to_fit",
      [](Owned& self, const py::object& width) {
        // None is sent as -1. Any other value must pass require_int and is then narrowed to int,
        // so _resize_to_fit() passes -1 and _resize_to_fit(500) passes 500.
        const int w_arg = width.is_none() ? -1 : static_cast<int>(pyb::require_int(width, "width"));
        // w_arg is captured by reference, which relies on call_slot finishing before this lambda
        // returns.
        pyb::call_slot(self, [&](Window* w) { w->resizeToFit(w_arg); });
      },
      py::arg("width") = py::none());

  // The window's state, read-only.
  def_state(cls, "_font_family", &Window::fontFamily);
  def_state(cls, "_font_size", &Window::fontSize);
  def_state(cls, "_font_color", &Window::fontColor);
  def_state(cls, "_background_color", &Window::backgroundColor);
  def_state(cls, "_background_opacity", &Window::backgroundOpacity);
  def_state(cls, "_frameless", &Window::frameless);
  def_state(cls, "_display_mode", &Window::displayMode);
  // _width reports recordedWidth, the value the window keeps, rather than a width queried from the
  // widget.
  def_state(cls, "_width", &Window::recordedWidth);
  def_state(cls, "_original_text", &Window::originalText);
  def_state(cls, "_translated_text", &Window::translatedText);
  // The child widgets, as PyQt6 objects (owned by the window).
  cls.def_property_readonly("_label", [](const Owned& self) {
    // Each access builds a new PyQt6 view of the pointer the getter returns, typed as the named
    // class from the given module.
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

  // __all__ leaves out the imported logger.
  m.attr("__all__") = pyb::names(
      {"CaptionWindow", "DEFAULT_WIDTH", "DEFAULT_HEIGHT", "BOTTOM_MARGIN", "QWIDGETSIZE_MAX"});
}
