// Python-style argument binding for functions that take (*args, **kwargs), with Python's own
// TypeError texts ("f() missing 1 required keyword-only argument: 'x'").
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

namespace velmora::pyb {
namespace py = pybind11;

struct Param {
  const char* name;
  bool keyword_only = false;
  std::optional<py::object> default_value = std::nullopt;  // none: required
};

// Binds `args` and `kwargs` to `params` (positional-or-keyword ones first, then keyword-only
// ones) as Python binds a call of `function`, and returns one value per parameter in order.
// Raises TypeError with Python's texts for too many positional arguments, missing, unexpected
// or repeated arguments.
std::vector<py::object> bind_arguments(const char* function, const std::vector<Param>& params,
                                       const py::args& args, const py::kwargs& kwargs);

}  // namespace velmora::pyb
