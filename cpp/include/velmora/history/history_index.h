// Task index store: the SQLite index over saved task sessions (one row per task directory
// under the output directory, rebuilt from each task's session.json) and its paged queries.
//
//   history::HistoryIndex index({.db_path = "tasks.db", .output_dir = "out", .logger = log});
//   index.ensure_initialized();              // builds once; concurrent callers wait
//   index.upsert_task(session_map);          // one live task's row
//   history::TaskPageRows page = index.query_tasks({"week", "all", "abc", 1, 20});
//
// Thread-safety: every operation may be called from any thread; the object serialises its own
// database work (one re-entrant lock) and opens a fresh connection per operation. Errors:
// DatabaseError for SQLite failures (the connection's uncommitted changes rolled back first),
// KindError for a session value of the wrong kind, std::invalid_argument for a value that
// cannot be converted or for bad JSON, OsError for files that cannot be read.
// Other processes: a lock another connection holds is waited for up to 5 s per wait (as Python's
// sqlite3 does), or until cancel(); an index in a folder this process cannot write is still
// read (its writes fail).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/common/error.h"
#include "velmora/common/json.h"
#include "velmora/common/log.h"

namespace velmora::history {

// A SQLite failure, with the library's own text.
class DatabaseError : public Error {
 public:
  using Error::Error;
};

// The seventeen columns of the `tasks` table, in table order.
inline constexpr std::array<const char*, 17> kColumns = {
    "task_id",     "description", "created_at",   "ended_at",
    "duration",    "status",      "result_count", "audio_source",
    "source_lang", "target_lang", "model_id",     "distribution",
    "engine",      "keep_audio",  "has_audio",    "retranscribe_completed_at",
    "updated_at"};

// One task's row as the store writes it.
struct TaskIndexRow {
  std::string task_id;
  std::string description;
  std::string created_at;
  std::string ended_at;
  double duration = 0.0;  // seconds
  std::string status = "unknown";
  std::int64_t result_count = 0;
  std::string audio_source;
  std::string source_lang;
  std::string target_lang;
  std::string model_id;
  std::string distribution;
  std::string engine;
  int keep_audio = 0;  // 0 or 1
  int has_audio = 0;   // 0 or 1
  std::string retranscribe_completed_at;
  std::string updated_at;
};

// The row as an ordered map from column name to value.
json::Value row_to_json(const TaskIndexRow& row);

// Reads one session.json: an object comes back as it is, a top-level null as null; any other
// top level is a KindError; bad JSON std::invalid_argument; an unreadable file OsError.
json::Value load_session_data(const std::filesystem::path& session_path);

// A session map as a row; nullopt when neither the map nor `fallback_task_id` names a task.
// KindError when `task_data` is no object or `config`/the re-transcription status is a
// non-empty non-object; std::invalid_argument for a duration or count that is no number.
std::optional<TaskIndexRow> normalize_task_payload(const json::Value& task_data,
                                                   const std::string& fallback_task_id = {});

// Local wall-clock time as ISO 8601 text without zone, microseconds left out when zero.
std::string now_iso();

// The creation-time threshold of "week", "month" or "year" (now moved back 7, 30 or 365
// days, wall clock), or "" for any other range.
std::string build_time_threshold(const std::string& time_range);

// A row map (column name to value) as the front end's task summary, keys in their order.
// `modelDisplayName` is left null for the caller to fill from `config`.
json::Value row_to_task_summary(const json::Value& row);

struct TaskQuery {
  std::string time_range;
  std::string audio_source;
  std::string search_text;
  std::int64_t page = 1;
  std::int64_t page_size = 0;  // 0: the default page size
};

// One page of rows (column maps, newest first) and its counts.
struct TaskPageRows {
  std::vector<json::Value> rows;
  std::int64_t total = 0;
  std::int64_t page = 1;
  std::int64_t page_size = 1;
  std::int64_t total_pages = 1;
};

// The page record the host reads: items, total, page, pageSize, totalPages, in that order.
// items is left an empty array: the caller fills it with the rows' summaries, which take the
// host's model labels.
json::Value task_page_json(const TaskPageRows& page);

struct HistoryIndexOptions {
  std::filesystem::path db_path;
  std::filesystem::path output_dir;  // every direct subdirectory is one task
  log::Logger logger;
  // The host's default page size, read at every query.
  std::function<std::int64_t()> default_page_size = [] { return std::int64_t{20}; };
};

namespace detail {
class Canceller;
}  // namespace detail

class HistoryIndex {
 public:
  // Creates the database file's folder; opens nothing and reads no task.
  explicit HistoryIndex(HistoryIndexOptions options);
  ~HistoryIndex();
  HistoryIndex(const HistoryIndex&) = delete;
  HistoryIndex& operator=(const HistoryIndex&) = delete;

  const std::filesystem::path& db_path() const { return options_.db_path; }
  const std::filesystem::path& output_dir() const { return options_.output_dir; }

  // Builds the index once per object; concurrent callers wait for the running build (and
  // return normally even when it fails); a failed build is retried by the next call.
  void ensure_initialized();
  // Rescans every task directory and makes the table match it.
  void rebuild();
  // Writes one live task's row; a map that names no task changes nothing.
  void upsert_task(const json::Value& task_data);
  // Re-reads one task's session file into its row; false (row removed) when it is gone.
  bool refresh_task_from_disk(const std::string& task_id);
  void update_description(const std::string& task_id, const std::string& description);
  void remove_task(const std::string& task_id);
  TaskPageRows query_tasks(const TaskQuery& query);

  // Whether a build for ensure_initialized has finished without error.
  bool initialized() const { return initialized_.load(); }

  // Ends this object's database work, for a caller whose time is up or who was told to stop;
  // from any thread, returning at once. A wait for a lock that another connection holds ends
  // (DatabaseError "database is locked"), a running statement stops (DatabaseError
  // "interrupted"), a rebuild ends before its next task folder (a failure the cancel caused
  // ends it too, with no skipped-task line), and every later operation of the object throws
  // DatabaseError before it opens the database. What was committed stays; the rest is rolled
  // back. An object never cancelled waits as SQLite's 5 s busy timeout does.
  void cancel();

 private:
  void ensure_schema();
  void upsert_task_payload(const TaskIndexRow& row);

  HistoryIndexOptions options_;
  std::unique_ptr<detail::Canceller> canceller_;  // shared by every connection it opens
  std::recursive_mutex lock_;                     // around every use of the database
  std::mutex init_lock_;                          // the two flags and the decision to build
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::atomic<bool> initialized_{false};
  bool initializing_ = false;
};

// Task ids are single path components: refuses (std::invalid_argument) "", ".", ".." and
// ids holding a path separator or NUL.
void require_task_id_component(const std::string& task_id);

}  // namespace velmora::history
