// The Qt handover: how a module binds a C++ QObject class of velmora_qt for Python and QML.
//
// Usage (see bindings/velmora_gui/core/caption_styles.cc for a whole module):
//
//   #include "module.h"      // pybind11 first
//   #include "qt_object.h"   // then Qt (QT_NO_KEYWORDS: write Q_SIGNALS, Q_SLOTS, Q_EMIT)
//
//   using Owned = pyb::QtOwned<qt::CaptionStyles>;
//   auto cls = pyb::bind_qobject<qt::CaptionStyles>(m, "CaptionStyles", kDoc);
//   cls.def(py::init([](py::object parent) {
//         auto* obj = new qt::CaptionStyles(host, pyb::qobject_parent(parent));
//         return pyb::own(obj);                     // Python owns it (one owner)
//       }), py::arg("parent") = py::none());
//   cls.def("getTheme", [](Owned& self, py::object id) {
//         QString key = pyb::to_qstring(id, "theme_id");     // convert with the GIL
//         qt::OrderedMap r = pyb::call_slot(self, [&](auto* o) { return o->theme(key); });
//         return pyb::from_ordered_map(r);                   // dict in the fixed key order
//       }, py::arg("theme_id"));
//
// What the layer guarantees, and what a backend must keep:
// - bind_qobject gives the class `qobject()`: the object as a PyQt6 QObject (QWidget for
//   widgets) through sip.wrapinstance, for `engine.rootContext().setContextProperty(...)`.
//   PyQt6 does not own it. Attribute access falls back to that view, so
//   `obj.someSignal.connect(callable)` works with the signal's typed arguments (Qt delivers
//   it on the receiver's thread: queued to the GUI thread from a worker). PyQt6 is imported
//   only when first needed, so the module imports on an interpreter without it.
// - call_slot runs a member with the GIL released (signals are emitted without the lock;
//   the object's host ports take it around each Python call) and with ScopedRethrow set, so
//   an error raised by the host reaches the Python caller. Called from Qt (QML, signals) the
//   same slot logs the error and returns its neutral value: no exception leaves a slot.
// - Ports that call Python (qt_host.h) take the GIL themselves: a slot reached from QML runs
//   while PyQt6 has released the lock (exec(), engine.load()).
// - One owner: own() makes Python the owner; when the last reference goes, the object is
//   deleted with the GIL released (its destructor may join workers that need the lock), or
//   deleteLater() when the reference goes on another thread. With a Qt parent, the parent
//   owns it and Python only watches it (a call after the parent deleted it raises
//   RuntimeError). Workers reach their backend through qt::Lifeline, never by reference.
// - Never a blocking queued connection while holding the GIL; blocking bindings (join, wait)
//   release it.
// - A widget needs a QApplication: call require_qapplication() before constructing one.
#pragma once

#include <pybind11/pybind11.h>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QWidget>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "gil.h"
#include "velmora/qt/host_ports.h"

namespace velmora::pyb {
namespace py = pybind11;

// The C++ object behind a Python backend object. Watches the object through a QPointer, so
// a Qt-side deletion is noticed.
template <typename T>
class QtOwned {
 public:
  QtOwned(T* object, bool owned) : object_(object), owned_(owned) {}
  QtOwned(const QtOwned&) = delete;
  QtOwned& operator=(const QtOwned&) = delete;
  ~QtOwned() {
    T* object = object_.data();
    if (!object || !owned_ || object->parent()) return;
    // At interpreter exit the process is going: leave the object (its Qt application may be
    // gone already, and this thread may not give the lock away any more).
    if (interpreter_finalizing()) return;
    if (object->thread() == QThread::currentThread()) {
      gil_release nogil;
      delete object;
    } else {
      object->deleteLater();
    }
  }

  // The live object, or RuntimeError when Qt has deleted it.
  T* get() const {
    if (!object_) {
      throw std::runtime_error("wrapped C/C++ object of type " +
                               std::string(T::staticMetaObject.className()) + " has been deleted");
    }
    return object_.data();
  }

 private:
  QPointer<T> object_;
  bool owned_;
};

// Python owns `object` unless it has a Qt parent.
template <typename T>
std::unique_ptr<QtOwned<T>> own(T* object) {
  return std::make_unique<QtOwned<T>>(object, true);
}

// The C++ QObject behind a PyQt6 object given as `parent`, or nullptr for None.
QObject* qobject_parent(py::handle parent, const char* name = "parent");

// sip.wrapinstance(object, PyQt6.<module>.<cls>).
py::object pyqt_view(QObject* object, const char* module, const char* cls);

// RuntimeError unless a QApplication exists (Qt aborts the process otherwise).
void require_qapplication(const char* what);

// Runs `fn(object)` with the GIL released and host errors raised to the caller.
template <typename T, typename F>
auto call_slot(const QtOwned<T>& owned, F&& fn) {
  T* object = owned.get();
  gil_release nogil;
  qt::ScopedRethrow rethrow;
  return fn(object);
}

// The signal names of the class (for attribute fallback).
bool has_signal(const QMetaObject& meta, const std::string& name);

// A pybind11 class for T with qobject() and signal attribute access.
template <typename T>
py::class_<QtOwned<T>> bind_qobject(py::module_& m, const char* name, const char* doc) {
  py::class_<QtOwned<T>> cls(m, name, doc);
  constexpr bool widget = std::is_base_of_v<QWidget, T>;
  cls.def(
      "qobject",
      [](const QtOwned<T>& self) {
        return widget ? pyqt_view(self.get(), "PyQt6.QtWidgets", "QWidget")
                      : pyqt_view(self.get(), "PyQt6.QtCore", "QObject");
      },
      "The object as a PyQt6 QObject (not owned by PyQt6), for QML context properties and "
      "signal connections.");
  // Signals, and for widgets every QWidget operation (show, close, grab, ...), come from the
  // PyQt6 view.
  cls.def("__getattr__", [](py::object self, const std::string& attr) -> py::object {
    const bool from_view =
        has_signal(T::staticMetaObject, attr) ||
        (widget && attr.rfind("__", 0) != 0 &&
         py::hasattr(py::module_::import("PyQt6.QtWidgets").attr("QWidget"), attr.c_str()));
    if (!from_view) {
      PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'",
                   T::staticMetaObject.className(), attr.c_str());
      throw py::error_already_set();
    }
    return self.attr("qobject")().attr(attr.c_str());
  });
  return cls;
}

// The constructor `Class(parent=None)` of a backend built over the host services that
// `make_host()` gathers (with the interpreter lock held), then constructed without it.
template <typename T, typename MakeHost>
void def_backend_init(py::class_<QtOwned<T>>& cls, MakeHost make_host) {
  cls.def(py::init([make_host](const py::object& parent) {
            QObject* qparent = qobject_parent(parent);
            auto host = make_host();
            gil_release nogil;
            return own(new T(std::move(host), qparent));
          }),
          py::arg("parent") = py::none());
}

}  // namespace velmora::pyb
