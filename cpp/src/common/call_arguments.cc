// Python's argument binding and its TypeError texts.
#include "velmora/common/call_arguments.h"

#include "velmora/common/error.h"

namespace velmora {
namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With two names the separator is a single space, so the "and " added below gives 'a' and 'b'.
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) out += "and ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// For example, plural(1, "argument") gives "1 argument" and plural(2, "argument") gives "2
// arguments".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

// Returns, for each parameter, where its value comes from. Parameters left to their defaults keep
// a default-constructed ArgSource. Keyword-only parameters are not counted among the accepted
// positional ones.
std::vector<ArgSource> bind_call(const std::string& function, const std::vector<CallParam>& params,
                                 std::size_t positional, const std::vector<std::string>& keywords) {
  std::size_t accepted = 0;
  std::size_t required = 0;
  for (const CallParam& p : params) {
    if (p.keyword_only) continue;
    ++accepted;
    if (!p.has_default) ++required;
  }
  if (positional > accepted) {
    // For example, three positional parameters, one of them with a default, called with 4
    // arguments gives "f() takes from 2 to 3 positional arguments but 4 were given".
    const std::string takes = required == accepted ? plural(accepted, "positional argument")
                                                   : "from " + std::to_string(required) + " to " +
                                                         plural(accepted, "positional argument");
    throw KindError(function + "() takes " + takes + " but " + std::to_string(positional) +
                    (positional == 1 ? " was" : " were") + " given");
  }

  std::vector<ArgSource> sources(params.size());
  std::vector<bool> given(params.size(), false);
  for (std::size_t i = 0; i < positional; ++i) {
    sources[i] = {ArgSource::kPositional, i};
    given[i] = true;
  }
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const std::string& keyword = keywords[k];
    std::size_t i = 0;
    while (i < params.size() && params[i].name != keyword) ++i;
    if (i == params.size()) {
      throw KindError(function + "() got an unexpected keyword argument '" + keyword + "'");
    }
    if (given[i])
      throw KindError(function + "() got multiple values for argument '" + keyword + "'");
    sources[i] = {ArgSource::kKeyword, k};
    given[i] = true;
  }

  std::vector<std::string> missing_positional;
  std::vector<std::string> missing_keyword;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (given[i] || params[i].has_default) continue;
    (params[i].keyword_only ? missing_keyword : missing_positional).push_back(params[i].name);
  }
  // Missing positional arguments are reported before missing keyword-only ones; only the first
  // non-empty group is raised.
  if (!missing_positional.empty()) {
    throw KindError(function + "() missing " +
                    plural(missing_positional.size(), "required positional argument") + ": " +
                    quoted_list(missing_positional));
  }
  if (!missing_keyword.empty()) {
    throw KindError(function + "() missing " +
                    plural(missing_keyword.size(), "required keyword-only argument") + ": " +
                    quoted_list(missing_keyword));
  }
  return sources;
}

}  // namespace velmora
