// Python module velmora_gui.generated.catalog_wording: the catalog texts that have
// translations and their lookup in the "ModelCatalog" translation context.
#include "module.h"
// Qt after pybind11.
#include "qt_convert.h"
#include "velmora/qt/catalog_wording.h"

namespace py = pybind11;
using namespace velmora;

PYBIND11_MODULE(catalog_wording, m) {
  pyb::init_module(m);
  py::list texts;
  for (const QString& text : qt::model_catalog_texts()) texts.append(pyb::from_qstring(text));
  m.attr("MODEL_CATALOG_TEXTS") = py::module_::import("builtins").attr("frozenset")(texts);
  m.def(
      "translate_model_catalog_text",
      [](pyb::Checked<QString, pyb::to_qstring, "text"> text) {
        return pyb::from_qstring(
            pyb::without_gil([&] { return qt::translate_model_catalog_text(text); }));
      },
      py::arg("text"),
      R"(Translate the names and description texts of the model catalog: a catalog text goes
through Qt's translation under "ModelCatalog"; any other text comes back unchanged.)");
  m.attr("__all__") = pyb::names({"MODEL_CATALOG_TEXTS", "translate_model_catalog_text"});
}
