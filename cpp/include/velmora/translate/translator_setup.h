// Translator arguments and proxy: what the stored translator choice and proxy settings turn
// into for the engine's translator set-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::translate::setup {

inline constexpr std::string_view kDeeplType = "deepl";
inline constexpr std::string_view kLlmPrefix = "llm:";
inline constexpr std::string_view kDeeplKeyKey = "translator.deepl.api_key";
inline constexpr std::string_view kTemplateKeyPrefix = "translate.template.";

enum class TranslatorKind {
  kDeepl,        // exactly "deepl"
  kLlmTemplate,  // "llm:" followed by a template id
  kOther,
};

struct TranslatorChoice {
  TranslatorKind kind = TranslatorKind::kOther;
  std::string template_key;  // the template's dotted key, for kLlmTemplate only
};

TranslatorChoice parse_translator_type(std::string_view translator_type);

// "llm" for a custom LLM template's type, the type itself otherwise.
std::string get_actual_translator_type(std::string_view translator_type);

// The LLM settings in their order, each with the default used when the template lacks it.
// llm_base comes after them, only when the template holds a non-empty value; it has no default.
enum class DefaultKind { kText, kTrue };
struct LlmField {
  std::string_view key;
  DefaultKind default_kind;
  std::string_view default_text;
};
inline constexpr std::array<LlmField, 4> kLlmFields{{
    {"llm_provider", DefaultKind::kText, "openai"},
    {"llm_model", DefaultKind::kText, ""},
    {"llm_key", DefaultKind::kText, ""},
    {"openai_append", DefaultKind::kTrue, ""},
}};
inline constexpr std::string_view kLlmBaseKey = "llm_base";

// Log lines; a key is never written into them.
std::string deepl_config_line(bool key_set);
std::string llm_config_line(std::string_view provider, std::string_view model,
                            std::string_view openai_append);

// Stored proxy settings as read from the configuration.
struct ProxySettings {
  bool enabled = false;
  std::string host;
  std::variant<std::int64_t, std::string> port = std::int64_t{0};  // integer or text
};

inline constexpr std::string_view kProxyIncomplete = "代理已启用但配置不完整";

struct ProxyDecision {
  std::optional<std::string> url;  // none: direct connection
  std::optional<std::string> warning;
  std::optional<std::string> info;  // names the proxy with its credentials masked
};

ProxyDecision decide_proxy(const ProxySettings& settings);

// The URL with any user name and password (everything between the scheme and the last "@")
// replaced by "***".
std::string mask_proxy_credentials(std::string_view url);

}  // namespace velmora::translate::setup
