// A thin RAII layer over SQLite's C API for the task index: one connection per operation,
// statements with positional or named parameters, rollback of uncommitted work on close.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/common/json.h"
#include "velmora/history/history_index.h"

namespace velmora::history::detail {

class Statement;

class Connection {
 public:
  explicit Connection(const std::string& path);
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
