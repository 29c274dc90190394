// Python module tindra.utils.llm_url_patch: the no-append mode of the OpenAI client. Loading
// the module switches it on for every client of the library.
#include "velmora/translate/llm_url_patch.h"

#include "module.h"
#include "outside_imports.h"

namespace py = pybind11;
using namespace velmora;

namespace {

constexpr const char* kClientModule = "openai._base_client";

// The library's client base class; an import error (naming the library and the extra that
// installs it) when the library or the class cannot be found.
py::object base_client() { return pyb::import_outside(kClientModule, "BaseClient", "llm"); }

}  // namespace

VELMORA_MODULE_IMPORTING_OUTSIDE(llm_url_patch, m) {
  pyb::init_module(m);
  // The module's own globals hold the state, so callers see and may inspect it.
  py::dict state = m.attr("__dict__");
  m.attr("_original_prepare_url") = py::none();
  m.attr("_patch_enabled") = false;

  m.def(
      "_no_append_prepare_url",
      [state](const py::object& self, const py::object& url) -> py::object {
        pyb::require_str(url, "url");
        if (pyb::truth(py::getattr(self, "_no_append_mode", py::bool_(false)))) {
          const std::string base = py::str(self.attr("base_url")).cast<std::string>();
          py::object url_type = py::module_::import(kClientModule).attr("URL");
          return url_type(translate::no_append_url(base));
        }
        return state["_original_prepare_url"](self, url);
      },
      py::arg("self"), py::arg("url"),
      R"(Request URL of a client: in no-append mode (its _no_append_mode is true) its base_url
without trailing "/" as the complete URL, the url argument unused; otherwise what the client
library's own _prepare_url gives.)");

  m.def(
      "enable_patch",
      [state]() {
        if (pyb::truth(state["_patch_enabled"])) return;
        py::object cls = base_client();
        state["_original_prepare_url"] = cls.attr("_prepare_url");
        // Wrapped as an instance method so that it binds to each client like a def would.
        py::object method = py::reinterpret_steal<py::object>(
            PyInstanceMethod_New(py::object(state["_no_append_prepare_url"]).ptr()));
        if (!method) throw py::error_already_set();
        py::setattr(cls, "_prepare_url", method);
        state["_patch_enabled"] = true;
      },
      R"(Installs _no_append_prepare_url as BaseClient._prepare_url, saving the library's own
operation first; does nothing when the patch is already on.)");

  m.def(
      "disable_patch",
      [state]() {
        if (!pyb::truth(state["_patch_enabled"]) || state["_original_prepare_url"].is_none()) {
          return;
        }
        py::setattr(base_client(), "_prepare_url", state["_original_prepare_url"]);
        state["_patch_enabled"] = false;
      },
      R"(Puts the saved operation back as BaseClient._prepare_url; does nothing when the patch is
off or nothing was saved.)");

  m.attr("__all__") = pyb::names({"enable_patch", "disable_patch"});
  // Loading switches the patch on; without the library, loading fails on its import error.
  m.attr("enable_patch")();
}
