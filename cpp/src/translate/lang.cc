// Language table: the code and name lists and their lookups.
#include "velmora/translate/lang.h"

#include <algorithm>

namespace velmora::translate {

// The table holds 100 pairs, and both lookups scan it in order. Codes are mostly two letters, but
// "haw" and "yue" have three. Names are lowercase and may hold a space, as "haitian creole" does.
// Matching is exact and case-sensitive, so callers pass lowercase text.
const std::array<std::pair<std::string_view, std::string_view>, 100> kLanguages{{
    {"en", "english"},        {"zh", "chinese"},     {"de", "german"},        {"es", "spanish"},
    {"ru", "russian"},        {"ko", "korean"},      {"fr", "french"},        {"ja", "japanese"},
    {"pt", "portuguese"},     {"tr", "turkish"},     {"pl", "polish"},        {"ca", "catalan"},
    {"nl", "dutch"},          {"ar", "arabic"},      {"sv", "swedish"},       {"it", "italian"},
    {"id", "indonesian"},     {"hi", "hindi"},       {"fi", "finnish"},       {"vi", "vietnamese"},
    {"he", "hebrew"},         {"uk", "ukrainian"},   {"el", "greek"},         {"ms", "malay"},
    {"cs", "czech"},          {"ro", "romanian"},    {"da", "danish"},        {"hu", "hungarian"},
    {"ta", "tamil"},          {"no", "norwegian"},   {"th", "thai"},          {"ur", "urdu"},
    {"hr", "croatian"},       {"bg", "bulgarian"},   {"lt", "lithuanian"},    {"la", "latin"},
    {"mi", "maori"},          {"ml", "malayalam"},   {"cy", "welsh"},         {"sk", "slovak"},
    {"te", "telugu"},         {"fa", "persian"},     {"lv", "latvian"},       {"bn", "bengali"},
    {"sr", "serbian"},        {"az", "azerbaijani"}, {"sl", "slovenian"},     {"kn", "kannada"},
    {"et", "estonian"},       {"mk", "macedonian"},  {"br", "breton"},        {"eu", "basque"},
    {"is", "icelandic"},      {"hy", "armenian"},    {"ne", "nepali"},        {"mn", "mongolian"},
    {"bs", "bosnian"},        {"kk", "kazakh"},      {"sq", "albanian"},      {"sw", "swahili"},
    {"gl", "galician"},       {"mr", "marathi"},     {"pa", "punjabi"},       {"si", "sinhala"},
    {"km", "khmer"},          {"sn", "shona"},       {"yo", "yoruba"},        {"so", "somali"},
    {"af", "afrikaans"},      {"oc", "occitan"},     {"ka", "georgian"},      {"be", "belarusian"},
    {"tg", "tajik"},          {"sd", "sindhi"},      {"gu", "gujarati"},      {"am", "amharic"},
    {"yi", "yiddish"},        {"lo", "lao"},         {"uz", "uzbek"},         {"fo", "faroese"},
    {"ht", "haitian creole"}, {"ps", "pashto"},      {"tk", "turkmen"},       {"nn", "nynorsk"},
    {"mt", "maltese"},        {"sa", "sanskrit"},    {"lb", "luxembourgish"}, {"my", "myanmar"},
    {"bo", "tibetan"},        {"tl", "tagalog"},     {"mg", "malagasy"},      {"as", "assamese"},
    {"tt", "tatar"},          {"haw", "hawaiian"},   {"ln", "lingala"},       {"ha", "hausa"},
    {"ba", "bashkir"},        {"jw", "javanese"},    {"su", "sundanese"},     {"yue", "cantonese"},
}};

// is_cjk_lang matches these four codes exactly, so "ZH" or "zh-Hans" does not count as CJK.
const std::array<std::string_view, 4> kCjkLangCodes{"zh", "ja", "ko", "yue"};

// Returns the name of the first pair whose code equals `lower_code`. For example, "de" gives
// "german", while "DE" or "" reaches the fallback.
std::string get_lang_name(std::string_view lower_code) {
  for (const auto& [code, name] : kLanguages) {
    if (code == lower_code) return std::string(name);
  }
  // "unknown" is not a name in the table, so passing it on to get_lang_code yields "xxx".
  return "unknown";
}

// Reverse lookup: the whole name must match, so "haitian" alone does not find "ht".
std::string get_lang_code(std::string_view lower_name) {
  // Names are unique, so the first match is also the one a name-to-code map built in table
  // order would keep.
  for (const auto& [code, name] : kLanguages) {
    if (name == lower_name) return std::string(code);
  }
  // "xxx" is not a code in the table, so callers can tell a miss from a real code.
  return "xxx";
}

bool is_cjk_lang(std::string_view lower_code) {
  return std::find(kCjkLangCodes.begin(), kCjkLangCodes.end(), lower_code) != kCjkLangCodes.end();
}

}  // namespace velmora::translate
