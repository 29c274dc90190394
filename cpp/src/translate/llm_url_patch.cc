// The no-append rule of LLM clients.
#include "velmora/translate/llm_url_patch.h"

namespace velmora::translate {

std::string no_append_url(std::string_view base_url) {
  const auto end = base_url.find_last_not_of('/');
  return std::string(end == std::string_view::npos ? std::string_view()
                                                   : base_url.substr(0, end + 1));
}

}  // namespace velmora::translate
