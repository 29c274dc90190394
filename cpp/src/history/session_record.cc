// Task session records: a session map (session.json or a live task's map) as an index row,
// the row as the front end's task summary, and the time texts of the index.
#include <simdjson.h>
#include <sys/time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "session_reader_p.h"
#include "velmora/common/files.h"
#include "velmora/history/history_index.h"

namespace velmora::history {
namespace {

using json::Value;

const Value& kNull = *new Value;

const Value& member(const Value& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

// The first non-empty of `a` and `b`, or null.
const Value& first_of(const Value& map, const char* a, const char* b = nullptr) {
  const Value& first = member(map, a);
  if (!json::is_falsy(first) || !b) return first;
  return member(map, b);
}

// The text form: texts unchanged, integers in decimal, floats as Python writes them,
// booleans as True/False, anything else as compact JSON.
std::string text_form(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return json::float_repr(v.get<double>());
    case Value::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Value::value_t::null:
      return "None";
    default:
      return json::dumps_compact(v);
  }
}

std::string text_or(const Value& v, const std::string& fallback = {}) {
  return json::is_falsy(v) ? fallback : text_form(v);
}

std::string strip(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(ws);
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(ws) - begin + 1);
}

// A NaN has no value in the index (SQLite stores it as NULL, which the NOT NULL column
// refuses), so it counts as no number at all: 0.0, as an empty value does.
double known_or_zero(double value) { return std::isnan(value) ? 0.0 : value; }

double to_float(const Value& v, const char* what) {
  if (json::is_falsy(v)) return 0.0;
  if (v.is_boolean()) return 1.0;
  if (v.is_number()) return known_or_zero(v.get<double>());
  if (v.is_string()) {
    const std::string text = strip(v.get<std::string>());
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return known_or_zero(value);
    throw std::invalid_argument("could not convert string to float: '" + v.get<std::string>() +
                                "'");
  }
  throw KindError(std::string(what) + " must be a number, not " + v.type_name());
}

std::int64_t to_int(const Value& v, const char* what) {
  if (json::is_falsy(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float to integer");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string text = strip(v.get<std::string>());
    std::size_t used = 0;
    try {
      const long long value = std::stoll(text, &used, 10);
      if (used == text.size() && text.find_first_of(".eE") == std::string::npos) return value;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("invalid literal for int() with base 10: '" + v.get<std::string>() +
                                "'");
  }
  throw KindError(std::string(what) + " must be a number, not " + v.type_name());
}

// `config` and the re-transcription status: an empty value stands for an empty map.
const Value& sub_map(const Value& v, const char* what) {
  static const auto& kEmpty = *new Value(Value::object());
  if (json::is_falsy(v)) return kEmpty;
  if (!v.is_object()) throw KindError(std::string(what) + " must be a map, not " + v.type_name());
  return v;
}

std::string iso_text(const std::tm& t, long micros) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string out = buffer;
  if (micros != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", micros);
    out += buffer;
  }
  return out;
}

}  // namespace

Value row_to_json(const TaskIndexRow& r) {
  Value out = Value::object();
  out["task_id"] = r.task_id;
  out["description"] = r.description;
  out["created_at"] = r.created_at;
  out["ended_at"] = r.ended_at;
  out["duration"] = r.duration;
  out["status"] = r.status;
  out["result_count"] = r.result_count;
  out["audio_source"] = r.audio_source;
  out["source_lang"] = r.source_lang;
  out["target_lang"] = r.target_lang;
  out["model_id"] = r.model_id;
  out["distribution"] = r.distribution;
  out["engine"] = r.engine;
  out["keep_audio"] = r.keep_audio;
  out["has_audio"] = r.has_audio;
  out["retranscribe_completed_at"] = r.retranscribe_completed_at;
  out["updated_at"] = r.updated_at;
  return out;
}

void require_task_id_component(const std::string& task_id) {
  if (task_id.empty() || task_id == "." || task_id == ".." ||
      task_id.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    throw std::invalid_argument("invalid task id: '" + task_id + "'");
  }
}

Value load_session_data(const std::filesystem::path& session_path) {
  return detail::session_data(files::read_all(session_path));
}

// The members of a session map that normalize_task_payload reads (kRowMembers below lists
// them again for the fast reading of session files; the two stay in step).
std::optional<TaskIndexRow> normalize_task_payload(const Value& task_data,
                                                   const std::string& fallback_task_id) {
  if (!task_data.is_object()) {
    throw KindError(std::string("task_data must be a map, not ") + task_data.type_name());
  }
  const Value& config = sub_map(member(task_data, "config"), "config");
  TaskIndexRow row;
  row.task_id = text_or(first_of(task_data, "task_id", "taskId"), fallback_task_id);
  if (row.task_id.empty()) return std::nullopt;
  // Task ids name folders under the output directory; one that leaves it is refused here.
  require_task_id_component(row.task_id);
  row.description = text_or(member(task_data, "description"));
  row.created_at = text_or(first_of(task_data, "created_at", "createdAt"));
  row.ended_at = text_or(first_of(task_data, "ended_at", "endedAt"));
  row.duration = to_float(member(task_data, "duration"), "duration");
  row.status = text_or(member(task_data, "status"), "unknown");
  row.result_count = to_int(first_of(task_data, "result_count", "resultCount"), "result_count");
  const bool has_audio = !json::is_falsy(first_of(task_data, "audio_file", "audioFile"));
  const Value& retranscribe = sub_map(
      first_of(task_data, "retranscribe_status", "retranscribeStatus"), "retranscribe_status");
  row.audio_source = text_or(member(config, "audio_source"));
  row.source_lang = text_or(member(config, "source_lang"));
  row.target_lang = text_or(member(config, "target_lang"));
  row.model_id = text_or(member(config, "model_id"));
  row.distribution = text_or(member(config, "distribution"));
  row.engine = text_or(member(config, "engine"));
  row.keep_audio = json::is_falsy(member(config, "keep_audio")) ? 0 : 1;
  row.has_audio = has_audio ? 1 : 0;
  row.retranscribe_completed_at = text_or(member(retranscribe, "completed_at"));
  row.updated_at = now_iso();
  return row;
}

std::string now_iso() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  return iso_text(local, static_cast<long>(tv.tv_usec));
}

std::string build_time_threshold(const std::string& time_range) {
  int back_days = 0;
  if (time_range == "week") {
    back_days = 7;
  } else if (time_range == "month") {
    back_days = 30;
  } else if (time_range == "year") {
    back_days = 365;
  } else {
    return {};
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  const time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  // The wall-clock date moves back; the time of day stays (no zone arithmetic).
  using namespace std::chrono;
  const sys_days date = sys_days(year_month_day{year{local.tm_year + 1900},
                                                month{static_cast<unsigned>(local.tm_mon + 1)},
                                                day{static_cast<unsigned>(local.tm_mday)}}) -
                        std::chrono::days(back_days);
  const year_month_day back{date};
  local.tm_year = static_cast<int>(back.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(back.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(back.day()));
  return iso_text(local, static_cast<long>(tv.tv_usec));
}

Value row_to_task_summary(const Value& row) {
  if (!row.is_object()) throw KindError(std::string("row must be a map, not ") + row.type_name());
  Value config = Value::object();
  for (const char* key :
       {"audio_source", "source_lang", "target_lang", "model_id", "distribution", "engine"}) {
    config[key] = text_or(member(row, key));
  }
  config["keep_audio"] = !json::is_falsy(member(row, "keep_audio"));
  Value out = Value::object();
  out["taskId"] = text_or(member(row, "task_id"));
  out["description"] = text_or(member(row, "description"));
  out["createdAt"] = text_or(member(row, "created_at"));
  out["endedAt"] = text_or(member(row, "ended_at"));
  out["duration"] = to_float(member(row, "duration"), "duration");
  out["status"] = text_or(member(row, "status"), "unknown");
  out["resultCount"] = to_int(member(row, "result_count"), "result_count");
  out["audioSource"] = config["audio_source"];
  out["sourceLang"] = config["source_lang"];
  out["targetLang"] = config["target_lang"];
  out["modelId"] = config["model_id"];
  out["distribution"] = config["distribution"];
  out["engine"] = config["engine"];
  out["keepAudio"] = config["keep_audio"];
  out["hasAudio"] = !json::is_falsy(member(row, "has_audio"));
  out["retranscribeCompletedAt"] = text_or(member(row, "retranscribe_completed_at"));
  out["modelDisplayName"] = nullptr;
  out["config"] = std::move(config);
  return out;
}

Value task_page_json(const TaskPageRows& page) {
  Value out = Value::object();
  out["items"] = Value::array();
  out["total"] = page.total;
  out["page"] = page.page;
  out["pageSize"] = page.page_size;
  out["totalPages"] = page.total_pages;
  return out;
}

namespace detail {
namespace {

namespace dom = simdjson::dom;

// Every top-level member that normalize_task_payload reads; `config` and the
// re-transcription status come whole, as they are read member by member.
constexpr std::array<std::string_view, 16> kRowMembers = {
    "task_id",           "taskId",     "description", "created_at", "createdAt",
    "ended_at",          "endedAt",    "duration",    "status",     "result_count",
    "resultCount",       "audio_file", "audioFile",   "config",     "retranscribe_status",
    "retranscribeStatus"};

// Session files nest a few levels; a deeper one is left to json::parse, which also judges
// JSON's own depth limit. The conversion below recurses at most this deep.
constexpr std::size_t kFastDepth = 64;
constexpr std::size_t kInitialCapacity = 64 * 1024;

bool is_row_member(std::string_view key) {
  for (std::string_view member : kRowMembers) {
    if (key == member) return true;
  }
  return false;
}

Value object_value(dom::object object, bool (*keep)(std::string_view));

// The value json::parse makes of the same text: non-negative integers unsigned, negative ones
// signed, a repeated key's last value. (An integer that fits neither fails the fast parse, and
// json::parse reads that file.)
Value to_value(dom::element element) {
  // The kind is known from the tape; each get() below succeeds.
  dom::array array;
  dom::object object;
  std::int64_t signed_number = 0;
  std::uint64_t unsigned_number = 0;
  double float_number = 0.0;
  std::string_view text;
  bool flag = false;
  if (element.get(array) == simdjson::SUCCESS) {
    Value out = Value::array();
    for (dom::element item : array) out.push_back(to_value(item));
    return out;
  }
  if (element.get(object) == simdjson::SUCCESS) return object_value(object, nullptr);
  if (element.get(signed_number) == simdjson::SUCCESS) {
    return signed_number < 0 ? Value(signed_number)
                             : Value(static_cast<std::uint64_t>(signed_number));
  }
  if (element.get(unsigned_number) == simdjson::SUCCESS) return Value(unsigned_number);
  if (element.get(float_number) == simdjson::SUCCESS) return Value(float_number);
  if (element.get(text) == simdjson::SUCCESS) return Value(std::string(text));
  if (element.get(flag) == simdjson::SUCCESS) return Value(flag);
  return Value();
}

// An object's members, or only those `keep` admits, as a map.
Value object_value(dom::object object, bool (*keep)(std::string_view)) {
  Value out = Value::object();
  for (dom::key_value_pair field : object) {
    if (!keep || keep(field.key)) out[std::string(field.key)] = to_value(field.value);
  }
  return out;
}

}  // namespace

struct SessionReader::Parser {
  dom::parser parser;
};

SessionReader::SessionReader() : parser_(std::make_unique<Parser>()) {
  if (parser_->parser.allocate(kInitialCapacity, kFastDepth) != simdjson::SUCCESS) {
    throw std::bad_alloc();
  }
}

SessionReader::~SessionReader() = default;

std::optional<TaskIndexRow> SessionReader::read_row(const std::filesystem::path& session,
                                                    const std::string& fallback_task_id) {
  buffer_ = files::read_all(session);
  return text_row(buffer_, fallback_task_id);
}

std::optional<TaskIndexRow> SessionReader::text_row(std::string_view text,
                                                    const std::string& fallback_task_id) {
  const std::size_t size = text.size();
  if (text.data() != buffer_.data()) buffer_.assign(text);
  // The parser reads whole blocks past the end of the text: zeros, never another byte.
  buffer_.resize(size + simdjson::SIMDJSON_PADDING);
  dom::object root;
  if (parser_->parser.parse(buffer_.data(), size, false).get(root) == simdjson::SUCCESS) {
    return normalize_task_payload(object_value(root, is_row_member), fallback_task_id);
  }
  buffer_.resize(size);
  return normalize_task_payload(session_data(buffer_), fallback_task_id);
}

Value session_data(std::string_view text) {
  Value data = json::parse(text);
  if (!data.is_object() && !data.is_null()) {
    throw KindError(std::string("session data must be a map, not ") + data.type_name());
  }
  return data;
}

}  // namespace detail
}  // namespace velmora::history
