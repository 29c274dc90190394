// Model service flow: selection, verification, installs with recorded progress, status, entry
// path and removal, over the caller's Port.
#include "velmora/model_service/service.h"

#include <algorithm>
#include <stdexcept>

#include "velmora/model_service/catalog.h"
#include "velmora/model_service/messages.h"
#include "velmora/models/installation.h"

namespace velmora::model_service {

namespace {

// The operations on one named distribution check the ids they are asked for, run the legacy
// layout pass over the root, then select.
Selection resolve_named(const Port& port, const Request& request) {
  check_selection_ids(request.model_id, request.distribution);
  if (request.migrate) request.migrate();
  return resolve_model_selection(port, request);
}

// The request that names exactly what `selection` resolved to.
Request request_for(const Selection& selection, const std::function<void()>& migrate) {
  // models_root becomes a function returning the already resolved root, so resolving this request
  // again cannot pick a different root.
  Request again;
  again.model_id = selection.model_id;
  again.distribution = selection.distribution;
  again.engine = selection.engine;
  again.provider = selection.provider;
  again.models_root = [root = selection.models_root] { return root; };
  again.migrate = migrate;
  return again;
}

Members ids_of(const Selection& selection) {
  return {{"model_id", selection.model_id}, {"distribution_id", selection.distribution}};
}

// True for errors the port classifies as file-not-found or value errors. Callers read these as
// "not installed" and rethrow everything else.
bool is_missing_or_value(const Port& port, const std::exception_ptr& error) {
  const ErrorKind kind = port.classify(error);
  return kind == ErrorKind::kFileNotFound || kind == ErrorKind::kValue;
}

// Applies `change(entry, catalog size, now)` to the entry of a selection.
void update_selected(const Port& port, const Selection& s,
                     const std::function<void(Value&, std::int64_t, const std::string&)>& change) {
  // The catalog size is read before the update. now is taken inside the updater, when the state
  // store applies the change.
  const std::int64_t target = catalog_target_size(port, s.model_id, s.distribution, s.engine);
  update_entry(
      port, s.models_root, s.model_id, s.distribution,
      [&](Value& entry) { change(entry, target, now_iso()); }, target);
}

}  // namespace

UnknownLegacyAlias::UnknownLegacyAlias(const std::string& alias)
    : std::invalid_argument(messages::legacy_alias(alias)), alias_(alias) {}

// Fills request.model_id. A legacy alias is matched on the first column of kLegacyModelAliases.
// Its second column becomes the model id, even over an explicit model_id, and its third the
// distribution. The default engine is used only if none was asked for, and an unknown alias throws
// UnknownLegacyAlias. With neither an id nor an alias, kind "vad" gets the VAD default and any
// other kind the general default.
void expand_selection(Request& request, const std::optional<std::string>& model_id,
                      const std::optional<std::string>& legacy_model,
                      const SelectionDefaults& defaults) {
  std::optional<std::string> id = model_id;
  if (legacy_model) {
    const auto* found = std::find_if(kLegacyModelAliases.begin(), kLegacyModelAliases.end(),
                                     [&](const auto& row) { return *legacy_model == row[0]; });
    if (found == kLegacyModelAliases.end()) throw UnknownLegacyAlias(*legacy_model);
    id = (*found)[1];
    request.distribution = (*found)[2];
    if (!request.engine) request.engine = defaults.engine;
  }
  if (!id) id = request.kind == "vad" ? defaults.vad_model_id : defaults.model_id;
  request.model_id = *id;
}

// Returns nullptr when both model_id and distribution are given, so those keys win. Otherwise the
// alias key is "model" if given, else "model_size".
const char* task_config_alias_key(const std::function<bool(const char* key)>& given) {
  if (given("model_id") && given("distribution")) return nullptr;
  return given("model") ? "model" : "model_size";
}

TaskConfigModel task_config_model(
    const std::function<bool(const char* key)>& given,
    const std::function<std::optional<std::string>(const char* key, const char* name)>& text) {
  TaskConfigModel model;
  if (const char* alias = task_config_alias_key(given)) {
    model.legacy_model = text(alias, "legacy_model");
  } else {
    model.model_id = text("model_id", "model_id");
    model.distribution = text("distribution", "distribution");
    model.engine = text("engine", "engine");
  }
  return model;
}

// Checks the asked ids, reads the manifest and rejects a kind mismatch, then lets the port pick a
// distribution. The selection carries the manifest's model id and the picked distribution, which
// is why both are checked again as folder ids.
Selection resolve_model_selection(const Port& port, const Request& request) {
  check_selection_ids(request.model_id, request.distribution);
  const ManifestInfo manifest = port.manifest(request.model_id);
  if (request.kind && manifest.kind != *request.kind) {
    throw std::invalid_argument(messages::wrong_kind(request.model_id, *request.kind));
  }
  const PickedDistribution picked = port.resolve_distribution(
      request.model_id, request.distribution, request.engine, request.provider);
  // The catalog may name a distribution (or the model) by an id that is no folder name.
  check_selection_ids(manifest.model_id, picked.distribution);
  return Selection{manifest.model_id,     manifest.kind,         manifest.family,
                   picked.engine,         picked.distribution,   request.provider,
                   request.models_root(), manifest.display_name, manifest.description};
}

// Any std::exception from the catalog lookup, such as an unknown model or an ambiguous engine,
// yields 0 instead of propagating.
std::int64_t catalog_target_size(const Port& port, const std::string& model_id,
                                 const std::optional<std::string>& distribution,
                                 const std::optional<std::string>& engine) {
  Value found;
  try {
    found = find_catalog_distribution(port.catalog(), model_id, distribution, engine);
  } catch (const std::exception&) {
    return 0;  // a catalog that cannot say gives no size
  }
  return catalog_artifact_size(found);
}

Value find_distribution(const Port& port, const std::string& model_id,
                        const std::optional<std::string>& distribution,
                        const std::optional<std::string>& engine) {
  return find_catalog_distribution(port.catalog(), model_id, distribution, engine);
}

Value get_entry(const Port& port, const std::string& models_root, const std::string& model_id,
                const std::string& distribution, std::int64_t target_size) {
  const std::filesystem::path file = port.state_file();
  return state_store().get_entry(models_root, file, port.platform, model_id, distribution,
                                 target_size);
}

Value get_download_state(const Port& port, const std::string& models_root,
                         const std::string& model_id, const std::string& distribution) {
  // The engine is left out, so the size comes from the named distribution or the model's default
  // one.
  const std::int64_t target = catalog_target_size(port, model_id, distribution, std::nullopt);
  return download_state(get_entry(port, models_root, model_id, distribution, target));
}

Value update_entry(const Port& port, const std::string& models_root, const std::string& model_id,
                   const std::string& distribution, const std::function<void(Value&)>& updater,
                   std::int64_t target_size) {
  const std::filesystem::path file = port.state_file();
  return state_store().update_entry(models_root, file, port.platform, model_id, distribution,
                                    target_size, updater);
}

void record_updates(const Port& port, const std::string& models_root, const std::string& model_id,
                    const std::string& distribution, const DownloadUpdates& updates) {
  // Each record looks up the catalog size itself, so callers pass no target.
  const std::int64_t target = catalog_target_size(port, model_id, distribution, std::nullopt);
  update_entry(
      port, models_root, model_id, distribution,
      [&updates](Value& entry) { apply_download_updates(entry, updates, now_iso()); }, target);
}

void set_download_state(const Port& port, const std::string& models_root,
                        const std::string& model_id, const std::string& distribution,
                        const Value& updates) {
  record_updates(port, models_root, model_id, distribution, download_updates(updates));
}

Value load_model_state(const Port& port, const std::string& models_root) {
  const std::filesystem::path file = port.state_file();
  return state_store().load(models_root, file, port.platform);
}

void mark_not_installed(const Port& port, const Selection& selection, bool keep_last_error) {
  update_selected(port, selection, [&](Value& entry, std::int64_t target, const std::string& now) {
    mark_not_installed(entry, keep_last_error, target, now);
  });
}

void mark_installed(const Port& port, const Selection& selection, const std::string& entry_path,
                    const std::string& install_dir, const std::optional<std::string>& installed_at,
                    const std::optional<std::string>& verified_at) {
  update_selected(port, selection, [&](Value& entry, std::int64_t target, const std::string& now) {
    mark_installed(entry, entry_path, install_dir, installed_at, verified_at, target, now);
  });
}

void mark_error(const Port& port, const Selection& selection, const std::string& code,
                const std::string& message, const std::optional<std::string>& detail) {
  update_selected(port, selection, [&](Value& entry, std::int64_t, const std::string& now) {
    mark_error(entry, code, message, detail, now);
  });
}

// For each event, catalog_size is a lazy callback handed to progress_updates. State is recorded
// only when that returns updates, and the event's forward runs after recording.
InstallSink progress_sink(const Port& port, const Selection& selection) {
  // Copies: the library may hold on to the callback it was given.
  return [port, s = selection](const InstallEvent& event) {
    ProgressPayload payload = event.payload;
    payload.catalog_size = [&] {
      return catalog_target_size(port, s.model_id, s.distribution, s.engine);
    };
    if (const auto updates = progress_updates(event.status, payload)) {
      record_updates(port, s.models_root, s.model_id, s.distribution, *updates);
    }
    if (event.forward) event.forward();
  };
}

// An entry counts only if installed is exactly true. Recorded paths that are absent or gone, or a
// port reporting the model missing or invalid, reset the entry to not installed and give nullopt.
// On success installed_at is kept and verified_at becomes now.
std::optional<Installed> verify_installed_state(const Port& port, const Selection& s) {
  const std::int64_t target = catalog_target_size(port, s.model_id, s.distribution, s.engine);
  const Value entry = get_entry(port, s.models_root, s.model_id, s.distribution, target);
  if (member_of(entry, "installed") != Value(true)) return std::nullopt;
  const auto recorded = recorded_install(entry);
  if (!recorded || !models::exists(recorded->first) || !models::exists(recorded->second)) {
    mark_not_installed(port, s, false);
    return std::nullopt;
  }
  Installed installed;
  try {
    installed = port.installed_model(s);
  } catch (const std::exception&) {
    // Any other error kind propagates without touching the state.
    if (!is_missing_or_value(port, std::current_exception())) throw;
    mark_not_installed(port, s, false);
    return std::nullopt;
  }
  mark_installed(port, s, installed.paths.entry_path, installed.paths.install_dir,
                 recorded_installed_at(entry), now_iso());
  return installed;
}

// Verification, when asked for, runs first, so the entries read afterwards reflect any reset or
// refreshed marks. Two reads follow: one sized for the selected engine, and a summary sized with
// the engine left out.
Value get_model_install_status(const Port& port, const Request& request, bool verify_paths) {
  const Selection s = resolve_named(port, request);
  std::optional<VerifiedInstall> verified;
  if (verify_paths) {
    if (auto found = verify_installed_state(port, s)) verified = std::move(found->paths);
  }
  const std::int64_t target = catalog_target_size(port, s.model_id, s.distribution, s.engine);
  const Value entry = get_entry(port, s.models_root, s.model_id, s.distribution, target);
  const std::int64_t summary_target =
      catalog_target_size(port, s.model_id, s.distribution, std::nullopt);
  const Value summary =
      download_state(get_entry(port, s.models_root, s.model_id, s.distribution, summary_target));
  return install_status(s, entry, summary, verify_paths, verified);
}

// Returns the entry path, installing when needed. A non-downloadable distribution is recorded as
// an error and throws ModelDownloadFailed with no cause. A verified install is returned unless
// force is set, after refreshing its marks and sending "finished". Otherwise the entry is marked
// queued, the port installs through the progress sink, and success is recorded as installed.
std::string ensure_model_installed(const Port& port, const Request& request, const Notify& notify,
                                   bool force) {
  const Selection s = resolve_named(port, request);
  const Value catalog_dist =
      find_catalog_distribution(port.catalog(), s.model_id, s.distribution, s.engine);
  if (const auto message = not_downloadable_message(catalog_dist, s.model_id, s.distribution)) {
    mark_error(port, s, "not_downloadable", *message, *message);
    throw ModelDownloadFailed(*message, nullptr);
  }

  // request_for makes the status check resolve to this very selection, and it runs the legacy pass
  // again if one is set.
  const Value status = get_model_install_status(port, request_for(s, request.migrate), true);
  if (!json::is_falsy(member_of(status, "installed")) && !force) {
    const std::string entry_path = python_str(member_of(status, "entry_path"));
    const Value at = member_of(status, "installed_at");
    mark_installed(port, s, entry_path, python_str(member_of(status, "install_dir")),
                   at.is_null() ? std::nullopt : std::optional(python_str(at)), now_iso());
    if (notify) notify("finished", ids_of(s));
    return entry_path;
  }

  const InstallSink sink = progress_sink(port, s);
  record_updates(
      port, s.models_root, s.model_id, s.distribution,
      queued_updates(catalog_target_size(port, s.model_id, s.distribution, std::nullopt)));

  std::exception_ptr failure;
  try {
    const std::string entry_path = port.install(s, force, sink);
    mark_installed(port, s, entry_path, catalog_install_dir(catalog_dist, entry_path), std::nullopt,
                   std::nullopt);
    return entry_path;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // A request to interrupt or leave the process is no install failure.
  if (port.classify(failure) == ErrorKind::kInterrupt) std::rethrow_exception(failure);
  // Other failures are recorded with a code derived from the message and reported through notify
  // with the ids and message. They are rethrown as ModelDownloadFailed carrying the original
  // exception.
  const std::string message = port.describe(failure);
  mark_error(port, s, classify_model_error(message), message, message);
  if (notify) {
    Members payload = ids_of(s);
    payload.emplace_back("message", message);
    notify("error", payload);
  }
  throw ModelDownloadFailed(message, failure);
}

Installed prepare_model(const Port& port, const Request& request, const Notify& notify,
                        bool force) {
  // Resolves without the id check and legacy pass of resolve_named; ensure_model_installed runs
  // both through request_for. This may download the model before the port reports the installed
  // model.
  const Selection s = resolve_model_selection(port, request);
  ensure_model_installed(port, request_for(s, request.migrate), notify, force);
  return port.installed_model(s);
}

std::string get_model_path(const Port& port, const Request& request) {
  const Selection s = resolve_named(port, request);
  const auto installed = verify_installed_state(port, s);
  if (!installed) throw FileMissing(messages::not_installed(s.model_id, s.distribution));
  return installed->paths.entry_path;
}

// Missing or invalid models give false; other errors propagate.
bool is_model_downloaded(const Port& port, const Request& request) {
  try {
    get_model_path(port, request);
    return true;
  } catch (const std::exception&) {
    if (is_missing_or_value(port, std::current_exception())) return false;
    throw;
  }
}

// Goes through prepare_model, so a missing model may be downloaded here. Only a file-not-found
// classification gives false, and the entry path must still exist afterwards.
bool is_prepared_model_present(const Port& port, const Request& request) {
  std::string entry_path;
  try {
    entry_path = prepare_model(port, request, {}, false).paths.entry_path;
  } catch (const std::exception&) {
    if (port.classify(std::current_exception()) == ErrorKind::kFileNotFound) return false;
    throw;
  }
  return models::exists(entry_path);
}

Value list_downloadable_models(const Port& port, const std::optional<std::string>& kind,
                               const std::function<std::string()>& models_root) {
  // The catalog, root and state file are fetched once and shared by every row's state lookup.
  const Value catalog = port.catalog();
  const std::string root = models_root();
  const std::filesystem::path file = port.state_file();
  return downloadable_rows(catalog, kind, root, [&](const auto& id, const auto& dist, auto size) {
    return state_store().get_entry(root, file, port.platform, id, dist, size);
  });
}

// The port is told whether a distribution was named explicitly. The state is reset only when the
// port reports a removal.
bool remove_model(const Port& port, const Request& request) {
  const Selection s = resolve_model_selection(port, request);
  const bool removed = port.remove(s, request.distribution.has_value());
  if (removed) mark_not_installed(port, s, false);
  return removed;
}

}  // namespace velmora::model_service
