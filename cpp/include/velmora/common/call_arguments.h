// How a call's arguments fill a function's parameters, as Python binds them, with Python's own
// TypeError texts ("f() missing 1 required keyword-only argument: 'x'").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora {

struct CallParam {
  std::string name;
  bool keyword_only = false;
  bool has_default = false;
};

// Where one parameter's value comes from: the positional argument or the keyword argument at
// `index`, or the parameter's default.
struct ArgSource {
  enum Kind { kPositional, kKeyword, kDefault };
  Kind kind = kDefault;
  std::size_t index = 0;
};

// Binds `positional` positional arguments and the keyword arguments named `keywords` (in call
// order) to `params` (positional-or-keyword ones first, then keyword-only ones) as Python binds
// a call of `function`; one source per parameter, in order. Throws KindError with Python's texts
// for too many positional arguments and for missing, unexpected or repeated arguments.
std::vector<ArgSource> bind_call(const std::string& function, const std::vector<CallParam>& params,
                                 std::size_t positional, const std::vector<std::string>& keywords);

}  // namespace velmora
