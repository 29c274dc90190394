// The application's copy of the model catalog: copying a source over it, reading it, finding
// one distribution, and the rows of the downloadable distributions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/error.h"
#include "velmora/common/json.h"
#include "velmora/common/log.h"

namespace velmora::model_service {

using Value = json::Value;

// A catalog member that a listing needs is missing (bindings raise KeyError with the key).
class CatalogKeyError : public KeyError {
 public:
  using KeyError::KeyError;
};

// Copies `source` over `destination`, content, permission bits and times, through a temporary
// file renamed over the old copy, so a reader never sees a torn file. Throws OsError.
void copy_catalog(const std::filesystem::path& source, const std::filesystem::path& destination);

// The catalog file a refresh copies: `chosen` with "~" expanded (through `env`) and made
// absolute when it is given and not empty, else `default_source()`. Throws FileMissing when that
// file does not exist, std::invalid_argument for a path holding a NUL.
std::string catalog_source(const std::optional<std::string>& chosen,
                           const std::function<std::string()>& default_source,
                           const std::function<std::string(const char*)>& env);

// The application's catalog copy as the caller places it.
struct CatalogCopy {
  // The copy's path, its folder created (it may be asked for more than once per call).
  std::function<std::filesystem::path()> path;
  // The file a refresh copies when no source is named.
  std::function<std::string()> default_source;
  // An environment variable's value, "" when it is not set (for "~" in a named source).
  std::function<std::string(const char*)> env;
  log::Logger logger;
};

// Copies the catalog source (catalog_source's choice) over the copy, logs the refresh at info
// level and returns the copy's path. Throws as catalog_source and copy_catalog do.
std::string refresh_model_catalog(const CatalogCopy& copy,
                                  const std::optional<std::string>& source_path);

// The parsed catalog copy, refreshed from the default source first when it is missing and
// `refresh_if_missing`; FileMissing when it is missing and not. Throws as read_catalog does.
Value load_model_catalog(const CatalogCopy& copy, bool refresh_if_missing);

// Parses the catalog file (UTF-8 JSON). Null is returned as null; another top-level value that is
// not an object throws KindError; bad JSON std::invalid_argument.
Value read_catalog(const std::filesystem::path& path);

// The distribution entry of `model_id`: by id when `distribution` is given, else the only one of
// `engine`, else the model's default (or first) one. Throws std::invalid_argument with the
// catalog's messages.
Value find_catalog_distribution(const Value& catalog, const std::string& model_id,
                                const std::optional<std::string>& distribution,
                                const std::optional<std::string>& engine);

// The artifact size of a distribution entry by the size rule, 0 when it is absent or invalid.
// Throws KindError when "artifact" is present but not a map.
std::int64_t catalog_artifact_size(const Value& distribution);

// The downloadable distributions of the catalog, in file order: (model entry, distribution
// entry), only models whose "kind" equals `kind` when one is given.
std::vector<std::pair<const Value*, const Value*>> downloadable_distributions(
    const Value& catalog, const std::optional<std::string>& kind);

// One row of the model page: the catalog's model and distribution members joined with the state
// entry. Throws CatalogKeyError naming a missing member.
Value downloadable_row(const Value& model, const Value& distribution,
                       const std::string& models_root, const Value& entry);

// The state entry of (model id, distribution id), created with `target_size` when missing.
using EntryReader =
    std::function<Value(const std::string&, const std::string&, std::int64_t target_size)>;

// Every downloadable_row of the catalog (only models of `kind` when given), as a list, each row
// joined with the entry `entry_of` reads for its ids and artifact size.
Value downloadable_rows(const Value& catalog, const std::optional<std::string>& kind,
                        const std::string& models_root, const EntryReader& entry_of);

}  // namespace velmora::model_service
