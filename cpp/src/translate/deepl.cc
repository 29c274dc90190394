// DeepL translator rules.
#include "velmora/translate/deepl.h"

#include <algorithm>
#include <exception>

#include "velmora/translate/errors.h"
#include "velmora/translate/messages.h"

namespace velmora::translate::deepl {

// The codes are upper-case, and lookups compare them after upper-casing the input.
const std::array<std::string_view, 32> kSupportedLangs{
    "BG", "CS", "DA", "DE", "EL", "EN", "ES", "ET",    "FI",    "FR",     "HU",
    "ID", "IT", "JA", "KO", "LT", "LV", "NB", "NL",    "PL",    "PT",     "RO",
    "RU", "SK", "SL", "SV", "TR", "UK", "ZH", "EN-US", "PT-PT", "ZH-HANT"};

namespace {

// Only ASCII letters are upper-cased; every other byte is kept as it is.
std::string upper(std::string_view code) {
  std::string out(code);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

void check_api_key(bool has_key) {
  if (!has_key) throw TranslationError(std::string(kMissingKey), false);
}

// The request timeout is ten times the retry delay, so a delay of 0.5 gives 5 seconds.
HttpClientOptions client_options(double retry_delay, std::optional<std::string> proxy) {
  return {10.0 * retry_delay, std::move(proxy)};
}

bool is_lang_supported(std::string_view lang_code) {
  const std::string code = upper(lang_code);
  return std::find(kSupportedLangs.begin(), kSupportedLangs.end(), code) != kSupportedLangs.end();
}

// Only "yue" changes on the source side; any other source passes through unchanged. The target is
// upper-cased and mapped, so "pt" becomes "PT-PT" and "yue" becomes "ZH-HANT".
std::pair<std::string, std::string> convert_lang(std::string_view source_lang,
                                                 std::string_view target_lang) {
  std::string source = source_lang == "yue" ? "zh" : std::string(source_lang);
  std::string target = upper(target_lang);
  if (target == "EN") {
    target = "EN-US";
  } else if (target == "PT") {
    target = "PT-PT";
  } else if (target == "YUE") {
    target = "ZH-HANT";
  }
  return {std::move(source), std::move(target)};
}

std::string translate_text(Client& client, const std::string& text, std::string_view source,
                           std::string_view target) {
  // The check upper-cases the target, so lower-case codes pass it, but the target string sent to
  // the client is the unmodified one.
  if (!is_lang_supported(target)) {
    throw TranslationError(messages::deepl_unsupported_target(target), false);
  }
  std::optional<std::string> source_sent;
  // "auto" sends no source language at all.
  if (source != "auto") source_sent = std::string(source);
  try {
    return client.translate_text(text, source_sent, std::string(target));
  } catch (const ClientFailure& failure) {
    // The quota is a kind of library failure too; it is told apart first.
    switch (failure.kind()) {
      case FailureKind::kQuotaExceeded:
        // throw_with_nested keeps the ClientFailure as the nested cause. Because it never returns,
        // no case falls through to the next one.
        std::throw_with_nested(TranslationError(messages::kDeeplQuotaExceeded, false));
      case FailureKind::kRetryable:
        std::throw_with_nested(TimeoutError(messages::deepl_timeout(failure.what())));
      case FailureKind::kOther:
        break;
    }
    // kOther leaves the switch and is reported as a general API failure.
    std::throw_with_nested(ApiError(messages::deepl_failed(failure.what())));
  }
}

}  // namespace velmora::translate::deepl
