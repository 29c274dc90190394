// Python module tindra.translators.deepl: DeepLTranslator, registered as "deepl", translating
// through the DeepL client library.
#include "velmora/translate/deepl.h"

#include <strings.h>

#include <memory>

#include "../translator_support.h"
#include "adapters/deepl_client.h"
#include "module.h"

namespace py = pybind11;
using namespace velmora;
namespace deepl = velmora::translate::deepl;

namespace {

// Header fields of a prepared request that the HTTP client sets itself: the body length, the
// encodings it can decode, and its own connection handling.
bool client_sets(const std::string& name) {
  for (const char* own : {"Content-Length", "Accept-Encoding", "Connection", "Host"}) {
    if (strcasecmp(name.c_str(), own) == 0) return true;
  }
  return false;
}

[[noreturn]] void raise_request_failure(const char* kind, const std::string& message) {
  PyErr_SetObject(py::module_::import("requests.exceptions").attr(kind).ptr(),
                  py::str(message).ptr());
  throw py::error_already_set();
}

// requests' Session.send for the library's session: each request goes out through the core's
// HTTP client, so it has the per-phase time-outs, the whole-request deadline and the answer
// bound of every other request (requests' own time-out limits each read only, so a server
// dripping its answer would hold the request open for ever). The client's failures come back
// as requests' exceptions, which the library turns into its own.
py::object send_through(std::shared_ptr<translate::HttpClient> client) {
  return py::cpp_function([client](const py::object& prepared, const py::kwargs&) {
    const std::string method = pyb::require_str(prepared.attr("method"), "method");
    if (method != "POST") raise_request_failure("RequestException", method + " is never sent");
    translate::HttpRequest request;
    request.url = pyb::require_str(prepared.attr("url"), "url");
    for (auto field : prepared.attr("headers").attr("items")()) {
      auto pair = py::reinterpret_borrow<py::tuple>(field);
      std::string name = pyb::require_str(pair[0], "header name");
      if (!client_sets(name)) {
        request.headers.emplace_back(std::move(name), pyb::require_str(pair[1], "header value"));
      }
    }
    py::object body = prepared.attr("body");
    if (PyBytes_Check(body.ptr())) {
      request.body = body.cast<std::string>();
    } else if (!body.is_none()) {
      request.body = pyb::require_str(body, "body");
    }

    translate::HttpResponse answer;
    try {
      answer = pyb::without_gil([&] { return client->post(request); });
    } catch (const translate::RequestError& e) {
      using Kind = translate::RequestError::Kind;
      const char* kind = e.kind() == Kind::kTimeout    ? "Timeout"
                         : e.kind() == Kind::kTooLarge ? "RequestException"
                                                       : "ConnectionError";
      raise_request_failure(kind, e.what());
    }
    py::object response = py::module_::import("requests").attr("Response")();
    response.attr("status_code") = answer.status;
    response.attr("_content") = py::bytes(answer.body);
    response.attr("_content_consumed") = true;  // there is no raw stream behind it
    response.attr("url") = request.url;
    response.attr("request") = prepared;
    return response;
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
        auto client = std::make_shared<translate::HttpClient>(deepl::client_options(
            pyb::require_number(config.attr("retry").attr("retry_delay"), "retry_delay"),
            pyb::optional_str(proxy, "proxy")));

        py::object translator = py::module_::import("deepl").attr("Translator")(
            api_key, py::arg("server_url") = server_url);
        translator.attr("_client").attr("_session").attr("send") = send_through(std::move(client));
        self.attr("_translator") = translator;
      },
      py::arg("self"),
      R"(Creates _translator; TranslationError (not retryable) without a key. Requests go through
config.proxy only (never a proxy of the environment); each phase of a request times out after ten
times config.retry.retry_delay seconds, the whole request after four times that.)");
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
