// Python module tindra.utils.lang: the language table and its lookups.
#include "velmora/translate/lang.h"

#include "module.h"

namespace py = pybind11;
using namespace velmora;

namespace {

// The argument, which must be a text, in Python's own lower-case mapping.
std::string lowered(const py::object& value, const char* name) {
  // require_str only checks the type and raises the TypeError; the value is then lowered by
  // Python's str.lower, so non-ASCII letters follow Python's case rules before the C++ lookup.
  pyb::require_str(value, name);
  return value.attr("lower")().cast<std::string>();
}

}  // namespace

PYBIND11_MODULE(lang, m) {
  pyb::init_module(m);
  py::dict languages;
  for (const auto& [code, name] : translate::kLanguages) languages[py::str(code)] = py::str(name);
  py::dict reverse;
  // Both dicts are built from the same table. If two codes share one name, the later code wins in
  // LANGUAGES_REVERSE because each assignment overwrites the earlier one.
  for (const auto& [code, name] : translate::kLanguages) reverse[py::str(name)] = py::str(code);
  m.attr("LANGUAGES") = languages;
  m.attr("LANGUAGES_REVERSE") = reverse;
  m.attr("CJK_LANG_CODES") = py::set(py::cast(translate::kCjkLangCodes));

  // Each lookup lowers its argument first, so a non-str argument raises a TypeError naming the
  // parameter instead of falling back to the default answer.
  m.def(
      "get_lang_name",
      [](const py::object& lang_code) {
        return translate::get_lang_name(lowered(lang_code, "lang_code"));
      },
      py::arg("lang_code"),
      R"(The English name of a language code (any letter case), or "unknown".)");
  m.def(
      "get_lang_code",
      [](const py::object& lang_name) {
        return translate::get_lang_code(lowered(lang_name, "lang_name"));
      },
      py::arg("lang_name"), R"(The code of an English language name (any letter case), or "xxx".)");
  m.def(
      "is_cjk_lang",
      [](const py::object& lang_code) {
        return translate::is_cjk_lang(lowered(lang_code, "lang_code"));
      },
      py::arg("lang_code"),
      R"(Whether a language code (any letter case) is Chinese, Japanese, Korean or Cantonese.)");
  m.attr("__all__") = pyb::names({"LANGUAGES", "LANGUAGES_REVERSE", "CJK_LANG_CODES",
                                  "get_lang_name", "get_lang_code", "is_cjk_lang"});
}
