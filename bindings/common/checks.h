// Argument checks with Python's own strictness: each runs before any work and raises
// TypeError naming the argument.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::pyb {
namespace py = pybind11;

// Name of the value's type, as Python prints it ("NoneType", "PosixPath").
std::string type_name(py::handle value);

// Raises TypeError "<name> must be <expected>, not <type>".
[[noreturn]] void raise_kind(const char* name, const char* expected, py::handle value);

// Exactly a text: str (or a subclass); not bytes, not a path object, not None.
std::string require_str(py::handle value, const char* name);
// None or a text.
std::optional<std::string> optional_str(py::handle value, const char* name);

// A text or a path object (os.PathLike giving str); returns the file-system text.
std::string require_str_or_path(py::handle value, const char* name);
std::optional<std::string> optional_str_or_path(py::handle value, const char* name);

// A mapping whose keys are all texts. Returns the object itself (no copy).
py::object require_str_map(py::handle value, const char* name);
// None or such a mapping; None comes back as None.
py::object optional_str_map(py::handle value, const char* name);

// Any real number (int, float, bool, or a numbers.Real); returned as a double.
double require_number(py::handle value, const char* name);
std::optional<double> optional_number(py::handle value, const char* name);

// An int that is not a bool, unless allow_bool.
std::int64_t require_int(py::handle value, const char* name, bool allow_bool = false);
std::optional<std::int64_t> optional_int(py::handle value, const char* name,
                                         bool allow_bool = false);

// Any value judged by its truth, as `if value:` would.
bool truth(py::handle value);

}  // namespace velmora::pyb

namespace velmora::pyb {

// A count given as any real number: an int is taken exactly (ValueError beyond 64 bits),
// another number loses its fraction (toward zero); anything else is a TypeError naming the
// argument.
std::int64_t require_whole_number(py::handle value, const char* name);

}  // namespace velmora::pyb
