// Model state file: the per-user record of every model distribution the service has touched
// (status, download progress, last error), its in-memory cache, and the entry transitions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "velmora/common/error.h"
#include "velmora/common/json.h"
#include "velmora/common/platform_paths.h"
#include "velmora/common/reentrant_lock.h"

namespace velmora::model_service {

using Value = json::Value;

// A file or folder that must exist does not; the message is the whole text (bindings raise
// FileNotFoundError with it).
class FileMissing : public NotFoundError {
 public:
  using NotFoundError::NotFoundError;
};

// The current UTC time as ISO 8601 with "+00:00"; no fraction at a whole second.
std::string now_iso();

// str() of a JSON value as Python prints the value json.loads gives.
std::string python_str(const Value& value);

// map.get(name): null for an absent member or a value that is no map.
Value member_of(const Value& map, const char* name);

// The size rule: blank gives 0, true 1, an integer itself, a number with a fraction is cut
// toward zero, a text holding a decimal integer (sign and surrounding blanks allowed) that
// integer. Nothing for any other value.
std::optional<std::int64_t> size_value(const Value& value);

// The same, but an invalid value throws the conversion error Python's int() gives: ValueError
// (std::invalid_argument) for a text, TypeError (KindError) for another kind.
std::int64_t size_or_throw(const Value& value);

// The text rule: blank takes `fallback`, a text stays, anything else becomes its JSON text.
std::string text_value(const Value& value, const std::string& fallback);

// Error code of a failure text: dependency_missing, checksum_failed, not_downloadable,
// network_error, else install_failed.
std::string classify_model_error(const std::string& message);

// {code, message, detail (the message when detail is missing or empty), at}.
Value build_error_info(const std::string& code, const std::string& message,
                       const std::optional<std::string>& detail, const std::string& at);

Value default_download_info(std::int64_t target_size, const std::string& now);
Value default_state_entry(const std::string& model_id, const std::string& distribution,
                          std::int64_t target_size, const std::string& now);
Value default_model_state(const std::string& models_root, const std::string& now);

// The state key: model id, "/", distribution id.
std::string state_key(const std::string& model_id, const std::string& distribution);

// Repairs one stored entry (a map); returns it and whether the stored form must be rewritten.
// Work left queued, resolving or downloading by an earlier run becomes an interrupted error.
std::pair<Value, bool> normalize_state_entry(const std::string& key, const Value& raw,
                                             const std::string& now);

// The file's text: the state as json.dumps(indent=2, ensure_ascii=False) writes it, plus one
// line break.
std::string state_file_text(const Value& state);

// The process-wide state cache and its re-entrant lock. Every member may be called from any
// thread; each holds the lock for its whole read-modify-write, the file write included.
class StateStore {
 public:
  // The lock itself, for callers that group several operations (re-entrant): Python code
  // takes it as an RLock, waiting up to `timeout` seconds (nullopt: without limit; 0: only
  // tries); release is false when the calling thread does not hold it.
  bool acquire(std::optional<double> timeout);
  bool release() { return mutex_.release(); }

  // The state of `models_root` (a copy), loading and repairing the file at `file` when the
  // cache holds another root's state or none. A file that cannot be read or parsed throws and
  // leaves the cache as it was.
  Value load(const std::string& models_root, const std::filesystem::path& file,
             paths::Platform platform);

  // A copy of the stored entry, or a default entry with `target_size` (not stored).
  Value get_entry(const std::string& models_root, const std::filesystem::path& file,
                  paths::Platform platform, const std::string& model_id,
                  const std::string& distribution, std::int64_t target_size);

  // Applies `updater` to the stored entry (created with `target_size` when missing), saves the
  // whole state and returns a copy of the entry. An updater that throws saves nothing.
  Value update_entry(const std::string& models_root, const std::filesystem::path& file,
                     paths::Platform platform, const std::string& model_id,
                     const std::string& distribution, std::int64_t target_size,
                     const std::function<void(Value&)>& updater);

 private:
  Value& load_locked(const std::string& models_root, const std::filesystem::path& file,
                     paths::Platform platform);
  void persist_locked(const std::filesystem::path& file, paths::Platform platform);

  ReentrantLock mutex_;
  std::optional<Value> cache_;
};

StateStore& state_store();

// What one progress update asks of an entry; an absent member changes nothing.
struct DownloadUpdates {
  std::optional<Value> status;      // null changes nothing
  std::optional<Value> detail;      // only a map is applied
  std::optional<bool> downloading;  // the flag's truth value
  enum class ErrorUpdate { kAbsent, kClear, kMap, kText } last_error_kind = ErrorUpdate::kAbsent;
  Value last_error;  // the map, or the text, for kMap / kText
};

// The update of a JSON object holding any of "status", "detail", "downloading" (judged by its
// truth) and "last_error" (null clears the error, a map replaces it, a text is classified); other
// members are ignored.
DownloadUpdates download_updates(const Value& updates);

// The entry transitions; `target_size` is the catalog size of the distribution.
void apply_download_updates(Value& entry, const DownloadUpdates& updates, const std::string& now);
void mark_not_installed(Value& entry, bool keep_last_error, std::int64_t target_size,
                        const std::string& now);
void mark_installed(Value& entry, const std::string& entry_path, const std::string& install_dir,
                    const std::optional<std::string>& installed_at,
                    const std::optional<std::string>& verified_at, std::int64_t target_size,
                    const std::string& now);
void mark_error(Value& entry, const std::string& code, const std::string& message,
                const std::optional<std::string>& detail, const std::string& now);

// The download summary of an entry: {downloading, percent, status, last_error, detail}.
Value download_state(const Value& entry);

// `entry_path` with one parent step per component of `runtime_entry_relpath`.
std::string install_dir_from_entry_path(const std::string& entry_path,
                                        const std::string& runtime_entry_relpath);

}  // namespace velmora::model_service
