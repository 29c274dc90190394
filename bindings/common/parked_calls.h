// pybind11's own calls into Python park like every other (gil.h, "Taking the interpreter lock
// back while the interpreter finalises"). Every `obj(args...)`, `obj.attr("f")(...)` and
// `obj.call(...)` ends in unpacking_collector<policy>::call; the explicit specializations
// declared here, one per return value policy, make that same vectorcall inside the parking frame
// (defined in gil.cc). So no frame owning a Python reference (the collector's packed arguments,
// the caller's locals) lies between the C-API call and the parking, whoever wrote the call.
//
// The declarations must come before any use of a call in a translation unit: the build
// force-includes this header (-include) into everything that compiles against pybind11
// (bindings/CMakeLists.txt), so no code can reach the raw call.
#pragma once

#include <pybind11/pybind11.h>

// The specializations replace a private member of pybind11 3.1: another version may have moved
// the call elsewhere, or changed the member; check it before changing this guard.
#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1
#error "parked_calls.h replaces pybind11 3.1's unpacking_collector::call; check the new version"
#endif
static_assert(static_cast<int>(pybind11::return_value_policy::reference_internal) == 6,
              "parked_calls.h covers the seven return value policies of pybind11 3.1");

#define VELMORA_PARKED_COLLECTOR_CALL(policy) \
  template <>                                 \
  object unpacking_collector<return_value_policy::policy>::call(PyObject* ptr) const

namespace pybind11::detail {
VELMORA_PARKED_COLLECTOR_CALL(automatic);
VELMORA_PARKED_COLLECTOR_CALL(automatic_reference);
VELMORA_PARKED_COLLECTOR_CALL(take_ownership);
VELMORA_PARKED_COLLECTOR_CALL(copy);
VELMORA_PARKED_COLLECTOR_CALL(move);
VELMORA_PARKED_COLLECTOR_CALL(reference);
VELMORA_PARKED_COLLECTOR_CALL(reference_internal);
}  // namespace pybind11::detail
