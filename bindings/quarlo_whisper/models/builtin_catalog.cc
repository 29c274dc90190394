// Python module quarlo_whisper.models.builtin_catalog: the model manifests delivered with the
// library, one JSON file per model in the `catalog` folder beside this module.
#include "module.h"
#include "velmora/models/catalog.h"
#include "velmora/models/messages.h"

namespace py = pybind11;
using namespace velmora;

namespace {

// Python objects held for the life of the process (never destroyed at exit).
struct State {
  // Its from_path builds one manifest from one catalog file, and the module also exports it as its
  // own ModelManifest.
  py::object model_manifest;  // quarlo_whisper.models.manifest.ModelManifest
  py::object path_type;       // pathlib.Path
  // This module itself, kept so that builtin_dir can find the catalog folder beside its __file__.
  py::module_ self;
  // The built-in catalog's map once it has been read. It is None until the first read and again
  // after clear_builtin_manifest_cache; maps read from a folder the caller gives are never stored
  // here.
  py::object cache = py::none();
};
// Created by the module's init and never freed; every function below reads it, so none of them
// works before the import has finished.
State* state = nullptr;

py::object builtin_dir() {
  // For a module file at .../models/builtin_catalog.so, the folder is .../models/catalog.
  py::object parent = state->path_type(state->self.attr("__file__")).attr("parent");
  return parent / py::str("catalog");
}

py::object get_catalog_dir(const py::object& catalog_dir) {
  // Any other value goes through pathlib.Path, so both text and path objects work; nothing here
  // checks that the folder exists.
  if (catalog_dir.is_none()) return builtin_dir();
  return state->path_type(catalog_dir);
}

py::dict load_manifests(const py::object& catalog_dir) {
  py::object folder = get_catalog_dir(catalog_dir);
  const std::string text = py::str(folder);
  // The core lists the folder's manifest file names with the GIL released; only plain text goes in
  // and out, so no Python object is touched meanwhile.
  const std::vector<std::string> names = pyb::without_gil_on_host(
      [&](auto platform) { return models::catalog_file_names(text, platform); });
  py::dict manifests;
  for (const auto& name : names) {
    py::object manifest = state->model_manifest.attr("from_path")(folder / py::str(name));
    // Keyed by each manifest's model_id. When two files share one, the later file's manifest
    // replaces the earlier one.
    manifests[manifest.attr("model_id")] = manifest;
  }
  return manifests;
}

py::object load_builtin_manifests() {
  // A stored map is returned as it is, so every caller shares one dict object.
  if (!state->cache.is_none()) return state->cache;
  py::dict manifests = load_manifests(py::none());
  // Two first callers may both read the folder; the first map stored stays.
  if (state->cache.is_none()) state->cache = manifests;
  return state->cache;
}

py::object manifest_map(const py::object& catalog_dir) {
  // Only the built-in folder is cached; a folder the caller gives is read again on every call.
  return catalog_dir.is_none() ? load_builtin_manifests() : py::object(load_manifests(catalog_dir));
}

}  // namespace

PYBIND11_MODULE(builtin_catalog, m) {
  pyb::init_module(m);
  m.doc() = R"doc(Built-in model catalog of the speech-engine library.)doc";
  // If either import fails, the module's own import fails before state is ever assigned.
  state = new State{py::module_::import("quarlo_whisper.models.manifest").attr("ModelManifest"),
                    py::module_::import("pathlib").attr("Path"), m};
  m.attr("ModelManifest") = state->model_manifest;

  m.def(
      "get_catalog_dir", &get_catalog_dir, py::arg("catalog_dir") = py::none(),
      R"doc(The catalog folder as a path: `catalog_dir` when given, else the built-in folder.)doc");
  m.def(
      "load_manifests", &load_manifests, py::arg("catalog_dir") = py::none(),
      R"doc(Reads every *.json manifest of the folder, in path order, into a map model id -> manifest.)doc");
  m.def("_load_builtin_manifests", &load_builtin_manifests,
        R"doc(The built-in catalog's map, read once and then served from the cache.)doc");
  m.def(
      "clear_builtin_manifest_cache", [] { state->cache = py::none(); },
      R"doc(Empties the built-in catalog cache; the next request reads the folder again.)doc");
  m.def(
      "list_models",
      [](pyb::Held<pyb::OptStr<"kind">> kind, const py::object& catalog_dir) {
        // Sorted by model_id whatever order the map was built in, so the same catalog always lists
        // in the same order.
        py::object items =
            py::module_::import("builtins")
                .attr("sorted")(manifest_map(catalog_dir).attr("values")(),
                                py::arg("key") =
                                    py::module_::import("operator").attr("attrgetter")("model_id"));
        if (!kind.value) return items;
        py::list chosen;
        for (py::handle manifest : items) {
          // Uses Python equality against the kind object exactly as it was passed.
          if (py::object(manifest.attr("kind")).equal(kind.object)) chosen.append(manifest);
        }
        return py::object(chosen);
      },
      py::kw_only(), py::arg("kind") = py::none(), py::arg("catalog_dir") = py::none(),
      R"doc(Manifests sorted by model id, only those of `kind` when it is given.)doc");
  m.def(
      "get_model_manifest",
      [](pyb::Held<pyb::Str<"model_id">> model_id, const py::object& catalog_dir) -> py::object {
        py::object manifests = manifest_map(catalog_dir);
        // PyObject_GetItem returns a new reference, or null with the Python error set; the next
        // lines take that error over.
        PyObject* found = PyObject_GetItem(manifests.ptr(), model_id.object.ptr());
        if (found) return py::reinterpret_steal<py::object>(found);
        py::error_already_set lookup;
        // Errors other than a missing key propagate unchanged. A KeyError is raised again with the
        // library's not-found message, chained from the original error.
        if (!lookup.matches(PyExc_KeyError)) throw lookup;
        pyb::raise_from(PyExc_KeyError, models::messages::model_not_found(model_id.value), lookup);
      },
      py::arg("model_id"), py::kw_only(), py::arg("catalog_dir") = py::none(),
      R"doc(The manifest of `model_id`; KeyError when the catalog lacks it.)doc");
  m.attr("__all__") = pyb::names({"clear_builtin_manifest_cache", "get_catalog_dir",
                                  "get_model_manifest", "list_models", "load_manifests"});
}
