// The Qt handover: PyQt6 views, parents and the QApplication check.
#include "qt_object.h"

#include <QApplication>
#include <QMetaMethod>

#include "checks.h"

namespace velmora::pyb {

QObject* qobject_parent(py::handle parent, const char* name) {
  // PyQt6 is imported only when a parent is actually given, so None works without PyQt6 installed.
  if (parent.is_none()) return nullptr;
  py::module_ qtcore = py::module_::import("PyQt6.QtCore");
  if (!py::isinstance(parent, qtcore.attr("QObject"))) {
    raise_kind(name, "a QObject or None", parent);
  }
  // sip.unwrapinstance gives the C++ address as a Python int, which is cast back to the QObject
  // pointer.
  const auto address = py::module_::import("PyQt6.sip").attr("unwrapinstance")(parent);
  return reinterpret_cast<QObject*>(address.cast<std::uintptr_t>());
}

py::object pyqt_view(QObject* object, const char* module, const char* cls) {
  py::object klass = py::module_::import(module).attr(cls);
  // wrapinstance builds a Python view over an existing C++ object. The module and class are looked
  // up again at each call.
  return py::module_::import("PyQt6.sip")
      .attr("wrapinstance")(reinterpret_cast<std::uintptr_t>(object), klass);
}

void require_qapplication(const char* what) {
  // The cast fails both when there is no application and when the application is only a
  // QCoreApplication or QGuiApplication.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
    throw std::runtime_error(std::string(what) +
                             " needs a QApplication: create one before the window");
  }
}

bool has_signal(const QMetaObject& meta, const std::string& name) {
  // methodCount includes inherited methods, so signals of base classes are found too. Overloads
  // match by name alone.
  for (int i = 0; i < meta.methodCount(); ++i) {
    const QMetaMethod method = meta.method(i);
    if (method.methodType() == QMetaMethod::Signal && method.name().toStdString() == name) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::pyb
