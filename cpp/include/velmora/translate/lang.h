// Language table: language codes and their lower-case English names.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::translate {

// Code and name of each of the 100 languages, in the order of the Whisper models' list.
extern const std::array<std::pair<std::string_view, std::string_view>, 100> kLanguages;

// Chinese, Japanese, Korean and Cantonese.
extern const std::array<std::string_view, 4> kCjkLangCodes;

// Lookups take the already lower-cased argument (callers apply the lower-case mapping).
// The name of a code, or "unknown".
std::string get_lang_name(std::string_view lower_code);
// The code of a name, or "xxx".
std::string get_lang_code(std::string_view lower_name);
// Whether the code is one of kCjkLangCodes.
bool is_cjk_lang(std::string_view lower_code);

}  // namespace velmora::translate
