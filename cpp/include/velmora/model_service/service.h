// The model service's flow: selecting a distribution, verifying an install, installing with
// progress recorded in the state file, the install status view, the entry path, and removal.
// What only the caller has (the speech-engine library, the catalog copy, the state file's
// place) comes in through a Port of functions.
//
//   model_service::Port port{manifest, resolve, installed, install, remove, classify, ...};
//   model_service::Request request{model_id, distribution, engine, std::nullopt, "auto", root};
//   std::string entry = model_service::ensure_model_installed(port, request, false, notify);
//
// Every function here is called without the caller's interpreter lock and takes the state lock
// only around pure C++ updates: no port function is ever called while the state lock is held.
#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/error.h"
#include "velmora/common/platform_paths.h"
#include "velmora/model_service/migration.h"
#include "velmora/model_service/status.h"

namespace velmora::model_service {

// The module's public names, in order.
inline constexpr std::array<const char*, 30> kModelServiceExports = {"CATALOG_FILENAME",
                                                                     "DEFAULT_CATALOG_SOURCE",
                                                                     "STATE_FILENAME",
                                                                     "ModelDownloadError",
                                                                     "ResolvedInstalledModel",
                                                                     "ResolvedModel",
                                                                     "download_model",
                                                                     "ensure_model_installed",
                                                                     "get_default_model",
                                                                     "get_effective_models_root",
                                                                     "get_model_catalog_path",
                                                                     "get_model_dir",
                                                                     "get_model_install_status",
                                                                     "get_model_path",
                                                                     "get_model_state_path",
                                                                     "get_vad_model_path",
                                                                     "is_model_downloaded",
                                                                     "is_vad_model_downloaded",
                                                                     "list_catalog_models",
                                                                     "list_downloadable_models",
                                                                     "list_engine_capabilities",
                                                                     "load_model_catalog",
                                                                     "migrate_legacy_model_layout",
                                                                     "prepare_asr_model",
                                                                     "prepare_vad_model",
                                                                     "refresh_model_catalog",
                                                                     "resolve_asr_model",
                                                                     "resolve_legacy_model",
                                                                     "resolve_models_root",
                                                                     "upgrade_legacy_task_config"};

// The speech-engine library's operations the service calls, as (module, name), in the order of
// the map the module hands out.
inline constexpr std::array<std::array<const char*, 2>, 9> kRuntimeApi = {{
    {"quarlo_whisper", "ensure_model"},
    {"quarlo_whisper", "install_model"},
    {"quarlo_whisper", "list_engines"},
    {"quarlo_whisper", "load_model"},
    {"quarlo_whisper", "remove_model"},
    {"quarlo_whisper.models.builtin_catalog", "get_model_manifest"},
    {"quarlo_whisper.models.builtin_catalog", "list_models"},
    {"quarlo_whisper.models.installation", "get_installed_model"},
    {"quarlo_whisper.models.resolver", "resolve_distribution"},
}};

// What the service reads of a catalog manifest.
struct ManifestInfo {
  std::string model_id, kind, family, display_name, description;
};

// What the library's resolver picked: the distribution's engine and id.
struct PickedDistribution {
  std::string engine;
  std::string distribution;
};

// An installed distribution as the library reads it back: its paths and runtime files, and
// the caller's own record of it, handed through untouched (null when the caller keeps none).
struct Installed {
  VerifiedInstall paths;
  std::shared_ptr<const void> record;
};

// How the caller sees an error that reached the service (Python's classes, in order).
enum class ErrorKind {
  kFileNotFound,  // a file-not-found error
  kValue,         // a value error
  kOther,         // any other error
  kInterrupt,     // a request to stop or leave, which is no failure of the operation
};

// One event of an install as the library reports it: the status, what the recording reads of
// its payload, and `forward`, which passes the event on to the caller's callback (when any).
struct InstallEvent {
  std::string status;
  ProgressPayload payload;
  std::function<void()> forward;
};
using InstallSink = std::function<void(const InstallEvent&)>;

// Members of an event the service itself sends the caller, in order.
using Members = std::vector<std::pair<std::string, std::string>>;
// The caller's progress callback; empty when there is none.
using Notify = std::function<void(const char* status, const Members& payload)>;

struct Port {
  // The catalog manifest of a model id; throws the library's error for an unknown one.
  std::function<ManifestInfo(const std::string& model_id)> manifest;
  // The library's pick: (model id, distribution, engine, normalised provider).
  std::function<PickedDistribution(const std::string&, const std::optional<std::string>&,
                                   const std::optional<std::string>&, const std::string&)>
      resolve_distribution;
  // The installed distribution read back through the library; throws when it is not there.
  std::function<Installed(const Selection&)> installed_model;
  // Installs through the library (ensure, or a fresh install when `force`) and returns the
  // entry path; every progress event goes to the sink before anything else hears of it.
  std::function<std::string(const Selection&, bool force, const InstallSink&)> install;
  // Removes through the library; `distribution_given` says whether the caller named one.
  std::function<bool(const Selection&, bool distribution_given)> remove;
  // How the caller sees an error, and its text.
  std::function<ErrorKind(const std::exception_ptr&)> classify;
  std::function<std::string(const std::exception_ptr&)> describe;
  // The application catalog, copied from its source first when missing; throws.
  std::function<Value()> catalog;
  // The path of model_state.json (its folder created).
  std::function<std::filesystem::path()> state_file;
  paths::Platform platform = paths::Platform::kOther;
};

// One request for a distribution; blank members are chosen by the catalog.
struct Request {
  std::string model_id;
  std::optional<std::string> distribution;
  std::optional<std::string> engine;
  std::optional<std::string> kind;  // when set, the model must be of this kind
  std::string provider = "auto";    // normalised
  // The models root, resolved (and created) only once the library knows the model.
  std::function<std::string()> models_root;
  // The legacy layout pass over the models root, run first by the operations on a named
  // distribution; empty runs nothing.
  std::function<void()> migrate;
};

// An install failed; the message is the failure's text and `cause` the failure itself (empty
// when the service refused on its own).
class ModelDownloadFailed : public Error {
 public:
  ModelDownloadFailed(const std::string& message, std::exception_ptr cause)
      : Error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The models a selection falls back on.
struct SelectionDefaults {
  std::string model_id;      // the default speech-recognition model
  std::string engine;        // the engine of a legacy alias that names none
  std::string vad_model_id;  // the default model of kind "vad"
};

// The legacy model-size aliases and the (model id, distribution) each stands for.
inline constexpr std::array<std::array<const char*, 3>, 1> kLegacyModelAliases = {
    {{"small", kLegacyWhisperModelId, kLegacyWhisperDistribution}}};

// A legacy alias was asked for that no longer exists (std::invalid_argument with the
// user-visible text; `alias()` is the alias as given).
class UnknownLegacyAlias : public std::invalid_argument {
 public:
  explicit UnknownLegacyAlias(const std::string& alias);
  const std::string& alias() const { return alias_; }

 private:
  std::string alias_;
};

// Expands the shorthands of a request: a legacy alias stands for its (model id, distribution),
// with the default engine unless one is named; a missing model id stands for the default model
// of the request's kind. Throws UnknownLegacyAlias for an alias that is not in the table.
void expand_selection(Request& request, const std::optional<std::string>& model_id,
                      const std::optional<std::string>& legacy_model,
                      const SelectionDefaults& defaults);

// The keys a task configuration gets from its resolved model, in order.
inline constexpr std::array<const char*, 6> kTaskConfigModelKeys = {
    "model_id", "family", "engine", "distribution", "provider", "models_root"};

// Which key of a task configuration written by an older release names its model: none
// (nullptr) when it names its own model id and distribution, else "model" when it names one,
// else "model_size". `given(key)` says whether the configuration names `key`; it is asked only
// as far as the answer needs.
const char* task_config_alias_key(const std::function<bool(const char* key)>& given);

// The model a task configuration written by an older release asks for: its own model id,
// distribution and engine when it names both, else the legacy alias under its alias key.
// `given(key)` is as for task_config_alias_key; `text(key, name)` reads a member as an optional
// text checked under the name `name`, and may throw.
struct TaskConfigModel {
  std::optional<std::string> model_id, distribution, engine, legacy_model;
};
TaskConfigModel task_config_model(
    const std::function<bool(const char* key)>& given,
    const std::function<std::optional<std::string>(const char* key, const char* name)>& text);

// The selection of a request: ids checked, model kind checked, distribution picked by the
// library, models root resolved last. Throws std::invalid_argument for ids that are not one
// folder name (before the library is asked) and for a model of another kind.
Selection resolve_model_selection(const Port& port, const Request& request);

// The catalog's artifact size of a distribution, 0 when the catalog cannot say.
std::int64_t catalog_target_size(const Port& port, const std::string& model_id,
                                 const std::optional<std::string>& distribution,
                                 const std::optional<std::string>& engine);

// One distribution entry of the application catalog the port reads.
Value find_distribution(const Port& port, const std::string& model_id,
                        const std::optional<std::string>& distribution,
                        const std::optional<std::string>& engine);

// The state entry of a selection, read or changed under the state lock.
Value get_entry(const Port& port, const std::string& models_root, const std::string& model_id,
                const std::string& distribution, std::int64_t target_size);
Value update_entry(const Port& port, const std::string& models_root, const std::string& model_id,
                   const std::string& distribution, const std::function<void(Value&)>& updater,
                   std::int64_t target_size);

// The state of `models_root` (a copy), loaded and repaired from the port's state file if needed.
Value load_model_state(const Port& port, const std::string& models_root);

// The download summary of the entry of (model id, distribution), sized by the catalog.
Value get_download_state(const Port& port, const std::string& models_root,
                         const std::string& model_id, const std::string& distribution);

// One progress update of (model id, distribution), sized by the catalog.
void record_updates(const Port& port, const std::string& models_root, const std::string& model_id,
                    const std::string& distribution, const DownloadUpdates& updates);
// The same with the update as a JSON object (download_updates).
void set_download_state(const Port& port, const std::string& models_root,
                        const std::string& model_id, const std::string& distribution,
                        const Value& updates);

// The entry transitions of a selection, sized by the catalog.
void mark_not_installed(const Port& port, const Selection& selection, bool keep_last_error);
void mark_installed(const Port& port, const Selection& selection, const std::string& entry_path,
                    const std::string& install_dir, const std::optional<std::string>& installed_at,
                    const std::optional<std::string>& verified_at);
void mark_error(const Port& port, const Selection& selection, const std::string& code,
                const std::string& message, const std::optional<std::string>& detail);

// The sink of an install's progress events: each recordable event updates the entry of
// `selection` first, then goes on through the event's `forward`. Keeps copies of both.
InstallSink progress_sink(const Port& port, const Selection& selection);

// The install, when the entry says installed, its paths exist and the library reads it back
// (a file-not-found or value error of the library means it does not); the entry is marked
// installed (verified now) or not installed accordingly.
std::optional<Installed> verify_installed_state(const Port& port, const Selection& selection);

// get_model_install_status's map.
Value get_model_install_status(const Port& port, const Request& request, bool verify_paths);

// Installs one distribution when needed and returns its entry path. Throws ModelDownloadFailed
// for a distribution the catalog does not offer and for every failure of the install (an
// interrupt passes unchanged); the entry records the error and `notify` hears "error".
std::string ensure_model_installed(const Port& port, const Request& request, const Notify& notify,
                                   bool force);

// Selects (with `request.kind`), installs when needed, and returns the install.
Installed prepare_model(const Port& port, const Request& request, const Notify& notify, bool force);

// The entry path of the verified install; FileMissing when it is not installed.
std::string get_model_path(const Port& port, const Request& request);

// Whether get_model_path answers; its file-not-found and value errors mean no.
bool is_model_downloaded(const Port& port, const Request& request);

// The entry of the prepared model exists; an error of the preparation that is a file-not-found
// error means no.
bool is_prepared_model_present(const Port& port, const Request& request);

// Every downloadable distribution of the catalog (only models of `kind` when given) as a row
// joined with its state entry under the root `models_root()` gives.
Value list_downloadable_models(const Port& port, const std::optional<std::string>& kind,
                               const std::function<std::string()>& models_root);

// Removes through the library and marks the entry not installed when something was removed.
bool remove_model(const Port& port, const Request& request);

}  // namespace velmora::model_service
