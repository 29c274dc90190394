// Tests of the translator template rules: ids, names and the translator test's checks.
#include "velmora/translate/translator_templates.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora::translate::templates {
namespace {

TEST(TranslatorTemplates, IdIsOneKeySegment) {
  EXPECT_TRUE(valid_template_id("my_llm"));
  // An id must be non-empty and contain no dot, so it stays one segment of a dotted key.
  for (const char* id : {"", "a.b", "."}) EXPECT_FALSE(valid_template_id(id)) << id;
}

TEST(TranslatorTemplates, GeneratedIdsNeverReplaceAStoredOne) {
  const std::set<std::string> stored = {"x", "x_2", "x_4", "y_2"};
  auto taken = [&](const std::string& id) { return stored.count(id) > 0; };
  // Suffixes are tried from _2 upward: x and x_2 are taken, so x_3 is returned even though x_4
  // exists; y is free, so it stays y despite y_2.
  EXPECT_EQ(unique_template_id("x", taken), "x_3");
  EXPECT_EQ(unique_template_id("y", taken), "y");
}

TEST(TranslatorTemplates, NameRule) {
  const std::vector<std::string> builtin = {"DeepL", "Microsoft"};
  // Template b has no name, so it takes none, while c's empty name makes "" taken.
  const std::vector<NamedTemplate> stored = {{"a", "Mine"}, {"b", std::nullopt}, {"c", ""}};
  struct Case {
    const char* name;
    const char* exclude_id;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"DeepL", "", true},   // built-in names stay taken whatever is excluded
      {"DeepL", "a", true},  //
      {"Mine", "", true},    // an empty exclude excludes none
      {"Mine", "a", false},  // renaming a template to its own name
      {"Mine", "c", true},   //
      {"", "", true},        // a template stored with an empty name
      {"Other", "", false},  //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.exclude_id);
    EXPECT_EQ(name_taken(c.name, c.exclude_id, builtin, stored), c.taken);
  }
}

TEST(TranslatorTemplates, TestRefusalsAndOutcomes) {
  struct Refusal {
    const char* type;
    const char* key;
    const char* model;
    std::optional<std::string> refusal;
  };
  // DeepL needs only a key; LLM needs a key, checked first, then a model; Microsoft needs neither.
  const std::vector<Refusal> refusals = {
      {"deepl", "", "m", "DeepL 需要 API 密钥"},
      {"deepl", "k", "", std::nullopt},
      {"llm", "", "", "LLM 翻译器需要 API 密钥"},
      {"llm", "k", "", "LLM 翻译器需要指定模型"},
      {"llm", "k", "m", std::nullopt},
      {"microsoft", "", "", std::nullopt},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.key + "/" + c.model);
    EXPECT_EQ(test_refusal(c.type, c.key, c.model), c.refusal);
  }
  // Success depends on the result containing the expected keyword. An empty result fails, and its
  // message still ends with the (empty) result.
  const TestOutcome found = test_outcome("快速的棕色狐狸");
  EXPECT_TRUE(found.success);
  EXPECT_EQ(found.message, "翻译成功！结果: 快速的棕色狐狸");
  const TestOutcome missing = test_outcome("");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.message, "翻译结果不包含期望关键词。结果: ");
  EXPECT_EQ(test_failure("boom").message, "翻译失败: boom");
}

}  // namespace
}  // namespace velmora::translate::templates
