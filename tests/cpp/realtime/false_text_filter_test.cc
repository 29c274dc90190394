// Hallucination filter: the matching rules, their log lines and the repetition memory.
#include "velmora/realtime/false_text_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::realtime {
namespace {

// The logger lambda captures this, so a Recorded must outlive any filter that holds its logger.
struct Recorded {
  std::vector<std::pair<log::Level, std::string>> lines;
  log::Logger logger() {
    return [this](log::Level level, const std::string& text) { lines.emplace_back(level, text); };
  }
};

// A filter with the built-in lists only (no data directory, so no file is read).
FalseTextFilter make_filter(Recorded& log) {
  return FalseTextFilter(
      FilterOptions{}, [] { return std::optional<std::string>(); }, log.logger());
}

// This builds a numeric last-segment end, which is used as the duration when none is passed.
LastSegmentEnd end_at(double seconds) { return {LastSegmentEnd::Kind::kNumber, seconds}; }

TEST(FalseTextFilter, MatchingRules) {
  struct Case {
    const char* text;
    std::optional<double> duration;
    std::optional<LastSegmentEnd> last;
    bool expected;
  };
  const LastSegmentEnd null_end{LastSegmentEnd::Kind::kNull, 0.0};
  const LastSegmentEnd unreadable{LastSegmentEnd::Kind::kUnreadable, 0.0};
  // Whitespace, including U+3000, and text under two code points are hallucinations at any
  // duration. Complete phrases need a duration below 1.0 s and ignore case and one leading dash.
  // Partial phrases are checked when the duration is 1.0 s or more, or absent. "[BLANK_AUDIO]"
  // matches at any length. Without a duration, a numeric last end is used as is, an unreadable one
  // counts as 0.0, and a null one counts as no duration.
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, true},
      {"   \t\u3000", 5.0, std::nullopt, true},
      {"嗯", 5.0, std::nullopt, true},  // shorter than two code points at any duration
      {"Thank you.", 0.5, std::nullopt, true},
      {"Thank you.", 1.0, std::nullopt, false},  // the threshold itself is long
      {"- Yeah.", 0.3, std::nullopt, true},
      {"YEAH", 0.3, std::nullopt, true},
      {"Yeah Yeah", 0.3, std::nullopt, false},
      {"  Thanks for watching!", 2.0, std::nullopt, true},
      {"thanks FOR watching!", std::nullopt, std::nullopt, true},
      {"Thanks for watching!", 0.5, std::nullopt, false},  // short: partial phrases unread
      {"[BLANK_AUDIO]", 0.2, std::nullopt, true},
      {"[BLANK_AUDIO]", 3.0, std::nullopt, true},
      {"Okay", std::nullopt, end_at(0.4), true},  // duration from the last segment
      {"Okay", std::nullopt, null_end, false},    // no duration: the long rule
      {"Okay", std::nullopt, unreadable, true},   // unreadable: 0.0
      {"Okay", 2.0, end_at(0.1), false},          // a given duration wins
      {"——Yeah", 0.3, std::nullopt, false},       // only the first dash goes
      {"Ask not what your country can do for you", 0.5, std::nullopt, false},
  };
  Recorded log;
  FalseTextFilter filter = make_filter(log);
  // One filter serves every case, and testing records no history, so earlier cases cannot affect
  // later ones.
  for (const auto& c : cases) {
    EXPECT_EQ(filter.is_hallucination(c.text, c.duration, c.last), c.expected) << c.text;
  }
}

TEST(FalseTextFilter, EachRuleLogsItsWholeSentence) {
  Recorded log;
  FalseTextFilter filter = make_filter(log);
  // Construction logs the sizes of the built-in lists, with the threshold printed as 1.0s.
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().second,
            "幻觉过滤器初始化完成: 完全匹配 " +
                std::to_string(filter.get_stats().complete_match_count) + " 条, 部分匹配 " +
                std::to_string(filter.get_stats().partial_match_count) + " 条, 短片段阈值 1.0s");
  log.lines.clear();
  // Empty text is rejected without writing a log line.
  filter.is_hallucination("", std::nullopt);
  EXPECT_TRUE(log.lines.empty());
  // Logged text is trimmed, and durations are printed to two decimals, so 0.456 shows as 0.46. A
  // partial match names the phrase as listed, followed by the input text.
  filter.is_hallucination(" 啊 ", 2.0);
  filter.is_hallucination("Thank you.", 0.456);
  filter.is_hallucination("Oh, see you next time.", 1.0);
  const std::vector<std::pair<log::Level, std::string>> expected = {
      {log::Level::kDebug, "文本过短，判定为幻觉: '啊'"},
      {log::Level::kDebug, "短片段完全匹配幻觉: 'Thank you.' (时长: 0.46s)"},
      {log::Level::kDebug, "部分匹配幻觉 'See you next time': Oh, see you next time."},
  };
  EXPECT_EQ(log.lines, expected);
}

TEST(FalseTextFilter, RepetitionBansTheTextUntilCleared) {
  Recorded log;
  FalseTextFilter filter = make_filter(log);
  // A text already in the history counts as a repetition. The first hit logs a warning, adds the
  // text to the temporary blacklist, and then logs a debug line.
  filter.update_history("A line");
  log.lines.clear();
  EXPECT_TRUE(filter.is_hallucination("A line", 2.0));
  const std::vector<std::pair<log::Level, std::string>> banned = {
      {log::Level::kWarning, "检测到重复幻觉，加入动态黑名单: A line"},
      {log::Level::kDebug, "检测到重复: A line"},
  };
  EXPECT_EQ(log.lines, banned);
  EXPECT_EQ(filter.temp_blacklist(), std::set<std::string>{"A line"});
  // Comparisons are exact.
  EXPECT_FALSE(filter.is_hallucination("A line.", 2.0));
  EXPECT_FALSE(filter.is_hallucination("a line", 2.0));
  filter.update_history("B line");
  log.lines.clear();
  // Surrounding spaces are trimmed before the blacklist lookup, and a blacklist hit logs just one
  // line.
  EXPECT_TRUE(filter.is_hallucination(" A line ", 2.0));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "命中动态黑名单: A line");
  // Clearing empties both the blacklist and the history, so the same text passes afterwards.
  filter.clear_temp_blacklist();
  EXPECT_TRUE(filter.temp_blacklist().empty());
  EXPECT_TRUE(filter.recent_transcriptions().empty());
  EXPECT_FALSE(filter.is_hallucination("A line", 2.0));
  // Testing never records history by itself.
  EXPECT_FALSE(filter.is_hallucination("A line", 2.0));
}

TEST(FalseTextFilter, HistoryKeepsTheLastFive) {
  Recorded log;
  FalseTextFilter filter = make_filter(log);
  // Six entries leave five, because the history drops its oldest entry first.
  for (int i = 0; i < 6; ++i) filter.update_history("t" + std::to_string(i));
  EXPECT_EQ(filter.recent_transcriptions(),
            (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
}

// Normalising trims spaces, including U+3000, and lowercases non-ASCII letters too. It removes one
// leading dash, bullet or middle dot with the space after it, so "--Yeah" keeps a dash and "-"
// alone becomes empty.
TEST(FalseTextFilter, NormalizedPhrases) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"  Thank You. ", "thank you."},
      {"- Yeah", "yeah"},
      {"• Okay", "okay"},
      {"· OK", "ok"},
      {"--Yeah", "-yeah"},
      {"-", ""},
      {"ÄRGER", "ärger"},
      {"\u3000谢谢\u3000", "谢谢"},
  };
  for (const auto& [text, normalized] : cases) {
    EXPECT_EQ(normalize_phrase(text), normalized) << text;
  }
}

}  // namespace
}  // namespace velmora::realtime
