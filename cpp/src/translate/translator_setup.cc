// Translator arguments and proxy URL rules.
#include "velmora/translate/translator_setup.h"

#include "velmora/translate/messages.h"

namespace velmora::translate::setup {

TranslatorChoice parse_translator_type(std::string_view translator_type) {
  if (translator_type == kDeeplType) return {TranslatorKind::kDeepl, {}};
  if (translator_type.starts_with(kLlmPrefix)) {
    // The id is everything after the prefix, possibly empty.
    return {
        TranslatorKind::kLlmTemplate,
        std::string(kTemplateKeyPrefix) + std::string(translator_type.substr(kLlmPrefix.size()))};
  }
  return {TranslatorKind::kOther, {}};
}

std::string get_actual_translator_type(std::string_view translator_type) {
  if (translator_type.starts_with(kLlmPrefix)) return "llm";
  return std::string(translator_type);
}

std::string deepl_config_line(bool key_set) { return messages::deepl_config(key_set); }

std::string llm_config_line(std::string_view provider, std::string_view model,
                            std::string_view openai_append) {
  return messages::llm_config(provider, model, openai_append);
}

namespace {

bool port_missing(const std::variant<std::int64_t, std::string>& port) {
  if (const auto* number = std::get_if<std::int64_t>(&port)) return *number == 0;
  return std::get<std::string>(port).empty();
}

std::string port_text(const std::variant<std::int64_t, std::string>& port) {
  if (const auto* number = std::get_if<std::int64_t>(&port)) return std::to_string(*number);
  return std::get<std::string>(port);  // a port stored as text goes in unchanged
}

}  // namespace

ProxyDecision decide_proxy(const ProxySettings& settings) {
  ProxyDecision decision;
  if (!settings.enabled) return decision;
  if (settings.host.empty() || port_missing(settings.port)) {
    decision.warning = std::string(kProxyIncomplete);
    return decision;
  }
  std::string host = settings.host;
  if (!host.starts_with("http://") && !host.starts_with("https://")) host = "http://" + host;
  decision.url = host + ":" + port_text(settings.port);
  // The returned URL keeps its credentials; the log line never shows them.
  decision.info = messages::using_proxy(mask_proxy_credentials(*decision.url));
  return decision;
}

std::string mask_proxy_credentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t rest = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // A proxy URL has no path, and a password may hold "@" or even an unescaped "/": everything
  // before the last "@" is taken as credentials, so none of them can leak.
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < rest) return std::string(url);
  std::string masked(url.substr(0, rest));
  masked.append("***").append(url.substr(at));
  return masked;
}

}  // namespace velmora::translate::setup
