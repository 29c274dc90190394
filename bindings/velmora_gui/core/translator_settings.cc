// Python module velmora_gui.core.translator_settings: the translator template backend
// (TranslatorSettings) and its translator test.
#include "module.h"
// Qt after pybind11.
#include "host_imports.h"
#include "qt_convert.h"
#include "qt_host.h"
#include "qt_object.h"
#include "qt_slot.h"
#include "threads.h"
#include "velmora/qt/translator_settings.h"

namespace py = pybind11;
using namespace velmora;
using Settings = qt::TranslatorSettings;
using Owned = pyb::QtOwned<Settings>;

namespace {

// kwargs from an ordered map, for the library's configuration records.
py::dict kwargs_of(const qt::OrderedMap& fields) { return pyb::from_ordered_map(fields); }

// The base host, the two translator lists and tr are read from the module globals once, when each
// TranslatorSettings instance is built.
qt::TranslatorHost translator_host(const pyb::ModuleGlobals& globals) {
  qt::TranslatorHost host;
  host.base = pyb::backend_host(globals);
  host.builtin_translators = pyb::map_list(globals, "BUILTIN_TRANSLATORS");
  host.llm_providers = pyb::map_list(globals, "LLM_PROVIDERS");
  host.tr = pyb::text_function(globals, "tr");
  // The translation library and translator_setup are loaded at first use.
  host.compose_openai_url = [](const QString& base_url, bool openai_append) {
    pyb::gil_acquire gil;
    py::object url = py::module_::import("tindra").attr("compose_openai_url")(
        pyb::from_qstring(base_url), openai_append);
    return pyb::to_qstring(url, "compose_openai_url()");
  };
  // The test's calls run on its daemon thread, which the interpreter may end at exit:
  // they go through call_parking.
  host.proxy_url = [] {
    // Python failures in this lookup and in translate go through with_python_text_errors rather
    // than reaching the caller unchanged.
    return pyb::with_python_text_errors([] {
      py::object setup = pyb::import_parking("velmora_gui.utils.translator_setup");
      py::object url = pyb::call_parking(setup.attr("get_proxy_url"));
      return pyb::to_qvariant(url, "get_proxy_url()");
    });
  };
  // Every call builds a new TranslatorConfig and Tindra facade from the given maps, so no
  // translator object outlives a single test.
  host.translate = [](const qt::OrderedMap& config, const qt::OrderedMap& llm,
                      const QString& llm_base, const QString& text) {
    return pyb::with_python_text_errors([&] {
      py::object tindra = pyb::import_parking("tindra");
      // The config map's entries become the TranslatorConfig keyword arguments.
      py::dict fields = kwargs_of(config);
      // An empty llm map leaves out the llm field entirely; otherwise an LLMConfig is built from
      // it, and a non-empty llm_base replaces its base_url after construction.
      if (!llm.isEmpty()) {
        py::object llm_config =
            pyb::call_parking(tindra.attr("LLMConfig"), py::tuple(), kwargs_of(llm));
        if (!llm_base.isEmpty()) llm_config.attr("base_url") = pyb::from_qstring(llm_base);
        fields["llm"] = llm_config;
      }
      py::object translator_config =
          pyb::call_parking(tindra.attr("TranslatorConfig"), py::tuple(), fields);
      py::object facade =
          pyb::call_parking(tindra.attr("Tindra"), py::make_tuple(translator_config));
      // The single text is sent as a one-element list, and every item of result.texts is converted
      // with str(), so the returned list has as many entries as the library gives back.
      py::list lines;
      lines.append(pyb::from_qstring(text));
      py::object result = pyb::call_parking(facade.attr("translate"), py::make_tuple(lines));
      py::object texts_of_result = result.attr("texts");
      QStringList texts;
      for (auto item : texts_of_result) {
        texts.append(QString::fromStdString(py::str(item).cast<std::string>()));
      }
      return texts;
    });
  };
  // The factory makes the test's daemon thread.
  host.make_thread = pyb::python_thread_factory();
  return host;
}

}  // namespace

// The names imported from constants, BUILTIN_TRANSLATORS, LLM_PROVIDERS and tr, are the ones
// translator_host reads through ModuleGlobals.
PYBIND11_MODULE(translator_settings, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.config", {"cfg"});
  pyb::import_names(m, "velmora_gui.utils.common", {"generate_id"});
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});
  pyb::import_names(m, "velmora_gui.constants", {"BUILTIN_TRANSLATORS", "LLM_PROVIDERS", "tr"});

  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<Settings>(
      m, "TranslatorSettings",
      R"(The front end's translator settings: built-in translators and custom LLM translator
templates ("translate.template"), the DeepL key, request URL previews and translator tests.
Methods are the front end's slots; signals: translatorListChanged(),
testTranslatorFinished(success, message), the latter from the test's thread.)");
  pyb::def_backend_init(cls, [globals] { return translator_host(globals); });

  pyb::def_slot(cls, "getBuiltinTranslators", &Settings::builtinItems);
  pyb::def_slot(cls, "getCustomTranslatorList", &Settings::customItems);
  // Built-in entries come first and custom ones after them, both gathered in one call_slot.
  cls.def("getTranslatorList", [](Owned& self) {
    return pyb::from_ordered_maps(
        pyb::call_slot(self, [](Settings* o) { return o->builtinItems() + o->customItems(); }));
  });
  pyb::def_slot(cls, "getTranslatorTypes", &Settings::typeOptions);
  pyb::def_slot(cls, "getLlmProviders", &Settings::providerOptions);
  pyb::def_slot(cls, "getTranslator", &Settings::translator, py::arg("translator_id"));
  pyb::def_name_checks(cls, &Settings::nameTaken);
  // Only openai_append has a default, so the other six arguments are required.
  pyb::def_slot(cls, "saveTranslator", &Settings::saveTranslator, py::arg("translator_id"),
                py::arg("name"), py::arg("llm_provider"), py::arg("llm_model"), py::arg("llm_base"),
                py::arg("llm_key"), py::arg("openai_append") = true);
  pyb::def_slot(cls, "saveDeeplApiKey", &Settings::saveDeeplApiKey, py::arg("api_key"));
  pyb::def_slot(cls, "deleteTranslator", &Settings::deleteTranslator, py::arg("translator_id"));
  cls.def("getDefaultConfig",
          [](Owned&) { return pyb::from_ordered_map(Settings::defaultConfig()); });
  pyb::def_slot(cls, "composeOpenaiUrl", &Settings::composeOpenaiUrl, py::arg("base_url"),
                py::arg("openai_append"));
  pyb::def_slot(cls, "_get_custom_translators_dict", &Settings::customTranslators);
  // test_args is shared by testTranslator and _test_translator_thread, so both take the same
  // keyword names and the same openai_append default.
  const auto test_args =
      std::make_tuple(py::arg("translator_type"), py::arg("llm_provider"), py::arg("llm_model"),
                      py::arg("llm_base"), py::arg("llm_key"), py::arg("openai_append") = true);
  pyb::def_slot(
      cls, "testTranslator", &Settings::testTranslator, test_args,
      R"(Starts a translator test on a new daemon thread and returns; the outcome arrives through
testTranslatorFinished.)");
  pyb::def_slot(cls, "_test_translator_thread", &Settings::_test_translator_thread, test_args);

  m.attr("__all__") = pyb::names({"TranslatorSettings"});
}
