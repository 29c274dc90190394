// Python module quarlo_whisper.models.installation: the model store of the speech-engine
// library (models root, installed models, progress events, digests, materialisation).
#include "velmora/models/installation.h"

#include <cstdlib>

#include "module.h"
#include "velmora/models/content.h"
#include "velmora/models/errors.h"
#include "velmora/models/materialize.h"
#include "velmora/models/messages.h"

namespace py = pybind11;
using namespace velmora;
namespace fs = std::filesystem;

namespace {

constexpr const char* kModuleDoc =
    R"doc(Model store: install, look up and remove model distributions.)doc";
constexpr const char* kInstalledModelDoc =
    R"doc(One installed distribution that passed the layout check.)doc";
constexpr const char* kGetModelsRootDoc =
    R"doc(The models root as an absolute path: `models_root`, else $QUARLO_WHISPER_MODELS_ROOT, else the per-user default.)doc";
constexpr const char* kInstallDirDoc =
    R"doc(Models root joined with the model id, then the distribution id.)doc";
constexpr const char* kWriteStateDoc =
    R"doc(Writes install_state.json into `install_dir` for the resolved distribution.)doc";
constexpr const char* kValidateLayoutDoc =
    R"doc(Checks an install folder against a distribution and returns its InstalledModel.)doc";
constexpr const char* kLoadInstalledDoc =
    R"doc(The InstalledModel of the distribution installed in `install_dir`.)doc";
constexpr const char* kGetInstalledDoc =
    R"doc(The InstalledModel of the installed distribution that the resolver picks.)doc";
constexpr const char* kEmitDoc =
    R"doc(Calls `progress_callback(status, payload)` when a callback is given.)doc";
constexpr const char* kEmitDictDoc =
    R"doc(Emits `status` with the keyword options as the payload map.)doc";
constexpr const char* kEmitProgressDoc =
    R"doc(Emits one "downloading" / "downloading_detail" pair with clamped sizes.)doc";
constexpr const char* kPathSizeDoc =
    R"doc(Size in bytes of a file, or of every file below a folder.)doc";
constexpr const char* kPathSha256Doc =
    R"doc(SHA-256 of a file, or of a folder's files (relative path, then content, in path order).)doc";
constexpr const char* kValidateArtifactDoc =
    R"doc(Checks a downloaded artifact against the manifest's size and SHA-256.)doc";
constexpr const char* kMaterializeDoc =
    R"doc(Lays the artifact out at the distribution's target path in the staging install folder.)doc";
constexpr const char* kExtractZipDoc = R"doc(Extracts a zip archive below `target_dir`.)doc";
constexpr const char* kInstallModelDoc =
    R"doc(Downloads, checks and installs one distribution through a staging folder; returns its entry path.)doc";
constexpr const char* kEnsureModelDoc =
    R"doc(The entry path of the installed distribution, installing it first when it is missing.)doc";
constexpr const char* kRemoveModelDoc =
    R"doc(Removes one installed distribution, or the whole model without a selector; true when something was removed.)doc";
constexpr const char* kCopyTreeDoc = R"doc(Copies everything inside `src` into `dst`, merging.)doc";

// Python objects held for the life of the process (never destroyed at exit).
struct State {
  py::object model_manifest;
  py::object resolve_distribution;
  py::object path_type;
  py::object pure_path_type;
  py::object installed_model;
  py::object json_loads;
  py::object bad_zip_file;
};
State* state = nullptr;

paths::Platform platform() { return paths::platform_from_id(pyb::host_platform()); }

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// pathlib's "/" join of two Python values.
py::object join(const py::object& base, const py::object& part) { return base / part; }

py::object to_path(const fs::path& path) { return state->path_type(path.string()); }

// A text or path argument as a pathlib path (the same object when it is one already).
py::object as_path(const py::object& value, const char* name) {
  if (py::isinstance(value, state->pure_path_type)) return value;
  return state->path_type(pyb::require_str_or_path(value, name));
}

std::string fs_text(const py::handle& value, const char* name) {
  return pyb::require_str_or_path(value, name);
}

fs::path models_root_of(const py::object& models_root) {
  std::optional<std::string> explicit_root = pyb::optional_str_or_path(models_root, "models_root");
  const auto p = platform();
  py::gil_scoped_release nogil;
  return models::models_root(explicit_root, p, [](const char* name) { return env_value(name); });
}

fs::path install_dir_of(const std::string& model_id, const std::string& distribution_id,
                        const py::object& models_root) {
  models::check_folder_id(model_id, "模型");
  models::check_folder_id(distribution_id, "分发");
  const fs::path root = models_root_of(models_root);
  const fs::path dir = root / model_id / distribution_id;
  models::check_inside(root, dir);
  return dir;
}

void emit(const py::object& callback, const py::object& status, const py::object& payload) {
  pyb::require_str(status, "status");
  if (callback.is_none()) return;
  callback(status, payload);
}

void emit_dict(const py::object& callback, const py::object& status, const py::kwargs& payload) {
  pyb::require_str(status, "status");
  py::dict map;
  for (auto item : payload) map[item.first] = item.second;
  emit(callback, status, map);
}

// One progress pair: "downloading" with (current, target), then "downloading_detail" with the
// same numbers followed by the extra members in their order.
void emit_pair(const py::object& callback, std::int64_t current_size, std::int64_t target_size,
               const py::dict& extras) {
  const auto [current, target] = models::clamp_progress(current_size, target_size);
  emit(callback, py::str("downloading"), py::make_tuple(current, target));
  py::dict detail;
  detail["current_size"] = current;
  detail["target_size"] = target;
  for (auto item : extras) detail[item.first] = item.second;
  emit(callback, py::str("downloading_detail"), detail);
}

void emit_download_progress(const py::object& callback, const py::object& current_size,
                            const py::object& target_size, const py::kwargs& payload) {
  const std::int64_t current = pyb::require_whole_number(current_size, "current_size");
  const std::int64_t target = pyb::require_whole_number(target_size, "target_size");
  py::dict extras;
  for (auto item : payload) extras[item.first] = item.second;
  emit_pair(callback, current, target, extras);
}

py::dict ids_payload(const py::str& model_id, const py::str& distribution_id) {
  py::dict payload;
  payload["model_id"] = model_id;
  payload["distribution_id"] = distribution_id;
  return payload;
}

py::object validate_installed_layout(const py::object& install_dir,
                                     const py::object& distribution) {
  py::object folder = as_path(install_dir, "install_dir");
  py::object runtime = distribution.attr("runtime");
  py::object entry = join(folder, runtime.attr("entry_relpath"));
  py::dict runtime_files;
  py::object files = runtime.attr("files");
  for (py::handle role : files) runtime_files[role] = join(folder, files[role]);
  std::vector<std::string> required;
  for (py::handle rel : runtime.attr("required_files")) {
    required.push_back(py::str(join(folder, py::reinterpret_borrow<py::object>(rel))));
  }
  const std::string entry_text = py::str(entry);
  {
    py::gil_scoped_release nogil;
    models::check_layout(entry_text, required);
  }
  py::object manifest =
      state->model_manifest.attr("from_path")(folder / py::str(models::kManifestFile));
  py::object installed_distribution = manifest.attr("get_distribution")(distribution.attr("id"));
  return state->installed_model(manifest, installed_distribution, folder, entry, runtime_files);
}

py::object load_installed_model(const py::object& install_dir) {
  py::object folder = state->path_type(fs_text(install_dir, "install_dir"));
  py::object manifest =
      state->model_manifest.attr("from_path")(folder / py::str(models::kManifestFile));
  py::object text = join(folder, py::str(models::kInstallStateFile))
                        .attr("read_text")(py::arg("encoding") = "utf-8");
  py::object record = state->json_loads(text);
  py::object distribution_id = record[py::str("distribution_id")];
  py::object distribution = manifest.attr("get_distribution")(distribution_id);
  return validate_installed_layout(folder, distribution);
}

py::object resolve(const py::object& model_id, const py::object& distribution,
                   const py::object& engine, const py::object& provider,
                   const py::object& catalog_dir) {
  return state->resolve_distribution(model_id, py::arg("distribution") = distribution,
                                     py::arg("engine") = engine, py::arg("provider") = provider,
                                     py::arg("catalog_dir") = catalog_dir);
}

struct Selector {
  std::string model_id;
};

// Argument kinds shared by the look-up, install, ensure and remove operations; the model id is
// refused before anything is read when it cannot name a folder.
Selector check_selector(const py::object& model_id, const py::object& distribution,
                        const py::object& engine, const py::object& provider,
                        const py::object& models_root, const py::object& catalog_dir) {
  Selector s{pyb::require_str(model_id, "model_id")};
  pyb::optional_str(distribution, "distribution");
  pyb::optional_str(engine, "engine");
  pyb::optional_str(provider, "provider");
  pyb::optional_str_or_path(models_root, "models_root");
  pyb::optional_str_or_path(catalog_dir, "catalog_dir");
  models::check_folder_id(s.model_id, "模型");
  return s;
}

py::object get_installed_model(const py::object& model_id, const py::object& distribution,
                               const py::object& engine, const py::object& provider,
                               const py::object& models_root, const py::object& catalog_dir) {
  const Selector s =
      check_selector(model_id, distribution, engine, provider, models_root, catalog_dir);
  py::object resolved = resolve(model_id, distribution, engine, provider, catalog_dir);
  const std::string distribution_id =
      pyb::require_str(resolved.attr("distribution").attr("id"), "distribution.id");
  const fs::path dir = install_dir_of(s.model_id, distribution_id, models_root);
  bool present;
  {
    py::gil_scoped_release nogil;
    present = models::exists(dir);
  }
  if (!present) {
    throw models::NotInstalledError(std::string(models::messages::kNotInstalledHead) + s.model_id +
                                    models::messages::kNotInstalledMiddle + distribution_id +
                                    models::messages::kNotInstalledTail);
  }
  return load_installed_model(to_path(dir));
}

void validate_downloaded_artifact(const py::object& distribution, const py::object& artifact_path) {
  py::object artifact = distribution.attr("artifact");
  models::ArtifactExpectation expected;
  py::object size = artifact.attr("size");
  if (!size.is_none()) expected.size = pyb::require_whole_number(size, "artifact.size");
  expected.sha256 = pyb::optional_str(artifact.attr("sha256"), "artifact.sha256");
  const std::string path = fs_text(artifact_path, "artifact_path");
  const auto p = platform();
  py::gil_scoped_release nogil;
  models::validate_artifact(expected, path, p);
}

void materialize_distribution(const py::object& resolved, const py::object& artifact_path,
                              const py::object& stage_install_dir) {
  py::object distribution = resolved.attr("distribution");
  py::object install = distribution.attr("install");
  py::object target = join(state->path_type(fs_text(stage_install_dir, "stage_install_dir")),
                           install.attr("target_relpath"));
  py::object kind = distribution.attr("artifact").attr("kind");
  std::optional<std::string> kind_value;
  if (PyUnicode_Check(kind.ptr())) kind_value = kind.cast<std::string>();
  const std::string kind_text = py::str(kind);
  const bool strip = pyb::truth(install.attr("strip_top_level"));
  const std::string artifact = fs_text(artifact_path, "artifact_path");
  const std::string target_text = py::str(target);
  const auto p = platform();
  py::gil_scoped_release nogil;
  models::materialize(kind_value, kind_text, artifact, target_text, strip, p);
}

fs::path parent_of(const fs::path& path) { return path.parent_path(); }

// Steps of one install attempt inside its staging root; the caller removes the root.
py::object install_attempt(const std::string& model_id, const py::object& resolved,
                           const fs::path& temp_root, const fs::path& install_dir,
                           const py::object& callback) {
  py::object distribution = resolved.attr("distribution");
  const py::str mid(model_id);
  const py::str did(pyb::require_str(distribution.attr("id"), "distribution.id"));
  emit(callback, py::str("resolving"), ids_payload(mid, did));

  py::object provider = distribution.attr("source").attr("provider");
  if (!PyUnicode_Check(provider.ptr()) || provider.cast<std::string>() != "modelscope") {
    throw std::invalid_argument(models::messages::kOnlyModelScope);
  }
  py::object downloader =
      py::module_::import("quarlo_whisper.models.repo_fetcher").attr("ModelScopeDownloader")();
  emit(callback, py::str("downloading_started"), ids_payload(mid, did));

  py::object size = distribution.attr("artifact").attr("size");
  const std::int64_t target_size =
      pyb::truth(size) ? pyb::require_whole_number(size, "artifact.size") : 0;
  py::dict download_state;
  download_state["filename"] = py::none();
  {
    py::dict extras = ids_payload(mid, did);
    extras["filename"] = py::none();
    emit_pair(callback, 0, target_size, extras);
  }
  py::cpp_function on_download_progress(
      [callback, mid, did, download_state](
          const py::object& current_size, const py::object& total_size, const py::object& payload) {
        const std::int64_t current = pyb::require_whole_number(current_size, "current_size");
        const std::int64_t total = pyb::require_whole_number(total_size, "target_size");
        pyb::require_str_map(payload, "payload");
        if (PySequence_Contains(payload.ptr(), py::str("filename").ptr()) == 1) {
          py::object name = payload[py::str("filename")];
          if (!name.is_none()) download_state[py::str("filename")] = name;
        }
        py::dict extras = ids_payload(mid, did);
        for (py::handle key : payload) extras[key] = payload[key];
        emit_pair(callback, current, total, extras);
      },
      py::name("on_download_progress"), py::arg("current_size"), py::arg("target_size"),
      py::arg("payload"));

  py::object artifact_path =
      downloader.attr("download")(distribution, to_path(temp_root / "download"),
                                  py::arg("progress_callback") = on_download_progress);
  validate_downloaded_artifact(distribution, artifact_path);
  std::int64_t final_size = target_size;
  if (final_size == 0) {
    const std::string text = fs_text(artifact_path, "artifact_path");
    py::gil_scoped_release nogil;
    final_size = static_cast<std::int64_t>(models::path_size(text));
  }
  {
    py::dict extras = ids_payload(mid, did);
    extras["filename"] = download_state["filename"];
    emit_pair(callback, final_size, final_size, extras);
  }

  const fs::path stage = temp_root / "install";
  {
    py::gil_scoped_release nogil;
    models::make_folders(stage);
  }
  materialize_distribution(resolved, artifact_path, to_path(stage));
  const std::string manifest_text =
      pyb::require_str(resolved.attr("manifest").attr("to_json")(), "manifest.to_json()");
  const std::string manifest_model_id =
      pyb::require_str(resolved.attr("manifest").attr("model_id"), "manifest.model_id");
  const auto p = platform();
  {
    py::gil_scoped_release nogil;
    models::write_text_file(stage / models::kManifestFile, manifest_text, p);
    models::write_install_state(stage, manifest_model_id, did.cast<std::string>(), p);
  }
  validate_installed_layout(to_path(stage), distribution);
  {
    py::gil_scoped_release nogil;
    models::make_folders(parent_of(install_dir));
    models::move_into_place(stage, install_dir);
  }
  emit(callback, py::str("finished"), ids_payload(mid, did));
  return join(to_path(install_dir), distribution.attr("runtime").attr("entry_relpath"));
}

py::object install_model(const py::object& model_id, const py::object& distribution,
                         const py::object& engine, const py::object& provider,
                         const py::object& models_root, const py::object& catalog_dir,
                         const py::object& force, const py::object& progress_callback) {
  const Selector s =
      check_selector(model_id, distribution, engine, provider, models_root, catalog_dir);
  const bool forced = pyb::truth(force);
  py::object resolved = resolve(model_id, distribution, engine, provider, catalog_dir);
  const std::string distribution_id =
      pyb::require_str(resolved.attr("distribution").attr("id"), "distribution.id");
  const fs::path install_dir = install_dir_of(s.model_id, distribution_id, models_root);
  const fs::path root = models_root_of(models_root);

  // Installs of one distribution take turns: a second caller waits, then finds it installed.
  auto folder_lock = models::install_folder_lock(install_dir.string());
  std::unique_lock<std::mutex> turn(*folder_lock, std::defer_lock);
  {
    py::gil_scoped_release nogil;
    turn.lock();
  }
  bool present;
  {
    py::gil_scoped_release nogil;
    present = models::exists(install_dir);
  }
  if (present && !forced) return load_installed_model(to_path(install_dir)).attr("entry_path");

  fs::path temp_root;
  {
    py::gil_scoped_release nogil;
    if (present) models::remove_tree(install_dir);
    models::make_folders(root);
    temp_root = models::make_staging_root(root, s.model_id + "-" + distribution_id + "-");
  }
  py::object entry;
  try {
    entry = install_attempt(s.model_id, resolved, temp_root, install_dir, progress_callback);
  } catch (...) {
    py::gil_scoped_release nogil;
    models::remove_tree_quietly(temp_root);
    throw;
  }
  {
    py::gil_scoped_release nogil;
    models::remove_tree_quietly(temp_root);
  }
  return entry;
}

bool is_not_installed(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    return e.matches(PyExc_FileNotFoundError);
  } catch (const models::NotInstalledError&) {
    return true;
  } catch (const OsError& e) {
    return e.errnum() == ENOENT;
  } catch (...) {
    return false;
  }
}

py::object ensure_model(const py::object& model_id, const py::object& distribution,
                        const py::object& engine, const py::object& provider,
                        const py::object& models_root, const py::object& catalog_dir,
                        const py::object& progress_callback) {
  check_selector(model_id, distribution, engine, provider, models_root, catalog_dir);
  try {
    return get_installed_model(model_id, distribution, engine, provider, models_root, catalog_dir)
        .attr("entry_path");
  } catch (...) {
    if (!is_not_installed(std::current_exception())) throw;
  }
  return install_model(model_id, distribution, engine, provider, models_root, catalog_dir,
                       py::bool_(false), progress_callback);
}

bool remove_model(const py::object& model_id, const py::object& distribution,
                  const py::object& engine, const py::object& provider,
                  const py::object& models_root, const py::object& catalog_dir) {
  const Selector s =
      check_selector(model_id, distribution, engine, provider, models_root, catalog_dir);
  const fs::path root = models_root_of(models_root);
  const fs::path model_dir = root / s.model_id;
  models::check_inside(root, model_dir);
  {
    py::gil_scoped_release nogil;
    if (!models::exists(model_dir)) return false;
  }
  if (distribution.is_none() && engine.is_none() && provider.is_none()) {
    py::gil_scoped_release nogil;
    models::remove_tree(model_dir);
    return true;
  }
  py::object resolved = resolve(model_id, distribution, engine, provider, catalog_dir);
  const std::string distribution_id =
      pyb::require_str(resolved.attr("distribution").attr("id"), "distribution.id");
  const fs::path install_dir = install_dir_of(s.model_id, distribution_id, models_root);
  py::gil_scoped_release nogil;
  if (!models::exists(install_dir)) return false;
  models::remove_tree(install_dir);
  if (models::exists(model_dir) && models::is_empty_folder(model_dir)) {
    std::error_code ec;
    fs::remove(model_dir, ec);
  }
  return true;
}

}  // namespace

PYBIND11_MODULE(installation, m) {
  pyb::init_module(m);
  m.doc() = kModuleDoc;
  py::module_ manifest_module = py::module_::import("quarlo_whisper.models.manifest");
  py::module_ resolver_module = py::module_::import("quarlo_whisper.models.resolver");
  py::module_ pathlib = py::module_::import("pathlib");
  state = new State{};
  state->model_manifest = manifest_module.attr("ModelManifest");
  state->resolve_distribution = resolver_module.attr("resolve_distribution");
  state->path_type = pathlib.attr("Path");
  state->pure_path_type = pathlib.attr("PurePath");
  state->json_loads = py::module_::import("json").attr("loads");
  state->bad_zip_file = py::module_::import("zipfile").attr("BadZipFile");
  m.attr("ModelManifest") = state->model_manifest;
  m.attr("DistributionManifest") = manifest_module.attr("DistributionManifest");
  m.attr("ResolvedDistribution") = resolver_module.attr("ResolvedDistribution");
  m.attr("resolve_distribution") = state->resolve_distribution;
  m.attr("MODELS_ROOT_ENV") = models::kModelsRootEnv;

  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const models::NotInstalledError& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const models::ZipError& e) {
      PyErr_SetString(state->bad_zip_file.ptr(), e.what());
    }
  });

  state->installed_model = pyb::add_dataclass(m, "InstalledModel",
                                              {{"manifest", "ModelManifest"},
                                               {"distribution", "DistributionManifest"},
                                               {"install_dir", "pathlib.Path"},
                                               {"entry_path", "pathlib.Path"},
                                               {"runtime_files", "dict[str, pathlib.Path]"}},
                                              /*frozen=*/true, kInstalledModelDoc);

  m.def(
      "get_models_root",
      [](const py::object& models_root) { return to_path(models_root_of(models_root)); },
      py::arg("models_root") = py::none(), kGetModelsRootDoc);
  m.def(
      "_distribution_install_dir",
      [](const py::object& model_id, const py::object& distribution_id,
         const py::object& models_root) {
        return to_path(install_dir_of(pyb::require_str(model_id, "model_id"),
                                      pyb::require_str(distribution_id, "distribution_id"),
                                      models_root));
      },
      py::arg("model_id"), py::arg("distribution_id"), py::kw_only(),
      py::arg("models_root") = py::none(), kInstallDirDoc);
  m.def(
      "_write_install_state",
      [](const py::object& install_dir, const py::object& resolved) {
        const std::string dir = fs_text(install_dir, "install_dir");
        const std::string model_id =
            pyb::require_str(resolved.attr("manifest").attr("model_id"), "manifest.model_id");
        const std::string distribution_id =
            pyb::require_str(resolved.attr("distribution").attr("id"), "distribution.id");
        const auto p = platform();
        py::gil_scoped_release nogil;
        models::write_install_state(dir, model_id, distribution_id, p);
      },
      py::arg("install_dir"), py::arg("resolved"), kWriteStateDoc);
  m.def("_validate_installed_layout", &validate_installed_layout, py::arg("install_dir"),
        py::arg("distribution"), kValidateLayoutDoc);
  m.def("load_installed_model", &load_installed_model, py::arg("install_dir"), kLoadInstalledDoc);
  m.def("get_installed_model", &get_installed_model, py::arg("model_id"), py::kw_only(),
        py::arg("distribution") = py::none(), py::arg("engine") = py::none(),
        py::arg("provider") = py::none(), py::arg("models_root") = py::none(),
        py::arg("catalog_dir") = py::none(), kGetInstalledDoc);

  m.def("_emit", &emit, py::arg("progress_callback"), py::arg("status"), py::arg("payload"),
        kEmitDoc);
  m.def("_emit_dict", &emit_dict, py::arg("progress_callback"), py::arg("status"), kEmitDictDoc);
  m.def("_emit_download_progress", &emit_download_progress, py::arg("progress_callback"),
        py::arg("current_size"), py::arg("target_size"), kEmitProgressDoc);

  m.def(
      "_path_size",
      [](const py::object& path) {
        const std::string text = fs_text(path, "path");
        py::gil_scoped_release nogil;
        return models::path_size(text);
      },
      py::arg("path"), kPathSizeDoc);
  m.def(
      "_path_sha256",
      [](const py::object& path) {
        const std::string text = fs_text(path, "path");
        const auto p = platform();
        py::gil_scoped_release nogil;
        return models::path_sha256(text, p);
      },
      py::arg("path"), kPathSha256Doc);
  m.def("_validate_downloaded_artifact", &validate_downloaded_artifact, py::arg("distribution"),
        py::arg("artifact_path"), kValidateArtifactDoc);
  m.def("_materialize_distribution", &materialize_distribution, py::arg("resolved"),
        py::arg("artifact_path"), py::arg("stage_install_dir"), kMaterializeDoc);
  m.def(
      "_extract_zip",
      [](const py::object& archive_path, const py::object& target_dir,
         const py::object& strip_top_level) {
        const std::string archive = fs_text(archive_path, "archive_path");
        const std::string target = fs_text(target_dir, "target_dir");
        const bool strip = pyb::truth(strip_top_level);
        const auto p = platform();
        py::gil_scoped_release nogil;
        models::extract_zip(archive, target, strip, p);
      },
      py::arg("archive_path"), py::arg("target_dir"), py::kw_only(), py::arg("strip_top_level"),
      kExtractZipDoc);
  m.def(
      "_copy_tree",
      [](const py::object& src, const py::object& dst) {
        const std::string from = fs_text(src, "src");
        const std::string to = fs_text(dst, "dst");
        py::gil_scoped_release nogil;
        models::copy_tree(from, to);
      },
      py::arg("src"), py::arg("dst"), kCopyTreeDoc);

  m.def("install_model", &install_model, py::arg("model_id"), py::kw_only(),
        py::arg("distribution") = py::none(), py::arg("engine") = py::none(),
        py::arg("provider") = py::none(), py::arg("models_root") = py::none(),
        py::arg("catalog_dir") = py::none(), py::arg("force") = false,
        py::arg("progress_callback") = py::none(), kInstallModelDoc);
  m.def("ensure_model", &ensure_model, py::arg("model_id"), py::kw_only(),
        py::arg("distribution") = py::none(), py::arg("engine") = py::none(),
        py::arg("provider") = py::none(), py::arg("models_root") = py::none(),
        py::arg("catalog_dir") = py::none(), py::arg("progress_callback") = py::none(),
        kEnsureModelDoc);
  m.def("remove_model", &remove_model, py::arg("model_id"), py::kw_only(),
        py::arg("distribution") = py::none(), py::arg("engine") = py::none(),
        py::arg("provider") = py::none(), py::arg("models_root") = py::none(),
        py::arg("catalog_dir") = py::none(), kRemoveModelDoc);

  m.attr("__all__") =
      pyb::names({"InstalledModel", "MODELS_ROOT_ENV", "ensure_model", "get_installed_model",
                  "get_models_root", "install_model", "load_installed_model", "remove_model"});
}
