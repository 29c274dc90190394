// Task index store: schema, once-only initialisation, rebuild, single-task writes, queries.
#include "velmora/history/history_index.h"

#include <cmath>
#include <set>
#include <system_error>

#include "like_p.h"
#include "session_reader_p.h"
#include "sqlite_p.h"
#include "velmora/common/files.h"
#include "velmora/history/messages.h"

namespace velmora::history {
namespace {

namespace fs = std::filesystem;
using detail::Connection;
using detail::Statement;

constexpr const char* kSchema = R"(CREATE TABLE IF NOT EXISTS tasks (
task_id TEXT PRIMARY KEY,
description TEXT NOT NULL DEFAULT '',
created_at TEXT NOT NULL DEFAULT '',
ended_at TEXT NOT NULL DEFAULT '',
duration REAL NOT NULL DEFAULT 0,
status TEXT NOT NULL DEFAULT 'unknown',
result_count INTEGER NOT NULL DEFAULT 0,
audio_source TEXT NOT NULL DEFAULT '',
source_lang TEXT NOT NULL DEFAULT '',
target_lang TEXT NOT NULL DEFAULT '',
model_id TEXT NOT NULL DEFAULT '',
distribution TEXT NOT NULL DEFAULT '',
engine TEXT NOT NULL DEFAULT '',
keep_audio INTEGER NOT NULL DEFAULT 0,
has_audio INTEGER NOT NULL DEFAULT 0,
retranscribe_completed_at TEXT NOT NULL DEFAULT '',
updated_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_tasks_created_at ON tasks(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_description ON tasks(description);
CREATE INDEX IF NOT EXISTS idx_tasks_task_id ON tasks(task_id);
CREATE INDEX IF NOT EXISTS idx_tasks_audio_source ON tasks(audio_source);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
)";

constexpr const char* kDeleteTask = "DELETE FROM tasks WHERE task_id = ?";
constexpr const char* kUpdateDescription =
    "UPDATE tasks\nSET description = ?, updated_at = ?\nWHERE task_id = ?";

std::string column_list(const char* prefix) {
  std::string out;
  for (const char* column : kColumns) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += column;
  }
  return out;
}

std::string upsert_statement() {
  std::string sql = "INSERT INTO tasks (" + column_list("") + ") VALUES (" + column_list(":") +
                    ")\nON CONFLICT(task_id) DO UPDATE SET";
  bool first = true;
  for (const char* column : kColumns) {
    if (std::string_view(column) == "task_id") continue;
    sql += first ? "\n" : ",\n";
    first = false;
    sql += std::string(column) + " = excluded." + column;
  }
  return sql;
}

const std::string& page_statement_head() {
  static const auto& head = *new std::string("SELECT " + column_list("") + "\nFROM tasks");
  return head;
}

// The search text with LIKE's wildcards and the escape character taken literally.
std::string like_pattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

std::string strip_space(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(ws);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(ws) - begin + 1);
}

void warn(const log::Logger& logger, const std::string& message) {
  log::emit(logger, log::Level::kWarning, message);
}

}  // namespace

HistoryIndex::HistoryIndex(HistoryIndexOptions options)
    : options_(std::move(options)), canceller_(std::make_unique<detail::Canceller>()) {
  files::make_dirs(options_.db_path.parent_path().empty() ? fs::path(".")
                                                          : options_.db_path.parent_path());
}

HistoryIndex::~HistoryIndex() = default;

void HistoryIndex::cancel() { canceller_->cancel(); }

void HistoryIndex::ensure_schema() {
  Connection db(options_.db_path.string(), *canceller_);
  // Write-ahead logging: a commit per task (rebuild, live writes) costs no fsync, and
  // readers do not block the writer. The mode is kept in the database file. A database that
  // cannot be switched (in a folder this process cannot write) keeps its journal: it is read
  // all the same.
  try {
    db.exec("PRAGMA journal_mode = WAL");
  } catch (const DatabaseError&) {
  }
  db.begin();
  db.exec(kSchema);
  db.commit();
}

void HistoryIndex::upsert_task_payload(const TaskIndexRow& row) {
  static const auto& sql = *new std::string(upsert_statement());
  Connection db(options_.db_path.string(), *canceller_);
  Statement st(db, sql);
  st.bind(":task_id", row.task_id);
  st.bind(":description", row.description);
  st.bind(":created_at", row.created_at);
  st.bind(":ended_at", row.ended_at);
  st.bind(":duration", row.duration);
  st.bind(":status", row.status);
  st.bind(":result_count", row.result_count);
  st.bind(":audio_source", row.audio_source);
  st.bind(":source_lang", row.source_lang);
  st.bind(":target_lang", row.target_lang);
  st.bind(":model_id", row.model_id);
  st.bind(":distribution", row.distribution);
  st.bind(":engine", row.engine);
  st.bind(":keep_audio", std::int64_t{row.keep_audio});
  st.bind(":has_audio", std::int64_t{row.has_audio});
  st.bind(":retranscribe_completed_at", row.retranscribe_completed_at);
  st.bind(":updated_at", row.updated_at);
  db.begin();
  st.step();
  db.commit();
}

void HistoryIndex::ensure_initialized() {
  if (initialized_.load()) return;
  bool need_build = false;
  {
    std::unique_lock guard(init_lock_);
    if (initialized_.load()) return;
    if (!initializing_) {
      initializing_ = true;
      ready_ = false;
      need_build = true;
    }
  }
  if (!need_build) {
    std::unique_lock guard(init_lock_);
    ready_cv_.wait(guard, [&] { return ready_; });
    return;
  }
  auto finish = [&] {
    std::lock_guard guard(init_lock_);
    initializing_ = false;
    ready_ = true;
    ready_cv_.notify_all();
  };
  try {
    rebuild();
    initialized_.store(true);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void HistoryIndex::rebuild() {
  std::set<std::string> seen;
  {
    std::lock_guard guard(lock_);
    ensure_schema();
    // An idle connection held open through the scan. Each task's write connection then
    // closes as one of two, and so leaves the write-ahead log as it is; closing as the last
    // one would checkpoint the log into the database, with its disk flushes, for every task.
    // The log is still checkpointed as it fills, and by this connection when it closes.
    Connection keeper(options_.db_path.string(), *canceller_);
    keeper.exec("SELECT COUNT(*) FROM sqlite_master");  // opens the log; leaves no transaction
    detail::SessionReader reader;
    files::make_dirs(options_.output_dir);
    for (const fs::directory_entry& entry : fs::directory_iterator(options_.output_dir)) {
      canceller_->check();
      if (!entry.is_directory()) continue;
      const fs::path session = entry.path() / "session.json";
      std::error_code ec;
      if (!fs::exists(session, ec)) continue;
      const std::string name = entry.path().filename().string();
      try {
        const std::optional<TaskIndexRow> row = reader.read_row(session, name);
        if (!row) continue;
        seen.insert(row->task_id);
        upsert_task_payload(*row);
      } catch (const std::exception& e) {
        // Once cancelled, a failure is the cancel's (a lock wait or a statement it ended): it
        // ends the whole rebuild rather than skipping one task after another.
        if (canceller_->cancelled()) throw;
        warn(options_.logger, messages::rebuild_skipped(name, e.what()));
      }
    }
    Connection db(options_.db_path.string(), *canceller_);
    std::vector<std::string> stale;
    {
      Statement ids(db, "SELECT task_id FROM tasks");
      while (ids.step()) {
        std::string id = ids.column_text(0);
        if (!seen.count(id)) stale.push_back(std::move(id));
      }
    }
    db.begin();
    if (!stale.empty()) {
      Statement remove(db, kDeleteTask);
      for (const std::string& id : stale) {
        remove.bind(1, id);
        remove.step();
        remove.reset();
      }
    }
    if (seen.empty()) db.exec("DELETE FROM tasks");
    db.commit();
  }
  log::emit(options_.logger, log::Level::kInfo, messages::rebuild_done(seen.size()));
}

void HistoryIndex::upsert_task(const json::Value& task_data) {
  ensure_initialized();
  const std::optional<TaskIndexRow> row = normalize_task_payload(task_data);
  if (!row) return;
  std::lock_guard guard(lock_);
  upsert_task_payload(*row);
}

bool HistoryIndex::refresh_task_from_disk(const std::string& task_id) {
  ensure_initialized();
  require_task_id_component(task_id);
  const fs::path session = options_.output_dir / task_id / "session.json";
  std::error_code ec;
  if (!fs::exists(session, ec)) {
    remove_task(task_id);
    return false;
  }
  const std::optional<TaskIndexRow> row = detail::SessionReader().read_row(session, task_id);
  if (!row) {
    remove_task(task_id);
    return false;
  }
  std::lock_guard guard(lock_);
  upsert_task_payload(*row);
  return true;
}

void HistoryIndex::update_description(const std::string& task_id, const std::string& description) {
  ensure_initialized();
  std::lock_guard guard(lock_);
  Connection db(options_.db_path.string(), *canceller_);
  Statement st(db, kUpdateDescription);
  st.bind(1, description);
  st.bind(2, now_iso());
  st.bind(3, task_id);
  db.begin();
  st.step();
  db.commit();
}

void HistoryIndex::remove_task(const std::string& task_id) {
  ensure_initialized();
  std::lock_guard guard(lock_);
  Connection db(options_.db_path.string(), *canceller_);
  Statement st(db, kDeleteTask);
  st.bind(1, task_id);
  db.begin();
  st.step();
  db.commit();
}

TaskPageRows HistoryIndex::query_tasks(const TaskQuery& query) {
  ensure_initialized();
  TaskPageRows out;
  const std::int64_t page = query.page < 1 ? 1 : query.page;
  std::int64_t page_size = query.page_size == 0 ? options_.default_page_size() : query.page_size;
  if (page_size < 1) page_size = 1;

  std::vector<std::string> clauses;
  std::vector<std::string> params;
  const std::string threshold = build_time_threshold(query.time_range);
  if (!threshold.empty()) {
    clauses.emplace_back("created_at >= ?");
    params.push_back(threshold);
  }
  if (!query.audio_source.empty() && query.audio_source != "all") {
    clauses.emplace_back("audio_source = ?");
    params.push_back(query.audio_source);
  }
  const std::string search = strip_space(query.search_text);
  if (!search.empty()) {
    // "%" and "_" typed by the user match themselves, not every task.
    clauses.emplace_back("(description LIKE ? ESCAPE '\\' OR task_id LIKE ? ESCAPE '\\')");
    params.push_back(like_pattern(search));
    params.push_back(params.back());
  }
  std::string where;
  for (const std::string& clause : clauses) {
    where += where.empty() ? " WHERE " : " AND ";
    where += clause;
  }

  std::lock_guard guard(lock_);
  Connection db(options_.db_path.string(), *canceller_);
  // The search's LIKE runs for every row (no index can serve "%text%"); the same matching,
  // with the pattern compiled once per statement instead of walked anew for each row.
  if (!search.empty()) detail::install_like(db.handle());
  {
    Statement count(db, "SELECT COUNT(*) FROM tasks" + where);
    for (std::size_t i = 0; i < params.size(); ++i) count.bind(static_cast<int>(i + 1), params[i]);
    count.step();
    out.total = count.column_int(0);
  }
  out.page_size = page_size;
  out.total_pages = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(
             std::ceil(static_cast<double>(out.total) / static_cast<double>(page_size))));
  out.page = std::min(page, out.total_pages);
  // Nothing matched: the page is empty, and its statement would walk the whole date index
  // testing every row once more.
  if (out.total == 0) return out;
  const std::int64_t offset = (out.page - 1) * page_size;
  Statement rows(db,
                 page_statement_head() + where + "\nORDER BY created_at DESC\nLIMIT ? OFFSET ?");
  int index = 1;
  for (const std::string& p : params) rows.bind(index++, p);
  rows.bind(index++, page_size);
  rows.bind(index, offset);
  while (rows.step()) out.rows.push_back(rows.row());
  return out;
}

}  // namespace velmora::history
