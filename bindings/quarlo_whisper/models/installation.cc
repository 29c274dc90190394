// Python module quarlo_whisper.models.installation: the model store of the speech-engine
// library (models root, installed models, progress events, digests, materialisation).
#include "velmora/models/installation.h"

#include <cstdlib>
#include <variant>

#include "module.h"
#include "velmora/models/content.h"
#include "velmora/models/errors.h"
#include "velmora/models/install_pipeline.h"
#include "velmora/models/materialize.h"
#include "velmora/models/messages.h"

namespace py = pybind11;
using namespace velmora;
namespace fs = std::filesystem;

namespace {

// Python objects held for the life of the process (never destroyed at exit).
struct State {
  py::object model_manifest;
  py::object resolve_distribution;
  py::object path_type;
  py::object pure_path_type;
  // Unlike the other fields, this is filled in by bind_installed_model, not by the module init.
  // validate_installed_layout builds its result through it, so that binding must run before any
  // lookup.
  py::object installed_model;
  py::object json_loads;
};
// Created once by the module init and never freed; every function below reads it through this
// pointer.
State* state = nullptr;

// The core's filesystem path goes back to Python as a pathlib.Path built from its text form.
py::object to_path(const fs::path& path) { return state->path_type(pyb::path_str(path.string())); }

// A text or path argument as a pathlib path (the same object when it is one already).
py::object as_path(const py::object& value, const char* name) {
  // Path subclasses PurePath, so a pathlib.Path and any pure path are returned as the same object;
  // only text and other path-like values are converted.
  if (py::isinstance(value, state->pure_path_type)) return value;
  return state->path_type(pyb::require_str_or_path(value, name));
}

std::string fs_text(const py::handle& value, const char* name) {
  return pyb::require_str_or_path(value, name);
}

fs::path models_root_of(const std::optional<std::string>& explicit_root) {
  // The core picks the root from the explicit value, else from the environment variable it reads
  // through the given lookup. It does so with the GIL released, so the lookup is given as a
  // callback.
  return pyb::without_gil_on_host([&](auto p) {
    return models::models_root(explicit_root, p,
                               [](const char* name) { return pyb::env_value(name); });
  });
}

// ---- progress payloads ----

// A Python value handed through the core unread; None travels as the null handle.
models::Opaque opaque_of(py::object value) {
  // The null handle is what to_python turns back into None, so None survives the trip through the
  // core.
  if (value.is_none()) return {};
  return pyb::share_object(std::move(value));
}

py::object to_python(const models::PayloadValue& value) {
  // A payload value is one of three kinds: an opaque Python object, text, or a 64-bit integer.
  if (const auto* opaque = std::get_if<models::Opaque>(&value)) {
    if (!*opaque) return py::none();
    // Returns the very Python object that opaque_of shared, not a copy of it.
    return *std::static_pointer_cast<const py::object>(*opaque);
  }
  if (const auto* text = std::get_if<std::string>(&value)) return py::str(*text);
  return py::int_(std::get<std::int64_t>(value));
}

// The members of a string-keyed mapping, in its order.
models::Payload payload_of(const py::handle& map) {
  models::Payload members;
  // Iterating a mapping yields its keys. A key that is not a string fails require_str under the
  // name "payload"; values are passed through unread.
  for (py::handle key : map) {
    members.push_back({pyb::require_str(key, "payload"),
                       opaque_of(py::reinterpret_borrow<py::object>(map)[key])});
  }
  return members;
}

// The core's progress events as calls of a Python callback (None: no events).
models::EmitFn emit_fn(const py::object& callback) {
  // An empty function tells the core that nobody listens, so it can skip building events.
  if (callback.is_none()) return {};
  // Shared ownership keeps the callback alive inside the returned function after this call's
  // argument is gone.
  auto held = pyb::share_object(callback);
  return [held](const models::ProgressEvent& event) {
    // The core emits while it runs with the GIL released, so every event retakes the GIL before
    // touching Python.
    pyb::gil_acquire gil;
    py::object payload;
    // A pair event goes out as a 2-tuple; any other event goes out as a dict of its members, in
    // their order.
    if (event.pair) {
      payload = py::make_tuple(event.pair->first, event.pair->second);
    } else {
      py::dict map;  // a new map for every call
      for (const auto& member : event.map) map[py::str(member.key)] = to_python(member.value);
      payload = map;
    }
    // The callback is called as callback(status, payload), the same shape that emit below uses.
    pyb::call_parking(*held, py::make_tuple(py::str(event.status), payload));
  };
}

using Status = pyb::Held<pyb::Str<"status">>;

void emit(const py::object& callback, const Status& status, const py::object& payload) {
  if (!callback.is_none()) callback(status.object, payload);
}

void emit_dict(const py::object& callback, const Status& status, const py::kwargs& payload) {
  // The keyword options are copied into a plain dict, which becomes the payload.
  emit(callback, status, py::dict(**payload));
}

void emit_download_progress(const py::object& callback, pyb::WholeNumber<"current_size"> current,
                            pyb::WholeNumber<"target_size"> target, const py::kwargs& payload) {
  // The core builds the event pair from the two sizes; the extra payload's keys must be strings,
  // as payload_of requires.
  models::emit_download_progress(emit_fn(callback), current, target, payload_of(payload));
}

// ---- installed models ----

py::object validate_installed_layout(const py::object& install_dir,
                                     const py::object& distribution) {
  py::object folder = as_path(install_dir, "install_dir");
  py::object runtime = distribution.attr("runtime");
  // Both the entry and each runtime file are the install folder joined with the relative paths the
  // distribution's runtime declares.
  py::object entry = folder / runtime.attr("entry_relpath");
  py::dict runtime_files;
  py::object files = runtime.attr("files");
  // Iterating files yields its roles. For example, a role "model" with relative path "m.bin" maps
  // to install_dir/m.bin.
  for (py::handle role : files) runtime_files[role] = folder / files[role];
  std::vector<std::string> required;
  // The required paths are turned into text while the GIL is still held, because the check below
  // runs without it.
  for (py::handle rel : runtime.attr("required_files")) {
    required.push_back(fs_text(folder / rel, "path"));
  }
  const std::string entry_text = fs_text(entry, "path");
  {
    pyb::gil_release nogil;
    // If this check throws, the folder's manifest is never read and no InstalledModel is built.
    models::check_layout(entry_text, required);
  }
  // The manifest is read again from the install folder itself. The result therefore carries the
  // installed copy's distribution with the same id, not the object the caller passed.
  py::object manifest =
      state->model_manifest.attr("from_path")(folder / py::str(models::kManifestFile));
  py::object installed_distribution = manifest.attr("get_distribution")(distribution.attr("id"));
  return state->installed_model(manifest, installed_distribution, folder, entry, runtime_files);
}

py::object load_installed_model(const py::object& install_dir) {
  // Any failure here propagates to the caller: an unreadable state file, a record without
  // distribution_id, or an id the manifest lacks.
  py::object folder = state->path_type(fs_text(install_dir, "install_dir"));
  py::object manifest =
      state->model_manifest.attr("from_path")(folder / py::str(models::kManifestFile));
  py::object text = (folder / py::str(models::kInstallStateFile))
                        .attr("read_text")(py::arg("encoding") = "utf-8");
  py::object record = state->json_loads(text);
  py::object distribution_id = record[py::str("distribution_id")];
  py::object distribution = manifest.attr("get_distribution")(distribution_id);
  return validate_installed_layout(folder, distribution);
}

// The resolver's arguments: (model_id, distribution, engine, provider, catalog_dir).
py::object resolve(const py::tuple& args) {
  // The first element is passed by position, the other four by keyword, in the order Selector's
  // resolver_args lists them.
  return state->resolve_distribution(args[0], py::arg("distribution") = args[1],
                                     py::arg("engine") = args[2], py::arg("provider") = args[3],
                                     py::arg("catalog_dir") = args[4]);
}

std::string distribution_id_of(const py::object& resolved) {
  return pyb::require_str(resolved.attr("distribution").attr("id"), "distribution.id");
}

struct Selector {
  std::string model_id;
  std::optional<std::string> models_root;
  py::tuple resolver_args;  // (model_id, distribution, engine, provider, catalog_dir)
};

// Argument kinds shared by the look-up, install, ensure and remove operations.
Selector check_selector(const py::object& model_id, const py::object& distribution,
                        const py::object& engine, const py::object& provider,
                        const py::object& models_root, const py::object& catalog_dir) {
  // Only model_id and models_root keep their checked values; the other checks exist to reject
  // wrong argument types early.
  Selector s{pyb::require_str(model_id, "model_id"), std::nullopt, py::tuple()};
  pyb::optional_str(distribution, "distribution");
  pyb::optional_str(engine, "engine");
  pyb::optional_str(provider, "provider");
  s.models_root = pyb::optional_str_or_path(models_root, "models_root");
  pyb::optional_str_or_path(catalog_dir, "catalog_dir");
  // The resolver gets the caller's original objects, not the checked strings, so it sees exactly
  // what was passed.
  s.resolver_args = py::make_tuple(model_id, distribution, engine, provider, catalog_dir);
  return s;
}

// The resolver's pick as a distribution id, for core calls made with the GIL released.
std::function<std::string()> distribution_id_fn(const py::tuple& resolver_args) {
  // The tuple is shared into the closure because the core calls it later with the GIL released;
  // the closure retakes the GIL for the resolver call.
  return [args = pyb::share_object(resolver_args)] {
    pyb::gil_acquire gil;
    return distribution_id_of(resolve(args->cast<py::tuple>()));
  };
}

py::object get_installed_model(const py::object& model_id, const py::object& distribution,
                               const py::object& engine, const py::object& provider,
                               const py::object& models_root, const py::object& catalog_dir) {
  const Selector s =
      check_selector(model_id, distribution, engine, provider, models_root, catalog_dir);
  const fs::path root = models_root_of(s.models_root);
  const auto resolve_distribution_id = distribution_id_fn(s.resolver_args);
  const fs::path dir = pyb::without_gil(
      [&] { return models::find_installed_dir(root, s.model_id, resolve_distribution_id); });
  return load_installed_model(to_path(dir));
}

// ---- artifacts ----

models::ArtifactExpectation expectation_of(py::handle distribution, const char* = nullptr) {
  py::object artifact = distribution.attr("artifact");
  return {pyb::optional_whole_number(artifact.attr("size"), "artifact.size"),
          pyb::optional_str(artifact.attr("sha256"), "artifact.sha256")};
}

models::ArtifactLayout layout_of(const py::object& distribution) {
  py::object install = distribution.attr("install");
  py::object kind = distribution.attr("artifact").attr("kind");
  models::ArtifactLayout layout;
  // The layout's kind is set only when the artifact kind is a string; kind_text always holds
  // str(kind), so a non-string kind still has a text form.
  if (PyUnicode_Check(kind.ptr())) layout.kind = pyb::utf8_of(kind);
  layout.kind_text = py::str(kind);
  layout.target_relpath = fs_text(install.attr("target_relpath"), "install.target_relpath");
  // Python truthiness decides strip_top_level, so any truthy value strips.
  layout.strip_top_level = pyb::truth(install.attr("strip_top_level"));
  return layout;
}

// The distribution's artifact expectation, read before the artifact path's check.
using Expectation = pyb::Checked<models::ArtifactExpectation, expectation_of, "distribution">;

void validate_downloaded_artifact(Expectation expected, pyb::Path<"artifact_path"> path) {
  // The expectation has already been read and checked from the distribution by the Checked wrapper
  // before this body runs, and the artifact check runs without the GIL.
  pyb::without_gil_on_host([&](auto p) { models::validate_artifact(expected, path, p); });
}

void materialize_distribution(const py::object& resolved, const py::object& artifact_path,
                              const py::object& stage_install_dir) {
  // Everything the core needs is read into plain values before the GIL is released for
  // materialisation.
  const models::ArtifactLayout layout = layout_of(resolved.attr("distribution"));
  const std::string stage = fs_text(stage_install_dir, "stage_install_dir");
  const std::string artifact = fs_text(artifact_path, "artifact_path");
  pyb::without_gil_on_host(
      [&](auto p) { models::materialize_distribution(layout, artifact, stage, p); });
}

// ---- install, ensure, remove ----

models::ResolvedDistribution read_resolved(const py::object& resolved) {
  py::object distribution = resolved.attr("distribution");
  py::object manifest = resolved.attr("manifest");
  models::ResolvedDistribution r;
  r.distribution_id = distribution_id_of(resolved);
  r.manifest_model_id = pyb::require_str(manifest.attr("model_id"), "manifest.model_id");
  // The manifest's JSON is produced only when the core asks for it; the closure retakes the GIL,
  // and it fails if to_json does not return a string.
  r.manifest_json = [held = pyb::share_object(manifest)] {
    pyb::gil_acquire gil;
    return pyb::require_str(held->attr("to_json")(), "manifest.to_json()");
  };
  py::object provider = distribution.attr("source").attr("provider");
  // A provider that is not a string leaves r.provider unset.
  if (PyUnicode_Check(provider.ptr())) r.provider = pyb::utf8_of(provider);
  r.expected = expectation_of(distribution);
  r.layout = layout_of(distribution);
  r.entry_relpath =
      fs_text(distribution.attr("runtime").attr("entry_relpath"), "runtime.entry_relpath");
  return r;
}

// The downloader of quarlo_whisper.models.repo_fetcher for the distribution `resolved` holds.
models::DownloadFn download_fn(std::shared_ptr<py::object> resolved) {
  // One downloader object is made per call of download_fn and shared by the returned function.
  auto downloader = pyb::share_object(
      pyb::import_parking("quarlo_whisper.models.repo_fetcher").attr("ModelScopeDownloader")());
  return [downloader, resolved](const fs::path& download_dir,
                                const models::DownloadProgressFn& on_progress) {
    pyb::gil_acquire gil;
    // Wraps the core's progress function as a Python callable with named arguments, which the
    // downloader receives as its progress_callback; a payload that is not a string-keyed map is
    // refused.
    py::cpp_function on_download_progress(
        [on_progress](pyb::WholeNumber<"current_size"> current,
                      pyb::WholeNumber<"target_size"> total, const py::object& payload) {
          pyb::require_str_map(payload, "payload");
          on_progress(current, total, payload_of(payload));
        },
        py::name("on_download_progress"), py::arg("current_size"), py::arg("target_size"),
        py::arg("payload"));
    py::object artifact_path =
        downloader->attr("download")(resolved->attr("distribution"), to_path(download_dir),
                                     py::arg("progress_callback") = on_download_progress);
    // The downloader's return value must be text or a path and becomes the artifact's location for
    // the core.
    return fs::path(fs_text(artifact_path, "artifact_path"));
  };
}

// The core's hooks for one call, around the resolver's arguments and the progress callback.
// Each hook takes the GIL itself: the core runs with it released.
models::InstallHooks install_hooks(const py::tuple& resolver_args,
                                   const py::object& progress_callback) {
  auto args = pyb::share_object(resolver_args);
  // The resolver's latest result, for the downloader and the layout check.
  auto resolved = std::make_shared<std::shared_ptr<py::object>>();
  models::InstallHooks hooks;
  hooks.resolve = [args, resolved] {
    pyb::gil_acquire gil;
    py::object result = resolve(args->cast<py::tuple>());
    *resolved = pyb::share_object(result);
    // Each resolve call replaces the stored result, so later hooks always use the newest pick.
    return read_resolved(result);
  };
  hooks.load_installed = [](const fs::path& install_dir) {
    pyb::gil_acquire gil;
    // The entry path of an existing install, after the full layout check that load_installed_model
    // performs.
    return fs::path(
        fs_text(load_installed_model(to_path(install_dir)).attr("entry_path"), "entry_path"));
  };
  hooks.open_downloader = [resolved] {
    pyb::gil_acquire gil;
    return download_fn(*resolved);
  };
  hooks.validate_layout = [resolved](const fs::path& stage_install_dir) {
    pyb::gil_acquire gil;
    validate_installed_layout(to_path(stage_install_dir), (*resolved)->attr("distribution"));
  };
  hooks.emit = emit_fn(progress_callback);
  // Only a Python FileNotFoundError counts as not found among Python errors, and testing it needs
  // the GIL. Every other error goes to the core's own test after rethrow_if_thread_ends.
  hooks.is_not_found = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
      pyb::gil_acquire gil;
      return e.matches(PyExc_FileNotFoundError);
    } catch (...) {
      rethrow_if_thread_ends();
      return models::is_not_found_error(error);
    }
  };
  return hooks;
}

py::object install_model(const py::object& model_id, const py::object& distribution,
                         const py::object& engine, const py::object& provider,
                         const py::object& models_root, const py::object& catalog_dir,
                         const py::object& force, const py::object& progress_callback) {
  const Selector s =
      check_selector(model_id, distribution, engine, provider, models_root, catalog_dir);
  // force uses Python truthiness; the host's platform id goes to the core with the other options.
  const models::InstallOptions options{s.model_id, models_root_of(s.models_root), pyb::truth(force),
                                       pyb::host_platform_id()};
  const models::InstallHooks hooks = install_hooks(s.resolver_args, progress_callback);
  // The whole install runs without the GIL, and each hook retakes it when it calls into Python.
  const fs::path entry = pyb::without_gil([&] { return models::install_model(options, hooks); });
  return to_path(entry);
}

py::object ensure_model(const py::object& model_id, const py::object& distribution,
                        const py::object& engine, const py::object& provider,
                        const py::object& models_root, const py::object& catalog_dir,
                        const py::object& progress_callback) {
  const Selector s =
      check_selector(model_id, distribution, engine, provider, models_root, catalog_dir);
  // ensure_model never forces; the core decides from what is already installed whether to install.
  const models::InstallOptions options{s.model_id, models_root_of(s.models_root), false,
                                       pyb::host_platform_id()};
  const models::InstallHooks hooks = install_hooks(s.resolver_args, progress_callback);
  const fs::path entry = pyb::without_gil([&] { return models::ensure_model(options, hooks); });
  return to_path(entry);
}

bool remove_model(const py::object& model_id, const py::object& distribution,
                  const py::object& engine, const py::object& provider,
                  const py::object& models_root, const py::object& catalog_dir) {
  const Selector s =
      check_selector(model_id, distribution, engine, provider, models_root, catalog_dir);
  // The third field is true when any of distribution, engine or provider is given. For example,
  // remove_model("x") removes the whole model, while remove_model("x", engine="e") removes only
  // the distribution the resolver picks.
  const models::RemoveOptions options{
      s.model_id, models_root_of(s.models_root),
      !(distribution.is_none() && engine.is_none() && provider.is_none())};
  const auto resolve_distribution_id = distribution_id_fn(s.resolver_args);
  // The GIL stays released for the rest of the call; resolve_distribution_id retakes it if the
  // core needs the resolver's pick.
  pyb::gil_release nogil;
  return models::remove_model(options, resolve_distribution_id);
}

// The arguments of the operations that pick one distribution through the resolver.
auto selector_args() {
  // model_id may be passed by position; every selector after it is keyword-only and defaults to
  // None.
  return std::make_tuple(py::arg("model_id"), py::kw_only(), py::arg("distribution") = py::none(),
                         py::arg("engine") = py::none(), py::arg("provider") = py::none(),
                         py::arg("models_root") = py::none(), py::arg("catalog_dir") = py::none());
}

void bind_installed_model(py::module_& m) {
  // Stored in state so that validate_installed_layout can build instances; the fields are passed
  // by position in this order.
  state->installed_model = pyb::add_dataclass(
      m, "InstalledModel",
      {{"manifest", "ModelManifest"},
       {"distribution", "DistributionManifest"},
       {"install_dir", "pathlib.Path"},
       {"entry_path", "pathlib.Path"},
       {"runtime_files", "dict[str, pathlib.Path]"}},
      /*frozen=*/true, R"doc(One installed distribution that passed the layout check.)doc");
  m.def(
      "get_models_root",
      [](pyb::OptPath<"models_root"> root) { return to_path(models_root_of(root)); },
      py::arg("models_root") = py::none(),
      R"doc(The models root as an absolute path: `models_root`, else $QUARLO_WHISPER_MODELS_ROOT, else the per-user default.)doc");
  m.def(
      "_distribution_install_dir",
      [](pyb::Str<"model_id"> model_id, pyb::Str<"distribution_id"> distribution_id,
         pyb::OptPath<"models_root"> root) {
        // For example, root R, model "m" and distribution "d" give R/m/d.
        return to_path(
            models::distribution_install_dir(models_root_of(root), model_id, distribution_id));
      },
      py::arg("model_id"), py::arg("distribution_id"), py::kw_only(),
      py::arg("models_root") = py::none(),
      R"doc(Models root joined with the model id, then the distribution id.)doc");
  m.def(
      "_write_install_state",
      [](pyb::Path<"install_dir"> dir, const py::object& resolved) {
        // The model id comes from the resolved manifest, not from the caller, so the state file
        // names the model the resolver actually loaded.
        const std::string model_id =
            pyb::require_str(resolved.attr("manifest").attr("model_id"), "manifest.model_id");
        const std::string distribution_id = distribution_id_of(resolved);
        pyb::without_gil_on_host(
            [&](auto p) { models::write_install_state(dir, model_id, distribution_id, p); });
      },
      py::arg("install_dir"), py::arg("resolved"),
      R"doc(Writes install_state.json into `install_dir` for the resolved distribution.)doc");
  m.def("_validate_installed_layout", &validate_installed_layout, py::arg("install_dir"),
        py::arg("distribution"),
        R"doc(Checks an install folder against a distribution and returns its InstalledModel.)doc");
  m.def("load_installed_model", &load_installed_model, py::arg("install_dir"),
        R"doc(The InstalledModel of the distribution installed in `install_dir`.)doc");
  pyb::def(m, "get_installed_model", &get_installed_model, selector_args(),
           R"doc(The InstalledModel of the installed distribution that the resolver picks.)doc");
}

void bind_progress_events(py::module_& m) {
  m.def("_emit", &emit, py::arg("progress_callback"), py::arg("status"), py::arg("payload"),
        R"doc(Calls `progress_callback(status, payload)` when a callback is given.)doc");
  m.def("_emit_dict", &emit_dict, py::arg("progress_callback"), py::arg("status"),
        R"doc(Emits `status` with the keyword options as the payload map.)doc");
  m.def("_emit_download_progress", &emit_download_progress, py::arg("progress_callback"),
        py::arg("current_size"), py::arg("target_size"),
        R"doc(Emits one "downloading" / "downloading_detail" pair with clamped sizes.)doc");
}

void bind_artifacts(py::module_& m) {
  m.def(
      "_path_size", [](pyb::Path<"path"> path) { return models::path_size(path); }, py::arg("path"),
      pyb::kReleaseGil, R"doc(Size in bytes of a file, or of every file below a folder.)doc");
  m.def(
      "_path_sha256",
      [](pyb::Path<"path"> path) {
        // The digest runs without the GIL; per the docstring, a folder's digest depends on both
        // its files' relative paths and their contents.
        return pyb::without_gil_on_host([&](auto p) { return models::path_sha256(path, p); });
      },
      py::arg("path"),
      R"doc(SHA-256 of a file, or of a folder's files (relative path, then content, in path order).)doc");
  m.def("_validate_downloaded_artifact", &validate_downloaded_artifact, py::arg("distribution"),
        py::arg("artifact_path"),
        R"doc(Checks a downloaded artifact against the manifest's size and SHA-256.)doc");
  m.def(
      "_materialize_distribution", &materialize_distribution, py::arg("resolved"),
      py::arg("artifact_path"), py::arg("stage_install_dir"),
      R"doc(Lays the artifact out at the distribution's target path in the staging install folder.)doc");
  m.def(
      "_extract_zip",
      [](pyb::Path<"archive_path"> archive, pyb::Path<"target_dir"> target, pyb::Truth strip) {
        pyb::without_gil_on_host([&](auto p) { models::extract_zip(archive, target, strip, p); });
      },
      py::arg("archive_path"), py::arg("target_dir"), py::kw_only(), py::arg("strip_top_level"),
      R"doc(Extracts a zip archive below `target_dir`.)doc");
  m.def(
      "_copy_tree", [](pyb::Path<"src"> src, pyb::Path<"dst"> dst) { models::copy_tree(src, dst); },
      py::arg("src"), py::arg("dst"), pyb::kReleaseGil,
      R"doc(Copies everything inside `src` into `dst`, merging.)doc");
}

void bind_install_pipeline(py::module_& m) {
  // The same argument specs are reused by all three operations below, each adding its own extra
  // arguments.
  const auto selector = selector_args();
  pyb::def(
      m, "install_model", &install_model, selector, py::arg("force") = false,
      py::arg("progress_callback") = py::none(),
      R"doc(Downloads, checks and installs one distribution through a staging folder; returns its entry path.)doc");
  pyb::def(
      m, "ensure_model", &ensure_model, selector, py::arg("progress_callback") = py::none(),
      R"doc(The entry path of the installed distribution, installing it first when it is missing.)doc");
  pyb::def(
      m, "remove_model", &remove_model, selector,
      R"doc(Removes one installed distribution, or the whole model without a selector; true when something was removed.)doc");
}

}  // namespace

PYBIND11_MODULE(installation, m) {
  pyb::init_module(m);
  m.doc() = R"doc(Model store: install, look up and remove model distributions.)doc";
  py::module_ manifest_module = pyb::import_parking("quarlo_whisper.models.manifest");
  py::module_ resolver_module = pyb::import_parking("quarlo_whisper.models.resolver");
  py::module_ pathlib = pyb::import_parking("pathlib");
  // The imports above run first, so if any of them fails, state stays null and the module does not
  // load.
  state = new State{};
  state->model_manifest = manifest_module.attr("ModelManifest");
  state->resolve_distribution = resolver_module.attr("resolve_distribution");
  state->path_type = pathlib.attr("Path");
  state->pure_path_type = pathlib.attr("PurePath");
  state->json_loads = pyb::import_parking("json").attr("loads");
  m.attr("ModelManifest") = state->model_manifest;
  m.attr("DistributionManifest") = manifest_module.attr("DistributionManifest");
  m.attr("ResolvedDistribution") = resolver_module.attr("ResolvedDistribution");
  m.attr("resolve_distribution") = state->resolve_distribution;
  // The name of the environment variable that models_root_of consults when no explicit root is
  // given.
  m.attr("MODELS_ROOT_ENV") = models::kModelsRootEnv;

  bind_installed_model(m);
  bind_progress_events(m);
  bind_artifacts(m);
  bind_install_pipeline(m);

  m.attr("__all__") =
      pyb::names({"InstalledModel", "MODELS_ROOT_ENV", "ensure_model", "get_installed_model",
                  "get_models_root", "install_model", "load_installed_model", "remove_model"});
}
