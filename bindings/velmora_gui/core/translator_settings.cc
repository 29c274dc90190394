// Python module velmora_gui.core.translator_settings: the translator template backend
// (TranslatorSettings) and its translator test.
#include "module.h"
// Qt after pybind11.
#include "host_imports.h"
#include "qt_convert.h"
#include "qt_host.h"
#include "qt_object.h"
#include "threads.h"
#include "velmora/qt/translator_settings.h"

namespace py = pybind11;
using namespace velmora;
using Settings = qt::TranslatorSettings;
using Owned = pyb::QtOwned<Settings>;

namespace {

constexpr const char* kClassDoc =
    R"(The front end's translator settings: built-in translators and custom LLM translator
templates ("translate.template"), the DeepL key, request URL previews and translator tests.
Methods are the front end's slots; signals: translatorListChanged(),
testTranslatorFinished(success, message), the latter from the test's thread.)";
constexpr const char* kTestDoc =
    R"(Starts a translator test on a new daemon thread and returns; the outcome arrives through
testTranslatorFinished.)";

// kwargs from an ordered map, for the library's configuration records.
py::dict kwargs_of(const qt::OrderedMap& fields) { return pyb::from_ordered_map(fields); }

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
    return pyb::with_python_text_errors([] {
      py::object setup = pyb::import_parking("velmora_gui.utils.translator_setup");
      py::object url = pyb::call_parking(setup.attr("get_proxy_url"));
      return pyb::to_qvariant(url, "get_proxy_url()");
    });
  };
  host.translate = [](const qt::OrderedMap& config, const qt::OrderedMap& llm,
                      const QString& llm_base, const QString& text) {
    return pyb::with_python_text_errors([&] {
      py::object tindra = pyb::import_parking("tindra");
      py::dict fields = kwargs_of(config);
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
  host.make_thread = pyb::python_thread_factory();
  return host;
}

py::list maps(const QList<qt::OrderedMap>& items) { return pyb::from_ordered_maps(items); }

}  // namespace

PYBIND11_MODULE(translator_settings, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.config", {"cfg"});
  pyb::import_names(m, "velmora_gui.utils.common", {"generate_id"});
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});
  pyb::import_names(m, "velmora_gui.constants", {"BUILTIN_TRANSLATORS", "LLM_PROVIDERS", "tr"});

  const pyb::ModuleGlobals globals(py::reinterpret_borrow<py::module_>(m));
  auto cls = pyb::bind_qobject<Settings>(m, "TranslatorSettings", kClassDoc);
  cls.def(py::init([globals](const py::object& parent) {
            QObject* qparent = pyb::qobject_parent(parent);
            qt::TranslatorHost host = translator_host(globals);
            pyb::gil_release nogil;
            return pyb::own(new Settings(std::move(host), qparent));
          }),
          py::arg("parent") = py::none());

  cls.def("getBuiltinTranslators", [](Owned& self) {
    return maps(pyb::call_slot(self, [](Settings* o) { return o->builtinItems(); }));
  });
  cls.def("getCustomTranslatorList", [](Owned& self) {
    return maps(pyb::call_slot(self, [](Settings* o) { return o->customItems(); }));
  });
  cls.def("getTranslatorList", [](Owned& self) {
    return maps(
        pyb::call_slot(self, [](Settings* o) { return o->builtinItems() + o->customItems(); }));
  });
  cls.def("getTranslatorTypes", [](Owned& self) {
    return maps(pyb::call_slot(self, [](Settings* o) { return o->typeOptions(); }));
  });
  cls.def("getLlmProviders", [](Owned& self) {
    return maps(pyb::call_slot(self, [](Settings* o) { return o->providerOptions(); }));
  });
  cls.def(
      "getTranslator",
      [](Owned& self, const py::object& translator_id) {
        const QString id = pyb::to_qstring(translator_id, "translator_id");
        return pyb::from_ordered_map(
            pyb::call_slot(self, [&](Settings* o) { return o->translator(id); }));
      },
      py::arg("translator_id"));
  cls.def(
      "isNameExists",
      [](Owned& self, const py::object& name, const py::object& exclude_id) {
        const QString n = pyb::to_qstring(name, "name");
        const QString x = pyb::to_qstring(exclude_id, "exclude_id");
        return pyb::call_slot(self, [&](Settings* o) { return o->nameTaken(n, x); });
      },
      py::arg("name"), py::arg("exclude_id") = "");
  cls.def(
      "checkNameExists",
      [](Owned& self, const py::object& name, const py::object& exclude_id) {
        const QString n = pyb::to_qstring(name, "name");
        const QString x = pyb::to_qstring(exclude_id, "exclude_id");
        return pyb::call_slot(self, [&](Settings* o) { return o->nameTaken(n, x); });
      },
      py::arg("name"), py::arg("exclude_id"));
  cls.def(
      "saveTranslator",
      [](Owned& self, const py::object& translator_id, const py::object& name,
         const py::object& llm_provider, const py::object& llm_model, const py::object& llm_base,
         const py::object& llm_key, const py::object& openai_append) {
        const QStringList a{pyb::to_qstring(translator_id, "translator_id"),
                            pyb::to_qstring(name, "name"),
                            pyb::to_qstring(llm_provider, "llm_provider"),
                            pyb::to_qstring(llm_model, "llm_model"),
                            pyb::to_qstring(llm_base, "llm_base"),
                            pyb::to_qstring(llm_key, "llm_key")};
        const bool append = pyb::truth(openai_append);
        return pyb::call_slot(self, [&](Settings* o) {
          return o->saveTranslator(a[0], a[1], a[2], a[3], a[4], a[5], append);
        });
      },
      py::arg("translator_id"), py::arg("name"), py::arg("llm_provider"), py::arg("llm_model"),
      py::arg("llm_base"), py::arg("llm_key"), py::arg("openai_append") = true);
  cls.def(
      "saveDeeplApiKey",
      [](Owned& self, const py::object& api_key) {
        const QString key = pyb::to_qstring(api_key, "api_key");
        return pyb::call_slot(self, [&](Settings* o) { return o->saveDeeplApiKey(key); });
      },
      py::arg("api_key"));
  cls.def(
      "deleteTranslator",
      [](Owned& self, const py::object& translator_id) {
        const QString id = pyb::to_qstring(translator_id, "translator_id");
        return pyb::call_slot(self, [&](Settings* o) { return o->deleteTranslator(id); });
      },
      py::arg("translator_id"));
  cls.def("getDefaultConfig",
          [](Owned&) { return pyb::from_ordered_map(Settings::defaultConfig()); });
  cls.def(
      "composeOpenaiUrl",
      [](Owned& self, const py::object& base_url, const py::object& openai_append) {
        const QString base = pyb::to_qstring(base_url, "base_url");
        const bool append = pyb::truth(openai_append);
        return pyb::from_qstring(
            pyb::call_slot(self, [&](Settings* o) { return o->composeOpenaiUrl(base, append); }));
      },
      py::arg("base_url"), py::arg("openai_append"));
  cls.def("_get_custom_translators_dict", [](Owned& self) {
    return pyb::from_ordered_map(
        pyb::call_slot(self, [](Settings* o) { return o->customTranslators(); }));
  });

  auto test_args = [](const py::object& translator_type, const py::object& llm_provider,
                      const py::object& llm_model, const py::object& llm_base,
                      const py::object& llm_key) {
    return QStringList{pyb::to_qstring(translator_type, "translator_type"),
                       pyb::to_qstring(llm_provider, "llm_provider"),
                       pyb::to_qstring(llm_model, "llm_model"),
                       pyb::to_qstring(llm_base, "llm_base"), pyb::to_qstring(llm_key, "llm_key")};
  };
  cls.def(
      "testTranslator",
      [test_args](Owned& self, const py::object& translator_type, const py::object& llm_provider,
                  const py::object& llm_model, const py::object& llm_base,
                  const py::object& llm_key, const py::object& openai_append) {
        const QStringList a =
            test_args(translator_type, llm_provider, llm_model, llm_base, llm_key);
        const bool append = pyb::truth(openai_append);
        pyb::call_slot(
            self, [&](Settings* o) { o->testTranslator(a[0], a[1], a[2], a[3], a[4], append); });
      },
      py::arg("translator_type"), py::arg("llm_provider"), py::arg("llm_model"),
      py::arg("llm_base"), py::arg("llm_key"), py::arg("openai_append") = true, kTestDoc);
  cls.def(
      "_test_translator_thread",
      [test_args](Owned& self, const py::object& translator_type, const py::object& llm_provider,
                  const py::object& llm_model, const py::object& llm_base,
                  const py::object& llm_key, const py::object& openai_append) {
        const QStringList a =
            test_args(translator_type, llm_provider, llm_model, llm_base, llm_key);
        const bool append = pyb::truth(openai_append);
        pyb::call_slot(self, [&](Settings* o) {
          o->_test_translator_thread(a[0], a[1], a[2], a[3], a[4], append);
        });
      },
      py::arg("translator_type"), py::arg("llm_provider"), py::arg("llm_model"),
      py::arg("llm_base"), py::arg("llm_key"), py::arg("openai_append") = true);

  m.attr("__all__") = pyb::names({"TranslatorSettings"});
}
