// SQLite connections and statements of the task index.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>

#include "sqlite_p.h"

namespace velmora::history::detail {
namespace {

// How long a statement waits for a lock that another connection (another process: a second
// instance, a backup) holds before it fails with "database is locked". Python's sqlite3, the
// library the store is written against, waits 5 s; SQLite's C API would not wait at all.
constexpr int kBusyTimeoutMs = 5000;

// The steps of SQLite's own busy timeout (sqliteDefaultBusyCallback): the sleep before each
// retry, in milliseconds, the last one repeated, and the time slept before each of them.
constexpr int kBusyDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int kBusyTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kBusySteps = static_cast<int>(std::size(kBusyDelays));

constexpr const char* kCancelled = "the task index's work was cancelled";

// SQLite's busy handler: `count` retries came before this one. Sleeps as SQLite's busy
// timeout does, and gives up (0: "database is locked") at the timeout or once cancelled.
int wait_for_lock(void* canceller, int count) {
  int delay = kBusyDelays[kBusySteps - 1];
  int prior = kBusyTotals[kBusySteps - 1] + delay * (count - (kBusySteps - 1));
  if (count < kBusySteps) {
    delay = kBusyDelays[count];
    prior = kBusyTotals[count];
  }
  if (prior + delay > kBusyTimeoutMs) {
    delay = kBusyTimeoutMs - prior;
    if (delay <= 0) return 0;
  }
  return static_cast<Canceller*>(canceller)->sleep_for(delay) ? 1 : 0;
}

sqlite3* open_database(const std::string& name, int flags, Canceller& canceller) {
  sqlite3* db = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    const std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close(db);
    throw DatabaseError(text);
  }
  sqlite3_busy_handler(db, wait_for_lock, &canceller);
  try {
    canceller.attach(db);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return db;
}

void close_database(sqlite3* db, Canceller& canceller) {
  canceller.detach(db);
  sqlite3_close_v2(db);
}

// Sets the connection's options; SQLite's result code, with the message in `text` on failure.
// With write-ahead logging (set on the database by ensure_schema), NORMAL makes a commit wait
// for no disk flush (only checkpoints do), while a power loss can at most drop the last
// commits, never corrupt the file; the session files stay the source of truth. Reading the
// file through a memory map spares a fresh connection (one per operation, so its page cache is
// always cold) a read call and a copy for every page it visits; a search scans the whole
// table. Setting `synchronous` reads the schema, and so opens the database's log, if any.
int set_options(sqlite3* db, std::string& text) {
  char* message = nullptr;
  const int code = sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA mmap_size = 268435456",
                                nullptr, nullptr, &message);
  if (code != SQLITE_OK) text = message ? message : sqlite3_errstr(code);
  sqlite3_free(message);
  return code;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The URI of the database file opened as a file that nothing changes.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : std::filesystem::absolute(path).string()) {
    if (c == '%' || c == '?' || c == '#') {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

void Canceller::cancel() {
  {
    std::lock_guard guard(lock_);
    cancelled_.store(true);
    // Ends the statement each connection runs now (SQLITE_INTERRUPT); the lock waits end
    // as the sleepers wake.
    for (sqlite3* db : open_) sqlite3_interrupt(db);
  }
  woken_.notify_all();
}

void Canceller::check() const {
  if (cancelled()) throw DatabaseError(kCancelled);
}

bool Canceller::sleep_for(int ms) {
  std::unique_lock guard(lock_);
  return !woken_.wait_for(guard, std::chrono::milliseconds(ms),
                          [this] { return cancelled_.load(); });
}

void Canceller::attach(sqlite3* db) {
  std::lock_guard guard(lock_);
  check();
  open_.push_back(db);
}

void Canceller::detach(sqlite3* db) {
  std::lock_guard guard(lock_);
  open_.erase(std::remove(open_.begin(), open_.end(), db), open_.end());
}

Connection::Connection(const std::string& path, Canceller& canceller) : canceller_(canceller) {
  canceller_.check();  // nothing is opened (nor created) once cancelled
  db_ = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, canceller_);
  try {
    // A database in write-ahead-log mode is read through its -wal and -shm files, which
    // SQLite makes beside it when they are missing (the last connection to close removes
    // them); in a folder this process cannot write they cannot be made, and even a read
    // fails. When neither a log nor a rollback journal lies beside the file, the file holds
    // every committed transaction, and it is then opened as an immutable file: no locks and
    // no shared memory (a writer of another account that starts meanwhile is not kept out),
    // and writes fail as on a read-only file. A log beside it means a writer has the database
    // open: SQLite reads through the existing files and sees that writer's commits. A journal
    // means the file may hold half a transaction. In both, SQLite's own error stands.
    std::string text;
    const int code = set_options(db_, text);
    if (code != SQLITE_OK) {
      const int kind = code & 0xFF;
      if ((kind != SQLITE_CANTOPEN && kind != SQLITE_READONLY) || exists(path + "-wal") ||
          exists(path + "-journal")) {
        throw DatabaseError(text);
      }
      close_database(db_, canceller_);
      db_ = nullptr;
      db_ = open_database(immutable_uri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, canceller_);
      if (set_options(db_, text) != SQLITE_OK) throw DatabaseError(text);
    }
  } catch (...) {
    if (db_) close_database(db_, canceller_);
    throw;
  }
}

Connection::~Connection() {
  // Detached first: a cancel from now on does not cut the rollback short.
  canceller_.detach(db_);
  // Work that was not committed is rolled back before the connection goes.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
}

void Connection::fail(int code) {
  const char* text = sqlite3_errmsg(db_);
  throw DatabaseError(text && *text ? text : sqlite3_errstr(code));
}

void Connection::exec(const char* sql) {
  char* message = nullptr;
  const int code = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    const std::string text = message ? message : sqlite3_errstr(code);
    sqlite3_free(message);
    throw DatabaseError(text);
  }
}

Statement::Statement(Connection& connection, std::string_view sql) : connection_(connection) {
  const int code = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                                      &stmt_, nullptr);
  if (code != SQLITE_OK) connection_.fail(code);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, std::string_view text) {
  const int code =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (code != SQLITE_OK) connection_.fail(code);
}

void Statement::bind(int index, std::int64_t value) {
  const int code = sqlite3_bind_int64(stmt_, index, value);
  if (code != SQLITE_OK) connection_.fail(code);
}

void Statement::bind(int index, double value) {
  const int code = sqlite3_bind_double(stmt_, index, value);
  if (code != SQLITE_OK) connection_.fail(code);
}

int Statement::index_of(const char* name) {
  const int index = sqlite3_bind_parameter_index(stmt_, name);
  if (index == 0) throw DatabaseError(std::string("no parameter named ") + name);
  return index;
}

void Statement::bind(const char* name, std::string_view text) { bind(index_of(name), text); }
void Statement::bind(const char* name, std::int64_t value) { bind(index_of(name), value); }
void Statement::bind(const char* name, double value) { bind(index_of(name), value); }

bool Statement::step() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  connection_.fail(code);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::column_int(int column) { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text ? std::string(text, sqlite3_column_bytes(stmt_, column)) : std::string();
}

json::Value Statement::row() {
  json::Value out = json::Value::object();
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        out[name] = sqlite3_column_int64(stmt_, i);
        break;
      case SQLITE_FLOAT:
        out[name] = sqlite3_column_double(stmt_, i);
        break;
      case SQLITE_NULL:
        out[name] = nullptr;
        break;
      default:  // text (and blobs, read as text)
        out[name] = column_text(i);
    }
  }
  return out;
}

}  // namespace velmora::history::detail
