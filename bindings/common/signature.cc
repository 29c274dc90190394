// Python-style argument binding with Python's TypeError texts.
#include "signature.h"

#include <string>

namespace velmora::pyb {
namespace {

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) out += "and ";
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

std::vector<py::object> bind_arguments(const char* function, const std::vector<Param>& params,
                                       const py::args& args, const py::kwargs& kwargs) {
  const std::string name(function);
  std::size_t positional = 0;
  std::size_t positional_required = 0;
  for (const Param& p : params) {
    if (p.keyword_only) continue;
    ++positional;
    if (!p.default_value) ++positional_required;
  }
  if (args.size() > positional) {
    std::string takes = positional_required == positional
                            ? plural(positional, "positional argument")
                            : "from " + std::to_string(positional_required) + " to " +
                                  plural(positional, "positional argument");
    throw py::type_error(name + "() takes " + takes + " but " + std::to_string(args.size()) +
                         (args.size() == 1 ? " was" : " were") + " given");
  }

  std::vector<py::object> values(params.size());
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (auto [key, value] : kwargs) {
    const std::string keyword = py::str(key);
    bool found = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (keyword != params[i].name) continue;
      if (values[i])
        throw py::type_error(name + "() got multiple values for argument '" + keyword + "'");
      values[i] = py::reinterpret_borrow<py::object>(value);
      found = true;
      break;
    }
    if (!found) {
      throw py::type_error(name + "() got an unexpected keyword argument '" + keyword + "'");
    }
  }

  std::vector<std::string> missing_positional;
  std::vector<std::string> missing_keyword;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (values[i]) continue;
    if (params[i].default_value) {
      values[i] = *params[i].default_value;
    } else {
      (params[i].keyword_only ? missing_keyword : missing_positional).push_back(params[i].name);
    }
  }
  if (!missing_positional.empty()) {
    throw py::type_error(name + "() missing " +
                         plural(missing_positional.size(), "required positional argument") + ": " +
                         quoted_list(missing_positional));
  }
  if (!missing_keyword.empty()) {
    throw py::type_error(name + "() missing " +
                         plural(missing_keyword.size(), "required keyword-only argument") + ": " +
                         quoted_list(missing_keyword));
  }
  return values;
}

}  // namespace velmora::pyb
