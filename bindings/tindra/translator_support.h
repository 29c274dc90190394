// What the translator modules share: the translation core's errors raised as the translation
// library's own classes (those of tindra.base) with the caught error as __cause__, the base
// class, registration and the language-pair hook.
#pragma once

#include <exception>

#include "module.h"
#include "velmora/translate/deepl.h"
#include "velmora/translate/errors.h"

namespace velmora::pyb::tindra {

// The Python form of the error nested in `error`, or None. A DeepL client failure only
// carries the library's own error, which is then the cause.
inline py::object cause_of(const std::exception& error) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (!nested || !nested->nested_ptr()) return py::none();
  std::exception_ptr inner = nested->nested_ptr();
  try {
    std::rethrow_exception(inner);
  } catch (const translate::deepl::ClientFailure& failure) {
    const auto* wrapped = dynamic_cast<const std::nested_exception*>(&failure);
    if (wrapped && wrapped->nested_ptr()) inner = wrapped->nested_ptr();
  } catch (...) {
  }
  try {
    std::rethrow_exception(inner);
  } catch (const translate::RequestError& e) {
    return py::reinterpret_borrow<py::object>(PyExc_OSError)(e.what());
  } catch (...) {
    return python_exception_from(inner);
  }
}

inline void set_error(py::object error, py::object cause) {
  if (!cause.is_none()) PyException_SetCause(error.ptr(), cause.release().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

// Once per tindra module, after init_module.
inline void register_error_translator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const translate::TranslationError& e) {
      py::object type = py::module_::import("tindra.base").attr("TranslationError");
      set_error(type(e.what(), py::arg("retryable") = e.retryable()), cause_of(e));
    } catch (const translate::TimeoutError& e) {
      set_error(py::module_::import("tindra.base").attr("TimeoutError")(e.what()), cause_of(e));
    } catch (const translate::ApiError& e) {
      set_error(py::module_::import("tindra.base").attr("APIError")(e.what()), cause_of(e));
    } catch (const translate::RequestError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });
}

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
      [convert](const py::object&, const py::object& source_lang, const py::object& target_lang) {
        return py::cast(convert(require_str(source_lang, "source_lang"),
                                require_str(target_lang, "target_lang")));
      },
      py::arg("self"), py::arg("source_lang"), py::arg("target_lang"), doc);
}

}  // namespace velmora::pyb::tindra
