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

#include "velmora/common/log.h"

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
  Data data = {};  // initialised here, so that clang can check Table while Value is incomplete
};

// Deepest nesting of tables and arrays the store reads or writes (the root table is level 0).
// A document nested deeper fails to load; a tree nested deeper fails to save.
inline constexpr int kMaxDepth = 256;

// The store's log lines; the error's text follows each prefix.
inline constexpr const char* kLoadFailedPrefix = "配置文件加载失败: ";
inline constexpr const char* kLoadFailedSuffix = ", 将使用默认配置";
inline constexpr const char* kSaveFailedPrefix = "保存配置文件失败: ";

// Parses a TOML document. Tables keep the order in which their keys first appear in the text.
// Throws std::runtime_error whose message is the parser's description with its position, or
// the UTF-8 decoder's message for bytes that are not UTF-8, or a nesting deeper than
// kMaxDepth.
Table parse_document(std::string_view bytes);

// Writes `root` as a TOML document in UTF-8 that parses back to the same tree (nulls left
// out, in arrays too). Key order is kept, except that each table's plain values come before
// its sub-tables, as TOML requires. Throws std::invalid_argument for a text that is not UTF-8
// or a nesting deeper than kMaxDepth.
std::string dump_document(const Table& root);

// Reads and parses the file. Throws OsError when it cannot be read, std::runtime_error when
// it is not a UTF-8 TOML document.
Table load_file(const std::filesystem::path& path);

// Writes the whole document in place of the file through a temporary file in the same folder,
// renamed over the file, so a failed write leaves the previous file intact. A symbolic link is
// followed: its final target is replaced and the link stays. An existing file keeps its
// permission bits; a new one is owner-only (0600). When the file on disk cannot be read back
// as a TOML document, its bytes are kept first as "<name>.bak" beside it. Temporary files of
// earlier saves that no live save owns (left by a killed process) are removed. Throws OsError
// (the folder is not created) or std::invalid_argument from dump_document.
void save_file(const std::filesystem::path& path, const Table& root);

// The store's load rule, before the caller's defaults come in.
struct LoadOutcome {
  enum class Kind {
    kMissing,  // nothing exists at the path: the caller takes its defaults and saves them
    kLoaded,   // `table` holds the document
    kFailed,   // the warning is logged: the caller takes its defaults; the file is untouched
  };
  Kind kind = Kind::kMissing;
  Table table;
};
LoadOutcome load_config(const std::filesystem::path& path, const log::Logger& logger);

// The warning of a failed load, for a failure the caller finds after load_config (a value it
// cannot hold): "配置文件加载失败: <text>, 将使用默认配置".
void report_load_failure(const log::Logger& logger, const std::string& text);

// save_file, never throwing: a failure is logged as the error "保存配置文件失败: <text>".
// Returns whether the file was written.
bool save_config(const std::filesystem::path& path, const Table& root, const log::Logger& logger);

// The error of a failed save, for a failure the caller meets before save_config (a value that
// has no TOML form).
void report_save_failure(const log::Logger& logger, const std::string& text);

// The parts of a dotted key: split at every dot, empty parts kept ("a..b" gives a, "", b).
std::vector<std::string> split_dotted_key(std::string_view key);

}  // namespace velmora::paths::config
