// A thin RAII layer over SQLite's C API for the task index: one connection per operation,
// statements with positional or named parameters, rollback of uncommitted work on close, and
// the cancel that ends an index's lock waits and statements.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/json.h"
#include "velmora/history/history_index.h"

namespace velmora::history::detail {

class Statement;

// The cancel of one index's database work, shared by the connections it opens. Until it is
// cancelled a connection waits for a lock that another connection holds as SQLite's own busy
// timeout waits (5 s per wait, in the same steps); cancelled, every wait ends at once, every
// running statement is interrupted and no connection opens any more. Thread-safe.
class Canceller {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Throws DatabaseError once cancelled.
  void check() const;
  // Sleeps up to `ms` milliseconds; false as soon as it is cancelled.
  bool sleep_for(int ms);
  // The connections that cancel() interrupts; a connection is detached before it closes.
  void attach(sqlite3* db);
  void detach(sqlite3* db);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex lock_;  // open_, and the wake-up of sleepers
  std::condition_variable woken_;
  std::vector<sqlite3*> open_;
};

class Connection {
 public:
  // Throws DatabaseError when `canceller` is cancelled (before opening anything).
  Connection(const std::string& path, Canceller& canceller);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a script of statements without results.
  void exec(const char* sql);
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }
  sqlite3* handle() { return db_; }
  [[noreturn]] void fail(int code);

 private:
  sqlite3* db_ = nullptr;
  Canceller& canceller_;
};

class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Positional parameters count from 1.
  void bind(int index, std::string_view text);
  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(const char* name, std::string_view text);
  void bind(const char* name, std::int64_t value);
  void bind(const char* name, double value);
  // Steps once: true while a row is available.
  bool step();
  void reset();
  std::int64_t column_int(int column);
  std::string column_text(int column);
  // The current row as a map from column name to its stored value.
  json::Value row();

 private:
  int index_of(const char* name);
  Connection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace velmora::history::detail
