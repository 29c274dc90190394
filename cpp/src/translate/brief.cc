// The "brief" prompt template texts.
#include "velmora/translate/brief.h"

namespace velmora::translate::brief {

// The system message sent with every request.
const std::string_view kSystemInstructions =
    "You are a professional translator.\n"
    "Make translations sound natural to native speakers.\n"
    "Output only the translated text.";

// The caller fills the {source_lang}, {target_lang} and {user_input} placeholders. Triple quotes
// mark the edges of the text to translate.
const std::string_view kUserPromptTemplate =
    "Translate from {source_lang} to {target_lang}.\n"
    "If source language is incorrect, infer it automatically.\n"
    "\n"
    "Text:\n"
    "\"\"\"\n"
    "{user_input}\n"
    "\"\"\"";

// Text for a follow-up request that asks for the whole text to be translated again.
const std::string_view kRetryInstructions =
    "Translation incomplete. Please translate the entire text again.";

}  // namespace velmora::translate::brief
