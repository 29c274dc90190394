// The "brief" prompt template of LLM translation: short texts for real-time use.
#pragma once

#include <string_view>

namespace velmora::translate::brief {

extern const std::string_view kSystemInstructions;
// Fields: {source_lang}, {target_lang}, {user_input}.
extern const std::string_view kUserPromptTemplate;
extern const std::string_view kRetryInstructions;

inline constexpr std::string_view kTemplateName = "brief";
inline constexpr std::string_view kTemplateDescription = "简洁翻译模板，适用于实时翻译";

}  // namespace velmora::translate::brief
