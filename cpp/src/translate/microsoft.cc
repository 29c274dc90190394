// Microsoft translator: request, answer checks and line-by-line assembly.
#include "velmora/translate/microsoft.h"

#include <exception>
#include <vector>

#include "velmora/translate/errors.h"
#include "velmora/translate/messages.h"

namespace velmora::translate::microsoft {

namespace {

// Caps the excerpt of a failed response body in error messages. It is counted in output
// characters, and each undecodable byte counts as one.
constexpr std::size_t kExcerptChars = 200;

// Length of the UTF-8 sequence starting at `i`, or 0 when it is not a valid one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Precondition: `i < s.size()`. Only the lead byte is read before the length is known.
  const unsigned char b = byte(i);
  std::size_t n = 0;
  // `low` and `high` bound only the second byte. Later bytes must lie in 0x80–0xBF.
  unsigned char low = 0x80, high = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    // With an E0 lead, the second byte must be at least 0xA0. This rejects overlong three-byte
    // forms of code points below U+0800.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    // With an F0 lead, the second byte must be at least 0x90, which rejects overlong four-byte
    // forms. With F4, it is capped at 0x8F, so nothing above U+10FFFF decodes.
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    // C0, C1, continuation bytes 0x80–0xBF and 0xF5–0xFF cannot start a sequence.
    return 0;
  }
  // A sequence cut short by the end of `s` is invalid, not read past the end.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Code points that Python's str.strip() removes.
bool is_space(char32_t c) {
  // The set includes the 0x1C–0x1F separators and U+3000, so an ideographic space at either end is
  // removed.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[k]));
  };
  if (n == 1) return b(i);
  if (n == 2) return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
  if (n == 3) return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
}

// White space removed at both ends, as Python's str.strip() does (input is valid UTF-8).
std::string strip(std::string_view s) {
  // Trimming works on whole code points, and the result is then cut from the original bytes. Each
  // undecodable byte counts as one point of length 1.
  std::vector<std::pair<std::size_t, std::size_t>> points;  // offset, length
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) n = 1;
    points.emplace_back(i, n);
    i += n;
  }
  std::size_t first = 0, last = points.size();
  while (first < last && is_space(decode_at(s, points[first].first, points[first].second))) ++first;
  while (last > first && is_space(decode_at(s, points[last - 1].first, points[last - 1].second)))
    --last;
  // Empty input, or input made only of spaces, gives an empty string.
  if (first == last) return {};
  const std::size_t begin = points[first].first;
  const std::size_t end = points[last - 1].first + points[last - 1].second;
  return std::string(s.substr(begin, end - begin));
}

// The textual form of a "text" member that is not a string.
std::string text_of(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  // True, false and null are spelled as Python prints them. Integers, arrays and objects fall
  // through to compact JSON.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return json::float_repr(value.get<double>());
  return json::dumps_compact(value);
}

// Truth of a JSON value as Python judges the decoded value.
bool truthy(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return false;
    case json::Value::value_t::boolean:
      return value.get<bool>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return value.get<std::int64_t>() != 0;
    case json::Value::value_t::number_float:
      return value.get<double>() != 0.0;
    default:
      // Strings, arrays and objects are truthy only when non-empty, so "", [] and {} are all
      // false.
      return !value.empty();
  }
}

// Splits on '\n' only and keeps empty pieces. For example, "a\n\nb" gives ["a", "", "b"], "a\n"
// gives ["a", ""], and a '\r' stays at the end of its line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Only "yue" and "zh" are renamed, to "zh-Hant" and "zh-Hans". Every other code passes through
// unchanged.
std::string code_of(std::string_view code) {
  if (code == "yue") return "zh-Hant";
  if (code == "zh") return "zh-Hans";
  return std::string(code);
}

}  // namespace

HttpClientOptions client_options(double retry_delay, std::optional<std::string> proxy) {
  // The first option is ten times `retry_delay`, so a delay of 1.5 gives 15.0.
  return {10.0 * retry_delay, std::move(proxy)};
}

std::pair<std::string, std::string> convert_lang(std::string_view source_lang,
                                                 std::string_view target_lang) {
  return {code_of(source_lang), code_of(target_lang)};
}

std::string text_excerpt(std::string_view body, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  // Stops after `max_chars` output characters. With max_chars 2, the body "ab\xFF" gives "ab", and
  // "\xFFa" gives U+FFFD followed by "a".
  for (std::size_t i = 0; i < body.size() && chars < max_chars; ++chars) {
    const std::size_t n = utf8_sequence(body, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that does not decode
      ++i;
    } else {
      out.append(body.substr(i, n));
      i += n;
    }
  }
  return out;
}

json::Value json_or_raise(const HttpResponse& response, const log::Logger& logger) {
  // The status is checked before parsing, so a non-200 answer fails even when its body is valid
  // JSON.
  if (response.status != 200) {
    const std::string excerpt = text_excerpt(response.body, kExcerptChars);
    const std::string status = std::to_string(response.status);
    const std::string message = messages::microsoft_http_status(status, excerpt);
    log::emit(logger, log::Level::kDebug, message);
    throw ApiError(message);
  }
  try {
    return json::parse(response.body);
  } catch (const std::exception&) {
    const std::string excerpt = text_excerpt(response.body, kExcerptChars);
    const std::string message = messages::microsoft_not_json(excerpt);
    log::emit(logger, log::Level::kDebug, message);
    // The parse failure stays reachable as the nested exception of the ApiError.
    std::throw_with_nested(ApiError(message));
  }
}

std::string translate_text(HttpClient& client, const std::string& url, std::string_view text,
                           std::string_view source, std::string_view target,
                           const log::Logger& logger) {
  // Empty text is returned at once, without a request.
  if (text.empty()) return std::string(text);
  // The endpoint detects the language from an empty "from" and answers "auto" with 400.
  const std::string from = (source.empty() || source == "auto") ? "" : std::string(source);
  // Each line is one array element, so each answer item can be matched back to its line by index.
  const std::vector<std::string> lines = split_lines(text);

  json::Value body = json::Value::array();
  for (const auto& line : lines) body.push_back(line);
  HttpRequest request;
  request.url = url;
  request.query = {{"from", from}, {"to", std::string(target)}, {"isEnterpriseClient", "false"}};
  request.headers = {{"User-Agent", std::string(kUaChrome)}, {"Content-Type", "application/json"}};
  // Compact dump without ASCII escaping. Invalid UTF-8 in a line is replaced rather than raising.
  request.body = body.dump(-1, ' ', false, json::Value::error_handler_t::replace);

  json::Value answer;
  // The ApiError handler comes before the std::exception one, so errors from json_or_raise pass
  // through unchanged. RequestError and TimeoutError both become a TimeoutError that nests the
  // original.
  try {
    answer = json_or_raise(client.post(request), logger);
  } catch (const RequestError& e) {
    std::throw_with_nested(TimeoutError(messages::microsoft_request_failed(e.what())));
  } catch (const TimeoutError& e) {
    std::throw_with_nested(TimeoutError(messages::microsoft_request_failed(e.what())));
  } catch (const ApiError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(ApiError(messages::microsoft_failed(e.what())));
  }

  if (!answer.is_array())
    throw ApiError(messages::microsoft_bad_structure(json::python_type_name(answer)));
  // A count mismatch is only a warning. Lines with no matching item keep their source text.
  if (answer.size() != lines.size()) {
    log::emit(logger, log::Level::kWarning,
              messages::microsoft_count_mismatch(lines.size(), answer.size()));
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    // The source line is kept when the item is missing or is not an object. It is also kept when
    // "translations" is absent, empty, not an array, or starts with a non-object.
    std::string result = lines[i];
    if (i < answer.size() && answer[i].is_object()) {
      const json::Value& item = answer[i];
      const auto translations = item.find("translations");
      // `truthy` runs first, so `[0]` is only read from a non-empty array.
      if (translations != item.end() && truthy(*translations) && translations->is_array() &&
          (*translations)[0].is_object()) {
        const json::Value& first = (*translations)[0];
        const auto member = first.find("text");
        // A first translation without "text" turns the line into an empty string instead of
        // keeping the source.
        result = member == first.end() ? std::string() : strip(text_of(*member));
      }
    }
    joined += result;
  }
  log::emit(logger, log::Level::kDebug, messages::microsoft_result(joined));
  return joined;
}

}  // namespace velmora::translate::microsoft
