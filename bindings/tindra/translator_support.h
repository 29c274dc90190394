// What the translator modules share: the base class, registration and the language-pair hook.
// (The translation core's errors become tindra.base's classes through the helper layer's
// error table.)
#pragma once

#include <exception>

#include "module.h"
#include "velmora/translate/deepl.h"
#include "velmora/translate/errors.h"

namespace velmora::pyb::tindra {

// The translator base class of the translation library.
inline py::object base_translator() {
  return py::module_::import("tindra.base").attr("BaseTranslator");
}

// Applies the library's register_translator(name) to `cls` and binds the result on `m`.
inline py::object register_translator(py::module_& m, const char* name, py::object cls) {
  py::object registered = py::module_::import("tindra").attr("register_translator")(name)(cls);
  m.attr(cls.attr("__name__")) = registered;
  return registered;
}

// Adds `_convert_lang(self, source_lang, target_lang)` giving the pair of a core conversion.
template <typename Convert>
void add_convert_lang(py::handle cls, Convert convert, const char* doc) {
  add_method(
      cls, "_convert_lang",
      [convert](const py::object&, Str<"source_lang"> source, Str<"target_lang"> target) {
        return py::cast(convert(source, target));
      },
      py::arg("self"), py::arg("source_lang"), py::arg("target_lang"), doc);
}

}  // namespace velmora::pyb::tindra
