// Python module tindra.translators.deepl: DeepLTranslator, registered as "deepl", translating
// through the DeepL client library.
#include "velmora/translate/deepl.h"

#include "../translator_support.h"
#include "adapters/deepl_client.h"
#include "module.h"

namespace py = pybind11;
using namespace velmora;
namespace deepl = velmora::translate::deepl;

namespace {

// requests' Session.send with the time-out of this translator, whatever the library asks.
py::object send_with_timeout(py::object send, double timeout) {
  return py::cpp_function([send, timeout](py::args args, py::kwargs kwargs) {
    kwargs["timeout"] = timeout;
    return send(*args, **kwargs);
  });
}

}  // namespace

PYBIND11_MODULE(deepl, m) {
  pyb::init_module(m);
  m.attr("DEEPL_SUPPORTED_LANGS") = py::cast(deepl::kSupportedLangs);

  py::object cls = pyb::add_subclass(
      m, "DeepLTranslator", py::make_tuple(pyb::tindra::base_translator()), py::dict(),
      R"(Translator of the DeepL API through the DeepL client library, with the key of
config.api_key and the server of config.api_domain (None: the library's own).)");
  pyb::add_method(
      cls, "_setup",
      [](const py::object& self) {
        py::object config = self.attr("config");
        py::object key = config.attr("api_key");
        deepl::check_api_key(pyb::truth(key));
        const std::string api_key = pyb::require_str(key, "api_key");
        py::object server_url = config.attr("api_domain");
        pyb::optional_str(server_url, "api_domain");
        py::object proxy = config.attr("proxy");
        pyb::optional_str(proxy, "proxy");
        const double timeout = deepl::request_timeout(
            pyb::require_number(config.attr("retry").attr("retry_delay"), "retry_delay"));

        py::object translator = py::module_::import("deepl").attr("Translator")(
            api_key, py::arg("server_url") = server_url, py::arg("proxy") = proxy);
        // The library's HTTP session: no proxy variables of the environment, and a time-out.
        py::object session = translator.attr("_client").attr("_session");
        session.attr("trust_env") = false;
        session.attr("send") = send_with_timeout(session.attr("send"), timeout);
        self.attr("_translator") = translator;
      },
      py::arg("self"),
      R"(Creates _translator; TranslationError (not retryable) without a key. Requests go through
config.proxy only (never a proxy of the environment) and time out after ten times
config.retry.retry_delay seconds.)");
  pyb::add_method(
      cls, "_is_lang_supported",
      [](const py::object&, pyb::Str<"lang_code"> code) { return deepl::is_lang_supported(code); },
      py::arg("self"), py::arg("lang_code"),
      R"(Whether a target code (any letter case) is in DEEPL_SUPPORTED_LANGS.)");
  pyb::tindra::add_convert_lang(
      cls, &deepl::convert_lang,
      R"(The (source, target) codes to send: source "yue" becomes "zh"; the target is upper-cased,
and EN, PT and YUE become EN-US, PT-PT and ZH-HANT.)");
  pyb::add_method(
      cls, "_translate_text",
      [](const py::object& self, pyb::Str<"text"> text, pyb::Str<"source"> source,
         pyb::Str<"target"> target) {
        pyb::DeeplClientAdapter client(self.attr("_translator"));
        return deepl::translate_text(client, text, source, target);
      },
      py::arg("self"), py::arg("text"), py::arg("source"), py::arg("target"),
      R"(The translated text, in one call for the whole text. TranslationError (not retryable)
for an unsupported target or an exhausted quota, TimeoutError for a failure the library marks
as worth a retry, APIError for its other failures.)");

  pyb::tindra::register_translator(m, "deepl", cls);
  m.attr("__all__") = pyb::names({"DeepLTranslator", "DEEPL_SUPPORTED_LANGS"});
}
