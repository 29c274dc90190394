// Python-style argument binding: the core binds the call, this reads the values.
#include "signature.h"

#include <string>

#include "velmora/common/call_arguments.h"

namespace velmora::pyb {

std::vector<py::object> bind_arguments(const char* function, const std::vector<Param>& params,
                                       const py::args& args, const py::kwargs& kwargs) {
  // The core only learns whether a default exists; the default's value is read back below for
  // kDefault.
  std::vector<CallParam> call_params;
  for (const Param& p : params) {
    call_params.push_back({p.name, p.keyword_only, p.default_value.has_value()});
  }
  std::vector<std::string> keywords;
  std::vector<py::object> keyword_values;
  // keyword_values stays in the same order as keywords, so a keyword index from bind_call picks
  // the matching value.
  for (auto [key, value] : kwargs) {
    keywords.push_back(py::str(key));
    keyword_values.push_back(py::reinterpret_borrow<py::object>(value));
  }
  const std::vector<ArgSource> sources = bind_call(function, call_params, args.size(), keywords);
  std::vector<py::object> values;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // sources is read in params order, one entry per parameter; kPositional indexes args and
    // kKeyword indexes keyword_values.
    switch (sources[i].kind) {
      case ArgSource::kPositional:
        values.push_back(args[sources[i].index]);
        break;
      case ArgSource::kKeyword:
        values.push_back(keyword_values[sources[i].index]);
        break;
      case ArgSource::kDefault:
        values.push_back(*params[i].default_value);
        break;
    }
  }
  return values;
}

}  // namespace velmora::pyb
