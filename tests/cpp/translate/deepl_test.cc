// DeepL translator rules over a fake client.
#include "velmora/translate/deepl.h"

#include <gtest/gtest.h>

#include "velmora/translate/errors.h"

namespace velmora::translate::deepl {
namespace {

// Counts calls and records the source it was given. Throws ClientFailure of the chosen kind when
// one is set, and otherwise echoes "target:text" so the tests can see what reached it.
class FakeClient : public Client {
 public:
  std::optional<FailureKind> failure;
  int calls = 0;
  std::optional<std::string> source_seen;
  std::string translate_text(const std::string& text, const std::optional<std::string>& source,
                             const std::string& target) override {
    ++calls;
    source_seen = source;
    if (failure) throw ClientFailure(*failure, "client says no");
    return target + ":" + text;
  }
};

TEST(Deepl, AutoSourceIsLeftToTheService) {
  FakeClient client;
  // The source "auto" reaches the client as nullopt, and multi-line text goes out whole in a
  // single call.
  EXPECT_EQ(translate_text(client, "a\nb", "auto", "ZH"), "ZH:a\nb");
  EXPECT_EQ(client.source_seen, std::nullopt);
  translate_text(client, "a", "en", "ZH");
  EXPECT_EQ(client.source_seen, "en");
}

TEST(Deepl, UnsupportedTargetMakesNoCall) {
  FakeClient client;
  try {
    // AR is refused before any request, with an error that is not retryable; the call count below
    // confirms the client was never used.
    translate_text(client, "a", "en", "AR");
    FAIL() << "no error";
  } catch (const TranslationError& e) {
    EXPECT_STREQ(e.what(), "DeepL 不支持目标语言: AR");
    EXPECT_FALSE(e.retryable());
  }
  EXPECT_EQ(client.calls, 0);
}

TEST(Deepl, ClientFailuresMapToTheTranslatorErrors) {
  FakeClient client;
  client.failure = FailureKind::kQuotaExceeded;
  try {
    // A quota failure becomes a non-retryable TranslationError that carries the ClientFailure
    // nested inside it.
    translate_text(client, "a", "en", "DE");
    FAIL() << "no error";
  } catch (const TranslationError& e) {
    EXPECT_STREQ(e.what(), "DeepL 配额已用尽");
    EXPECT_FALSE(e.retryable());
    EXPECT_THROW(std::rethrow_if_nested(e), ClientFailure);
  }
  client.failure = FailureKind::kRetryable;
  // A retryable failure becomes a TimeoutError, and any other failure an ApiError whose message
  // ends with the client's text.
  EXPECT_THROW(translate_text(client, "a", "en", "DE"), TimeoutError);
  client.failure = FailureKind::kOther;
  try {
    translate_text(client, "a", "en", "DE");
    FAIL() << "no error";
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "DeepL 翻译失败: client says no");
  }
}

TEST(Deepl, Codes) {
  // Sources come back lower-case and targets upper-case: yue becomes zh as the source and ZH-HANT
  // as the target, and a pt target becomes PT-PT.
  EXPECT_EQ(convert_lang("yue", "yue"), std::make_pair(std::string("zh"), std::string("ZH-HANT")));
  EXPECT_EQ(convert_lang("en", "pt"), std::make_pair(std::string("en"), std::string("PT-PT")));
  EXPECT_TRUE(is_lang_supported("zh-hant"));
  EXPECT_FALSE(is_lang_supported("en-gb"));
  EXPECT_THROW(check_api_key(false), TranslationError);
}

}  // namespace
}  // namespace velmora::translate::deepl
