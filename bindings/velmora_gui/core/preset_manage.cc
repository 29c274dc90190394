// Python module velmora_gui.core.preset_manage: the task template backend (PresetManager).
#include "module.h"
// Qt after pybind11.
#include "host_imports.h"
#include "qt_convert.h"
#include "qt_host.h"
#include "qt_object.h"
#include "velmora/qt/preset_manager.h"

namespace py = pybind11;
using namespace velmora;
using Presets = qt::PresetManager;
using Owned = pyb::QtOwned<Presets>;

namespace {

constexpr const char* kClassDoc =
    R"(The front end's task templates ("task.template", one table per id) in the host's
configuration. Methods are the front end's slots; signal: templateListChanged().)";

}  // namespace

PYBIND11_MODULE(preset_manage, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.config", {"cfg"});
  pyb::import_names(m, "velmora_gui.utils.common", {"generate_id"});
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});

  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<Presets>(m, "PresetManager", kClassDoc);
  cls.def(py::init([globals](const py::object& parent) {
            QObject* qparent = pyb::qobject_parent(parent);
            qt::BackendHost host = pyb::backend_host(globals);
            pyb::gil_release nogil;
            return pyb::own(new Presets(std::move(host), qparent));
          }),
          py::arg("parent") = py::none());
  cls.def("_get_templates_dict", [](Owned& self) {
    return pyb::from_ordered_map(
        pyb::call_slot(self, [](Presets* o) { return o->templatesDict(); }));
  });
  cls.def("getTemplateList", [](Owned& self) {
    return pyb::from_ordered_maps(
        pyb::call_slot(self, [](Presets* o) { return o->templateItems(); }));
  });
  cls.def(
      "getTemplate",
      [](Owned& self, const py::object& template_id) {
        const QString id = pyb::to_qstring(template_id, "template_id");
        return pyb::from_ordered_map(
            pyb::call_slot(self, [&](Presets* o) { return o->templateEntry(id); }));
      },
      py::arg("template_id"));
  cls.def(
      "isNameExists",
      [](Owned& self, const py::object& name, const py::object& exclude_id) {
        const QString n = pyb::to_qstring(name, "name");
        const QString x = pyb::to_qstring(exclude_id, "exclude_id");
        return pyb::call_slot(self, [&](Presets* o) { return o->isNameExists(n, x); });
      },
      py::arg("name"), py::arg("exclude_id") = "");
  cls.def(
      "checkNameExists",
      [](Owned& self, const py::object& name, const py::object& exclude_id) {
        const QString n = pyb::to_qstring(name, "name");
        const QString x = pyb::to_qstring(exclude_id, "exclude_id");
        return pyb::call_slot(self, [&](Presets* o) { return o->isNameExists(n, x); });
      },
      py::arg("name"), py::arg("exclude_id"));
  cls.def(
      "generateTemplateId",
      [](Owned& self, const py::object& name) {
        const QString n = pyb::to_qstring(name, "name");
        return pyb::from_qstring(
            pyb::call_slot(self, [&](Presets* o) { return o->generateTemplateId(n); }));
      },
      py::arg("name"));
  cls.def(
      "saveTemplate",
      [](Owned& self, const py::object& template_id, const py::object& name,
         const py::object& audio_source, const py::object& device_index, const py::object& model_id,
         const py::object& distribution, const py::object& engine,
         const py::object& enable_translation, const py::object& translator_type,
         const py::object& source_lang, const py::object& target_lang, const py::object& cutoff,
         const py::object& keep_audio) {
        const QStringList a{pyb::to_qstring(template_id, "template_id"),
                            pyb::to_qstring(name, "name"),
                            pyb::to_qstring(audio_source, "audio_source"),
                            pyb::to_qstring(model_id, "model_id"),
                            pyb::to_qstring(distribution, "distribution"),
                            pyb::to_qstring(engine, "engine"),
                            pyb::to_qstring(translator_type, "translator_type"),
                            pyb::to_qstring(source_lang, "source_lang"),
                            pyb::to_qstring(target_lang, "target_lang")};
        const int device = pyb::narrow_int<int>(pyb::require_int(device_index, "device_index"));
        const int cut = pyb::narrow_int<int>(pyb::require_int(cutoff, "cutoff"));
        const bool translate = pyb::truth(enable_translation);
        const bool keep = pyb::truth(keep_audio);
        return pyb::call_slot(self, [&](Presets* o) {
          return o->saveTemplate(a[0], a[1], a[2], device, a[3], a[4], a[5], translate, a[6], a[7],
                                 a[8], cut, keep);
        });
      },
      py::arg("template_id"), py::arg("name"), py::arg("audio_source"), py::arg("device_index"),
      py::arg("model_id"), py::arg("distribution"), py::arg("engine"),
      py::arg("enable_translation"), py::arg("translator_type"), py::arg("source_lang"),
      py::arg("target_lang"), py::arg("cutoff"), py::arg("keep_audio") = true);
  cls.def(
      "deleteTemplate",
      [](Owned& self, const py::object& template_id) {
        const QString id = pyb::to_qstring(template_id, "template_id");
        return pyb::call_slot(self, [&](Presets* o) { return o->deleteTemplate(id); });
      },
      py::arg("template_id"));
  cls.def("getDefaultConfig",
          [](Owned&) { return pyb::from_ordered_map(Presets::defaultConfig()); });
  m.attr("__all__") = pyb::names({"PresetManager"});
}
