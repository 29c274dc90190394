// Python module velmora_gui.utils.resource: resource and QML paths for the front end.
#include "velmora/paths/resource.h"

#include "host_imports.h"
#include "module.h"

namespace py = pybind11;
using namespace velmora;

namespace {

using RelativePath = pyb::PathText<"relative_path">;

// Builds the resource module. At import, PROJECT_ROOT is set once to a pathlib.Path of
// get_project_root(), and _use_compiled_resources starts false. Both live in the module globals,
// which the functions read at call time, so set_packaged_mode or a reassigned PROJECT_ROOT changes
// later answers. get_resource_path and get_qml_path pass the root, the relative path and the flag
// to the paths library, and get_i18n_path goes through the get_qml_path global.
std::string project_root(const py::dict& g) {
  return pyb::require_str_or_path(g["PROJECT_ROOT"], "PROJECT_ROOT");
}

}  // namespace

PYBIND11_MODULE(resource, m) {
  pyb::init_module(m);
  pyb::import_names(m, "velmora_gui.utils.common", {"get_project_root"});
  m.attr("PROJECT_ROOT") =
      py::module_::import("pathlib").attr("Path")(m.attr("get_project_root")());
  // Stays false until set_packaged_mode is called.
  m.attr("_use_compiled_resources") = false;
  py::dict g = m.attr("__dict__");

  // Returns the stored object as is; set_packaged_mode only ever stores a bool.
  m.def(
      "is_packaged", [g]() -> py::object { return g["_use_compiled_resources"]; },
      R"(True when the front end runs from compiled Qt resources.)");
  m.def(
      "set_packaged_mode",
      [g](pyb::Truth packaged) { g["_use_compiled_resources"] = packaged.value; },
      py::arg("packaged"),
      R"(Switches compiled-resource (packaged) mode on or off by the truth of packaged.)");
  m.def(
      "get_resource_path",
      [g](RelativePath relative, pyb::Truth qml) -> py::object {
        const bool packaged = pyb::truth(g["_use_compiled_resources"]);
        const std::string root = project_root(g);
        const std::optional<std::string> path =
            pyb::without_gil([&] { return paths::resource_path(root, relative, qml, packaged); });
        if (!path) return py::none();
        return pyb::path_str(*path);
      },
      py::arg("relative_path"), py::arg("for_qml") = true,
      R"(The resource's Qt path or URL, or None when a development-mode file is missing.)");
  m.def(
      "get_qml_path",
      [g](RelativePath relative) {
        const paths::QmlPath choice =
            paths::qml_path(project_root(g), relative, pyb::truth(g["_use_compiled_resources"]));
        // Printing happens on every call, a side effect callers see in their output.
        pyb::print(pyb::path_str(choice.announcement));
        return pyb::path_str(choice.path);
      },
      py::arg("relative_path"),
      R"(The path of a QML file for the QML loader (no existence check); prints the choice.)");
  m.def(
      "get_i18n_path",
      [g](pyb::Str<"lang_code"> code) -> py::object {
        // Calls through the global, so a replaced get_qml_path is used, and its print happens here
        // too.
        return g["get_qml_path"](paths::i18n_relative_path(code));
      },
      py::arg("lang_code"), R"(get_qml_path("i18n/" + lang_code + ".qm").)");
}
