// Argument checks with Python's own strictness: each runs before any work and raises
// TypeError naming the argument. Values pybind11's casters cannot take (a text with a lone
// surrogate, an int beyond 64 bits) fail here with the error Python itself would give.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace velmora::pyb {
namespace py = pybind11;

// Name of the value's type, as Python prints it ("NoneType", "PosixPath").
std::string type_name(py::handle value);

// Raises TypeError "<name> must be <expected>, not <type>".
[[noreturn]] void raise_kind(const char* name, const char* expected, py::handle value);

// --- Texts -------------------------------------------------------------------------------

// The UTF-8 bytes of a str. A lone surrogate raises UnicodeEncodeError, as str.encode() does.
std::string utf8_of(py::handle text);

// A str of UTF-8 bytes that may hold file names in other encodings: such bytes become
// surrogate escapes (for log lines and messages that quote paths).
py::str text_of(const std::string& utf8);

// Exactly a text: str (or a subclass); not bytes, not a path object, not None.
std::string require_str(py::handle value, const char* name);
// None or a text.
std::optional<std::string> optional_str(py::handle value, const char* name);

// --- Paths -------------------------------------------------------------------------------
// A path crosses into the core as the file-system bytes os.fsencode gives (so a name that is
// not valid UTF-8, which Python holds as surrogate escapes, names the same file) and comes
// back through path_str, as os.fsdecode does.

// A text or a path object (os.PathLike giving str); returns the file-system bytes.
std::string require_str_or_path(py::handle value, const char* name);
std::optional<std::string> optional_str_or_path(py::handle value, const char* name);

// Exactly a text naming a path (path objects refused); returns the file-system bytes.
std::string require_path_str(py::handle value, const char* name);

// The Python text of a file-system path the core returns (os.fsdecode).
py::str path_str(const std::string& path);

// pathlib.Path(value), and the pathlib.Path of a path the core returns.
py::object path_object(py::handle value);
py::object path_object(const std::string& path);

// --- Maps --------------------------------------------------------------------------------

// A dict or any other collections.abc.Mapping.
bool is_mapping(py::handle value);

// A mapping whose keys are all texts. Returns the object itself (no copy).
py::object require_str_map(py::handle value, const char* name);
// None or such a mapping; None comes back as None.
py::object optional_str_map(py::handle value, const char* name);

// Exactly a dict (a subclass too); TypeError naming the argument otherwise.
py::dict require_dict(py::handle value, const char* name);

// --- Numbers -----------------------------------------------------------------------------

// Any real number (int, float, bool, or a numbers.Real); returned as a double.
double require_number(py::handle value, const char* name);
// None or such a number.
std::optional<double> optional_number(py::handle value, const char* name);

// Integers, one family:
//   require_int           exactly an int (a bool only when allow_bool): a declared integer.
//   whole_number          an int as it is, any other real number cut toward zero as int()
//                         does (OverflowError for infinity, ValueError for NaN); a Python int
//                         of any size, for values handed on to Python.
//   require_whole_number  the same rule, as a 64-bit value.
//   narrow_int<T>         a 64-bit value as a smaller or unsigned C integer.
// Anything that is not a number is a TypeError naming the argument. A value outside the C
// type is OverflowError with CPython's text ("Python int too large to convert to C long").
std::int64_t require_int(py::handle value, const char* name, bool allow_bool = false);
// `expected` words the TypeError ("<name> must be <expected>, not <type>").
py::int_ whole_number(py::handle value, const char* name, const char* expected = "a number");
std::int64_t require_whole_number(py::handle value, const char* name,
                                  const char* expected = "a number");

// The value of a Python int as 64 bits, or OverflowError.
std::int64_t int64_of(py::handle python_int);
// The value of a Python int as 64 bits, a value beyond them clamped to the nearest end: for a
// limit compared with counts that 64 bits always hold, where Python's unbounded int compares
// the same way and so refuses nothing.
std::int64_t clamped_int64(py::handle python_int);

// Raises OverflowError "Python int too large to convert to C <c_type>", or, for a negative
// value bound for an unsigned type, "can't convert negative int to unsigned".
[[noreturn]] void raise_int_overflow(const char* c_type);
[[noreturn]] void raise_negative_to_unsigned();

template <typename T>
constexpr const char* c_type_name() {
  if constexpr (std::is_same_v<T, short>) return "short";
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, unsigned short>) return "unsigned short";
  if constexpr (std::is_same_v<T, unsigned int>) return "unsigned int";
  if constexpr (std::is_unsigned_v<T>) return "unsigned long";
  return "long";
}

template <typename T>
T narrow_int(std::int64_t value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_unsigned_v<T>) {
    if (value < 0) raise_negative_to_unsigned();
    if (static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
      raise_int_overflow(c_type_name<T>());
    }
  } else if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
    raise_int_overflow(c_type_name<T>());
  }
  return static_cast<T>(value);
}

// --- Truth -------------------------------------------------------------------------------

// Any value judged by its truth, as `if value:` would.
bool truth(py::handle value);

}  // namespace velmora::pyb
