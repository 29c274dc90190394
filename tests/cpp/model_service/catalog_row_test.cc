// Tests of the model page's catalog rows: the key order, what the install status overrides,
// the percent rules, the row order and the item lookup.
#include "velmora/model_service/catalog_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/common/error.h"

namespace velmora::model_service {
namespace {

// Hooks that show what they were given: texts are marked, sizes and keys spelled out.
CatalogRowHooks hooks() {
  // The three hooks are the text translator, the size formatter and the model key builder. They
  // mark text as "<Name>", write 2048 as "size 2048" and join the ids as "m|d|e", so each row
  // field shows which hook made it.
  return {
      [](const std::string& text) { return "<" + text + ">"; },
      [](const Value& size) { return "size " + json::dumps_compact(size); },
      [](const std::string& id, const std::string& distribution, const std::string& engine) {
        return id + "|" + distribution + "|" + engine;
      },
  };
}

// The row turns the integer `downloadable` 1 into true. The download of 50 out of 200 gives the 25
// percent, and `installed` false gives the "not_installed" status.
Value item() {
  return {{"model_id", "m"},
          {"distribution", "d"},
          {"engine", "e"},
          {"kind", "asr"},
          {"family", "f"},
          {"display_name", "Name"},
          {"description", ""},
          {"language_support", {{"mode", "multi"}}},
          {"artifact_size", 2048},
          {"downloadable", 1},
          {"installed", false},
          {"install_dir", "/x"},
          {"download", {{"current_size", 50}, {"target_size", 200}, {"filename", "a.bin"}}}};
}

// Walks the object in its own iteration order. The expected key list below is not sorted, so the
// comparison depends on `Value` keeping insertion order.
std::vector<std::string> keys(const Value& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(CatalogRow, KeysInOrderAndWhatTheItemSays) {
  // A null status means no install status overrides the item.
  const Value row = catalog_row(item(), nullptr, hooks());
  // Several fields appear in both camelCase and snake_case. The whole list is compared, so adding,
  // dropping or moving any key in `catalog_row` fails this test.
  EXPECT_EQ(
      keys(row),
      (std::vector<std::string>{
          "modelId",      "model_id",    "distribution", "engine",          "displayName",
          "display_name", "description", "downloadable", "installed",       "status",
          "download",     "lastError",   "last_error",   "languageSupport", "language_support",
          "kind",         "family",      "artifactSize", "artifact_size",   "percent",
          "filename",     "detail",      "install_dir",  "entry_path",      "modelKey"}));
  EXPECT_EQ(row["displayName"], "<Name>");
  EXPECT_EQ(row["description"], "");  // empty texts are not translated
  EXPECT_EQ(row["downloadable"], true);
  EXPECT_EQ(row["status"], "not_installed");
  // 50 / 200 × 100 = 25.0.
  EXPECT_EQ(row["percent"], 25.0);
  EXPECT_EQ(row["filename"], "a.bin");
  // `detail` carries the item's whole download object, not only its sizes.
  EXPECT_EQ(row["detail"], item()["download"]);
  EXPECT_EQ(row["artifactSize"], "size 2048");
  EXPECT_EQ(row["install_dir"], "/x");
  // Neither the item nor a status names an entry path, so the row holds null.
  EXPECT_TRUE(row["entry_path"].is_null());
  EXPECT_EQ(row["modelKey"], "m|d|e");
  // An empty override is no override.
  EXPECT_EQ(catalog_row(item(), Value::object(), hooks()), row);
}

TEST(CatalogRow, InstallStatusOverridesTheItem) {
  // Each case holds an install status and the percent, filename, install_dir and status text the
  // row must show under it.
  struct Case {
    const char* name;
    Value status;
    double percent;
    const char* filename;
    Value install_dir;
    const char* state;
  };
  // First case: `installed` true gives 100 and the filename comes from `detail`, but the status
  // text stays "not_installed" because no "status" key is given. Second: a recorded 40 beats the
  // item's 25, and an explicit null install_dir replaces "/x". Third: 1 of 4 gives 25. In the
  // second and third cases the filename is empty, so the item's "a.bin" is not used once a status
  // is given.
  const std::vector<Case> cases = {
      {"detail stands in for a missing download",
       {{"installed", true}, {"detail", {{"target_size", 10}, {"filename", "b.bin"}}}},
       100.0,
       "b.bin",
       "/x",
       "not_installed"},
      {"a recorded percent wins, a null install_dir is kept",
       {{"percent", 40}, {"install_dir", nullptr}, {"status", "downloading"}},
       40.0,
       "",
       nullptr,
       "downloading"},
      {"a download of its own, the item's sizes unused",
       {{"download", {{"current_size", 1}, {"target_size", 4}}}, {"install_dir", "/y"}},
       25.0,
       "",
       "/y",
       "not_installed"},
  };
  for (const Case& c : cases) {
    // Tags any failure in the loop with the case name.
    SCOPED_TRACE(c.name);
    const Value row = catalog_row(item(), c.status, hooks());
    EXPECT_EQ(row["percent"], c.percent);
    EXPECT_EQ(row["filename"], c.filename);
    EXPECT_EQ(row["install_dir"], c.install_dir);
    EXPECT_EQ(row["status"], c.state);
  }
}

TEST(CatalogRow, RequiredKeysAndLanguageSupport) {
  // Each required key is removed in turn. The row must throw `MissingKeyError` whose text is that
  // key in single quotes.
  for (const char* key : {"model_id", "distribution", "engine", "kind", "family"}) {
    Value broken = item();
    broken.erase(key);
    try {
      catalog_row(broken, nullptr, hooks());
      // Reached only if the row was built without the key.
      ADD_FAILURE() << key;
    } catch (const MissingKeyError& e) {
      EXPECT_EQ(e.what(), "'" + std::string(key) + "'");
    }
  }
  Value asr = item();
  // An asr item must carry language support, so a null value is refused with
  // `std::invalid_argument`.
  asr["language_support"] = nullptr;
  try {
    catalog_row(asr, nullptr, hooks());
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ASR 模型 `m/d` 缺少 language_support。");
  }
  // The same null is accepted for kind "vad" and comes through as a null `languageSupport`.
  asr["kind"] = "vad";
  EXPECT_TRUE(catalog_row(asr, nullptr, hooks())["languageSupport"].is_null());
}

TEST(CatalogRow, CalculatePercent) {
  struct Case {
    Value download;
    bool installed;
    double percent;
  };
  // Installed gives 100 whatever the sizes, even with none. A target of 0 gives 0 instead of
  // dividing. Sizes are cut to integers before dividing: 300 / 200 = 150, not capped at 100. A
  // null current counts as 0, and the text " 2 " is read as 2, giving 2 / 8 = 25.
  const std::vector<Case> cases = {
      {{{"current_size", 5}, {"target_size", 20}}, true, 100.0},
      {Value::object(), true, 100.0},
      {{{"current_size", 5}, {"target_size", 0}}, false, 0.0},
      {{{"current_size", 50}, {"target_size", 200}}, false, 25.0},
      {{{"current_size", 300}, {"target_size", 200.9}}, false, 150.0},  // cut toward zero
      {{{"current_size", nullptr}, {"target_size", "8"}}, false, 0.0},
      {{{"current_size", " 2 "}, {"target_size", "8"}}, false, 25.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.download.dump());
    EXPECT_EQ(calculate_percent(c.download, c.installed), c.percent);
  }
  // A target text that is not a number throws `std::invalid_argument`, while a non-scalar value
  // throws `KindError`.
  EXPECT_THROW(calculate_percent({{"target_size", "many"}}, false), std::invalid_argument);
  EXPECT_THROW(calculate_percent({{"target_size", {1}}}, false), KindError);
}

TEST(CatalogRow, ProgressPercent) {
  struct Case {
    const char* status;
    double current, total, percent;
  };
  // Only "downloading" and "downloading_detail" compute current / total, giving 1/4 = 25 and 3/4 =
  // 75. A zero total gives 0. "finished" gives 100 even at 0 of 0. "resolving" and
  // "downloading_started" give 0 despite their sizes, so a status sharing the "downloading" prefix
  // does not count.
  const std::vector<Case> cases = {
      {"downloading", 1, 4, 25.0}, {"downloading_detail", 3, 4, 75.0},
      {"downloading", 1, 0, 0.0},  {"finished", 0, 0, 100.0},
      {"resolving", 5, 10, 0.0},   {"downloading_started", 1, 2, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(progress_percent(c.status, c.current, c.total), c.percent);
  }
}

TEST(CatalogRow, RowsSortByShownNameThenDistribution) {
  std::vector<Value> items;
  // The input order is mixed on purpose: same names with different distributions, an upper-case
  // "B", a non-ASCII "é", and two rows equal in name and distribution.
  for (const auto& [name, distribution, engine] :
       std::vector<std::array<const char*, 3>>{{"b", "2", "first"},
                                               {"é", "1", "x"},
                                               {"b", "1", "x"},
                                               {"B", "9", "x"},
                                               {"b", "2", "second"}}) {
    Value i = item();
    i["display_name"] = name;
    i["distribution"] = distribution;
    i["engine"] = engine;
    items.push_back(i);
  }
  std::vector<std::string> order;
  // Each item goes through the same hooks, so the sort sees translated names like "<b>".
  for (const Value& row : catalog_rows(items, hooks())) {
    order.push_back(row["displayName"].get<std::string>() + row["distribution"].get<std::string>() +
                    row["engine"].get<std::string>());
  }
  // "B" comes before "b" and "é" comes last, which matches byte order. Name ties sort by
  // distribution "1" before "2". The two "b"/"2" rows keep their input order, first before second,
  // so the sort is stable.
  EXPECT_EQ(order,
            (std::vector<std::string>{"<B>9x", "<b>1x", "<b>2first", "<b>2second", "<é>1x"}));
}

TEST(CatalogRow, FindItemMatchesTextsExactly) {
  // A numeric `model_id` 5 must not match the text "5", so ids are compared as texts without
  // conversion.
  Value numeric = item();
  numeric["model_id"] = 5;
  Value first = item();
  first["family"] = "first";
  Value second = item();
  second["family"] = "second";
  const std::vector<Value> items = {numeric, first, second};
  // Two items match "m/d/e"; the first one in the list is returned.
  EXPECT_EQ(find_catalog_item(items, "m", "d", "e")["family"], "first");
  try {
    find_catalog_item(items, "5", "d", "e");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The refusal names the three asked ids joined by "/".
    EXPECT_STREQ(e.what(), "未找到模型: 5/d/e");
  }
}

}  // namespace
}  // namespace velmora::model_service
