// Unpacking a Python iterable into a fixed number of items.
#include "unpack.h"

#include <string>

#include "errors.h"

namespace velmora::pyb {

std::vector<py::object> unpack(py::handle value, std::size_t count) {
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (!iterator) {
    // Python rewords the error only for objects that are no iterable at all.
    PyTypeObject* type = Py_TYPE(value.ptr());
    // Only an object with no __iter__ that is also no sequence gets the reworded text, e.g.
    // unpacking 5 gives "cannot unpack non-iterable int object"; any other error from
    // PyObject_GetIter is passed on unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr &&
        !PySequence_Check(value.ptr())) {
      PyErr_Clear();
      raise(PyExc_TypeError,
            std::string("cannot unpack non-iterable ") + type->tp_name + " object");
    }
    throw py::error_already_set();
  }
  // `it` owns the iterator's reference, so it is released on every exit, raises included.
  py::object it = py::reinterpret_steal<py::object>(iterator);
  std::vector<py::object> items;
  items.reserve(count);
  while (true) {
    PyObject* next = PyIter_Next(iterator);
    if (!next) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    py::object item = py::reinterpret_steal<py::object>(next);
    // The surplus check runs only once one extra item has been drawn, so with count 2 an iterator
    // yielding 1, 2, 3 raises on the third, and an endless iterator stops after count + 1 items.
    if (items.size() == count) {
      raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    }
    items.push_back(std::move(item));
  }
  // E.g. count 3 and two items gives "not enough values to unpack (expected 3, got 2)".
  if (items.size() < count) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) +
                                ", got " + std::to_string(items.size()) + ")");
  }
  return items;
}

}  // namespace velmora::pyb
