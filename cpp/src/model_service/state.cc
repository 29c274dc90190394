// Model state file: records, repair on load, cache, transitions and the download summary.
#include "velmora/model_service/state.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "velmora/common/error.h"
#include "velmora/common/files.h"
#include "velmora/common/text.h"
#include "velmora/model_service/messages.h"
#include "velmora/models/installation.h"
#include "velmora/paths/pure_path.h"

namespace velmora::model_service {
namespace fs = std::filesystem;

namespace {

// Only a string can match, so null, missing or numeric values never equal any listed text; a
// missing status therefore matches none of the active states.
bool is_one_of(const Value& value, std::initializer_list<const char*> texts) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (const char* t : texts) {
    if (text == t) return true;
  }
  return false;
}

std::string ascii_lower(std::string text) {
  // Each byte goes to std::tolower as an unsigned char, so bytes above 127 are never passed as
  // negative values; classify_model_error uses this lowered copy only for its English needles.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// int() of a text: blanks around, an optional sign, decimal digits.
std::optional<std::int64_t> parse_int_text(const std::string& text) {
  // Worked cases: " -42 " is trimmed to "-42", the sign is taken, and -42 is returned. A lone "+"
  // leaves nothing after the sign and gives nothing. "1_0" stops at the underscore and gives
  // nothing.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t at = begin;
  bool negative = false;
  if (at < end && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == end) return std::nullopt;
  std::int64_t out = 0;
  for (; at < end; ++at) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
    const int digit = text[at] - '0';
    // Rejects the digit when out * 10 + digit would pass INT64_MAX, without overflowing. With out
    // = 922337203685477580, digit 7 gives (max - 7) / 10 = 922337203685477580 and is accepted,
    // reaching INT64_MAX. Digit 8 gives 922337203685477579 and is rejected. So
    // "-9223372036854775808" is refused even though it fits.
    if (out > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  // Negating cannot overflow because out is at most INT64_MAX here.
  return negative ? -out : out;
}

// The entry's `download` map, made a map when it is not one.
Value& download_of(Value& entry) {
  // operator[] inserts the member when it is absent. Any non-map value already stored there, such
  // as a string, is thrown away and replaced by an empty map.
  Value& download = entry["download"];
  if (!download.is_object()) download = Value::object();
  return download;
}

}  // namespace

// Gives Python-style text: strings are returned bare, booleans as True or False, null as None, and
// every other value as its compact JSON text, so the number 12 becomes "12".
std::string python_str(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return json::dumps_compact(value);
}

// Returns a copy. A non-map argument, a missing member and a stored null all give null, so callers
// cannot tell them apart.
Value member_of(const Value& map, const char* name) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(name);
  return it == map.end() ? Value(nullptr) : *it;
}

// All timestamps written by this file come from here, in the form models::utc_iso produces for the
// current system clock.
std::string now_iso() { return models::utc_iso(std::chrono::system_clock::now()); }

// Reads a size the way int() would. Anything json::is_falsy accepts gives 0, and true gives 1.
// Floats are truncated toward zero, so 3.9 gives 3 and -3.9 gives -3. Strings go through
// parse_int_text, and other kinds give nothing.
std::optional<std::int64_t> size_value(const Value& value) {
  if (json::is_falsy(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Unsigned values above INT64_MAX cannot be held in the signed result, so they count as
    // unreadable.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // The 9.2e18 limit lies just below 2^63 (about 9.223e18), so the cast below always stays in
    // int64 range. Finite values between the two are still refused.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return parse_int_text(value.get<std::string>());
  return std::nullopt;
}

// Errors carry Python int() wording. A string "abc" throws invalid_argument "invalid literal for
// int() with base 10: 'abc'". An out-of-range number throws "int too large to convert". Any other
// kind, such as a map, throws KindError naming its type.
std::int64_t size_or_throw(const Value& value) {
  if (auto size = size_value(value)) return *size;
  if (value.is_string()) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" +
                                value.get<std::string>() + "'");
  }
  if (value.is_number()) throw std::invalid_argument("int too large to convert");
  throw KindError(std::string("int() argument must be a string, a bytes-like object or a real "
                              "number, not '") +
                  json::python_type_name(value) + "'");
}

std::string text_value(const Value& value, const std::string& fallback) {
  // Null, empty text and anything else json::is_falsy accepts yield the fallback. Other values
  // become their python_str text, so a stored status of 5 reads as "5".
  if (json::is_falsy(value)) return fallback;
  return python_str(value);
}

// Rules are tried in table order and the first hit decides. Lowered needles are searched in the
// lowered message, the rest in the message as given. For example, "SHA256 mismatch after network
// retry" hits "sha256" before "network" and gives checksum_failed. A message matching nothing
// gives install_failed.
std::string classify_model_error(const std::string& message) {
  const std::string lowered = ascii_lower(message);
  struct Rule {
    const char* needle;
    bool lower;
    const char* code;
  };
  static constexpr Rule kRules[] = {
      {"未安装 modelscope", false, "dependency_missing"},
      {"importerror", true, "dependency_missing"},
      {"未安装 quarlo-whisper", false, "dependency_missing"},
      {"sha256", true, "checksum_failed"},
      {"校验", false, "checksum_failed"},
      {"checksum", true, "checksum_failed"},
      {"not downloadable", true, "not_downloadable"},
      {"不可下载", false, "not_downloadable"},
      {"尚未提供自动下载", false, "not_downloadable"},
      {"network", true, "network_error"},
      {"timeout", true, "network_error"},
      {"connection", true, "network_error"},
      {"连接", false, "network_error"},
      {"下载失败", false, "network_error"},
  };
  for (const Rule& rule : kRules) {
    const std::string& text = rule.lower ? lowered : message;
    if (text.find(rule.needle) != std::string::npos) return rule.code;
  }
  return "install_failed";
}

Value build_error_info(const std::string& code, const std::string& message,
                       const std::optional<std::string>& detail, const std::string& at) {
  Value info = Value::object();
  info["code"] = code;
  info["message"] = message;
  // An absent or empty detail falls back to the message, so detail is never blank when message is
  // not.
  info["detail"] = detail && !detail->empty() ? *detail : message;
  info["at"] = at;
  return info;
}

// The idle download record has no progress and no file name, and only the target size is carried
// over.
Value default_download_info(std::int64_t target_size, const std::string& now) {
  Value info = Value::object();
  info["phase"] = "idle";
  info["current_size"] = 0;
  info["target_size"] = target_size;
  info["filename"] = nullptr;
  info["updated_at"] = now;
  return info;
}

namespace {

// The fields of a model that is not installed; a missing field is added in this order.
void reset_install_fields(Value& entry, Value verified_at) {
  // verified_at is stored exactly as given: null for a fresh entry, and the current time when
  // mark_not_installed resets one.
  entry["installed"] = false;
  entry["status"] = "not_installed";
  entry["install_dir"] = nullptr;
  entry["entry_path"] = nullptr;
  entry["installed_at"] = nullptr;
  entry["verified_at"] = std::move(verified_at);
}

}  // namespace

// This is the template for every entry. get_entry and update_entry use it for unknown keys, and
// normalize_state_entry builds on it so that every expected field is present before stored values
// are laid over it.
Value default_state_entry(const std::string& model_id, const std::string& distribution,
                          std::int64_t target_size, const std::string& now) {
  Value entry = Value::object();
  entry["model_id"] = model_id;
  entry["distribution_id"] = distribution;
  reset_install_fields(entry, nullptr);
  entry["download"] = default_download_info(target_size, now);
  entry["last_error"] = nullptr;
  return entry;
}

// A fresh state has schema version 1 and no entries. load_locked uses it whenever the file is
// missing or belongs to another models root.
Value default_model_state(const std::string& models_root, const std::string& now) {
  Value state = Value::object();
  state["schema_version"] = 1;
  state["updated_at"] = now;
  state["models_root"] = models_root;
  state["entries"] = Value::object();
  return state;
}

std::string state_key(const std::string& model_id, const std::string& distribution) {
  // normalize_state_entry splits this key back at its first slash, so "m1" and "d1" give "m1/d1".
  return model_id + "/" + distribution;
}

// Rebuilds one stored entry from defaults plus whatever stored values can be read. The flag
// reports that something had to be repaired or dropped, which makes load_locked rewrite the file.
std::pair<Value, bool> normalize_state_entry(const std::string& key, const Value& raw,
                                             const std::string& now) {
  const std::size_t slash = key.find('/');
  const std::string model_id = key.substr(0, slash);
  // A key without a slash yields the whole key as model_id and an empty distribution.
  const std::string distribution = slash == std::string::npos ? "" : key.substr(slash + 1);
  const auto member = [&](const char* name) { return member_of(raw, name); };

  bool changed = false;
  const bool has_download = raw.contains("download");
  // An absent download map reads as an empty one, without flagging a change, and its sizes become
  // 0. A present non-map value keeps the defaults and is flagged further down.
  const Value stored_download = has_download ? member("download") : Value::object();
  std::int64_t target_size = 0;
  if (stored_download.is_object()) {
    const auto size = size_value(member_of(stored_download, "target_size"));
    // An unreadable target such as "abc" is repaired to 0 and flagged, like current_size below.
    if (!size) changed = true;
    target_size = size.value_or(0);
  }

  Value entry = default_state_entry(model_id, distribution, target_size, now);
  // Stored ids replace the ones split from the key only when they are truthy.
  if (!json::is_falsy(member("model_id"))) entry["model_id"] = member("model_id");
  if (!json::is_falsy(member("distribution_id")))
    entry["distribution_id"] = member("distribution_id");
  // Any truthy stored value becomes true, and anything else becomes false.
  entry["installed"] = !json::is_falsy(member("installed"));
  entry["status"] = text_value(member("status"), "not_installed");
  for (const char* name : {"install_dir", "entry_path", "installed_at", "verified_at"}) {
    // These four fields are copied as stored, and a missing one becomes null.
    entry[name] = member(name);
  }

  if (stored_download.is_object()) {
    const auto field = [&](const char* name) { return member_of(stored_download, name); };
    Value download = Value::object();
    download["phase"] = text_value(field("phase"), "idle");
    // One unreadable size must not stop every model operation: it is repaired to 0.
    const auto current = size_value(field("current_size"));
    if (!current) changed = true;
    download["current_size"] = current.value_or(0);
    download["target_size"] = target_size;
    download["filename"] = field("filename");
    download["updated_at"] = text_value(field("updated_at"), now);
    entry["download"] = std::move(download);
  } else if (has_download) {
    changed = true;
  }

  // A stored map is rebuilt with defaults for missing fields, and a null is kept. Any other value
  // is wrapped instead: the string "boom" becomes an install_failed error whose message and detail
  // are both "boom", and the entry is flagged.
  const Value stored_error = member("last_error");
  if (stored_error.is_object()) {
    const auto field = [&](const char* name) { return member_of(stored_error, name); };
    Value error = Value::object();
    error["code"] = text_value(field("code"), "install_failed");
    error["message"] = text_value(field("message"), messages::kDefaultErrorMessage);
    // Unlike build_error_info, the stored detail is kept as is, even when it is null.
    error["detail"] = field("detail");
    error["at"] = text_value(field("at"), now);
    entry["last_error"] = std::move(error);
  } else if (!stored_error.is_null()) {
    changed = true;
    entry["last_error"] =
        build_error_info("install_failed", python_str(stored_error), std::nullopt, now);
  }

  // An entry read back in an active state is turned into an interrupted error: status error, phase
  // interrupted, and a fresh last_error. This runs after the error handling above, so it
  // overwrites any stored error.
  if (is_one_of(entry["status"], {"queued", "resolving", "downloading"})) {
    changed = true;
    entry["status"] = "error";
    entry["download"]["phase"] = "interrupted";
    entry["download"]["updated_at"] = now;
    entry["last_error"] =
        build_error_info("interrupted", messages::kInterrupted, std::string("interrupted"), now);
  }
  return {std::move(entry), changed};
}

// Writes two-space indented JSON followed by a final newline.
std::string state_file_text(const Value& state) { return json::dumps_indent2(state) + "\n"; }

// The caller must hold mutex_. The cache is reused only while its models_root equals the requested
// one. Any other root reloads from the file and replaces the cache. A missing file parses as an
// empty map and is then written out as a fresh state. Invalid UTF-8 throws before the cache is
// touched.
Value& StateStore::load_locked(const std::string& models_root, const fs::path& file,
                               paths::Platform platform) {
  if (cache_) {
    auto it = cache_->find("models_root");
    if (it != cache_->end() && it->is_string() && it->get<std::string>() == models_root) {
      return *cache_;
    }
  }
  Value parsed = Value::object();
  if (models::exists(file)) {
    const std::string bytes = files::read_all(file);
    if (auto error = text::utf8_error(bytes)) throw std::invalid_argument(*error);
    parsed = json::parse(bytes);
  }
  bool changed = false;
  Value state;
  auto root_it = parsed.is_object() ? parsed.find("models_root") : parsed.end();
  if (!parsed.is_object() || root_it == parsed.end() || !root_it->is_string() ||
      root_it->get<std::string>() != models_root) {
    state = default_model_state(models_root, now_iso());
    changed = true;
  } else {
    const std::string now = now_iso();
    state = Value::object();
    state["schema_version"] = 1;
    // This keeps the file's stamp, but persist_locked overwrites it whenever the state is saved.
    state["updated_at"] = text_value(member_of(parsed, "updated_at"), now);
    state["models_root"] = models_root;
    state["entries"] = Value::object();
    auto entries = parsed.find("entries");
    // A non-map entries value is dropped and flagged, so the rewrite removes it.
    if (entries != parsed.end() && !entries->is_object()) changed = true;
    if (entries != parsed.end() && entries->is_object()) {
      for (auto item = entries->begin(); item != entries->end(); ++item) {
        // Non-map items are skipped and flagged, so the next save drops them from the file.
        if (!item->is_object()) {
          changed = true;
          continue;
        }
        auto [entry, entry_changed] = normalize_state_entry(item.key(), *item, now);
        state["entries"][item.key()] = std::move(entry);
        changed = changed || entry_changed;
      }
    }
  }
  // The cache must be set first, because persist_locked writes from *cache_.
  cache_ = std::move(state);
  // The file is rewritten only when repairs were made. A clean load leaves it untouched.
  if (changed) persist_locked(file, platform);
  return *cache_;
}

// Requires cache_ to be set. Every save restamps updated_at.
void StateStore::persist_locked(const fs::path& file, paths::Platform platform) {
  (*cache_)["updated_at"] = now_iso();
  files::make_dirs(file.parent_path());
  // Written beside the old file and renamed over it: an interrupted save leaves the old file.
  models::write_text_file(file, state_file_text(*cache_), platform);
}

Value StateStore::load(const std::string& models_root, const fs::path& file,
                       paths::Platform platform) {
  std::lock_guard lock(mutex_);
  // Returns a copy of the cached state, made while the lock is held.
  return load_locked(models_root, file, platform);
}

Value StateStore::get_entry(const std::string& models_root, const fs::path& file,
                            paths::Platform platform, const std::string& model_id,
                            const std::string& distribution, std::int64_t target_size) {
  std::lock_guard lock(mutex_);
  Value& entries = load_locked(models_root, file, platform)["entries"];
  auto it = entries.find(state_key(model_id, distribution));
  if (it != entries.end()) return *it;
  // An unknown key yields a default entry that is neither cached nor written.
  return default_state_entry(model_id, distribution, target_size, now_iso());
}

Value StateStore::update_entry(const std::string& models_root, const fs::path& file,
                               paths::Platform platform, const std::string& model_id,
                               const std::string& distribution, std::int64_t target_size,
                               const std::function<void(Value&)>& updater) {
  std::lock_guard lock(mutex_);
  Value& entries = load_locked(models_root, file, platform)["entries"];
  const std::string key = state_key(model_id, distribution);
  // A missing entry is first inserted as a default, so the updater always receives a complete
  // record.
  if (!entries.contains(key)) {
    entries[key] = default_state_entry(model_id, distribution, target_size, now_iso());
  }
  // The updater edits the cached entry in place. If it throws, nothing is written, but its partial
  // edits and any inserted default remain in the cache.
  updater(entries[key]);
  // The file is saved after every update, even when the updater changed nothing.
  persist_locked(file, platform);
  return entries[key];
}

bool StateStore::acquire(std::optional<double> timeout) {
  // Without a timeout this waits on mutex_ indefinitely. Otherwise it waits at most the given
  // number of seconds and reports whether the lock was taken.
  if (!timeout) return mutex_.acquire(std::nullopt);
  return mutex_.acquire(std::chrono::duration<double>(*timeout));
}

StateStore& state_store() {
  // Every caller gets the same instance, created on the first call.
  static StateStore* store = new StateStore();  // lives as long as the process
  return *store;
}

// Only keys present in the map are set, so an absent key leaves that part of the entry alone. A
// last_error of null means clear, and a map is kept. Any other value becomes its python_str text,
// so 42 becomes "42".
DownloadUpdates download_updates(const Value& updates) {
  DownloadUpdates u;
  if (updates.contains("status")) u.status = updates["status"];
  if (updates.contains("detail")) u.detail = updates["detail"];
  if (updates.contains("downloading")) u.downloading = !json::is_falsy(updates["downloading"]);
  if (updates.contains("last_error")) {
    const Value& error = updates["last_error"];
    using Kind = DownloadUpdates::ErrorUpdate;
    u.last_error_kind = error.is_null()     ? Kind::kClear
                        : error.is_object() ? Kind::kMap
                                            : Kind::kText;
    u.last_error = error.is_object() || error.is_null() ? error : Value(python_str(error));
  }
  return u;
}

void apply_download_updates(Value& entry, const DownloadUpdates& updates, const std::string& now) {
  // A null or absent status leaves the stored status unchanged.
  const Value status = updates.status.value_or(Value(nullptr));
  if (!status.is_null()) entry["status"] = status;
  // Sizes are checked with size_or_throw, so an unreadable size throws after the status has
  // already been written. The phase changes only when a detail map is given, and it follows the
  // status: "downloading_detail" maps to phase downloading.
  if (updates.detail && updates.detail->is_object()) {
    const Value& detail = *updates.detail;
    Value& download = download_of(entry);
    if (detail.contains("current_size")) {
      download["current_size"] = size_or_throw(detail["current_size"]);
    }
    if (detail.contains("target_size")) {
      download["target_size"] = size_or_throw(detail["target_size"]);
    }
    if (detail.contains("filename")) download["filename"] = detail["filename"];
    download["updated_at"] = now;
    if (is_one_of(status, {"resolving"})) {
      download["phase"] = "resolving";
    } else if (is_one_of(status, {"downloading", "downloading_detail"})) {
      download["phase"] = "downloading";
    } else if (is_one_of(status, {"finished"})) {
      download["phase"] = "finished";
    }
  }
  // A true flag only moves a not_installed entry to queued, and other statuses keep their state. A
  // false flag on a finished entry marks its phase finished.
  if (updates.downloading) {
    if (*updates.downloading && is_one_of(entry["status"], {"not_installed"})) {
      entry["status"] = "queued";
      Value& download = download_of(entry);
      download["phase"] = "queued";
      download["updated_at"] = now;
    } else if (!*updates.downloading && is_one_of(entry["status"], {"finished"})) {
      download_of(entry)["phase"] = "finished";
    }
  }
  switch (updates.last_error_kind) {
    case DownloadUpdates::ErrorUpdate::kAbsent:
      break;
    case DownloadUpdates::ErrorUpdate::kClear:
      entry["last_error"] = nullptr;
      break;
    case DownloadUpdates::ErrorUpdate::kMap:
      entry["last_error"] = updates.last_error;
      break;
    case DownloadUpdates::ErrorUpdate::kText: {
      // Text errors are classified from their wording. "Connection reset" is lowered, matches
      // "connection", and becomes network_error with the same text as message and detail.
      const std::string text = updates.last_error.get<std::string>();
      entry["last_error"] = build_error_info(classify_model_error(text), text, std::nullopt, now);
      break;
    }
  }
}

// Clears the install paths, stamps verified_at with now, and resets the download record to idle at
// the given target size. last_error survives only when keep_last_error is set.
void mark_not_installed(Value& entry, bool keep_last_error, std::int64_t target_size,
                        const std::string& now) {
  reset_install_fields(entry, now);
  if (!keep_last_error) entry["last_error"] = nullptr;
  entry["download"] = default_download_info(target_size, now);
}

void mark_installed(Value& entry, const std::string& entry_path, const std::string& install_dir,
                    const std::optional<std::string>& installed_at,
                    const std::optional<std::string>& verified_at, std::int64_t target_size,
                    const std::string& now) {
  entry["installed"] = true;
  entry["status"] = "installed";
  entry["install_dir"] = install_dir;
  entry["entry_path"] = entry_path;
  // installed_at takes the given non-empty value first, then any truthy stored value, and
  // otherwise now. A reinstall without a given time therefore keeps the first install time.
  if (installed_at && !installed_at->empty()) {
    entry["installed_at"] = *installed_at;
  } else if (!entry.contains("installed_at") || json::is_falsy(entry["installed_at"])) {
    entry["installed_at"] = now;
  }
  entry["verified_at"] = verified_at && !verified_at->empty() ? *verified_at : now;
  entry["last_error"] = nullptr;
  Value& download = download_of(entry);
  download["phase"] = "finished";
  // Progress is shown as complete by setting current equal to target.
  download["current_size"] = target_size;
  download["target_size"] = target_size;
  download["updated_at"] = now;
}

// Leaves install_dir, entry_path and the sizes as they were. Only the state, the error and the
// phase change.
void mark_error(Value& entry, const std::string& code, const std::string& message,
                const std::optional<std::string>& detail, const std::string& now) {
  entry["installed"] = false;
  entry["status"] = "error";
  entry["last_error"] = build_error_info(code, message, detail, now);
  Value& download = download_of(entry);
  download["phase"] = "failed";
  download["updated_at"] = now;
}

Value download_state(const Value& entry) {
  const Value status = member_of(entry, "status");
  Value detail = member_of(entry, "download");
  if (!detail.is_object()) detail = Value::object();
  // Sizes are read with size_or_throw, so an unreadable stored size throws here. A missing
  // download map reads as empty, which gives 0 for both sizes.
  const std::int64_t target = size_or_throw(member_of(detail, "target_size"));
  std::int64_t current = size_or_throw(member_of(detail, "current_size"));
  // With target 200 and current 25 the percent is 12.5, but an installed entry always reports 100.
  // A target of 0 reports 0. Nothing limits the percent when current exceeds target.
  if (is_one_of(status, {"installed"}) && target > 0) current = target;
  double percent = 0.0;
  if (target > 0) percent = static_cast<double>(current) / static_cast<double>(target) * 100.0;
  Value out = Value::object();
  out["downloading"] = is_one_of(status, {"queued", "resolving", "downloading"});
  out["percent"] = percent;
  out["status"] = status;
  out["last_error"] = member_of(entry, "last_error");
  out["detail"] = std::move(detail);
  return out;
}

std::string install_dir_from_entry_path(const std::string& entry_path,
                                        const std::string& runtime_entry_relpath) {
  // Counts the components of the relative entry path, then removes that many levels from
  // entry_path. If parent() takes "bin/model.onnx" to "bin", "bin" to ".", and "." to itself, the
  // loop counts 2 and stops on ".". An entry_path of "/m/x/bin/model.onnx" then yields "/m/x".
  const paths::Flavour flavour = paths::native_flavour();
  paths::PurePath relative(runtime_entry_relpath, flavour);
  int components = 0;
  for (paths::PurePath up = relative.parent(); up.str() != relative.str(); up = relative.parent()) {
    ++components;
    relative = up;
  }
  if (relative.str() != ".") ++components;  // the anchor counts as one component
  paths::PurePath dir(entry_path, flavour);
  for (int i = 0; i < components; ++i) dir = dir.parent();
  return dir.str();
}

}  // namespace velmora::model_service
