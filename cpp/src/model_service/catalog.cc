// The application's catalog copy: copy, read, distribution look-up and downloadable rows.
#include "velmora/model_service/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "velmora/common/files.h"
#include "velmora/common/text.h"
#include "velmora/model_service/messages.h"
#include "velmora/model_service/state.h"
#include "velmora/models/installation.h"

namespace velmora::model_service {
namespace fs = std::filesystem;

namespace {

// Shared null returned by the lookups below when a member is missing. It is allocated once and
// never destroyed, so references to it stay valid for the whole process, including during static
// destruction.
const Value& null_value() {
  static const auto& null = *new Value;
  return null;
}

// map.get(name) with null for an absent member or a value that is no map.
const Value& get(const Value& map, const char* name) {
  if (!map.is_object()) return null_value();
  auto it = map.find(name);
  return it == map.end() ? null_value() : *it;
}

// map[name], which a listing requires.
const Value& require(const Value& map, const char* name) {
  // A value that is not a map ends the same way as a map without the member: in CatalogKeyError
  // naming the key.
  if (map.is_object()) {
    auto it = map.find(name);
    if (it != map.end()) return *it;
  }
  throw CatalogKeyError(name);
}

// A shallow copy of a map member that the listing requires.
Value require_map(const Value& map, const char* name) {
  const Value& value = require(map, name);
  return value;
}

// Yields the array under name. When the member is absent, not an array, or the container is no
// map, it yields one shared empty array instead, so callers can loop without checks.
const Value& list_member(const Value& map, const char* name) {
  static const auto& empty = *new Value(Value::array());
  const Value& value = get(map, name);
  return value.is_array() ? value : empty;
}

// True only for a JSON string equal to text; the number 7 never equals "7".
bool equals_text(const Value& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

// Stats the source first to get its mode and times, then reads it and writes it atomically with
// mode & perms::mask. The times are set only afterwards, because the write would otherwise leave
// the copy with fresh times. Each failing step throws through throw_os_error with the path
// involved.
void copy_catalog(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw_os_error(errno, source.string());
  const std::string bytes = files::read_all(source);
  files::replace_atomically(destination, bytes,
                            static_cast<fs::perms>(st.st_mode) & fs::perms::mask);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, destination.c_str(), times, 0) != 0) {
    throw_os_error(errno, destination.string());
  }
}

// Bytes that are not valid UTF-8 are rejected before parsing. A document that is a JSON null
// passes and later acts as a catalog with no models; arrays, numbers and texts throw KindError.
Value read_catalog(const fs::path& path) {
  const std::string bytes = files::read_all(path);
  if (auto error = text::utf8_error(bytes)) throw std::invalid_argument(*error);
  Value catalog = json::parse(bytes);
  if (!catalog.is_object() && !catalog.is_null()) {
    throw KindError("模型目录必须是 JSON 对象");
  }
  return catalog;
}

// Only the first model whose model_id matches is looked at, since every path inside that iteration
// returns or throws. An explicit distribution wins over engine, and engine over
// default_distribution; the first entry is the last resort. Example: for entries with engines a, a
// and b, engine "a" is ambiguous and engine "b" returns the third entry.
Value find_catalog_distribution(const Value& catalog, const std::string& model_id,
                                const std::optional<std::string>& distribution,
                                const std::optional<std::string>& engine) {
  for (const Value& model : list_member(catalog, "models")) {
    if (!equals_text(get(model, "model_id"), model_id)) continue;
    const Value& entries = list_member(model, "distributions");
    if (distribution) {
      for (const Value& entry : entries) {
        if (equals_text(get(entry, "id"), *distribution)) return entry;
      }
      throw std::invalid_argument(messages::catalog_no_distribution(model_id, *distribution));
    }
    if (engine) {
      std::vector<const Value*> matching;
      for (const Value& entry : entries) {
        if (equals_text(get(entry, "engine"), *engine)) matching.push_back(&entry);
      }
      if (matching.empty()) {
        throw std::invalid_argument(messages::catalog_no_engine(model_id, *engine));
      }
      if (matching.size() > 1) {
        throw std::invalid_argument(messages::catalog_ambiguous(model_id, *engine));
      }
      return *matching.front();
    }
    const Value& wanted = get(model, "default_distribution");
    for (const Value& entry : entries) {
      if (get(entry, "id") == wanted) return entry;
    }
    if (!entries.empty()) return entries.front();
    throw std::invalid_argument(messages::catalog_empty(model_id));
  }
  throw std::invalid_argument(messages::catalog_no_model(model_id));
}

// A missing or null artifact gives 0, and a non-map artifact throws KindError. Otherwise the
// result is what size_value reads from artifact.size, or 0 when it yields none.
std::int64_t catalog_artifact_size(const Value& distribution) {
  const Value& artifact = get(distribution, "artifact");
  if (artifact.is_null()) return 0;
  if (!artifact.is_object()) {
    throw KindError("artifact 必须是对象");
  }
  return size_value(get(artifact, "size")).value_or(0);
}

// The returned pointers point into catalog, so they are valid only while catalog lives unchanged.
// With kind set, models whose kind is not exactly that text are skipped. Entries whose
// downloadable member is falsy per json::is_falsy are dropped.
std::vector<std::pair<const Value*, const Value*>> downloadable_distributions(
    const Value& catalog, const std::optional<std::string>& kind) {
  std::vector<std::pair<const Value*, const Value*>> out;
  for (const Value& model : list_member(catalog, "models")) {
    if (kind && !equals_text(get(model, "kind"), *kind)) continue;
    for (const Value& entry : list_member(model, "distributions")) {
      if (json::is_falsy(get(entry, "downloadable"))) continue;
      out.emplace_back(&model, &entry);
    }
  }
  return out;
}

// Merges catalog facts and the recorded state entry into one flat row. Catalog members are mostly
// required, and a missing one throws CatalogKeyError. State members fall back instead: status
// becomes "not_installed" only when the key is absent, and a non-map download becomes an empty
// map.
Value downloadable_row(const Value& model, const Value& distribution,
                       const std::string& models_root, const Value& entry) {
  const Value& artifact = require(distribution, "artifact");
  Value row = Value::object();
  for (const char* key :
       {"model_id", "kind", "family", "display_name", "description", "default_distribution"}) {
    row[key] = require(model, key);
  }
  row["distribution"] = require(distribution, "id");
  for (const char* key : {"engine", "loader", "format", "downloadable"}) {
    row[key] = require(distribution, key);
  }
  row["language_support"] = get(distribution, "language_support");
  row["artifact_kind"] = require(artifact, "kind");
  row["artifact_size"] = require(artifact, "size");
  row["artifact_sha256"] = require(artifact, "sha256");
  row["source"] = require_map(distribution, "source");
  row["supports"] = require_map(distribution, "supports");
  row["runtime"] = require_map(distribution, "runtime");
  row["models_root"] = models_root;
  row["installed"] = !json::is_falsy(get(entry, "installed"));
  const Value& status = get(entry, "status");
  row["status"] = entry.contains("status") ? status : Value("not_installed");
  const Value& download = get(entry, "download");
  row["download"] = download.is_object() ? download : Value::object();
  row["last_error"] = get(entry, "last_error");
  row["install_dir"] = get(entry, "install_dir");
  row["entry_path"] = get(entry, "entry_path");
  return row;
}

// Looks up each pair's state through entry_of, keyed by text ids and targeted at the artifact
// size. A non-map artifact gives target 0 here instead of throwing, and a numeric id 3 is passed
// as "3".
Value downloadable_rows(const Value& catalog, const std::optional<std::string>& kind,
                        const std::string& models_root, const EntryReader& entry_of) {
  // An id that is not a text names its entry by its JSON text.
  const auto id_text = [](const Value& v) {
    return v.is_string() ? v.get<std::string>() : json::dumps_compact(v);
  };
  Value rows = Value::array();
  for (const auto& [model, dist] : downloadable_distributions(catalog, kind)) {
    const Value artifact = member_of(*dist, "artifact");
    const std::int64_t target =
        artifact.is_object() ? size_value(member_of(artifact, "size")).value_or(0) : 0;
    const Value entry =
        entry_of(id_text(member_of(*model, "model_id")), id_text(member_of(*dist, "id")), target);
    rows.push_back(downloadable_row(*model, *dist, models_root, entry));
  }
  return rows;
}

// An empty chosen path counts as not given and falls back to default_source. A given path is
// checked for NUL bytes, has ~ expanded through env, and is resolved. Either source must exist, or
// FileMissing is thrown.
std::string catalog_source(const std::optional<std::string>& chosen,
                           const std::function<std::string()>& default_source,
                           const std::function<std::string(const char*)>& env) {
  std::string source;
  if (chosen && !chosen->empty()) {
    files::require_no_nul(*chosen);
    source = models::resolve_path(models::expand_user(*chosen, env)).string();
  } else {
    source = default_source();
  }
  if (!models::exists(source)) throw FileMissing(messages::catalog_source_missing(source));
  return source;
}

std::string refresh_model_catalog(const CatalogCopy& copy,
                                  const std::optional<std::string>& source_path) {
  const std::string source = catalog_source(source_path, copy.default_source, copy.env);
  const std::string destination = copy.path().string();
  copy_catalog(source, destination);
  log::emit(copy.logger, log::Level::kInfo, messages::catalog_refreshed(source, destination));
  return destination;
}

// With refresh_if_missing false, a missing copy throws FileMissing; with true, the copy is first
// refreshed from the default source and then read.
Value load_model_catalog(const CatalogCopy& copy, bool refresh_if_missing) {
  const fs::path path = copy.path();
  if (!models::exists(path)) {
    if (!refresh_if_missing) throw FileMissing(messages::catalog_missing(path.string()));
    refresh_model_catalog(copy, std::nullopt);
  }
  return read_catalog(path);
}

}  // namespace velmora::model_service
