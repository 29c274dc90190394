// The no-append rule of LLM clients: the base URL is the complete request URL.
#pragma once

#include <string>
#include <string_view>

namespace velmora::translate {

// The base URL without any trailing "/" (all of them); everything else is kept.
std::string no_append_url(std::string_view base_url);

}  // namespace velmora::translate
