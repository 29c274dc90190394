// Reading session files into index rows, fast: what a rebuild does for every task directory.
//
//   detail::SessionReader reader;
//   std::optional<TaskIndexRow> row = reader.read_row(dir / "session.json", dir.filename());
//
// The row, and every error, are those of normalize_task_payload(load_session_data(path),
// fallback_task_id). A validating SIMD parser reads the whole file, and only the members that
// normalisation looks at become JSON values; a file it does not take as a plain session object
// (bad JSON, another top level, a number out of its range, a byte-order mark, deep nesting)
// goes through load_session_data's parser instead, which then gives the value or the error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/json.h"
#include "velmora/history/history_index.h"

namespace velmora::history::detail {

class SessionReader {
 public:
  SessionReader();
  ~SessionReader();
  SessionReader(const SessionReader&) = delete;
  SessionReader& operator=(const SessionReader&) = delete;

  // One session file as a row; nullopt when neither the file nor the fallback names a task.
  std::optional<TaskIndexRow> read_row(const std::filesystem::path& session,
                                       const std::string& fallback_task_id);
  // The same for a session file's text.
  std::optional<TaskIndexRow> text_row(std::string_view text, const std::string& fallback_task_id);

 private:
  struct Parser;
  // The parser's buffers are kept from file to file (sized by the largest file read).
  std::unique_ptr<Parser> parser_;
  std::string buffer_;  // the text with the parser's padding after it
};

// load_session_data for text already read.
json::Value session_data(std::string_view text);

}  // namespace velmora::history::detail
