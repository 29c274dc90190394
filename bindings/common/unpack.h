// `a, b, ... = value` in C++: the items of an iterable with Python's own errors.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <vector>

namespace velmora::pyb {
namespace py = pybind11;

// The `count` items of `value`, as Python's unpacking assignment takes them. Raises TypeError
// "cannot unpack non-iterable X object", ValueError "not enough values to unpack (expected N,
// got M)" or "too many values to unpack (expected N)"; errors of the iteration itself pass
// through. Needs the GIL.
std::vector<py::object> unpack(py::handle value, std::size_t count);

template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
  std::vector<py::object> items = unpack(value, N);
  std::array<py::object, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = std::move(items[i]);
  return out;
}

}  // namespace velmora::pyb
