// Python module velmora_gui.core.preset_manage: the task template backend (PresetManager).
#include "module.h"
// Qt after pybind11.
#include "host_imports.h"
#include "qt_convert.h"
#include "qt_host.h"
#include "qt_object.h"
#include "qt_slot.h"
#include "velmora/qt/preset_manager.h"

namespace py = pybind11;
using namespace velmora;
using Presets = qt::PresetManager;
using Owned = pyb::QtOwned<Presets>;

PYBIND11_MODULE(preset_manage, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.config", {"cfg"});
  pyb::import_names(m, "velmora_gui.utils.common", {"generate_id"});
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});

  // globals is captured by value in the init lambda below, so every PresetManager built later
  // resolves cfg, generate_id and logger through the names that the three import_names calls
  // placed in this module.
  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<Presets>(
      m, "PresetManager",
      R"(The front end's task templates ("task.template", one table per id) in the host's
configuration. Methods are the front end's slots; signal: templateListChanged().)");
  // Each Python construction builds a fresh backend host from the module globals; no host is
  // shared between instances.
  pyb::def_backend_init(cls, [globals] { return pyb::backend_host(globals); });
  pyb::def_slot(cls, "_get_templates_dict", &Presets::templatesDict);
  pyb::def_slot(cls, "getTemplateList", &Presets::templateItems);
  pyb::def_slot(cls, "getTemplate", &Presets::templateEntry, py::arg("template_id"));
  pyb::def_name_checks(cls, &Presets::isNameExists);
  pyb::def_slot(cls, "generateTemplateId", &Presets::generateTemplateId, py::arg("name"));
  // Only keep_audio has a default, so Python callers must pass the other twelve arguments, by
  // position in this order or by these keyword names.
  pyb::def_slot(cls, "saveTemplate", &Presets::saveTemplate, py::arg("template_id"),
                py::arg("name"), py::arg("audio_source"), py::arg("device_index"),
                py::arg("model_id"), py::arg("distribution"), py::arg("engine"),
                py::arg("enable_translation"), py::arg("translator_type"), py::arg("source_lang"),
                py::arg("target_lang"), py::arg("cutoff"), py::arg("keep_audio") = true);
  pyb::def_slot(cls, "deleteTemplate", &Presets::deleteTemplate, py::arg("template_id"));
  // defaultConfig is static, so the bound instance is ignored; the ordered map is handed to Python
  // as a dict built by from_ordered_map.
  cls.def("getDefaultConfig",
          [](Owned&) { return pyb::from_ordered_map(Presets::defaultConfig()); });
  m.attr("__all__") = pyb::names({"PresetManager"});
}
