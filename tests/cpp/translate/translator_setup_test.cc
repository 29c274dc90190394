// Proxy URL rules and credential masking.
#include "velmora/translate/translator_setup.h"

#include <gtest/gtest.h>

namespace velmora::translate::setup {
namespace {

TEST(ProxyUrl, Rules) {
  struct Case {
    const char* name;
    ProxySettings settings;
    std::optional<std::string> url;
    bool warned;
  };
  const Case cases[] = {
      {"off", {false, "127.0.0.1", std::int64_t{8080}}, std::nullopt, false},
      {"port zero", {true, "127.0.0.1", std::int64_t{0}}, std::nullopt, true},
      {"empty port text", {true, "127.0.0.1", std::string()}, std::nullopt, true},
      {"empty host", {true, "", std::int64_t{8080}}, std::nullopt, true},
      {"plain host", {true, "127.0.0.1", std::int64_t{8080}}, "http://127.0.0.1:8080", false},
      {"port text kept", {true, "h", std::string("0")}, "http://h:0", false},
      {"https kept", {true, "https://h", std::int64_t{1}}, "https://h:1", false},
      {"other scheme", {true, "socks5://h", std::int64_t{1}}, "http://socks5://h:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyDecision decision = decide_proxy(c.settings);
    EXPECT_EQ(decision.url, c.url);
    EXPECT_EQ(decision.warning.has_value(), c.warned);
    EXPECT_EQ(decision.info.has_value(), c.url.has_value());
  }
}

TEST(ProxyUrl, CredentialsAreMaskedInTheLogLineOnly) {
  // The URL keeps the credentials and only the info line hides them; masking replaces everything
  // up to the last @, so "u:p@ss" is hidden whole.
  const ProxyDecision decision = decide_proxy({true, "u:p@ss@h", std::int64_t{3128}});
  EXPECT_EQ(decision.url, "http://u:p@ss@h:3128");
  EXPECT_EQ(decision.info, "使用代理: http://***@h:3128");
  EXPECT_EQ(mask_proxy_credentials("http://h:1"), "http://h:1");
  // Without a scheme, and with a slash among the credentials, the part up to the @ is still
  // masked.
  EXPECT_EQ(mask_proxy_credentials("u:p/q@h:1"), "***@h:1");
}

TEST(TranslatorType, Parsing) {
  // Type names are case-sensitive; an "llm:" prefix maps its id to a template key, and with an
  // empty id the actual type is plain "llm".
  EXPECT_EQ(parse_translator_type("llm:abc").template_key, "translate.template.abc");
  EXPECT_EQ(parse_translator_type("deepl").kind, TranslatorKind::kDeepl);
  EXPECT_EQ(parse_translator_type("DeepL").kind, TranslatorKind::kOther);
  EXPECT_EQ(get_actual_translator_type("llm:"), "llm");
  EXPECT_EQ(get_actual_translator_type("llm"), "llm");
}

}  // namespace
}  // namespace velmora::translate::setup
