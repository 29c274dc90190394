// The configuration file: a TOML document read whole into an ordered tree and written back
// whole, crash-safely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::paths::config {

struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
};

struct Time {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

// A TOML date-time: a local one without offset, or an offset one.
struct DateTime {
  Date date;
  Time time;
  std::optional<int> offset_minutes;  // east of UTC
};

struct Value;
using Array = std::vector<Value>;
// Keys in document (or insertion) order.
using Table = std::vector<std::pair<std::string, Value>>;

// One configuration value. Null stands for Python's None: it is left out when written.
struct Value {
  using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, Date, Time,
                            DateTime, Array, Table>;
  Data data;
};

// Parses a TOML document. Tables keep the order in which their keys first appear in the text.
// Throws std::runtime_error whose message is the parser's description with its position, or
// the UTF-8 decoder's message for bytes that are not UTF-8.
Table parse_document(std::string_view bytes);

// Writes `root` as a TOML document in UTF-8 that parses back to the same tree (nulls left
// out, in arrays too). Key order is kept, except that each table's plain values come before
// its sub-tables, as TOML requires. Throws std::invalid_argument for a text that is not UTF-8.
std::string dump_document(const Table& root);

// Reads and parses the file. Throws OsError when it cannot be read, std::runtime_error when
// it is not a UTF-8 TOML document.
Table load_file(const std::filesystem::path& path);

// Writes the whole document in place of the file through a temporary file in the same folder,
// created with owner-only permissions (0600) and renamed over the file, so a failed write
// leaves the previous file intact. When the file on disk cannot be read back as a TOML
// document, its bytes are kept first as "<name>.bak" beside it. Throws OsError (the folder is
// not created) or std::invalid_argument from dump_document.
void save_file(const std::filesystem::path& path, const Table& root);

// The parts of a dotted key: split at every dot, empty parts kept ("a..b" gives a, "", b).
std::vector<std::string> split_dotted_key(std::string_view key);

}  // namespace velmora::paths::config
