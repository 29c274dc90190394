// Tests of the selection shorthands: legacy aliases, the default model of a kind, and which key
// of an older task configuration names its model.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/model_service/service.h"

namespace velmora::model_service {
namespace {

using Opt = std::optional<std::string>;

// The inputs of `expand_selection` come first, then the id, distribution and engine expected in
// the request afterwards.
struct ExpandCase {
  const char* name;
  Opt model_id, distribution, engine, kind, legacy;
  std::string want_id;
  Opt want_distribution, want_engine;
};

TEST(ExpandSelection, AliasesAndDefaults) {
  // The defaults are, in order, the asr model id, the default engine and the vad model id.
  const SelectionDefaults defaults{"asr-default", "default-engine", "vad-default"};
  // Without an id, the kind picks the default, and the asr default is taken when no kind is given.
  // The alias "small" replaces both id and distribution with whisper-small / pywhispercpp-ggml.
  // The engine becomes the default engine only when none is named.
  const ExpandCase cases[] = {
      {"named model kept", "m", "d", "e", "asr", {}, "m", "d", "e"},
      {"no id takes the asr default", {}, "d", {}, {}, {}, "asr-default", "d", {}},
      {"no id of kind vad takes the vad default", {}, {}, {}, "vad", {}, "vad-default", {}, {}},
      {"alias wins over id and distribution, default engine",
       "m",
       "d",
       {},
       "asr",
       "small",
       "whisper-small",
       "pywhispercpp-ggml",
       "default-engine"},
      {"alias keeps a named engine",
       {},
       {},
       "e",
       {},
       "small",
       "whisper-small",
       "pywhispercpp-ggml",
       "e"},
  };
  for (const auto& c : cases) {
    Request request;
    request.distribution = c.distribution;
    request.engine = c.engine;
    request.kind = c.kind;
    // The model id is passed beside the request. The chosen id is written into `request.model_id`.
    expand_selection(request, c.model_id, c.legacy, defaults);
    EXPECT_EQ(request.model_id, c.want_id) << c.name;
    EXPECT_EQ(request.distribution, c.want_distribution) << c.name;
    EXPECT_EQ(request.engine, c.want_engine) << c.name;
  }
}

TEST(ExpandSelection, UnknownAliasIsRefusedByExactText) {
  // Aliases match by exact text, so a changed case, a leading space and the empty text are all
  // refused.
  for (const char* alias : {"medium", "Small", " small", ""}) {
    Request request;
    try {
      expand_selection(request, "m", alias, {"a", "e", "v"});
      ADD_FAILURE() << "no error for alias '" << alias << "'";
    } catch (const UnknownLegacyAlias& e) {
      EXPECT_EQ(e.alias(), alias);
      EXPECT_EQ(std::string(e.what()), "旧模型别名 `" + std::string(alias) + "` 已不再支持。");
    }
    // The request keeps its empty id even though "m" was passed, so the refusal comes before any
    // field is written.
    EXPECT_EQ(request.model_id, "") << "request changed for alias '" << alias << "'";
  }
}

TEST(TaskConfigAliasKey, OwnPairOnlyWhenBothAreNamed) {
  struct Case {
    std::vector<std::string> named;
    const char* want;
    std::vector<std::string> asked;
  };
  // Both `model_id` and `distribution` named gives null, meaning the config's own pair, and only
  // those two are asked. An id without a distribution moves on to "model". Without an id, the
  // distribution is never asked. If neither "model" nor the pair is found, the answer is
  // "model_size" even when that key is absent.
  const Case cases[] = {
      {{"model_id", "distribution", "model"}, nullptr, {"model_id", "distribution"}},
      {{"model_id", "model"}, "model", {"model_id", "distribution", "model"}},
      {{"distribution"}, "model_size", {"model_id", "model"}},
      {{}, "model_size", {"model_id", "model"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const char* got = task_config_alias_key([&](const char* key) {
      asked.push_back(key);
      return std::find(c.named.begin(), c.named.end(), key) != c.named.end();
    });
    // A null answer is shown as "<own>".
    const std::string label = c.want ? c.want : "<own>";
    EXPECT_EQ(got ? std::string(got) : "<own>", label);
    EXPECT_EQ(asked, c.asked) << label;
  }
}

TEST(TaskConfigModel, OwnModelOrTheAliasText) {
  using Texts = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Texts config;
    TaskConfigModel want;
    std::vector<std::string> read;  // "key as name", in order
  };
  // The own pair reads `model_id`, `distribution` and `engine` under their own names and leaves
  // `legacy_model` unset. Otherwise only the alias key is read, as `legacy_model`. With nothing
  // named, "model_size" is still read and comes back empty, so every field stays unset.
  const Case cases[] = {
      {"own model",
       {{"model_id", "m"}, {"distribution", "d"}, {"engine", "e"}, {"model", "small"}},
       {"m", "d", "e", std::nullopt},
       {"model_id as model_id", "distribution as distribution", "engine as engine"}},
      {"model alias",
       {{"model_id", "m"}, {"model", "small"}},
       {{}, {}, {}, "small"},
       {"model as legacy_model"}},
      {"size alias",
       {{"model_size", "small"}},
       {{}, {}, {}, "small"},
       {"model_size as legacy_model"}},
      {"nothing named", {}, {}, {"model_size as legacy_model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto find = [&](const char* key) {
      return std::find_if(c.config.begin(), c.config.end(),
                          [&](const auto& item) { return item.first == key; });
    };
    std::vector<std::string> read;
    const TaskConfigModel got =
        task_config_model([&](const char* key) { return find(key) != c.config.end(); },
                          [&](const char* key, const char* name) -> std::optional<std::string> {
                            read.push_back(std::string(key) + " as " + name);
                            const auto it = find(key);
                            if (it == c.config.end()) return std::nullopt;
                            return it->second;
                          });
    EXPECT_EQ(got.model_id, c.want.model_id);
    EXPECT_EQ(got.distribution, c.want.distribution);
    EXPECT_EQ(got.engine, c.want.engine);
    EXPECT_EQ(got.legacy_model, c.want.legacy_model);
    EXPECT_EQ(read, c.read);
  }
}

}  // namespace
}  // namespace velmora::model_service
