// DeepL translator rules: accepted targets, language codes, the HTTP client's settings and how
// the client's failures become the translator's errors. The client itself (the DeepL library)
// is reached through the Client interface.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/common/error.h"
#include "velmora/translate/http_client.h"

namespace velmora::translate::deepl {

extern const std::array<std::string_view, 32> kSupportedLangs;

inline constexpr std::string_view kMissingKey = "DeepL 翻译器需要 API 密钥";

// Kinds of failure a client reports.
enum class FailureKind {
  kQuotaExceeded,  // the quota is used up
  kRetryable,      // the library marks the failure as worth a retry
  kOther,          // any other failure of the library
};

// Thrown by a Client; the library's own error may be nested in it.
class ClientFailure : public Error {
 public:
  ClientFailure(FailureKind kind, const std::string& text) : Error(text), kind_(kind) {}
  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
};

class Client {
 public:
  virtual ~Client() = default;
  // One text in, its translation out; `source` none lets the service detect the language.
  // Throws ClientFailure for the library's failures; anything else passes through unchanged.
  virtual std::string translate_text(const std::string& text,
                                     const std::optional<std::string>& source,
                                     const std::string& target) = 0;
};

// Throws TranslationError (not retryable) when the key is missing or empty.
void check_api_key(bool has_key);

// The HTTP client the library's requests go through: every phase limited to ten times the
// retry delay, the whole request to four times that, as the Microsoft translator's.
HttpClientOptions client_options(double retry_delay, std::optional<std::string> proxy);

bool is_lang_supported(std::string_view lang_code);

// "yue" as source becomes "zh"; the target is upper-cased and EN, PT, YUE become EN-US, PT-PT,
// ZH-HANT.
std::pair<std::string, std::string> convert_lang(std::string_view source_lang,
                                                 std::string_view target_lang);

// Checks the target, then translates the whole text in one call. Client failures become
// TranslationError (quota, not retryable), TimeoutError (retryable) or ApiError (other).
std::string translate_text(Client& client, const std::string& text, std::string_view source,
                           std::string_view target);

}  // namespace velmora::translate::deepl
