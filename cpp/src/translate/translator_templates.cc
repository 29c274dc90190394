// Translator templates: id, name and translator test rules.
#include "velmora/translate/translator_templates.h"

#include "velmora/translate/translator_setup.h"

namespace velmora::translate::templates {

bool valid_template_id(std::string_view id) {
  // For example, "my.tpl" and "" are rejected, while "my_tpl" is accepted.
  return !id.empty() && id.find('.') == std::string_view::npos;
}

std::string unique_template_id(const std::string& base,
                               const std::function<bool(const std::string&)>& taken) {
  std::string id = base;
  // Tries `base`, then base_2, base_3 and so on. If "gpt" and "gpt_2" are taken, the result is
  // "gpt_3". It loops for as long as `taken` keeps answering true.
  for (int n = 2; taken(id); ++n) id = base + "_" + std::to_string(n);
  return id;
}

bool name_taken(std::string_view name, std::string_view exclude_id,
                const std::vector<std::string>& builtin_names,
                const std::vector<NamedTemplate>& templates) {
  for (const std::string& builtin : builtin_names) {
    if (builtin == name) return true;
  }
  for (const NamedTemplate& stored : templates) {
    // Built-in names always clash. A stored template clashes unless its id equals `exclude_id`,
    // and an empty `exclude_id` exempts no template. Unnamed templates never clash.
    if (stored.name && *stored.name == name && (exclude_id.empty() || exclude_id != stored.id)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> test_refusal(std::string_view translator_type, std::string_view api_key,
                                        std::string_view model) {
  // Only DeepL and "llm" are checked, and any other type is never refused. For "llm", a missing
  // key is reported before a missing model.
  if (translator_type == setup::kDeeplType) {
    if (api_key.empty()) return "DeepL 需要 API 密钥";
  } else if (translator_type == "llm") {
    if (api_key.empty()) return "LLM 翻译器需要 API 密钥";
    if (model.empty()) return "LLM 翻译器需要指定模型";
  }
  return std::nullopt;
}

TestOutcome test_outcome(std::string_view translation) {
  const std::string text(translation);
  // Success means the translation contains kTestKeyword. Both outcomes quote the whole
  // translation.
  if (translation.find(kTestKeyword) != std::string_view::npos) {
    return {true, "翻译成功！结果: " + text};
  }
  return {false, "翻译结果不包含期望关键词。结果: " + text};
}

TestOutcome test_failure(std::string_view error) {
  return {false, "翻译失败: " + std::string(error)};
}

}  // namespace velmora::translate::templates
