// Python values <-> JSON values of the core, with json.dumps's rules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "velmora/common/json.h"

namespace velmora::pyb {
namespace py = pybind11;

// As json.dumps sees a value: dicts (keys str, or int/float/bool/None turned to text), lists
// and tuples, str, int, float, bool, None. Anything else raises Python's TypeError
// "Object of type X is not JSON serializable"; lists and dicts nested deeper than
// json::kMaxDepth raise RecursionError, as json.dumps does for values nested too deep.
json::Value to_json(py::handle value);

// Plain Python values: dict (in the JSON's key order), list, str, int, float, bool, None.
// RecursionError beyond json::kMaxDepth, like to_json.
py::object from_json(const json::Value& value);

// Raises Python's RecursionError "maximum recursion depth exceeded while <doing>": what
// json.dumps raises for a value nested too deep, here for one nested deeper than
// json::kMaxDepth.
[[noreturn]] void raise_too_deep(const std::string& doing);

// json.dumps(value, indent=2, ensure_ascii=False), byte for byte.
std::string dumps_indent2(py::handle value);

}  // namespace velmora::pyb
