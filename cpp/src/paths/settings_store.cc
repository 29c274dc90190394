// The configuration file's TOML reading and writing.
#include "velmora/paths/settings_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "velmora/common/error.h"
#include "velmora/common/files.h"
#include "velmora/common/json.h"
#include "velmora/common/text.h"
#include "velmora/common/worker_thread.h"

namespace velmora::paths::config {
namespace fs = std::filesystem;

// ---- reading ---------------------------------------------------------------------------------

namespace {

// The reader and the writer share this, so both reject too deep nesting of tables and arrays with
// the same message.
std::string too_deep() { return "nesting deeper than " + std::to_string(kMaxDepth) + " levels"; }

// Measured without recursion, before any recursive walk over the parsed tree.
void check_depth(const toml::table& root) {
  // The root table is depth 0 and each nested table or array one more, so a = { b = [1] } reaches
  // depth 2 at the array. Scalars are never pushed. The first node deeper than kMaxDepth throws
  // before from_table recurses.
  std::vector<std::pair<const toml::node*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxDepth) throw std::runtime_error(too_deep());
    if (const toml::table* table = node->as_table()) {
      for (auto&& [key, child] : *table) {
        if (child.is_table() || child.is_array()) pending.emplace_back(&child, depth + 1);
      }
    } else if (const toml::array* array = node->as_array()) {
      for (const toml::node& child : *array) {
        if (child.is_table() || child.is_array()) pending.emplace_back(&child, depth + 1);
      }
    }
  }
}

Value from_node(const toml::node& node);

Table from_table(const toml::table& table) {
  // toml++ keeps keys sorted; the document's own order is where each key first appears.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  Table out;
  out.reserve(entries.size());
  for (const auto& [key, node] : entries)
    out.emplace_back(std::string(key->str()), from_node(*node));
  return out;
}

Date from_date(const toml::date& d) { return {d.year, d.month, d.day}; }
Time from_time(const toml::time& t) {
  // Nanoseconds are truncated, not rounded, to microseconds: 123456789 ns becomes 123456.
  return {t.hour, t.minute, t.second, static_cast<int>(t.nanosecond / 1000)};
}

// Each TOML type maps to one Value alternative, and containers recurse through from_table and this
// function. Any other node type throws, and parse_document passes that on unchanged.
Value from_node(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return {from_table(*node.as_table())};
    case toml::node_type::array: {
      Array out;
      for (const toml::node& item : *node.as_array()) out.push_back(from_node(item));
      return {std::move(out)};
    }
    case toml::node_type::string:
      return {std::string(node.as_string()->get())};
    case toml::node_type::integer:
      return {static_cast<std::int64_t>(node.as_integer()->get())};
    case toml::node_type::floating_point:
      return {node.as_floating_point()->get()};
    case toml::node_type::boolean:
      return {node.as_boolean()->get()};
    case toml::node_type::date:
      return {from_date(node.as_date()->get())};
    case toml::node_type::time:
      return {from_time(node.as_time()->get())};
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      // Without an offset, offset_minutes stays nullopt, and the writer prints a local date-time
      // with no suffix.
      DateTime out{from_date(dt.date), from_time(dt.time), std::nullopt};
      if (dt.offset) out.offset_minutes = dt.offset->minutes;
      return {out};
    }
    default:
      throw std::runtime_error("unsupported TOML value");
  }
}

}  // namespace

namespace {

// Runs `work` on a thread of its own with a stack of `stack_bytes`, and rethrows what it threw.
void run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  // Job lives on the caller's stack and the thread reaches it only through arg. The caller joins
  // before returning, so both pointers stay valid for the thread's whole life.
  struct Job {
    const std::function<void()>* work;
    std::exception_ptr error;
  } job{&work, nullptr};
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) throw_os_error(err, "");
  // A setstacksize error is held rather than thrown, so attr is destroyed on every path before the
  // error is raised below.
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (err == 0) {
    err = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          auto* j = static_cast<Job*>(arg);
          std::function<void()> body = *j->work;
          // run_thread_body's result is stored in the job and rethrown in the caller once the
          // thread is joined.
          j->error = run_thread_body(body);
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (err != 0) throw_os_error(err, "");
  // Joining before reading job.error makes the thread's writes visible here: the error, and
  // anything the work wrote through its captures.
  pthread_join(thread, nullptr);
  if (job.error) std::rethrow_exception(job.error);
}

// The TOML parser recurses once per level of nesting, as does the parsed tree's destructor.
// Every level costs at least one '.', '[' or '{' of the text, so a stack sized by their count
// holds any document, however it nests; the depth is checked before our own walk.
std::size_t parse_stack_bytes(std::string_view bytes) {
  std::size_t marks = 0;
  for (char c : bytes) marks += (c == '.' || c == '[' || c == '{');
  // One MiB plus one KiB per mark: a file with 40 dots and brackets gets 1 MiB + 40 KiB. Dots in
  // strings and floats count too, so the figure errs high.
  return (std::size_t{1} << 20) + marks * 1024;
}

}  // namespace

// Rejects invalid UTF-8, then parses, depth-checks and converts on the large-stack thread. root is
// destroyed there as well, so its recursive destructor runs on that stack. out is written by the
// thread and read only after run_with_stack has joined it.
Table parse_document(std::string_view bytes) {
  if (auto bad = text::utf8_error(bytes)) throw std::runtime_error(*bad);
  Table out;
  run_with_stack(parse_stack_bytes(bytes), [&] {
    try {
      const toml::table root = toml::parse(bytes, std::string_view("config.toml"));
      check_depth(root);
      out = from_table(root);
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      throw std::runtime_error(std::string(e.description()) + " (at line " +
                               std::to_string(at.line) + ", column " + std::to_string(at.column) +
                               ")");
    }
  });
  return out;
}

Table load_file(const fs::path& path) {
  files::require_no_nul(path.native());
  return parse_document(files::read_all(path));
}

// ---- writing ---------------------------------------------------------------------------------

namespace {

bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v.data); }
const Table* as_table(const Value& v) { return std::get_if<Table>(&v.data); }

// An array written as [[header]] sections: at least one element, every non-null one a table.
bool is_array_of_tables(const Value& v) {
  const Array* array = std::get_if<Array>(&v.data);
  if (!array) return false;
  bool any = false;
  for (const Value& item : *array) {
    if (is_null(item)) continue;
    if (!as_table(item)) return false;
    any = true;
  }
  // An array holding only nulls is not a section. It falls to append_inline, which drops the nulls
  // and writes [].
  return any;
}

// Sections are written as [header] or [[header]] blocks after a table's plain keys; everything
// else is written inline.
bool is_section(const Value& v) { return as_table(v) || is_array_of_tables(v); }

void append_string(std::string& out, std::string_view s) {
  if (auto bad = text::utf8_error(s)) throw std::invalid_argument(*bad);
  text::append_quoted(out, s, text::QuoteRules::kToml);
}

void append_key(std::string& out, std::string_view key) {
  // A key is bare only when it is non-empty and made of ASCII letters, digits, _ and -. A space or
  // a dot forces quoting, so a key a.b is read back as one key, not a path.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (bare) {
    out += key;
  } else {
    append_string(out, key);
  }
}

void append_path(std::string& out, const std::vector<std::string>& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('.');
    append_key(out, path[i]);
  }
}

void append_date(std::string& out, const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  out += buf;
}

void append_time(std::string& out, const Time& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  out += buf;
  // The fraction appears only when nonzero, always as six digits: 1500 microseconds prints
  // .001500.
  if (t.microsecond != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
    out += buf;
  }
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    out += json::float_repr(v);
  }
}

void append_inline(std::string& out, const Value& v);

void append_inline_table(std::string& out, const Table& table) {
  out += "{";
  bool first = true;
  for (const auto& [key, value] : table) {
    if (is_null(value)) continue;
    out += first ? " " : ", ";
    first = false;
    append_key(out, key);
    out += " = ";
    append_inline(out, value);
  }
  // A table with no non-null entries prints {}; otherwise the entries are padded, as in { a = 1, b
  // = 2 }.
  out += first ? "}" : " }";
}

void append_inline(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Every table and array loop in the writer drops nulls before calling append_inline.
          throw std::logic_error("null values are left out before this point");
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          append_float(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string(out, x);
        } else if constexpr (std::is_same_v<T, Date>) {
          append_date(out, x);
        } else if constexpr (std::is_same_v<T, Time>) {
          append_time(out, x);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          append_date(out, x.date);
          out.push_back('T');
          append_time(out, x.time);
          if (x.offset_minutes) {
            const int minutes = *x.offset_minutes;
            char buf[16];
            // The offset prints as sign, hours and minutes: -330 gives -05:30 and 0 gives +00:00.
            std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+',
                          std::abs(minutes) / 60, std::abs(minutes) % 60);
            out += buf;
          }
        } else if constexpr (std::is_same_v<T, Array>) {
          out += "[";
          bool first = true;
          for (const Value& item : x) {
            if (is_null(item)) continue;
            if (!first) out += ", ";
            first = false;
            append_inline(out, item);
          }
          out += "]";
        } else {
          // The only alternative left is Table; tables nested inside arrays or inline tables are
          // written here.
          append_inline_table(out, x);
        }
      },
      v.data);
}

void append_table_body(std::string& out, std::vector<std::string>& path, const Table& table);

// The [path] header, unless the table holds only sub-tables (their headers define it).
void append_table_section(std::string& out, std::vector<std::string>& path, const Table& table) {
  // A table with values, or with nothing non-null at all, gets a header so it still appears. {a:
  // {b: {x = 1}}} writes only [a.b], since that header defines a.
  bool has_values = false;
  bool has_sections = false;
  for (const auto& [key, value] : table) {
    if (is_null(value)) continue;
    (is_section(value) ? has_sections : has_values) = true;
  }
  if (has_values || !has_sections) {
    // One blank line separates a section from earlier output; the document never starts with one.
    if (!out.empty()) out += "\n";
    out += "[";
    append_path(out, path);
    out += "]\n";
  }
  append_table_body(out, path, table);
}

void append_table_body(std::string& out, std::vector<std::string>& path, const Table& table) {
  // Plain keys come first because every key = value line after a header belongs to that header.
  // path grows by one key around each section and is popped afterwards, so headers carry the full
  // dotted path.
  for (const auto& [key, value] : table) {
    if (is_null(value) || is_section(value)) continue;
    append_key(out, key);
    out += " = ";
    append_inline(out, value);
    out += "\n";
  }
  for (const auto& [key, value] : table) {
    if (is_null(value) || !is_section(value)) continue;
    path.push_back(key);
    if (const Table* sub = as_table(value)) {
      append_table_section(out, path, *sub);
    } else {
      // Each non-null element gets its own [[path]] block. std::get<Table> holds because
      // is_array_of_tables has checked that every non-null element is a table.
      for (const Value& item : std::get<Array>(value.data)) {
        if (is_null(item)) continue;
        if (!out.empty()) out += "\n";
        out += "[[";
        append_path(out, path);
        out += "]]\n";
        append_table_body(out, path, std::get<Table>(item.data));
      }
    }
    path.pop_back();
  }
}

// Keeps the bytes of a file that does not read back as a TOML document beside it as
// "<name>.bak", so replacing it loses nothing the user wrote by hand.
void keep_unreadable(const fs::path& path) {
  struct stat st {};
  // Only an existing regular file is considered, and a file that load_file reads without error
  // returns here with no backup.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  try {
    load_file(path);
    return;
  } catch (const std::exception&) {
  }
  const fs::path backup = fs::path(path.native() + ".bak");
  // A hard link needs no read permission and copies nothing; a copy is the fallback.
  ::unlink(backup.c_str());
  if (::link(path.c_str(), backup.c_str()) == 0) return;
  // If linking fails, the bytes are read and written as an owner-only copy. An error here leaves
  // save_file before the target is replaced.
  files::replace_atomically(backup, files::read_all(path),
                            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

// Depth counts as in check_depth, with the root's children at 1, but only tables and arrays are
// tested, so a scalar at any depth passes. After the check, the root's own keys are written
// without a header, then its sections.
std::string dump_document(const Table& root) {
  // Checked without recursion before the recursive writer runs.
  std::vector<std::pair<const Value*, int>> pending;
  for (const auto& [key, value] : root) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (const Table* table = as_table(*value)) {
      if (depth > kMaxDepth) throw std::invalid_argument(too_deep());
      for (const auto& [key, child] : *table) pending.emplace_back(&child, depth + 1);
    } else if (const Array* array = std::get_if<Array>(&value->data)) {
      if (depth > kMaxDepth) throw std::invalid_argument(too_deep());
      for (const Value& child : *array) pending.emplace_back(&child, depth + 1);
    }
  }
  std::string out;
  std::vector<std::string> path;
  append_table_body(out, path, root);
  return out;
}

void save_file(const fs::path& path, const Table& root) {
  files::require_no_nul(path.native());
  // The document is built before anything touches the disk, so a value that cannot be written
  // leaves the file unchanged.
  const std::string document = dump_document(root);
  // A configuration kept as a link (dotfiles in a repository) stays one: its target is saved.
  const fs::path target = files::final_target(path);
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // An existing regular file keeps its permission bits, including the special bits in 07777; a
    // new file gets owner read and write only.
    mode = static_cast<fs::perms>(st.st_mode & 07777);
  }
  keep_unreadable(target);
  files::replace_atomically(target, document, mode);
}

LoadOutcome load_config(const fs::path& path, const log::Logger& logger) {
  LoadOutcome outcome;
  std::error_code ec;
  // A path containing NUL, or one whose existence check fails, counts as missing: the default
  // outcome is returned with no log line.
  const bool exists = path.native().find('\0') == std::string::npos && fs::exists(path, ec);
  if (!exists) return outcome;
  try {
    outcome.table = load_file(path);
    outcome.kind = LoadOutcome::Kind::kLoaded;
  } catch (const std::exception& e) {
    report_load_failure(logger, e.what());
    outcome.kind = LoadOutcome::Kind::kFailed;
  }
  return outcome;
}

void report_load_failure(const log::Logger& logger, const std::string& text) {
  log::emit(logger, log::Level::kWarning, kLoadFailedPrefix + text + kLoadFailedSuffix);
}

// Every std::exception from save_file becomes a logged error and a false result, so callers never
// see the throw.
bool save_config(const fs::path& path, const Table& root, const log::Logger& logger) {
  try {
    save_file(path, root);
    return true;
  } catch (const std::exception& e) {
    report_save_failure(logger, e.what());
    return false;
  }
}

void report_save_failure(const log::Logger& logger, const std::string& text) {
  log::emit(logger, log::Level::kError, kSaveFailedPrefix + text);
}

// Splits on every dot with no quoting rules: a.b gives a and b, a..b gives an empty middle part,
// and a trailing dot gives a trailing empty part.
std::vector<std::string> split_dotted_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(key.substr(start));
      return parts;
    }
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace velmora::paths::config
