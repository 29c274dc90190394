// User-visible texts of the translators: error messages callers match on and log lines, each
// message with arguments a function returning the whole sentence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velmora/common/message_text.h"

namespace velmora::translate::messages {

using Text = std::string_view;

// DeepL.
inline std::string deepl_unsupported_target(Text target) {
  // The target code is appended after the fixed prefix exactly as passed, with no mapping to a
  // name.
  return concat({"DeepL 不支持目标语言: ", target});
}
// A plain constant rather than a function, because this message takes no argument.
inline constexpr const char* kDeeplQuotaExceeded = "DeepL 配额已用尽";
inline std::string deepl_timeout(Text error) { return concat({"DeepL 翻译超时: ", error}); }
inline std::string deepl_failed(Text error) { return concat({"DeepL 翻译失败: ", error}); }

// Microsoft.
inline std::string microsoft_http_status(Text status, Text excerpt) {
  return concat({"微软翻译 HTTP ", status, ": ", excerpt});
}
inline std::string microsoft_not_json(Text excerpt) {
  return concat({"微软翻译返回非 JSON: ", excerpt});
}
inline std::string microsoft_request_failed(Text error) {
  return concat({"微软翻译请求失败: ", error});
}
inline std::string microsoft_failed(Text error) { return concat({"微软翻译失败: ", error}); }
inline std::string microsoft_bad_structure(Text kind) {
  return concat({"微软翻译返回结构异常: ", kind});
}
// Both counts go through std::to_string, so requested 3 and returned 2 read "请求 3 条, 返回 2 条".
inline std::string microsoft_count_mismatch(std::size_t requested, std::size_t returned) {
  return concat({"微软翻译返回条数与请求不一致: 请求 ", std::to_string(requested), " 条, 返回 ",
                 std::to_string(returned), " 条"});
}
inline std::string microsoft_result(Text text) { return concat({"微软翻译结果: ", text}); }

// Translator setup.
inline std::string deepl_config(bool key_set) {
  // Only a word for set or not set is chosen from key_set, so the key itself never reaches the
  // log.
  return concat({"DeepL 翻译器配置: api_key=", key_set ? "已设置" : "未设置"});
}
inline std::string llm_config(Text provider, Text model, Text openai_append) {
  return concat({"LLM 翻译器配置: provider=", provider, ", model=", model,
                 ", openai_append=", openai_append});
}
// The URL is written as given, so callers must mask any credentials in it before passing it.
inline std::string using_proxy(Text masked_url) { return concat({"使用代理: ", masked_url}); }

}  // namespace velmora::translate::messages
