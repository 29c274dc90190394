// Python module velmora_gui.utils.translator_setup: translator arguments, the registered
// translator type and the proxy URL, from the application's configuration.
#include "velmora/translate/translator_setup.h"

#include "host_imports.h"
#include "module.h"

namespace py = pybind11;
using namespace velmora;
namespace setup = velmora::translate::setup;

namespace {

// `cfg` and `logger` are module globals read at every call, so a host or a test may replace
// them.
struct Host {
  // Builds the translator_setup module. cfg and logger are imported into its globals, and a Host
  // holding that dict gives each function its configuration and logger at call time.
  // get_translator_kwargs parses the type and fills a dict from cfg by the parsed kind.
  // get_proxy_url reads the proxy settings into a ProxySettings, which setup::decide_proxy turns
  // into a URL and log lines; get_actual_translator_type only maps the name. Each lambda holds its
  // own copy of the Host, but all copies share the one globals dict.
  py::dict globals;
  py::object cfg() const { return globals["cfg"]; }
  void log(log::Level level, const std::string& message) const {
    pyb::log_now(globals["logger"], level, message);
  }
};

// Uses Python str(), so a missing value such as None is logged as the text None.
std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

py::dict translator_kwargs(const Host& host, const std::string& translator_type) {
  py::dict kwargs;
  const setup::TranslatorChoice choice = setup::parse_translator_type(translator_type);
  py::object cfg = host.cfg();
  switch (choice.kind) {
    case setup::TranslatorKind::kDeepl: {
      // The empty default is falsy, so both a missing key and an empty key leave kwargs without
      // api_key.
      py::object key = cfg.attr("get")(setup::kDeeplKeyKey, "");
      const bool key_set = pyb::truth(key);
      if (key_set) kwargs["api_key"] = key;
      // Only whether a key is set is passed on, so the key's text never reaches the log.
      host.log(log::Level::kInfo, setup::deepl_config_line(key_set));
      return kwargs;
    }
    case setup::TranslatorKind::kLlmTemplate: {
      py::object record = cfg.attr("get")(choice.template_key, py::dict());
      // A stored value that is not a table counts as no template.
      if (!pyb::truth(record) || !pyb::is_mapping(record)) return kwargs;
      // Each field takes the stored value if there is one, otherwise True or its default text, so
      // every listed key appears in the result.
      for (const auto& field : setup::kLlmFields) {
        py::str key(field.key);
        if (record.contains(key)) {
          kwargs[key] = record[key];
        } else if (field.default_kind == setup::DefaultKind::kTrue) {
          kwargs[key] = true;
        } else {
          kwargs[key] = py::str(field.default_text);
        }
      }
      // llm_base is added only when the record holds a truthy value for it; otherwise it is left
      // out entirely.
      py::object base = record.attr("get")(setup::kLlmBaseKey);
      if (pyb::truth(base)) kwargs[py::str(setup::kLlmBaseKey)] = base;
      // openai_append is read from kwargs, so a default that was filled in is what gets logged;
      // provider and model come from the record, so missing ones log as None.
      host.log(log::Level::kInfo,
               setup::llm_config_line(text_of(record.attr("get")("llm_provider")),
                                      text_of(record.attr("get")("llm_model")),
                                      text_of(kwargs["openai_append"])));
      return kwargs;
    }
    // Other kinds fall through to the empty dict.
    case setup::TranslatorKind::kOther:
      break;
  }
  return kwargs;
}

py::object proxy_url(const Host& host) {
  py::object cfg = host.cfg();
  setup::ProxySettings settings;
  // Host and port are read only when the proxy is enabled; otherwise settings keep their defaults.
  settings.enabled = pyb::truth(cfg.attr("get")("proxy.enabled", false));
  if (settings.enabled) {
    settings.host = pyb::require_str(cfg.attr("get")("proxy.host", ""), "proxy.host");
    py::object port = cfg.attr("get")("proxy.port", 0);
    // A port stored as text is passed on unchanged; anything else must pass require_int under the
    // label proxy.port.
    if (PyUnicode_Check(port.ptr())) {
      settings.port = port.cast<std::string>();
    } else {
      settings.port = pyb::require_int(port, "proxy.port");
    }
  }
  const setup::ProxyDecision decision = setup::decide_proxy(settings);
  // A warning, if any, is logged before the info line.
  if (decision.warning) host.log(log::Level::kWarning, *decision.warning);
  if (decision.info) host.log(log::Level::kInfo, *decision.info);
  if (!decision.url) return py::none();
  return py::str(*decision.url);
}

}  // namespace

PYBIND11_MODULE(translator_setup, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.config", {"cfg"});
  pyb::import_names(m, "velmora_gui.utils.log", {"logger"});
  // Holds a reference to the module's own dict, so a cfg or logger reassigned later is used.
  const Host host{m.attr("__dict__")};

  m.def(
      "get_translator_kwargs",
      [host](pyb::Str<"translator_type"> type) { return translator_kwargs(host, type); },
      py::arg("translator_type"),
      R"(The translator settings of a translator type, as a new dict: api_key for "deepl" when a
key is stored; llm_provider, llm_model, llm_key, openai_append (and llm_base when set) for
"llm:<template id>" when that template is stored; empty otherwise.)");
  m.def(
      "get_actual_translator_type",
      [](pyb::Str<"translator_type"> type) { return setup::get_actual_translator_type(type); },
      py::arg("translator_type"),
      R"(The name the translator registry knows: "llm" for "llm:<template id>", else the type.)");
  m.def(
      "get_proxy_url", [host]() { return proxy_url(host); },
      R"(The proxy URL for translator requests ("http://" put in front of a host without scheme),
or None for a direct connection: when the proxy is off, or on without a host or port.)");
  // Only these three names are public exports; the imported cfg and logger are left out.
  m.attr("__all__") =
      pyb::names({"get_translator_kwargs", "get_actual_translator_type", "get_proxy_url"});
}
