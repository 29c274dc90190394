// Translator templates: the rules of the custom LLM translator templates the settings page
// stores (ids, names) and of the page's translator test (what a test needs, what it reports).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::translate::templates {

// The configuration table of the templates, one sub-table per template id.
inline constexpr std::string_view kTemplateKey = "translate.template";

// Whether `id` may name a template: it is one segment of a dotted key, so it is not empty and
// holds no "." (which would nest tables).
bool valid_template_id(std::string_view id);

// `base`, or the first of base_2, base_3, ... that `taken` does not hold: a new template never
// replaces a stored one.
std::string unique_template_id(const std::string& base,
                               const std::function<bool(const std::string&)>& taken);

// A stored template's id and name (none when the template has no name).
struct NamedTemplate {
  std::string id;
  std::optional<std::string> name;
};

// The name rule: `name` is taken by a built-in translator, or by a template other than
// `exclude_id` (an empty `exclude_id` excludes none).
bool name_taken(std::string_view name, std::string_view exclude_id,
                const std::vector<std::string>& builtin_names,
                const std::vector<NamedTemplate>& templates);

// The test request: a fixed English sentence whose translation must hold the keyword.
inline constexpr std::string_view kTestText = "The quick brown fox jumps over the lazy dog";
inline constexpr std::string_view kTestKeyword = "狐";
inline constexpr std::string_view kTestSourceLang = "en";
inline constexpr std::string_view kTestTargetLang = "zh";

// Why a test of these fields cannot run, or nothing when it can: DeepL needs a key; an LLM
// translator needs a key and a model. Other types need neither.
std::optional<std::string> test_refusal(std::string_view translator_type, std::string_view api_key,
                                        std::string_view model);

// What a finished test reports.
struct TestOutcome {
  bool success = false;
  std::string message;
};

// The outcome of a translation (the first text of the result, "" when there is none): success
// when it holds the keyword anywhere.
TestOutcome test_outcome(std::string_view translation);

// The outcome of a test that failed with `error` (the error's text).
TestOutcome test_failure(std::string_view error);

}  // namespace velmora::translate::templates
