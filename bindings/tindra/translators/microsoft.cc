// Python module tindra.translators.microsoft: MicrosoftTranslator, registered as "microsoft",
// translating through the Edge translation endpoint over the core's HTTP client.
#include "velmora/translate/microsoft.h"

#include <memory>

#include "../translator_support.h"
#include "module.h"

namespace py = pybind11;
using namespace velmora;
namespace microsoft = velmora::translate::microsoft;

namespace {

// Fetches the host library's logger object, tindra.utils.log.logger, each time a request or decode
// needs it.
log::Logger library_logger() { return pyb::host_logger("tindra.utils.log", "logger"); }

}  // namespace

PYBIND11_MODULE(microsoft, m) {
  pyb::init_module(m);
  m.attr("UA_CHROME") = py::str(microsoft::kUaChrome);

  // No constructor is bound, so Python cannot create an HttpClient itself; _setup creates one, and
  // this binding only shows its time-out and proxy.
  py::class_<translate::HttpClient>(
      m, "HttpClient", R"(HTTP client of one translator: its connections, proxy and time-out.)")
      .def_property_readonly("timeout",
                             [](const translate::HttpClient& c) { return c.options().timeout; })
      .def_property_readonly("proxy",
                             [](const translate::HttpClient& c) { return c.options().proxy; });

  // Lets Python build a Response from a status code, which must be an int, and a bytes body; the
  // body is copied into the C++ string.
  py::class_<translate::HttpResponse>(m, "Response", R"(An HTTP answer: status code and body.)")
      .def(py::init([](const py::object& status_code, const py::bytes& content) {
             return translate::HttpResponse{
                 static_cast<long>(pyb::require_int(status_code, "status_code")),
                 std::string(content)};
           }),
           py::arg("status_code"), py::arg("content"))
      .def_readonly("status_code", &translate::HttpResponse::status)
      .def_property_readonly("content",
                             [](const translate::HttpResponse& r) { return py::bytes(r.body); })
      .def_property_readonly("text", [](const translate::HttpResponse& r) {
        // Passes the body's full size as the limit, so text covers the whole body.
        return microsoft::text_excerpt(r.body, r.body.size());
      });

  // Entries of ns become class attributes, so TRANSLATE_URL lives on the class and can be replaced
  // there or on an instance.
  py::dict ns;
  ns["TRANSLATE_URL"] = py::str(microsoft::kTranslateUrl);
  py::object cls = pyb::add_subclass(
      m, "MicrosoftTranslator", py::make_tuple(pyb::tindra::base_translator()), ns,
      R"(Translator of the Microsoft Edge translation endpoint: no key; all lines of a text in one
request, the answer joined again line by line. TRANSLATE_URL may be replaced on the class.)");

  pyb::add_method(
      cls, "_setup",
      [](const py::object& self) {
        py::object config = self.attr("config");
        const double delay =
            pyb::require_number(config.attr("retry").attr("retry_delay"), "retry_delay");
        auto options =
            microsoft::client_options(delay, pyb::optional_str(config.attr("proxy"), "proxy"));
        // Casting the unique_ptr hands ownership of the client to the Python object stored in
        // _client.
        self.attr("_client") = py::cast(std::make_unique<translate::HttpClient>(options));
      },
      py::arg("self"),
      R"(Creates _client: every phase of a request limited to ten times config.retry.retry_delay
seconds, config.proxy as the proxy of every request (None: a direct connection).)");
  pyb::tindra::add_convert_lang(
      cls, &microsoft::convert_lang,
      R"(The (source, target) codes to send: "yue" becomes "zh-Hant", "zh" becomes "zh-Hans".)");
  pyb::add_method(
      cls, "_json_or_raise",
      [](const py::object&, const translate::HttpResponse& response) {
        const json::Value value =
            pyb::without_gil([&] { return microsoft::json_or_raise(response, library_logger()); });
        // The JSON is decoded without the GIL and converted to Python objects only afterwards,
        // once the GIL is held again.
        return pyb::from_json(value);
      },
      py::arg("self"), py::arg("response"),
      R"(The decoded JSON of a Response; APIError for a status other than 200 or a body that is
not JSON.)");
  pyb::add_method(
      cls, "_translate_text",
      [](const py::object& self, pyb::Str<"text"> text, pyb::Str<"source"> source,
         pyb::Str<"target"> target) {
        // Read at every call, so that the class constant may be replaced.
        const std::string url = pyb::require_str(self.attr("TRANSLATE_URL"), "TRANSLATE_URL");
        // Held for the call, so the client outlives it even if _client is replaced meanwhile.
        py::object held = self.attr("_client");
        auto& client = held.cast<translate::HttpClient&>();
        // The GIL stays released until the function returns or throws, because the guard restores
        // it in its destructor; everything below works on C++ strings and the held client.
        pyb::gil_release nogil;
        return microsoft::translate_text(client, url, text, source, target, library_logger());
      },
      py::arg("self"), py::arg("text"), py::arg("source"), py::arg("target"),
      R"(The translated text, line by line. TimeoutError when the request cannot be made or
completed, APIError for any other failure.)");

  // Registers the class under "microsoft" and binds the registered result on the module under the
  // class's __name__.
  pyb::tindra::register_translator(m, "microsoft", cls);
  m.attr("__all__") = pyb::names({"MicrosoftTranslator", "UA_CHROME"});
}
