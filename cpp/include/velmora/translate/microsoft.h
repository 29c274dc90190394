// Microsoft translator: the Edge translation endpoint, one request per text, answered line by
// line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/common/json.h"
#include "velmora/common/log.h"
#include "velmora/translate/http_client.h"

namespace velmora::translate::microsoft {

inline constexpr std::string_view kUaChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/123.0.0.0 Safari/537.36";
inline constexpr std::string_view kTranslateUrl =
    "https://edge.microsoft.com/translate/translatetext";

// The client of one translator: every phase limited to ten times the retry delay.
HttpClientOptions client_options(double retry_delay, std::optional<std::string> proxy);

// Service codes of a (source, target) pair: "yue" is sent as "zh-Hant", "zh" as "zh-Hans".
std::pair<std::string, std::string> convert_lang(std::string_view source_lang,
                                                 std::string_view target_lang);

// The decoded JSON of an answer. A status other than 200 throws ApiError "微软翻译 HTTP <status>:
// <excerpt>", a body that is not JSON ApiError "微软翻译返回非 JSON: <excerpt>" with the decoding
// error nested; the excerpt is the body's first 200 characters. Each case is logged at debug.
json::Value json_or_raise(const HttpResponse& response, const log::Logger& logger);

// Translates `text` line by line in one request to `url`. An empty text makes no request.
// Throws TimeoutError for a transport failure, ApiError for any other failure (the caught one
// nested), ApiError for an answer that is not an array. Lines the answer lacks come back as
// sent; surplus items are ignored, both with a warning.
std::string translate_text(HttpClient& client, const std::string& url, std::string_view text,
                           std::string_view source, std::string_view target,
                           const log::Logger& logger);

// The body as text (invalid UTF-8 replaced by U+FFFD), at most `max_chars` code points.
std::string text_excerpt(std::string_view body, std::size_t max_chars);

}  // namespace velmora::translate::microsoft
