// Hallucination filter: decides whether a transcribed text is something nobody said (thanks,
// fillers, subtitle credits, blank-audio markers, a repetition of the last accepted text).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/json.h"
#include "velmora/common/log.h"

namespace velmora::realtime {

// A number as its giver wrote it: a setting read from blacklist.json keeps its kind (2 stays
// an integer, 0.8 a float), the constructor's arguments are converted.
struct Number {
  double value = 0.0;
  bool integral = false;
  static Number of_int(std::int64_t v) { return {static_cast<double>(v), true}; }
  static Number of_float(double v) { return {v, false}; }
};

// What the last segment map of a result says of its end.
struct LastSegmentEnd {
  enum class Kind { kNumber, kNull, kUnreadable };
  Kind kind = Kind::kUnreadable;
  double value = 0.0;
};

inline constexpr const char* kBlacklistFilename = "blacklist.json";
inline constexpr double kDefaultShortSegmentThreshold = 1.0;  // seconds
inline constexpr std::int64_t kDefaultMinTextLength = 2;      // code points

const std::vector<std::string>& builtin_complete_match();  // 38 phrases, as written
const std::vector<std::string>& builtin_partial_match();   // 13 phrases, as written

// Strip, drop one leading dash, bullet or middle dot with the white space after it,
// lower-case. Throws std::invalid_argument on text that is not valid UTF-8.
std::string normalize_phrase(std::string_view text);

struct FilterOptions {
  std::optional<std::string> blacklist_path;      // empty or none: blacklist.json in the data dir
  std::optional<double> short_segment_threshold;  // none or 0: the default
  std::optional<std::int64_t> min_text_length;    // none or 0: the default
  std::vector<std::string> additional_complete_match;
  std::vector<std::string> additional_partial_match;
};

struct FilterStats {
  std::size_t complete_match_count = 0;
  std::size_t partial_match_count = 0;
  std::size_t temp_blacklist_count = 0;
  std::size_t history_count = 0;
  Number short_segment_threshold;
  Number min_text_length;
};

// A setting as its JSON number: an integer when it was given as one, else a float.
json::Value number_json(const Number& number);
// The stats as a record: complete_match_count, partial_match_count, temp_blacklist_count,
// history_count, short_segment_threshold, min_text_length, in that order.
json::Value stats_json(const FilterStats& stats);

// Thread-safe: one mutex guards every public operation, so the transcriber's worker may test
// texts while the host adds phrases or clears the temporary blacklist. Log lines are written
// after the mutex is released, since the logger may wait for the host's interpreter.
class FalseTextFilter {
 public:
  // data_dir gives the engine's data directory, or nothing when it cannot be had. Reads the
  // blacklist file once, here. Throws nothing for a bad file (it is logged and skipped).
  FalseTextFilter(const FilterOptions& options,
                  std::function<std::optional<std::string>()> data_dir, log::Logger logger);

  bool is_hallucination(std::string_view text, std::optional<double> duration,
                        std::optional<LastSegmentEnd> last_segment = std::nullopt);
  void update_history(std::string text);
  void clear_temp_blacklist();
  void add_complete_match(const std::string& phrase);
  void add_partial_match(const std::string& phrase);
  FilterStats get_stats() const;
  // Writes the merged lists as blacklist.json to `path` (temporary file, then rename). Throws
  // OsError when the file cannot be written; nothing is logged then.
  void save_blacklist(const std::string& path) const;

  bool detect_repetition(const std::string& text) const;
  void update_temp_blacklist(const std::string& text);

  // Copies of the state, for the host and the tests.
  std::set<std::string> complete_match_phrases() const;
  std::vector<std::string> partial_match_phrases() const;
  std::set<std::string> temp_blacklist() const;
  std::vector<std::string> recent_transcriptions() const;
  Number short_segment_threshold() const;
  Number min_text_length() const;
  std::int64_t max_history_size() const;
  void set_short_segment_threshold(Number value);
  void set_min_text_length(Number value);
  void set_max_history_size(std::int64_t value);

  // The file as the filter reads it: an object, or nothing for null. Throws
  // std::runtime_error with the reason when it cannot be read or is no object.
  static std::optional<json::Value> load_json(const std::string& path);

 private:
  struct Lines;  // log lines gathered under the mutex, written after it
  void merge_external(const std::optional<std::string>& path,
                      const std::function<std::optional<std::string>()>& data_dir, Lines& lines);
  void flush(Lines& lines) const;

  mutable std::mutex mutex_;
  log::Logger logger_;
  Number short_segment_threshold_;
  Number min_text_length_;
  std::set<std::string> complete_;    // normalised; std::set orders by UTF-8 bytes = code points
  std::vector<std::string> partial_;  // as written, insertion order, no exact duplicates
  std::set<std::string> temp_blacklist_;
  std::vector<std::string> history_;  // oldest first
  std::int64_t max_history_size_ = 5;
};

}  // namespace velmora::realtime
