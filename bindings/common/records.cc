// Data classes and subclasses for the modules' records.
#include "records.h"

namespace velmora::pyb {

// Each field becomes a spec tuple for dataclasses.make_dataclass, either (name, annotation) or
// (name, annotation, field(...)); the namespace dict puts __module__, __qualname__ and the
// docstring into the class body.
py::object add_dataclass(py::module_& m, const char* name, const std::vector<Field>& fields,
                         bool frozen, const char* doc) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::module_ typing = py::module_::import("typing");
  py::list specs;
  for (const auto& f : fields) {
    // Only the exact text "typing.Any" becomes the typing.Any object; any other annotation is kept
    // as a string annotation.
    py::object annotation =
        f.annotation == "typing.Any" ? typing.attr("Any") : py::object(py::str(f.annotation));
    // When a field has both, default_value wins and default_factory is ignored.
    if (f.default_value) {
      specs.append(py::make_tuple(
          f.name, annotation, dataclasses.attr("field")(py::arg("default") = *f.default_value)));
    } else if (f.default_factory) {
      specs.append(py::make_tuple(
          f.name, annotation,
          dataclasses.attr("field")(py::arg("default_factory") = *f.default_factory)));
    } else {
      specs.append(py::make_tuple(f.name, annotation));
    }
  }
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  py::object cls = dataclasses.attr("make_dataclass")(name, specs, py::arg("frozen") = frozen,
                                                      py::arg("namespace") = ns);
  // make_dataclass records its caller's module; the record belongs to `m`.
  cls.attr("__module__") = m.attr("__name__");
  m.attr(name) = cls;
  return cls;
}

py::object add_subclass(py::module_& m, const char* name, py::tuple bases, py::dict ns,
                        const char* doc) {
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  // Calling type itself, as type(name, bases, ns) would in Python; `ns` is the caller's dict, so
  // the keys written above show up in it too.
  py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)(name, bases, ns);
  m.attr(name) = cls;
  return cls;
}

py::dict ordered_dict(std::initializer_list<std::pair<const char*, py::object>> items) {
  py::dict d;
  // A repeated key keeps its first position and takes the later value, as Python dicts do.
  for (const auto& [k, v] : items) d[k] = v;
  return d;
}

}  // namespace velmora::pyb
