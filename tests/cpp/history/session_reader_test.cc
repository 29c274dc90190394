// The fast reading of session files: for every text, the row or the error is the one that
// normalize_task_payload gives for the text read by load_session_data's parser.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "history/session_reader_p.h"
#include "velmora/history/history_index.h"

namespace velmora::history::detail {
namespace {

// A row without its write time, or the error's kind and text.
std::string outcome(const std::function<std::optional<TaskIndexRow>()>& read) {
  try {
    const std::optional<TaskIndexRow> row = read();
    if (!row) return "no task";
    json::Value out = row_to_json(*row);
    out.erase("updated_at");
    return out.dump();
  } catch (const std::exception& e) {
    return std::string(typeid(e).name()) + ": " + e.what();
  }
}

std::string nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(SessionReaderTest, GivesTheRowOrErrorOfTheGeneralParser) {
  const std::string results =
      R"("realtime_results": [{"index": 0, "start": 0.0, "text": "hi", "translation": "你好"}])";
  const std::vector<std::string> texts = {
      // A session as the host writes it, and one in camelCase keys.
      R"({"task_id": "t1", "description": "Meeting", "created_at": "2026-01-01T10:00:00.5",
          "ended_at": "2026-01-01T11:00:00", "duration": 1800.5, "status": "completed",
          "config": {"audio_source": "loopback", "source_lang": "en", "target_lang": "zh",
                     "model_id": "m", "distribution": "d", "engine": "e", "keep_audio": true},
          "audio_file": "a.wav", "result_count": 1, )" +
          results + "}",
      R"({"taskId": "t2", "task_id": "", "createdAt": "c", "endedAt": "e", "resultCount": "7",
          "audioFile": "x", "retranscribeStatus": {"completed_at": "r"},
          "retranscribe_status": {}})",
      // The folder's name stands in for a missing id; no id at all is no task.
      R"({"description": "uses the folder"})",
      R"({"task_id": null, "taskId": 0})",
      // A repeated key counts with its last value, inside config too.
      R"({"task_id": "a", "task_id": "b", "config": {"engine": "x", "engine": "y"}})",
      // Text forms of other kinds, and numbers at their edges.
      R"({"task_id": 42, "description": {"k": [1, 2.5, null, true]}, "status": 1.0})",
      R"({"task_id": -0, "description": -7, "status": 18446744073709551615, "duration": 1E2})",
      R"({"task_id": "n", "description": 18446744073709551616, "duration": 4.9e-325})",
      R"({"task_id": "n", "description": -9223372036854775809})",
      R"({"task_id": "n", "duration": 1e400})",
      R"({"task_id": "n", "description": "a\u0000b\ud83d\ude00", "status": "\t"})",
      R"({"task_id": "n", "result_count": 3.9, "duration": true, "config": {"keep_audio": "0"}})",
      // Refusals of normalisation.
      R"({"task_id": "n", "result_count": "1.5"})",
      R"({"task_id": "n", "duration": [1]})",
      R"({"task_id": "n", "config": [1]})",
      R"({"task_id": "n", "retranscribeStatus": "done"})",
      R"({"task_id": "../up"})",
      // Texts that are no session object, or no JSON.
      "null",
      "[1, 2]",
      "\"text\"",
      "",
      "{not json",
      R"({"task_id": "n"} x)",
      "\xEF\xBB\xBF{\"task_id\": \"bom\"}",
      // A NUL ends nothing: after the object it is a fault, as in a string.
      std::string("{\"task_id\": \"n\"}\0", 17),
      std::string("{\"task_id\": \"n\"}\0 {\"x\"", 22),
      std::string("{\"task_id\": \"n\0\"}", 17),
      // Faults inside a member that normalisation never reads still make the file bad JSON.
      R"({"task_id": "n", "realtime_results": [{"text": "\ud800"}]})",
      "{\"task_id\": \"n\", \"realtime_results\": [\"\xFF\"]}",
      "{\"task_id\": \"n\", \"realtime_results\": [\"a\tb\"]}",
      R"({"task_id": "n", "realtime_results": [01]})",
      // Deep nesting is judged by the general parser.
      R"({"task_id": "deep", "realtime_results": )" + nested(100, "1") + "}",
      R"({"task_id": "deep", "config": {"engine": )" + nested(80, "") + "}}",
      R"({"task_id": "deep", "realtime_results": )" + nested(300, "") + "}",
  };
  SessionReader reader;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    for (const std::string fallback : {"folder", ""}) {
      const std::string expected =
          outcome([&] { return normalize_task_payload(session_data(text), fallback); });
      EXPECT_EQ(outcome([&] { return reader.text_row(text, fallback); }), expected);
    }
  }
}

}  // namespace
}  // namespace velmora::history::detail
