// Hallucination filter: built-in and user phrase lists, the matching rules, the repetition
// memory and blacklist.json.
#include "velmora/realtime/false_text_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "velmora/common/error.h"
#include "velmora/common/files.h"
#include "velmora/common/text.h"
#include "velmora/realtime/messages.h"
#include "velmora/realtime/unicode_text.h"

namespace velmora::realtime {
namespace {

using log::Level;

// An integral Number prints without a fraction, so 3.0 marked integral gives 3; other values go
// through json::float_repr.
std::string number_text(const Number& n) {
  if (n.integral) return std::to_string(static_cast<std::int64_t>(n.value));
  return json::float_repr(n.value);
}

// Rounds to two places for log text: 0.456 gives 0.46.
std::string two_decimals(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

// The leading marks that normalisation removes once: - – — • ·
bool is_leading_mark(char32_t c) {
  return c == U'-' || c == U'\u2013' || c == U'\u2014' || c == U'\u2022' || c == U'\u00b7';
}

char32_t decode_at(std::string_view s, std::size_t& i) {
  // Valid UTF-8 is assumed here: callers strip (and so validate) first.
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length. For U+2013 (E2 80 93), extra is 2 and c starts at 0x2.
  // The continuation bytes build (0x2 << 12) | (0x00 << 6) | 0x13 = 0x2013. A truncated sequence
  // stops at the string's end, and i is left past the character.
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return c;
}

}  // namespace

// Log lines are gathered while mutex_ is held and emitted by flush after it is released, so the
// logger never runs under the lock.
struct FalseTextFilter::Lines {
  std::vector<std::pair<Level, std::string>> items;
  void add(Level level, std::string text) { items.emplace_back(level, std::move(text)); }
};

const std::vector<std::string>& builtin_complete_match() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction. The constructor normalises these phrases before inserting them into complete_.
  static const auto& phrases = *new std::vector<std::string>{
      "Thank you.", "Thank you", "THANK YOU.", "Thanks.", "Thanks", "Yeah.",        "Yeah", "Yeah!",
      "- Yeah.",    "- Yeah!",   "you",        "You",     "Oh!",    "- Oh!",        "Oh",   "Okay.",
      "- Okay.",    "Okay",      "OK.",        "OK",      "Wow.",   "Wow",          "Hmm.", "Hmm",
      "Uh.",        "Uh",        "Um.",        "Um",      "Ah.",    "Ah",           "字幕", "谢谢",
      "嗯",         "啊",        "- -",        "...",     ".",      "[BLANK_AUDIO]"};
  return phrases;
}

const std::vector<std::string>& builtin_partial_match() {
  // Partial phrases are stored as written and lowercased only when matched.
  static const auto& phrases = *new std::vector<std::string>{"字幕志愿者",
                                                             "中文字幕提供",
                                                             "请不吝点赞",
                                                             "订阅频道",
                                                             "感谢观看",
                                                             "请订阅",
                                                             "别忘了点赞",
                                                             "Thanks for watching",
                                                             "Thank you for watching",
                                                             "Please subscribe",
                                                             "Don't forget to like",
                                                             "See you next time",
                                                             "[BLANK_AUDIO]"};
  return phrases;
}

// Strips, removes one leading mark and the spaces after it, then lowercases. - Yeah. becomes
// yeah., while -- x loses only its first dash and becomes - x.
std::string normalize_phrase(std::string_view text) {
  std::string s = unicode::strip(text);
  std::size_t i = 0;
  if (!s.empty() && is_leading_mark(decode_at(s, i))) {
    while (i < s.size()) {
      std::size_t j = i;
      if (!unicode::is_space(decode_at(s, j))) break;
      i = j;
    }
    s.erase(0, i);
  }
  return unicode::lower(s);
}

// Settings, built-in phrases and file phrases are set under one lock, then its lines are flushed.
// The lock is released before the additional phrases because add_complete_match and
// add_partial_match take mutex_ themselves.
FalseTextFilter::FalseTextFilter(const FilterOptions& options,
                                 std::function<std::optional<std::string>()> data_dir,
                                 log::Logger logger)
    : logger_(std::move(logger)) {
  Lines lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Absent and zero both fall back to the defaults, so a threshold of 0.0 cannot be set here.
    // The blacklist file's settings, merged next, can still override either value.
    short_segment_threshold_ =
        Number::of_float(options.short_segment_threshold && *options.short_segment_threshold != 0.0
                             ? *options.short_segment_threshold
                             : kDefaultShortSegmentThreshold);
    min_text_length_ = Number::of_int(options.min_text_length && *options.min_text_length != 0
                                          ? *options.min_text_length
                                          : kDefaultMinTextLength);
    for (const auto& p : builtin_complete_match()) complete_.insert(normalize_phrase(p));
    partial_ = builtin_partial_match();
    lines.add(Level::kDebug, messages::builtin_loaded(complete_.size(), partial_.size()));
    merge_external(options.blacklist_path, data_dir, lines);
  }
  flush(lines);
  for (const auto& p : options.additional_complete_match) add_complete_match(p);
  for (const auto& p : options.additional_partial_match) add_partial_match(p);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.add(Level::kInfo, messages::filter_ready(complete_.size(), partial_.size(),
                                                   number_text(short_segment_threshold_)));
  }
  flush(lines);
}

void FalseTextFilter::flush(Lines& lines) const {
  for (auto& [level, text] : lines.items) log::emit(logger_, level, text);
  lines.items.clear();
}

// Read, UTF-8 and parse failures throw. A JSON null top level yields nullopt, and any other
// non-object throws naming its JSON type.
std::optional<json::Value> FalseTextFilter::load_json(const std::string& path) {
  const std::string bytes = files::read_all(path);
  if (auto bad = text::utf8_error(bytes)) throw std::runtime_error(*bad);
  json::Value value = json::parse(bytes);
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    throw std::runtime_error(std::string("the top level is a JSON ") + value.type_name() +
                             ", not an object");
  }
  return value;
}

void FalseTextFilter::merge_external(const std::optional<std::string>& given,
                                     const std::function<std::optional<std::string>()>& data_dir,
                                     Lines& lines) {
  std::string path;
  // An empty given path counts as absent. The file is then looked up as kBlacklistFilename in the
  // directory from data_dir, which may itself be an empty function.
  if (given && !given->empty()) {
    path = *given;
  } else {
    std::optional<std::string> dir = data_dir ? data_dir() : std::nullopt;
    if (!dir) {
      lines.add(Level::kDebug, messages::kNoDataDir);
      return;
    }
    path = (std::filesystem::path(*dir) / kBlacklistFilename).string();
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    lines.add(Level::kDebug, messages::no_file(path));
    return;
  }
  std::optional<json::Value> doc;
  try {
    doc = load_json(path);
  } catch (const std::exception& e) {
    lines.add(Level::kWarning, messages::load_failed(path, e.what()));
    return;
  }
  // A null document merges nothing and logs no merged line.
  if (!doc) return;

  // A member of the wrong kind is skipped with a line naming it; the rest still counts.
  auto skip = [&](const std::string& member) {
    lines.add(Level::kWarning, messages::wrong_kind(path, member));
  };
  // A missing section or phrases member yields nothing, silently. A wrong kind is skipped with a
  // warning at the finest level, so a list holding the string a and the number 3 keeps a and warns
  // about partial_match.phrases[1].
  auto phrases_of = [&](const char* section) -> std::vector<std::string> {
    std::vector<std::string> out;
    if (!doc->contains(section)) return out;
    const json::Value& part = (*doc)[section];
    if (!part.is_object()) {
      skip(section);
      return out;
    }
    if (!part.contains("phrases")) return out;
    const json::Value& list = part["phrases"];
    const std::string name = std::string(section) + ".phrases";
    if (!list.is_array()) {
      skip(name);
      return out;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].is_string()) {
        out.push_back(list[i].get<std::string>());
      } else {
        skip(name + "[" + std::to_string(i) + "]");
      }
    }
    return out;
  };

  std::size_t added_complete = 0;
  for (const auto& phrase : phrases_of("complete_match")) {
    // Counts only phrases that are new after normalisation; Hmm duplicates the built-in hmm and
    // adds nothing.
    if (complete_.insert(normalize_phrase(phrase)).second) ++added_complete;
  }
  std::size_t added_partial = 0;
  for (const auto& phrase : phrases_of("partial_match")) {
    // Partial phrases are compared exactly as written, so Thanks for watching and thanks for
    // watching are both kept.
    if (std::find(partial_.begin(), partial_.end(), phrase) == partial_.end()) {
      partial_.push_back(phrase);
      ++added_partial;
    }
  }
  if (doc->contains("settings")) {
    const json::Value& settings = (*doc)["settings"];
    if (!settings.is_object()) {
      skip("settings");
    } else {
      // The integer or float kind is kept in the Number so save_blacklist writes it back the same
      // way. File values replace the options' values, and a 0 here is accepted as is.
      auto take = [&](const char* key, Number& into) {
        if (!settings.contains(key)) return;
        const json::Value& v = settings[key];
        if (v.is_number_integer()) {
          into = Number::of_int(v.get<std::int64_t>());
        } else if (v.is_number_float()) {
          into = Number::of_float(v.get<double>());
        } else {
          skip(std::string("settings.") + key);
        }
      };
      take("short_segment_threshold_seconds", short_segment_threshold_);
      take("min_text_length", min_text_length_);
    }
  }
  lines.add(Level::kInfo, messages::merged(path, added_complete, added_partial));
}

// Checks run in order: empty text, length, a duration-based phrase check, then the temporary ban
// and repetition; the first hit returns true. History is never appended here, so callers record
// text through update_history.
bool FalseTextFilter::is_hallucination(std::string_view text, std::optional<double> duration,
                                       std::optional<LastSegmentEnd> last_segment) {
  if (text.empty()) return true;
  const std::string stripped = unicode::strip(text);
  if (stripped.empty()) return true;
  std::string normalized;
  try {
    // Normalised outside the lock; a failure is logged as an error and rethrown to the caller.
    normalized = normalize_phrase(stripped);
  } catch (const std::exception& e) {
    log::emit(logger_, Level::kError, messages::normalize_error(e.what()));
    throw;
  }
  Lines lines;
  bool answer = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (static_cast<double>(unicode::length(stripped)) < min_text_length_.value) {
      lines.add(Level::kDebug, messages::too_short(stripped));
      answer = true;
    } else {
      // A missing duration is taken from the last segment: its number if known, none if it was
      // null, and 0.0 if unreadable, which falls below any positive threshold.
      if (!duration && last_segment) {
        switch (last_segment->kind) {
          case LastSegmentEnd::Kind::kNumber:
            duration = last_segment->value;
            break;
          case LastSegmentEnd::Kind::kNull:
            break;
          case LastSegmentEnd::Kind::kUnreadable:
            duration = 0.0;
            break;
        }
      }
      bool decided = false;
      // Short segments are tested against complete phrases only. Long segments, and those with no
      // duration, get a case-insensitive substring search over partial phrases. With a threshold
      // of 1.5, Thank you. lasting 0.8 s normalises to thank you. and matches.
      if (duration && *duration < short_segment_threshold_.value) {
        if (complete_.count(normalized)) {
          lines.add(Level::kDebug, messages::short_match(stripped, two_decimals(*duration)));
          answer = decided = true;
        }
      } else {
        const std::string lowered = unicode::lower(stripped);
        for (const auto& phrase : partial_) {
          if (lowered.find(unicode::lower(phrase)) != std::string::npos) {
            lines.add(Level::kDebug, messages::partial_match(phrase, stripped));
            answer = decided = true;
            break;
          }
        }
      }
      if (!decided) {
        // The ban and the repetition memory compare stripped but not lowercased text, so Yeah and
        // yeah are different entries. A text equal to the newest history entry is banned from then
        // on.
        if (temp_blacklist_.count(stripped)) {
          lines.add(Level::kDebug, messages::temp_hit(stripped));
          answer = true;
        } else if (!history_.empty() && history_.back() == stripped) {
          temp_blacklist_.insert(stripped);
          lines.add(Level::kWarning, messages::repetition_banned(stripped));
          lines.add(Level::kDebug, messages::repetition(stripped));
          answer = true;
        }
      }
    }
  }
  flush(lines);
  return answer;
}

// At most one entry is dropped per call, so lowering max_history_size_ shrinks the history by one
// per call. With a maximum of 3 and 3 entries, a fourth push drops the oldest.
void FalseTextFilter::update_history(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  history_.push_back(std::move(text));
  if (static_cast<std::int64_t>(history_.size()) > max_history_size_)
    history_.erase(history_.begin());
}

void FalseTextFilter::clear_temp_blacklist() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Because history is cleared too, a text is banned again only once it repeats a newly recorded
    // entry.
    temp_blacklist_.clear();
    history_.clear();
  }
  log::emit(logger_, Level::kDebug, messages::kCleared);
}

void FalseTextFilter::add_complete_match(const std::string& phrase) {
  // Normalised outside the lock; logged only when the normalised phrase is new.
  const std::string normalized = normalize_phrase(phrase);
  bool added;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    added = complete_.insert(normalized).second;
  }
  if (added) log::emit(logger_, Level::kDebug, messages::added_complete(phrase));
}

void FalseTextFilter::add_partial_match(const std::string& phrase) {
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared as written, the same way merge_external compares.
    if (std::find(partial_.begin(), partial_.end(), phrase) == partial_.end()) {
      partial_.push_back(phrase);
      added = true;
    }
  }
  if (added) log::emit(logger_, Level::kDebug, messages::added_partial(phrase));
}

FilterStats FalseTextFilter::get_stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {complete_.size(), partial_.size(),          temp_blacklist_.size(),
          history_.size(),  short_segment_threshold_, min_text_length_};
}

// The document is built from a snapshot taken under the lock and written outside it. Complete
// phrases are saved normalised and sorted, as complete_ holds them.
void FalseTextFilter::save_blacklist(const std::string& path) const {
  json::Value doc = json::Value::object();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    json::Value complete = json::Value::object();
    complete["description"] = messages::kCompleteDescription;
    complete["phrases"] = json::Value::array();
    for (const auto& p : complete_) complete["phrases"].push_back(p);
    json::Value partial = json::Value::object();
    partial["description"] = messages::kPartialDescription;
    partial["phrases"] = json::Value::array();
    for (const auto& p : partial_) partial["phrases"].push_back(p);
    json::Value settings = json::Value::object();
    settings["short_segment_threshold_seconds"] = number_json(short_segment_threshold_);
    settings["min_text_length"] = number_json(min_text_length_);
    doc["complete_match"] = std::move(complete);
    doc["partial_match"] = std::move(partial);
    doc["settings"] = std::move(settings);
  }
  files::require_no_nul(path);
  files::replace_atomically(path, json::dumps_indent2(doc));
  log::emit(logger_, Level::kInfo, messages::saved(path));
}

// Compares only with the newest history entry, exactly.
bool FalseTextFilter::detect_repetition(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !history_.empty() && history_.back() == text;
}

// Bans text only when it equals the newest history entry, as is_hallucination does, and logs a
// warning.
void FalseTextFilter::update_temp_blacklist(const std::string& text) {
  bool banned = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!history_.empty() && history_.back() == text) {
      temp_blacklist_.insert(text);
      banned = true;
    }
  }
  if (banned) log::emit(logger_, Level::kWarning, messages::repetition_banned(text));
}

// Each accessor returns a copy taken under the lock, so callers never see later changes.
std::set<std::string> FalseTextFilter::complete_match_phrases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return complete_;
}
std::vector<std::string> FalseTextFilter::partial_match_phrases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return partial_;
}
std::set<std::string> FalseTextFilter::temp_blacklist() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return temp_blacklist_;
}
std::vector<std::string> FalseTextFilter::recent_transcriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_;
}
Number FalseTextFilter::short_segment_threshold() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return short_segment_threshold_;
}
Number FalseTextFilter::min_text_length() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return min_text_length_;
}
std::int64_t FalseTextFilter::max_history_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_history_size_;
}
// Setters store the value as given, and later calls to is_hallucination and update_history use it.
void FalseTextFilter::set_short_segment_threshold(Number value) {
  std::lock_guard<std::mutex> lock(mutex_);
  short_segment_threshold_ = value;
}
void FalseTextFilter::set_min_text_length(Number value) {
  std::lock_guard<std::mutex> lock(mutex_);
  min_text_length_ = value;
}
void FalseTextFilter::set_max_history_size(std::int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_history_size_ = value;
}

// Integral numbers become JSON integers and others JSON floats, matching what merge_external reads
// back.
json::Value number_json(const Number& n) {
  if (n.integral) return json::Value(static_cast<std::int64_t>(n.value));
  return json::Value(n.value);
}

// Flattens FilterStats into a JSON object keyed by field name, with both settings kept as integer
// or float.
json::Value stats_json(const FilterStats& stats) {
  json::Value out = json::Value::object();
  out["complete_match_count"] = stats.complete_match_count;
  out["partial_match_count"] = stats.partial_match_count;
  out["temp_blacklist_count"] = stats.temp_blacklist_count;
  out["history_count"] = stats.history_count;
  out["short_segment_threshold"] = number_json(stats.short_segment_threshold);
  out["min_text_length"] = number_json(stats.min_text_length);
  return out;
}

}  // namespace velmora::realtime
