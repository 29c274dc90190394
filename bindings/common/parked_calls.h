// pybind11's own calls into Python park like every other (gil.h, "Taking the interpreter lock
// back while the interpreter finalises"). Every `obj(args...)`, `obj.attr("f")(...)` and
// `obj.call(...)` ends in pybind11's argument collector, whose one C-API call is
// PyObject_Vectorcall (pybind11/cast.h; no other pybind11 header calls it). While pybind11's
// headers are read, that name stands for parked_vectorcall (defined in gil.cc), which makes the
// same call inside the parking frame. So no frame owning a Python reference (the collector's
// packed arguments, the caller's locals) lies between the C-API call and the parking, whoever
// wrote the call.
//
// The renaming only reaches pybind11 code read after it: this header must come before any
// pybind11 header in a translation unit. The build force-includes it (-include) into everything
// that compiles against pybind11 (bindings/CMakeLists.txt), and refuses a unit that read pybind11
// before it.
#pragma once

// pybind11/detail/common.h, which every pybind11 header includes first, defines the version.
#ifdef PYBIND11_VERSION_MAJOR
#error \
    "parked_calls.h must come before every pybind11 header (compile with -include parked_calls.h)"
#endif
#ifdef PyObject_Vectorcall
#error "parked_calls.h renames PyObject_Vectorcall for pybind11's headers; it is already a macro"
#endif

// Python's headers, and pybind11's configuration, version and namespace macros; no call yet.
#include <pybind11/detail/common.h>

// The renaming relies on where pybind11 3.1 makes its calls; check another version first.
#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1
#error "parked_calls.h renames pybind11 3.1's PyObject_Vectorcall; check the new version"
#endif

namespace velmora::pyb {
// PyObject_Vectorcall(callable, args, nargsf, kwnames), parking the thread when CPython ends it
// inside (gil.cc).
PyObject* parked_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames);
}  // namespace velmora::pyb

#define PyObject_Vectorcall ::velmora::pyb::parked_vectorcall
#include <pybind11/cast.h>
#undef PyObject_Vectorcall

// Marks a unit that read pybind11 through this header (checked by gil.h).
#define VELMORA_PARKED_CALLS 1

#include <pybind11/pybind11.h>
