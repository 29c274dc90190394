// Python module velmora_engine.utils.model_service: the engine's one way to models (selection,
// the per-user model state file, the application catalog copy, installs with progress events,
// verification, legacy layout migration and removal).
#include <optional>
#include <type_traits>

#include "host_imports.h"
#include "module.h"
#include "unpack.h"
#include "velmora/model_service/catalog.h"
#include "velmora/model_service/messages.h"
#include "velmora/model_service/migration.h"
#include "velmora/model_service/paths.h"
#include "velmora/model_service/service.h"
#include "velmora/model_service/state.h"
#include "velmora/model_service/status.h"

namespace py = pybind11;
using namespace velmora;
using namespace velmora::model_service;
namespace fs = std::filesystem;
namespace messages = velmora::model_service::messages;

namespace {

// Python objects held for the life of the process (never destroyed at exit).
struct State {
  // The module itself, read for its globals at each lookup.
  py::module_ self;
  // pathlib.Path, used for every path returned to Python.
  py::object path_type;
  // The ResolvedModel dataclass made in module init.
  py::object resolved_model;
  // The ResolvedInstalledModel dataclass, whose fields extend ResolvedModel's.
  py::object resolved_installed_model;
};
// Set once, at the end of module init, and never freed. Every helper below dereferences it, so
// none may run before init finishes.
State* state = nullptr;

using pyb::env_value;
using IdArg = pyb::Str<"model_id">;
using DistArg = pyb::Str<"distribution">;
using OptDistArg = pyb::OptStr<"distribution">;
using RootArg = pyb::Str<"models_root">;
using SizeArg = pyb::Int<"target_size">;
using OptIdArg = pyb::OptStr<"model_id">;
using EngineArg = pyb::OptStr<"engine">;
using ProviderArg = pyb::OptStr<"provider">;
using KindArg = pyb::OptStr<"kind">;
using LegacyArg = pyb::OptStr<"legacy_model">;
using Opt = std::optional<std::string>;

// Reads a module global at each call, so a reassigned global is followed.
py::object global(const char* name) { return state->self.attr(name); }

// Built from the path's native string.
py::object to_path(const fs::path& path) { return state->path_type(path.string()); }

// Python str() of any object, as text.
std::string text_of(const py::handle& value) { return pyb::str_of(value).cast<std::string>(); }

// `f` as a hook the core calls without the interpreter lock: each call takes it first.
template <typename F>
auto under_gil(F f) {
  // f is copied into the hook. Each call takes the interpreter lock for f's whole run and releases
  // it on return, so the core may call the hook from a thread that does not hold the lock.
  return [f](const auto&... args) {
    pyb::gil_acquire gil;
    return f(args...);
  };
}

// ---- paths and the models root ----

// The application of the per-user data folder, from the module's globals.
DataDir data_dir() {
  // APP_NAME and APP_AUTHOR are read at each call, together with the host platform id.
  const py::dict globals = state->self.attr("__dict__");
  return {pyb::global_str(globals, "APP_NAME"), pyb::global_str(globals, "APP_AUTHOR"),
          pyb::host_platform_id()};
}

fs::path model_dir() {
  const DataDir dir = data_dir();
  // The globals are read under the lock. The filesystem work, which creates the folder, runs only
  // after the lock is released.
  pyb::gil_release nogil;
  return default_models_root(dir, env_value);
}

fs::path file_in_data_dir(const char* name) {
  const DataDir dir = data_dir();
  pyb::gil_release nogil;
  return data_file(dir, name, env_value);
}

fs::path catalog_path() { return file_in_data_dir("model_catalog.json"); }
fs::path state_path() { return file_in_data_dir("model_state.json"); }

// Strip and lower go through Python's str methods, so Python's whitespace and case rules apply.
// For example, "  CUDA " gives "cuda", while None, "" or "   " give "auto".
std::string normalize_provider(const std::optional<std::string>& provider) {
  if (!provider) return "auto";
  const std::string text =
      py::str(py::str(*provider).attr("strip")().attr("lower")()).cast<std::string>();
  return text.empty() ? "auto" : text;
}

// An explicit models_root wins and must be a text or a path. Only when it is None is the override
// variable consulted, its name taken from MODELS_ROOT_ENV and only if allowed, with the per-user
// data folder as the fallback. All Python reads happen before the lock is released for the
// resolution.
fs::path root_of(const py::object& models_root, bool allow_env_override) {
  RootChoice choice;
  if (!models_root.is_none()) {
    choice.root = pyb::require_str_or_path(models_root, "models_root");
  } else {
    if (allow_env_override) {
      choice.override_variable = pyb::global_str(state->self.attr("__dict__"), "MODELS_ROOT_ENV");
    }
    choice.data = data_dir();
  }
  pyb::gil_release nogil;
  return model_service::resolve_models_root(choice, env_value);
}

std::string root_text(const py::object& models_root) {
  // Never consults the override variable.
  return root_of(models_root, false).string();
}

// ---- library binding ----

[[noreturn]] void raise_library_missing(py::error_already_set& cause) {
  // The RuntimeError is chained to the import failure as its cause.
  pyb::raise_from(PyExc_RuntimeError, messages::kLibraryMissing, cause);
}

// ImportError (ModuleNotFoundError included) and AttributeError both mean the library or one of
// its names is absent, and both become the one RuntimeError. Any other exception raised while
// importing propagates as it is.
py::object bind_name(const char* module, const char* name) {
  try {
    return pyb::import_parking(module).attr(name);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) raise_library_missing(e);
    throw;
  }
}

py::dict require_runtime_api() {
  py::dict api;
  // Every name of kRuntimeApi is imported and looked up, so the first absent one fails the whole
  // map.
  for (const auto& [module, name] : kRuntimeApi) api[name] = bind_name(module, name);
  return api;
}

// The library's operation `name` called with `args` (GIL held). The whole map is bound first, at
// this call, as _require_quarlo_runtime_api binds it: a missing part of the library is the one
// RuntimeError, and callers may replace any operation.
template <typename... Args>
py::object runtime(const char* name, Args&&... args) {
  return require_runtime_api()[name](std::forward<Args>(args)...);
}

// The library's operation `name` on the distribution `s` names: name(model_id, distribution=,
// engine=, provider=, models_root=, **extra); `extra` may also replace one of those four.
py::object on_selection(const char* name, const Selection& s, const py::dict& extra = py::dict()) {
  // The selection's four fields come first. extra's items are assigned after them, so an extra key
  // with the same name replaces the field.
  py::dict kwargs(py::arg("distribution") = s.distribution, py::arg("engine") = s.engine,
                  py::arg("provider") = s.provider, py::arg("models_root") = s.models_root);
  for (auto item : extra) kwargs[item.first] = item.second;
  return runtime(name, s.model_id, **kwargs);
}

py::object require_manifest_api() {
  // Bound anew at each call, with the same missing-library RuntimeError.
  return bind_name("quarlo_whisper.models.builtin_catalog", "get_model_manifest");
}

// ---- application catalog and legacy migration ----

// The module's `logger` global, looked up at each message.
log::Logger module_logger() {
  return pyb::logger_found_by([] { return global("logger"); });
}

CatalogCopy catalog_copy() {
  CatalogCopy copy;
  // These hooks take the interpreter lock at each call because the core calls them with it
  // released; the path and the default source are read only when the core needs them.
  copy.path = under_gil(&catalog_path);
  copy.default_source = under_gil([] { return text_of(global("DEFAULT_CATALOG_SOURCE")); });
  copy.env = env_value;
  copy.logger = module_logger();
  return copy;
}

Value load_catalog(bool refresh_if_missing) {
  // The whole load runs without the lock; the catalog copy's hooks take it back for each Python
  // read.
  return pyb::without_gil([&] { return load_model_catalog(catalog_copy(), refresh_if_missing); });
}

LegacyPort legacy_port() {
  LegacyPort port;
  // Called by the core without the lock. It fills the install's manifest JSON, required files and
  // entry path from the library's manifest of that distribution; a file name or entry path that is
  // not text raises.
  port.describe = [](LegacyInstall& install) {
    pyb::gil_acquire gil;
    py::object manifest = require_manifest_api()(install.model_id);
    py::object runtime = manifest.attr("get_distribution")(install.distribution).attr("runtime");
    install.manifest_text = manifest.attr("to_json")().cast<std::string>();
    for (py::handle rel : runtime.attr("required_files")) {
      install.required_files.push_back(pyb::require_str(rel, "required_files"));
    }
    install.entry_relpath = pyb::require_str(runtime.attr("entry_relpath"), "entry_relpath");
  };
  // _MIGRATED_ROOTS holds root texts, so a root is migrated at most once per process unless the
  // set is replaced or cleared.
  port.migrated = under_gil(
      [](const std::string& root) { return global("_MIGRATED_ROOTS").contains(py::str(root)); });
  port.mark_migrated = under_gil(
      [](const std::string& root) { global("_MIGRATED_ROOTS").attr("add")(py::str(root)); });
  port.logger = module_logger();
  port.platform = pyb::host_platform_id();
  return port;
}

py::dict migrate_legacy(const py::object& models_root) {
  // Never uses the override variable.
  const fs::path root = root_of(models_root, false);
  const LegacyPort port = legacy_port();
  py::dict result;
  for (const auto& [key, entry] :
       pyb::without_gil([&] { return migrate_legacy_model_layout(port, root); })) {
    result[py::str(key)] = py::str(to_path(entry));
  }
  return result;
}

// ---- records and requests ----

Selection fields_of(py::handle resolved, const char* = "resolved") {
  // Each field named in kSelectionFields is read by attribute from any object and must be a str.
  // The unnamed second parameter fits the signature that pyb::Checked expects.
  Selection r;
  const auto fields = r.fields();
  for (std::size_t i = 0; i < kSelectionFields.size(); ++i) {
    *fields[i] = pyb::require_str(resolved.attr(kSelectionFields[i]), kSelectionFields[i]);
  }
  return r;
}

// An instance of the data class `type` holding the fields of `s`, and `extra` fields after them.
py::object record_of(const py::object& type, Selection s, const py::dict& extra = py::dict()) {
  // Keyword arguments come in field order, then extra's, so extra may add fields after the
  // selection's or replace one of them.
  py::dict kwargs;
  const auto fields = s.fields();
  for (std::size_t i = 0; i < kSelectionFields.size(); ++i)
    kwargs[kSelectionFields[i]] = *fields[i];
  for (auto item : extra) kwargs[item.first] = item.second;
  return type(**kwargs);
}

py::object record_of(const Selection& s) { return record_of(state->resolved_model, s); }

// A ResolvedModel argument (any object with its fields) as the selection it names.
using ResolvedArg = pyb::Checked<Selection, fields_of, "resolved">;

// A models_root argument as the core asks for it: resolved to its text once it is needed.
std::function<std::string()> lazy_root(py::handle models_root, const char* = "models_root") {
  // The argument is shared into the hook, so it stays alive after the binding call returns. It is
  // resolved, and any error in it raised, only when the core first asks for the root.
  auto root = pyb::share_object(py::reinterpret_borrow<py::object>(models_root));
  return under_gil([root] { return root_text(*root); });
}
using LazyRootArg = pyb::Checked<std::function<std::string()>, lazy_root, "models_root">;

// A request whose models root (and legacy pass) follow the caller's `models_root` argument.
Request request_of(Opt distribution, Opt engine, const Opt& provider,
                   const py::object& models_root) {
  // The provider is normalized at once, while the root is resolved lazily.
  Request request;
  request.distribution = std::move(distribution);
  request.engine = std::move(engine);
  request.provider = normalize_provider(provider);
  request.models_root = lazy_root(models_root);
  // The migration hook runs migrate_legacy on the caller's own root, None included, under the
  // lock.
  request.migrate = under_gil([root = pyb::share_object(models_root)] { migrate_legacy(*root); });
  return request;
}

// The request of the operations on one named distribution.
Request named_request(IdArg model_id, OptDistArg distribution, EngineArg engine,
                      ProviderArg provider, const py::object& models_root) {
  Request request = request_of(distribution, engine, provider, models_root);
  request.model_id = model_id;
  return request;
}

// A selection request, its shorthands expanded over the module's defaults.
Request selection_request(OptIdArg model_id, OptDistArg distribution, EngineArg engine,
                          ProviderArg provider, const py::object& models_root, KindArg kind,
                          LegacyArg legacy_model) {
  Request request = request_of(distribution, engine, provider, models_root);
  request.kind = kind;
  // The three defaults are read from module globals at each call and must be texts; the third is
  // the default VAD model id.
  const SelectionDefaults defaults{pyb::require_str(global("DEFAULT_MODEL_ID"), "model_id"),
                                   pyb::require_str(global("DEFAULT_MODEL_ENGINE"), "engine"),
                                   pyb::require_str(global("DEFAULT_VAD_MODEL_ID"), "model_id")};
  expand_selection(request, model_id, legacy_model, defaults);
  return request;
}

// A models_root argument as the request of the default VAD model.
Request vad_request(py::handle models_root, const char* = "models_root") {
  // Only models_root comes from the caller. The distribution is DEFAULT_VAD_DISTRIBUTION, the kind
  // is "vad", and the model id is left for expand_selection to fill from the defaults.
  return selection_request(std::nullopt,
                           pyb::require_str(global("DEFAULT_VAD_DISTRIBUTION"), "distribution"),
                           std::nullopt, std::nullopt,
                           py::reinterpret_borrow<py::object>(models_root), "vad", std::nullopt);
}
using VadArg = pyb::Checked<Request, vad_request, "models_root">;

// The caller's progress callback as the core's Notify (empty for None), and the object itself
// for the library's progress callback.
struct Progress : Notify {
  // Always set, to a shared None when there is no callback, so call_core can hand it to the port
  // either way.
  std::shared_ptr<py::object> callback;
};
Progress progress_of(py::handle callback, const char* = "progress_callback") {
  Progress progress;
  progress.callback = pyb::share_object(py::reinterpret_borrow<py::object>(callback));
  // For None the Notify base stays empty.
  if (callback.is_none()) return progress;
  // Assigns only the Notify base of progress. The notifier takes the lock, turns the members into
  // a dict keyed by text, and calls the caller's callback with the status and that dict.
  static_cast<Notify&>(progress) = [held = progress.callback](const char* status,
                                                              const Members& members) {
    pyb::gil_acquire gil;
    py::dict payload;
    for (const auto& [key, value] : members) payload[py::str(key)] = value;
    (*held)(status, payload);
  };
  return progress;
}
using ProgressArg = pyb::Checked<Progress, progress_of, "progress_callback">;

// An updater argument as the core applies it: it edits a Python copy of the entry, which then
// replaces the stored one.
std::function<void(Value&)> updater_of(py::handle updater, const char*) {
  // Each call converts the stored entry to a new Python object, lets the updater change it in
  // place and converts it back. The updater's return value is ignored: one that sets
  // entry["status"] changes the stored entry, while one that only returns a new dict changes
  // nothing.
  return [held = pyb::share_object(py::reinterpret_borrow<py::object>(updater))](Value& entry) {
    pyb::gil_acquire gil;
    py::object editable = pyb::from_json(entry);
    (*held)(editable);
    entry = pyb::to_json(editable);
  };
}
using UpdaterArg = pyb::Checked<std::function<void(Value&)>, updater_of, "updater">;

// A source_files argument: relative path (a text) -> file (a text or path object).
std::vector<std::pair<std::string, fs::path>> source_files_of(py::handle files, const char* name) {
  std::vector<std::pair<std::string, fs::path>> out;
  // The mapping must have text keys; each key must be a str and each value a text or a path
  // object.
  for (auto item : pyb::dict_of(pyb::require_str_map(files, name))) {
    out.emplace_back(pyb::require_str(item.first, name),
                     pyb::require_str_or_path(item.second, name));
  }
  return out;
}

// ---- the port: the library, the catalog copy and the state file, each under the GIL ----

Installed installed_of(const Selection& s) {
  // The library's installed model for this selection, read under the lock.
  py::object installed = on_selection("get_installed_model", s);
  py::dict runtime_files;
  for (auto item : pyb::dict_of(installed.attr("runtime_files"))) {
    // Each runtime file value becomes its str() text.
    runtime_files[item.first] = pyb::str_of(item.second);
  }
  py::object dist = installed.attr("distribution");
  py::dict extra;
  extra["install_dir"] = pyb::str_of(installed.attr("install_dir"));
  extra["entry_path"] = pyb::str_of(installed.attr("entry_path"));
  extra["loader"] = dist.attr("loader");
  extra["runtime_files"] = runtime_files;
  extra["defaults"] = pyb::dict_of(dist.attr("runtime").attr("defaults"));
  py::object record = record_of(state->resolved_installed_model, s, extra);
  // The core gets the entry path, install folder and runtime files as text. It also gets the
  // finished Python record behind a type-erased shared pointer, which record_of(Installed) casts
  // back.
  return {
      {text_of(extra["entry_path"]), text_of(extra["install_dir"]), pyb::to_json(runtime_files)},
      pyb::share_object(record)};
}

py::object record_of(const Installed& installed) {
  // Valid only for records built by installed_of, which stores a py::object there.
  return *std::static_pointer_cast<const py::object>(installed.record);
}

// The members of a progress detail that the state reads, when the detail is a mapping.
std::optional<Value> detail_of(const py::object& detail) {
  // Anything that is not a collections.abc.Mapping gives no detail. Otherwise only the members
  // named in kProgressDetailMembers that the payload has are copied, so absent members stay
  // absent.
  if (!py::isinstance(detail, pyb::import_parking("collections.abc").attr("Mapping"))) return {};
  Value map = Value::object();
  for (const char* key : kProgressDetailMembers) {
    if (detail.contains(key)) map[key] = pyb::to_json(detail[py::str(key)]);
  }
  return map;
}

// The library's progress callback: each event goes through `sink`, which records it and then
// passes it on to `callback` (when not None).
py::cpp_function progress_wrapper(InstallSink sink, std::shared_ptr<py::object> callback) {
  // The library calls this with the lock held. status must be a str, and the payload is decoded
  // lazily, only if the sink asks. The lambdas capture by reference, so they are valid only during
  // sink(event), which runs with the lock released while each lambda retakes it.
  return py::cpp_function(
      [sink, callback](const py::object& status, const py::object& payload) {
        InstallEvent event;
        event.status = pyb::require_str(status, "status");
        event.payload.sizes = [&] {
          pyb::gil_acquire gil;
          // The payload must unpack into exactly two items, the current and target sizes, e.g.
          // (1048576, 4194304); each becomes a 64-bit int.
          const auto [current, target] = pyb::unpack<2>(payload);
          return std::make_pair(py::int_(current).cast<std::int64_t>(),
                                py::int_(target).cast<std::int64_t>());
        };
        event.payload.detail = [&] {
          pyb::gil_acquire gil;
          return detail_of(payload);
        };
        event.forward = [&] {
          pyb::gil_acquire gil;
          // The caller's callback receives the original status and payload objects; a None
          // callback makes forwarding a no-op.
          if (!callback->is_none()) (*callback)(status, payload);
        };
        pyb::gil_release nogil;
        sink(event);
      },
      py::name("_on_progress"), py::arg("status"), py::arg("payload"));
}

ErrorKind kind_of(const std::exception_ptr& error) {
  pyb::gil_acquire gil;
  py::object e = pyb::python_exception_from(error);
  // Only a BaseException outside Exception, such as KeyboardInterrupt or SystemExit, counts as an
  // interrupt. Any ValueError subclass, such as UnicodeDecodeError, counts as a value error.
  if (!py::isinstance(e, PyExc_Exception)) return ErrorKind::kInterrupt;
  if (py::isinstance(e, PyExc_FileNotFoundError)) return ErrorKind::kFileNotFound;
  if (py::isinstance(e, PyExc_ValueError)) return ErrorKind::kValue;
  return ErrorKind::kOther;
}

ManifestInfo manifest_info(const py::object& m) {
  // Each field is the str() text of the manifest attribute.
  return {text_of(m.attr("model_id")), text_of(m.attr("kind")), text_of(m.attr("family")),
          text_of(m.attr("display_name")), text_of(m.attr("description"))};
}

PickedDistribution picked(const py::object& resolved) {
  py::object dist = resolved.attr("distribution");
  // The engine and id of the distribution the library picked.
  return {text_of(dist.attr("engine")), text_of(dist.attr("id"))};
}

// The install's keyword arguments past the selection: the library's progress callback, and
// force=True for a fresh install.
py::dict install_options(bool force, py::object progress_callback) {
  py::dict options(py::arg("progress_callback") = std::move(progress_callback));
  // force is passed only when true, so ensure_model gets no force keyword at all.
  if (force) options["force"] = true;
  return options;
}

// The port of one call; `callback` is the caller's progress callback (None for none). Each
// operation of the library is one call through `runtime`, under the interpreter lock.
Port port_of(std::shared_ptr<py::object> callback) {
  // Built once per call, under the lock, before the core runs. Every hook that touches Python
  // takes the lock back itself.
  Port port;
  port.manifest = under_gil([](const std::string& model_id) {
    return manifest_info(runtime("get_model_manifest", model_id));
  });
  port.resolve_distribution = under_gil([](const std::string& model_id, const Opt& distribution,
                                           const Opt& engine, const std::string& provider) {
    return picked(runtime("resolve_distribution", model_id, py::arg("distribution") = distribution,
                          py::arg("engine") = engine, py::arg("provider") = provider));
  });
  port.installed_model = under_gil(&installed_of);
  port.install = under_gil([callback](const Selection& s, bool force, const InstallSink& sink) {
    // force picks install_model, otherwise ensure_model. Either way the library reports progress
    // through a wrapper whose sink handles each event before it is forwarded.
    return text_of(on_selection(force ? "install_model" : "ensure_model", s,
                                install_options(force, progress_wrapper(sink, callback))));
  });
  // The result is the truth value of what the library returns.
  port.remove = under_gil([](const Selection& s, bool distribution_given) {
    // For a named distribution the engine is left to the library.
    return pyb::truth(
        on_selection("remove_model", s,
                     distribution_given ? py::dict(py::arg("engine") = py::none()) : py::dict()));
  });
  // Not wrapped by under_gil, since kind_of takes the lock itself.
  port.classify = &kind_of;
  port.describe = under_gil(
      [](const std::exception_ptr& error) { return text_of(pyb::python_exception_from(error)); });
  // Not wrapped: load_model_catalog takes the lock only inside the catalog copy's hooks, and a
  // missing copy is refreshed.
  port.catalog = [] { return load_model_catalog(catalog_copy(), true); };
  port.state_file = under_gil(&state_path);
  port.platform = pyb::host_platform_id();
  return port;
}

// ---- calls into the core ----

// A core result in its Python form: JSON values as plain Python values, selections and installs
// as the module's records, paths as path objects, an empty optional as None, a pair as a tuple,
// the rest cast.
template <typename T>
py::object to_python(const T& value) {
  // Branch order decides. A Value always becomes plain Python data before any other test.
  // Optionals unwrap recursively, so an optional Selection becomes a ResolvedModel or None. Pairs
  // become 2-tuples of converted members, and only the remaining types go through py::cast.
  if constexpr (std::is_same_v<T, Value>) {
    return pyb::from_json(value);
  } else if constexpr (std::is_same_v<T, Selection> || std::is_same_v<T, Installed>) {
    return record_of(value);
  } else if constexpr (std::is_same_v<T, fs::path>) {
    return to_path(value);
  } else if constexpr (requires { value.has_value(); }) {
    return value ? to_python(*value) : py::object(py::none());
  } else if constexpr (requires { value.second; }) {
    return py::make_tuple(to_python(value.first), to_python(value.second));
  } else {
    return py::cast(value);
  }
}

// f(port, args...) with the interpreter lock released, over the port of one call (built first,
// under the lock: it holds Python objects, the caller's progress callback among them).
template <typename F, typename... Args>
py::object call_core(F f, const Args&... args) {
  // Starts as None. The fold below visits the arguments left to right, and the last Progress
  // argument, if any, supplies the callback.
  auto callback = pyb::share_object(py::none());
  const auto take = [&callback](const auto& arg) {
    if constexpr (std::is_base_of_v<Progress, std::decay_t<decltype(arg)>>) callback = arg.callback;
  };
  (take(args), ...);
  // Built here, under the lock, since the port holds Python objects.
  const Port port = port_of(callback);
  if constexpr (std::is_void_v<decltype(f(port, args...))>) {
    pyb::without_gil([&] { f(port, args...); });
    return py::none();
  } else {
    // The core runs without the lock; its result is converted only after the lock is back.
    return to_python(pyb::without_gil([&] { return f(port, args...); }));
  }
}

// A bound operation over the port: its arguments `Args` (typed parameters) checked first.
template <typename... Args, typename R, typename... Params>
auto on_port(R (*f)(const Port&, Params...)) {
  // pybind11 converts and checks each argument by its Args type before the lambda body runs, so a
  // bad argument raises before any port is built.
  return [f](Args... args) { return call_core(f, args...); };
}

// A bound operation on one named distribution: f(port, request, extra...).
template <typename... Extra, typename R, typename... Params>
auto on_named(R (*f)(const Port&, const Request&, Params...)) {
  return [f](IdArg model_id, OptDistArg distribution, EngineArg engine, ProviderArg provider,
             const py::object& models_root, Extra... extra) {
    // The named request is built under the lock, before the port, with the extra arguments passed
    // after it.
    return call_core(f, named_request(model_id, distribution, engine, provider, models_root),
                     extra...);
  };
}

// A bound core function without the port; `stamped` ones take the current time last.
template <typename... Args, typename R, typename... Params>
auto plain(R (*f)(Params...)) {
  return [f](Args... args) { return to_python(f(args...)); };
}
template <typename... Args, typename R, typename... Params>
auto stamped(R (*f)(Params...)) {
  // The timestamp is taken at each call and passed as the last argument.
  return [f](Args... args) { return to_python(f(args..., now_iso())); };
}

// ---- operations ----

// set_download_state's keyword arguments as its JSON update: a detail keeps the members the
// state reads (none when it is no mapping), `downloading` is a truth value, and a last error
// that is neither None nor a dict is its text.
Value updates_of(const py::dict& kwargs) {
  // Only the keywords the caller passed appear in the update.
  Value updates = Value::object();
  if (kwargs.contains("status")) updates["status"] = pyb::to_json(kwargs["status"]);
  if (kwargs.contains("detail")) {
    if (auto detail = detail_of(kwargs["detail"])) updates["detail"] = *detail;
  }
  if (kwargs.contains("downloading")) updates["downloading"] = pyb::truth(kwargs["downloading"]);
  if (kwargs.contains("last_error")) {
    py::object error = kwargs["last_error"];
    // None and dicts are stored as they are. Anything else becomes its str() text; for example,
    // ValueError("bad") becomes "bad".
    const bool as_is = error.is_none() || PyDict_Check(error.ptr());
    updates["last_error"] = as_is ? pyb::to_json(error) : Value(text_of(error));
  }
  return updates;
}

py::object select_model(OptIdArg model_id, OptDistArg distribution, EngineArg engine,
                        ProviderArg provider, const py::object& models_root, KindArg kind,
                        LegacyArg legacy_model) {
  return call_core(
      &resolve_model_selection,
      selection_request(model_id, distribution, engine, provider, models_root, kind, legacy_model));
}

py::object resolve_asr_model(OptIdArg model_id, OptDistArg distribution, EngineArg engine,
                             ProviderArg provider, const py::object& models_root,
                             LegacyArg legacy_model) {
  // The same selection with the kind fixed to "asr".
  return select_model(model_id, distribution, engine, provider, models_root, "asr", legacy_model);
}

py::dict upgrade_legacy_task_config(const py::object& config) {
  // Any dict or dict subclass is accepted. The shallow copy is what gets changed and returned, so
  // the caller's dict keeps its values.
  if (!PyDict_Check(config.ptr())) pyb::raise_kind("config", "a dict", config);
  py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(config.ptr()));
  // A missing key reads as None.
  const auto get = [&](const char* key) -> py::object {
    return copy.contains(key) ? py::object(copy[key]) : py::object(py::none());
  };
  const auto text = [&](const char* key, const char* name) {
    return pyb::optional_str(get(key), name);
  };
  // None, blank or mixed-case providers normalize as in normalize_provider.
  const std::string provider = normalize_provider(text("provider", "provider"));
  // The core reads flags by their truth and texts through optional_str to work out the requested
  // model. The requested fields then go through resolve_asr_model like any other request.
  const TaskConfigModel asked =
      task_config_model([&](const char* key) { return pyb::truth(get(key)); }, text);
  const py::object resolved = resolve_asr_model(asked.model_id, asked.distribution, asked.engine,
                                                provider, get("models_root"), asked.legacy_model);
  // Every key of kTaskConfigModelKeys is overwritten with the resolved record's attribute of the
  // same name.
  for (const char* key : kTaskConfigModelKeys) copy[key] = resolved.attr(key);
  return copy;
}

py::object list_engine_capabilities() {
  py::object engines = runtime("list_engines");
  // The library must return a dict, which is passed back as given; anything else raises through
  // raise_kind.
  if (!PyDict_Check(engines.ptr())) pyb::raise_kind("list_engines()", "a dict", engines);
  return engines;
}

py::object list_catalog_models(const py::object& kind) {
  // Only checked; the original kind object is what the library receives.
  pyb::optional_str(kind, "kind");
  py::object models = runtime("list_models", py::arg("kind") = kind);
  if (!PyList_Check(models.ptr())) pyb::raise_kind("list_models()", "a list", models);
  return models;
}

// The state lock as Python code sees it: a re-entrant lock whose waits release the interpreter
// lock, so a holder that needs the interpreter never deadlocks with a waiter.
struct StateLock {};

// RLock.release: only the holding thread may release.
void release_state_lock() {
  // False means the calling thread does not hold the lock, and that becomes a RuntimeError.
  if (!state_store().release()) {
    PyErr_SetString(PyExc_RuntimeError, "cannot release un-acquired lock");
    throw py::error_already_set();
  }
}

}  // namespace

PYBIND11_MODULE(model_service, m) {
  pyb::init_module(m);
  m.doc() = R"doc(Application model service.)doc";
  pyb::import_names(
      m, "velmora_engine.utils.common",
      {"APP_NAME", "APP_AUTHOR", "DEFAULT_MODEL_ID", "DEFAULT_MODEL_ENGINE", "MODELS_ROOT_ENV"});
  pyb::import_names(m, "velmora_engine.utils.log", {"logger"});
  py::object path_type = pyb::import_parking("pathlib").attr("Path");
  py::module_ typing = pyb::import_parking("typing");

  m.attr("CATALOG_FILENAME") = "model_catalog.json";
  m.attr("STATE_FILENAME") = "model_state.json";
  // The library's exported catalog in a development checkout: <folder holding the
  // velmora_engine package>/repos/quarlo_whisper/output/model_catalog.json.
  py::object here = path_type(m.attr("__file__")).attr("resolve")();
  // here is the module file inside velmora_engine/utils. Its first parent is utils, the second the
  // package, and the third the folder holding the package.
  py::object package_parent = here.attr("parent").attr("parent").attr("parent");
  m.attr("DEFAULT_CATALOG_SOURCE") = package_parent / py::str("repos") / py::str("quarlo_whisper") /
                                     py::str("output") / m.attr("CATALOG_FILENAME");
  m.attr("DEFAULT_VAD_MODEL_ID") = kDefaultVadModelId;
  m.attr("DEFAULT_VAD_DISTRIBUTION") = kDefaultVadDistribution;
  // Callable[[str, Any], None]: called with a status text and a payload.
  m.attr("ProgressCallback") = typing.attr("Callable")[py::make_tuple(
      py::make_tuple(pyb::import_parking("builtins").attr("str"), typing.attr("Any")), py::none())];
  py::dict legacy;
  for (const auto& [alias, model_id, distribution] : kLegacyModelAliases) {
    // Each legacy alias maps to a (model_id, distribution) tuple.
    legacy[alias] = py::make_tuple(model_id, distribution);
  }
  m.attr("_LEGACY_WHISPER_MODEL_MAP") = legacy;

  // Every _StateLock instance drives the one lock of state_store(); the object itself holds
  // nothing.
  py::class_<StateLock>(m, "_StateLock")
      .def(py::init<>())
      .def(
          "acquire",
          [](StateLock&, py::object blocking, py::object timeout) {
            // blocking and timeout keep the meaning they have in RLock.acquire and are turned into
            // an optional wait.
            const std::optional<double> wait = pyb::lock_acquire_args(blocking, timeout);
            // The wait happens without the interpreter lock, so a holder that needs the
            // interpreter can finish.
            return pyb::without_gil([&] { return state_store().acquire(wait); });
          },
          py::arg("blocking") = true, py::arg("timeout") = -1)
      .def("release", [](StateLock&) { release_state_lock(); })
      .def(
          "__enter__", [](StateLock&) { return state_store().acquire(std::nullopt); },
          pyb::kReleaseGil)
      .def("__exit__", [](StateLock&, const py::args&) { release_state_lock(); });
  m.attr("_MODEL_STATE_LOCK") = StateLock();
  m.attr("_MODEL_STATE_CACHE") = py::none();
  m.attr("_MIGRATED_ROOTS") = py::set();

  pyb::add_exception_class(m, "ModelDownloadError", PyExc_RuntimeError, "模型下载或安装失败。");
  std::vector<pyb::Field> resolved_fields;
  for (const char* name : kSelectionFields) resolved_fields.push_back({name, "str"});
  py::object resolved_model =
      pyb::add_dataclass(m, "ResolvedModel", resolved_fields, true, "解析后的模型选择结果。");
  std::vector<pyb::Field> installed_fields = resolved_fields;
  for (const auto& [name, annotation] : kInstalledFields)
    installed_fields.push_back({name, annotation});
  py::object resolved_installed_model = pyb::add_dataclass(
      m, "ResolvedInstalledModel", installed_fields, true, "已安装且可运行的模型。");
  // Set only after both dataclasses exist, since every helper above reads them through it.
  state = new State{m, path_type, resolved_model, resolved_installed_model};

  // Paths, models root and library binding.
  m.def(
      "_user_data_base",
      [] {
        const DataDir dir = data_dir();
        // The globals are read under the lock, and the path is resolved without it.
        return to_path(pyb::without_gil([&] { return user_data_base(dir, env_value); }));
      },
      R"doc(The per-user data folder of (APP_NAME, APP_AUTHOR), resolved; not created.)doc");
  // Returned as a str, unlike _user_data_base, which returns a Path.
  m.def(
      "get_model_dir", [] { return py::str(model_dir().string()); },
      R"doc(The default models root (per-user data folder, then "model"), created when missing.)doc");
  m.def(
      "get_model_catalog_path", [] { return py::str(catalog_path().string()); },
      R"doc(Path of the application's catalog copy; its folder is created, the file is not.)doc");
  m.def(
      "get_model_state_path", [] { return py::str(state_path().string()); },
      R"doc(Path of model_state.json; its folder is created, the file is not.)doc");
  m.def("_utc_now_iso", &now_iso, R"doc(The current UTC time as ISO 8601 text with +00:00.)doc");
  // ProviderArg checks the argument as an optional text before it is normalized.
  m.def("_normalize_provider_preference", plain<ProviderArg>(&normalize_provider),
        py::arg("provider"),
        R"doc(A provider preference stripped and lower-cased; "auto" for None or blank.)doc");
  m.def(
      "_normalize_models_root",
      [](const py::object& models_root) { return to_path(root_of(models_root, false)); },
      py::arg("models_root"),
      R"doc(The models root as an absolute, existing path; None gives the default root.)doc");
  // allow_env_override is keyword-only and taken by its truth value. This is the one binding that
  // may consult the override variable.
  m.def(
      "resolve_models_root", plain<py::object, pyb::Truth>(&root_of),
      py::arg("models_root") = py::none(), py::kw_only(), py::arg("allow_env_override") = false,
      R"doc(The models root: `models_root`, else (when allowed) the override variable, else the default.)doc");
  m.def("get_effective_models_root", plain<py::object>(&root_text),
        py::arg("models_root") = py::none(), R"doc(The text of resolve_models_root().)doc");
  m.def("_require_quarlo_runtime_api", &require_runtime_api,
        R"doc(A new map of the speech-engine library's operations, bound at this call.)doc");
  m.def("_require_manifest_api", &require_manifest_api,
        R"doc(The built-in catalog's get_model_manifest, bound at this call.)doc");

  // Model selection.
  const auto optional_ids =
      std::make_tuple(py::kw_only(), py::arg("model_id") = py::none(),
                      py::arg("distribution") = py::none(), py::arg("engine") = py::none(),
                      py::arg("provider") = py::none(), py::arg("models_root") = py::none());
  // optional_ids makes all five request arguments keyword-only with None defaults; kind and
  // legacy_model follow them.
  pyb::def(m, "_resolve_model_selection", &select_model, optional_ids, py::arg("kind") = py::none(),
           py::arg("legacy_model") = py::none(),
           R"doc(Turns a model request (any part may be None) into a ResolvedModel.)doc");
  pyb::def(m, "resolve_asr_model", &resolve_asr_model, optional_ids,
           py::arg("legacy_model") = py::none(), R"doc(A ResolvedModel of kind "asr".)doc");
  m.def(
      "get_default_model",
      [](const py::object& models_root) {
        // The default engine is read from the module at each call and must be a text or None.
        const EngineArg engine = EngineArg::load(global("DEFAULT_MODEL_ENGINE"));
        return resolve_asr_model(std::nullopt, std::nullopt, engine, std::nullopt, models_root,
                                 std::nullopt);
      },
      py::arg("models_root") = py::none(),
      R"doc(The default speech-recognition model with the default engine.)doc");
  m.def(
      "resolve_legacy_model",
      [](pyb::Str<"model_size"> model_size, ProviderArg provider, const py::object& models_root) {
        // The model size is passed as the legacy alias; everything but the provider and the root
        // is left to the defaults.
        return resolve_asr_model(std::nullopt, std::nullopt, std::nullopt, provider, models_root,
                                 model_size);
      },
      py::arg("model_size"), py::kw_only(), py::arg("provider") = py::none(),
      py::arg("models_root") = py::none(),
      R"doc(The speech-recognition model of a legacy model-size alias.)doc");
  m.def(
      "upgrade_legacy_task_config", &upgrade_legacy_task_config, py::arg("config"),
      R"doc(A copy of a task configuration with its model keys filled in from the resolved model.)doc");

  // State file.
  m.def(
      "_state_key",
      [](RootArg, IdArg model_id, DistArg distribution) {
        // models_root is checked as a str but does not enter the key: model "m" and distribution
        // "d" give "m/d" for any root.
        return state_key(model_id, distribution);
      },
      py::arg("models_root"), py::arg("model_id"), py::arg("distribution"),
      R"doc(The state key "<model_id>/<distribution>".)doc");
  // target_size defaults to 0; the timestamp comes from now_iso at the call.
  m.def("_default_download_info", stamped<SizeArg>(&default_download_info), py::kw_only(),
        py::arg("target_size") = 0, R"doc(A new default download record.)doc");
  m.def("_default_state_entry", stamped<IdArg, DistArg, SizeArg>(&default_state_entry),
        py::arg("model_id"), py::arg("distribution"), py::kw_only(), py::arg("target_size") = 0,
        R"doc(A new default state entry.)doc");
  m.def("_default_model_state", stamped<RootArg>(&default_model_state), py::arg("models_root"),
        R"doc(A new empty state document.)doc");
  m.def("_classify_model_error", plain<pyb::Str<"message">>(&classify_model_error),
        py::arg("message"), R"doc(The error code of a failure text.)doc");
  m.def("_build_error_info",
        stamped<pyb::Str<"code">, pyb::Str<"message">, pyb::OptStr<"detail">>(&build_error_info),
        py::arg("code"), py::arg("message"), py::arg("detail") = py::none(),
        R"doc(A new error record stamped now.)doc");
  m.def(
      "_normalize_state_entry",
      [](pyb::Str<"key"> key, const py::object& raw_entry, pyb::Str<"now"> now) {
        // The entry is checked after both texts, as they are converted with the call.
        const Value entry = pyb::to_json(pyb::require_str_map(raw_entry, "raw_entry"));
        return to_python(normalize_state_entry(key, entry, now));
      },
      py::arg("key"), py::arg("raw_entry"), py::kw_only(), py::arg("now"),
      R"doc(The repaired form of one stored entry, and whether it must be rewritten.)doc");
  m.def(
      "_load_model_state", on_port<RootArg>(&load_model_state), py::arg("models_root"),
      R"doc(A copy of the state of `models_root`, loading and repairing the file when needed.)doc");
  m.def("_get_state_entry", on_port<RootArg, IdArg, DistArg, SizeArg>(&get_entry),
        py::arg("models_root"), py::arg("model_id"), py::arg("distribution"), py::kw_only(),
        py::arg("target_size") = 0,
        R"doc(A copy of the stored entry, or a default entry (not stored).)doc");
  // The updater runs inside the core's update, under the state lock, and takes the interpreter
  // lock for its own run.
  m.def(
      "_update_state_entry", on_port<RootArg, IdArg, DistArg, UpdaterArg, SizeArg>(&update_entry),
      py::arg("models_root"), py::arg("model_id"), py::arg("distribution"), py::arg("updater"),
      py::kw_only(), py::arg("target_size") = 0,
      R"doc(Applies `updater` to the stored entry under the state lock, saves, returns a copy.)doc");

  // State transitions and verification.
  m.def(
      "_set_download_state",
      [](RootArg root, IdArg model_id, DistArg distribution, const py::kwargs& updates) {
        // The remaining keywords become the JSON update, so only those given change the stored
        // download state.
        return call_core(&set_download_state, root, model_id, distribution, updates_of(updates));
      },
      py::arg("models_root"), py::arg("model_id"), py::arg("distribution"),
      R"doc(Records one download progress update.)doc");
  m.def("_get_download_state", on_port<RootArg, IdArg, DistArg>(&get_download_state),
        py::arg("models_root"), py::arg("model_id"), py::arg("distribution"),
        R"doc(The download summary of one distribution.)doc");
  m.def("_mark_model_not_installed", on_port<ResolvedArg, pyb::Truth>(&mark_not_installed),
        py::arg("resolved"), py::kw_only(), py::arg("keep_last_error") = false,
        R"doc(Marks a distribution not installed.)doc");
  m.def("_mark_model_installed",
        on_port<ResolvedArg, pyb::Str<"entry_path">, pyb::Str<"install_dir">,
                pyb::OptStr<"installed_at">, pyb::OptStr<"verified_at">>(&mark_installed),
        py::arg("resolved"), py::kw_only(), py::arg("entry_path"), py::arg("install_dir"),
        py::arg("installed_at") = py::none(), py::arg("verified_at") = py::none(),
        R"doc(Marks a distribution installed.)doc");
  m.def("_mark_model_error",
        on_port<ResolvedArg, pyb::Str<"code">, pyb::Str<"message">, pyb::OptStr<"detail">>(
            &mark_error),
        py::arg("resolved"), py::kw_only(), py::arg("code"), py::arg("message"),
        py::arg("detail") = py::none(), R"doc(Records a failure of a distribution.)doc");
  m.def(
      "_resolve_install_dir_from_entry_path",
      plain<pyb::Str<"entry_path">, pyb::Str<"runtime_entry_relpath">>(
          &install_dir_from_entry_path),
      py::arg("entry_path"), py::arg("runtime_entry_relpath"),
      R"doc(The install folder of an entry path: one parent step per component of the relative entry path.)doc");
  m.def(
      "_verify_installed_state", on_port<ResolvedArg>(&verify_installed_state), py::arg("resolved"),
      R"doc(The ResolvedInstalledModel when the entry says installed and the install checks out, else None.)doc");
  // Reads the library under the lock directly, without building a port.
  m.def("_to_resolved_installed_model", plain<ResolvedArg>(&installed_of), py::arg("resolved"),
        R"doc(The installed distribution read back through the library.)doc");

  // Install flow.
  const auto selector =
      std::make_tuple(py::arg("model_id"), py::kw_only(), py::arg("distribution") = py::none(),
                      py::arg("engine") = py::none(), py::arg("provider") = py::none(),
                      py::arg("models_root") = py::none());
  const auto install_options =
      std::make_tuple(py::arg("progress_callback") = py::none(), py::arg("force") = false);
  // Progress and force follow the five selector arguments, matching the install_options tuple.
  const auto ensure = on_named<ProgressArg, pyb::Truth>(&ensure_model_installed);
  pyb::def(m, "ensure_model_installed", ensure, selector, install_options,
           R"doc(Installs one distribution when needed and returns its entry path.)doc");
  pyb::def(
      m, "download_model",
      [ensure](const py::object& model_id, const py::object& distribution, const py::object& engine,
               const py::object& provider, const py::object& models_root,
               const py::object& progress_callback, pyb::Truth force) {
        // The distribution must be given here as a text, not None, and it is checked before any
        // other argument. The others are then loaded in order, and the call goes through
        // ensure_model_installed.
        pyb::require_str(distribution, "distribution");
        const IdArg id = IdArg::load(model_id);
        const OptDistArg dist = OptDistArg::load(distribution);
        const EngineArg eng = EngineArg::load(engine);
        const ProviderArg prov = ProviderArg::load(provider);
        return ensure(id, dist, eng, prov, models_root, ProgressArg::load(progress_callback),
                      force);
      },
      py::arg("model_id"), py::kw_only(), py::arg("distribution"), py::arg("engine") = py::none(),
      py::arg("provider") = py::none(), py::arg("models_root") = py::none(), install_options,
      R"doc(ensure_model_installed for one catalog row.)doc");
  m.def(
      "_build_progress_wrapper",
      [](ResolvedArg resolved, const py::object& progress_callback) {
        auto callback = pyb::share_object(progress_callback);
        // The sink records each event against a port built for this callback and the given
        // resolved model.
        return progress_wrapper(progress_sink(port_of(callback), resolved), callback);
      },
      py::arg("resolved"), py::arg("progress_callback"),
      R"doc(A progress callback that records each event before passing it on.)doc");

  // Public operations.
  pyb::def(
      m, "prepare_asr_model",
      [](OptIdArg model_id, OptDistArg distribution, EngineArg engine, ProviderArg provider,
         const py::object& models_root, ProgressArg progress, pyb::Truth force) {
        // The "asr" selection is expanded under the lock; prepare_model then runs with the
        // progress callback and force.
        return call_core(&prepare_model,
                         selection_request(model_id, distribution, engine, provider, models_root,
                                           "asr", std::nullopt),
                         progress, force);
      },
      optional_ids, install_options,
      R"doc(Selects, installs when needed and returns an installed speech-recognition model.)doc");
  // The models_root argument is turned into the default VAD request before the call.
  pyb::def(m, "prepare_vad_model", on_port<VadArg, ProgressArg, pyb::Truth>(&prepare_model),
           py::kw_only(), py::arg("models_root") = py::none(), install_options,
           R"doc(Installs when needed and returns the default VAD model.)doc");
  pyb::def(m, "get_model_path", on_named(&get_model_path), selector,
           R"doc(The entry path of a verified installed distribution.)doc");
  pyb::def(m, "is_model_downloaded", on_named(&is_model_downloaded), selector,
           R"doc(Whether the distribution is installed and verified.)doc");
  m.def(
      "get_vad_model_path",
      [](VadArg request) {
        // An empty Notify and force false: the model is installed only when missing, and no
        // progress is reported.
        const py::object installed = call_core(&prepare_model, request, Notify(), false);
        // The installed record's entry_path becomes a pathlib.Path.
        return state->path_type(installed.attr("entry_path"));
      },
      py::arg("models_root") = py::none(),
      R"doc(The VAD model's entry file, installing the model first when it is missing.)doc");
  m.def(
      "is_vad_model_downloaded", on_port<VadArg>(&is_prepared_model_present),
      py::arg("models_root") = py::none(),
      R"doc(Whether the VAD model's entry file exists (installing the model when it is missing).)doc");
  pyb::def(m, "remove_model", on_named(&remove_model), selector,
           R"doc(Removes one installed distribution; True when something was removed.)doc");
  m.def("list_engine_capabilities", &list_engine_capabilities,
        R"doc(Engine name to its capabilities, as the library gives them.)doc");
  m.def("list_catalog_models", &list_catalog_models, py::kw_only(), py::arg("kind") = py::none(),
        R"doc(The built-in catalog's manifests, only those of `kind` when given.)doc");
  pyb::def(m, "get_model_install_status", on_named<pyb::Truth>(&get_model_install_status), selector,
           py::arg("verify_paths") = false,
           R"doc(Everything known about one distribution's installation.)doc");

  // Legacy migration.
  m.def(
      "migrate_legacy_model_layout", &migrate_legacy, py::arg("models_root") = py::none(),
      R"doc(Moves model files of the older flat layout into the managed layout, once per root.)doc");
  m.def(
      "_materialize_legacy_distribution",
      [](IdArg model_id, DistArg distribution, const py::object& source_files,
         pyb::Path<"models_root"> models_root) {
        LegacyInstall install;
        install.model_id = model_id;
        install.distribution = distribution;
        install.source_files = source_files_of(source_files, "source_files");
        const LegacyPort port = legacy_port();
        // The legacy port is built under the lock; the layout work runs without it.
        return to_path(pyb::without_gil(
            [&] { return migrate_legacy_distribution(port, models_root, std::move(install)); }));
      },
      py::kw_only(), py::arg("model_id"), py::arg("distribution"), py::arg("source_files"),
      py::arg("models_root"),
      R"doc(Lays legacy files out as a managed install and returns its entry path.)doc");
  m.def(
      "_write_install_state",
      [](pyb::Path<"install_dir"> install_dir, IdArg model_id, DistArg distribution) {
        pyb::without_gil_on_host(
            [&](auto p) { write_legacy_install_state(install_dir, model_id, distribution, p); });
      },
      py::arg("install_dir"), py::arg("model_id"), py::arg("distribution"),
      R"doc(Writes install_state.json of a migrated install.)doc");

  // Application catalog.
  m.def(
      "refresh_model_catalog",
      [](pyb::OptStr<"source_path"> source_path) {
        const CatalogCopy copy = catalog_copy();
        // The core's result comes back as text.
        return py::str(pyb::without_gil([&] { return refresh_model_catalog(copy, source_path); }));
      },
      py::arg("source_path") = py::none(),
      R"doc(Copies a catalog source file over the application's catalog copy.)doc");
  m.def("load_model_catalog", plain<pyb::Truth>(&load_catalog), py::kw_only(),
        py::arg("refresh_if_missing") = true,
        R"doc(The parsed application catalog, copied from the default source when missing.)doc");
  // The root stays unresolved until the core asks for it.
  m.def("list_downloadable_models", on_port<KindArg, LazyRootArg>(&list_downloadable_models),
        py::kw_only(), py::arg("kind") = py::none(), py::arg("models_root") = py::none(),
        R"doc(One row per downloadable catalog distribution, joined with its install state.)doc");
  const auto catalog_lookup =
      std::make_tuple(py::arg("model_id"), py::kw_only(), py::arg("distribution") = py::none(),
                      py::arg("engine") = py::none());
  pyb::def(m, "_find_catalog_distribution",
           on_port<IdArg, OptDistArg, pyb::OptStr<"engine">>(&find_distribution), catalog_lookup,
           R"doc(One distribution entry of the application catalog.)doc");
  pyb::def(m, "_catalog_target_size",
           on_port<IdArg, OptDistArg, pyb::OptStr<"engine">>(&catalog_target_size), catalog_lookup,
           R"doc(The catalog's artifact size of a distribution, 0 when unknown.)doc");

  // The exported names come from kModelServiceExports.
  m.attr("__all__") = py::list(
      py::cast(std::vector<std::string>(kModelServiceExports.begin(), kModelServiceExports.end())));
}
