// What the model service reports and records around one distribution: the install status view,
// the recorded install a verification checks, and the entry updates of install progress events.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "velmora/common/json.h"
#include "velmora/model_service/state.h"

namespace velmora::model_service {

// A resolved model selection (the fields of ResolvedModel, in their order).
struct Selection {
  std::string model_id, kind, family, engine, distribution, provider, models_root, display_name,
      description;
  // The fields in the order of kSelectionFields.
  std::array<std::string*, 9> fields() {
    return {&model_id, &kind,        &family,       &engine,     &distribution,
            &provider, &models_root, &display_name, &description};
  }
};
inline constexpr std::array<const char*, 9> kSelectionFields = {
    "model_id", "kind",        "family",       "engine",     "distribution",
    "provider", "models_root", "display_name", "description"};
// The fields an installed model's record has after those of its selection, with their
// annotations.
inline constexpr std::array<std::array<const char*, 2>, 5> kInstalledFields = {{
    {"install_dir", "str"},
    {"entry_path", "str"},
    {"loader", "str"},
    {"runtime_files", "typing.Dict[str, str]"},
    {"defaults", "typing.Dict[str, typing.Any]"},
}};

// What a verification found installed: the library's paths and its runtime files (a map).
struct VerifiedInstall {
  std::string entry_path;
  std::string install_dir;
  Value runtime_files = Value::object();
};

// The paths an entry records for an install, when both are given: (install_dir, entry_path).
// Whether they exist is for the caller to check.
std::optional<std::pair<std::string, std::string>> recorded_install(const Value& entry);

// The entry's installed_at, when it is a text.
std::optional<std::string> recorded_installed_at(const Value& entry);

// get_model_install_status's map, in its key order. `entry` is the stored entry (read after any
// verification), `summary` its download_state; `verified` is set when paths were verified
// (nothing: the verification found no usable install).
Value install_status(const Selection& selection, const Value& entry, const Value& summary,
                     bool verify_paths, const std::optional<VerifiedInstall>& verified);

// The text of a distribution that the catalog does not mark downloadable, or nothing when it
// does.
std::optional<std::string> not_downloadable_message(const Value& catalog_distribution,
                                                    const std::string& model_id,
                                                    const std::string& distribution);

// Refuses a model id, and a distribution id when one is given, that is not one plain folder
// name, with the model store's std::invalid_argument; the service checks the ids it is asked
// for and the ids a selection resolves to before it touches the state file or the models root.
void check_selection_ids(const std::string& model_id,
                         const std::optional<std::string>& distribution);

// The install folder of an installed entry path, by the catalog distribution's entry_relpath.
std::string catalog_install_dir(const Value& catalog_distribution, const std::string& entry_path);

// {current_size, target_size, filename: null}.
Value size_detail(std::int64_t current, std::int64_t target);

// The update that puts an entry in the queue before an install starts.
DownloadUpdates queued_updates(std::int64_t target_size);

// The members of a progress event's detail map that an entry update reads.
inline constexpr std::array<const char*, 3> kProgressDetailMembers = {"current_size", "target_size",
                                                                      "filename"};

// What the entry update of an install progress event reads, each only when the event needs it.
struct ProgressPayload {
  std::function<std::pair<std::int64_t, std::int64_t>()> sizes;  // "downloading": (current, total)
  std::function<std::optional<Value>()> detail;  // "downloading_detail": the map, if it is one
  std::function<std::int64_t()> catalog_size;    // "resolving" and "finished"
};

// The entry update of one progress event: "downloading", "downloading_detail", "resolving" and
// "finished" are recorded (work in progress, error cleared, the sizes as detail); any other
// event changes nothing.
std::optional<DownloadUpdates> progress_updates(const std::string& status,
                                                const ProgressPayload& payload);

}  // namespace velmora::model_service
