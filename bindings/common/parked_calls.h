// pybind11's own calls into Python park like every other (gil.h, "Taking the interpreter lock
// back while the interpreter finalises"). Every `obj(args...)`, `obj.attr("f")(...)` and
// `obj.call(...)` ends in pybind11's argument collector, whose one C-API call is
// PyObject_Vectorcall (pybind11/cast.h; no other pybind11 header calls it). While pybind11's
// headers are read, that name stands for parked_vectorcall (defined in gil.cc), which makes the
// same call inside the parking frame. So no frame owning a Python reference (the collector's
// packed arguments, the caller's locals) lies between the C-API call and the parking, whoever
// wrote the call.
//
// What this covers: the calls pybind11 makes through its collector, and nothing else. pybind11
// also calls the C API directly, outside the parking frame, where Python code of the object may
// run: py::print (builtins.print through PyObject_Call), py::dict(x) and py::str(x) of an object
// that is not already a dict or a str (dict(x), str(x): a mapping's keys(), a path's __str__),
// py::repr, attribute and item look-ups (.attr(...) without a call, [...], hasattr/getattr),
// iteration (for-range over an object, py::iter), comparisons, isinstance against an ABC,
// number conversions (py::float_, py::int_, casts), implicit conversions, the foreign-type
// conduit's method call, and error_already_set's message and clean-up (which take the lock with
// pybind11's own guard). Code that may run on a worker thread uses the seam of gil.h for the first
// three (pyb::print, pyb::dict_of, pyb::str_of) wherever the object may be one it does not know;
// look-ups on our own modules, dicts and records run no Python code and stay plain.
//
// The renaming only reaches pybind11 code read after it: this header must come before any
// pybind11 header in a translation unit. The build force-includes it (-include) into everything
// that compiles against pybind11 (bindings/CMakeLists.txt), and refuses a unit that read pybind11
// before it; scripts/check-parked-calls checks the built modules' code for a direct call.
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

// The renaming relies on where the pinned pybind11 (requirements.txt) makes its calls.
#if PYBIND11_VERSION_MAJOR != 3 || PYBIND11_VERSION_MINOR != 1 || PYBIND11_VERSION_PATCH != 0
#error \
    "parked_calls.h is checked against pybind11 3.1.0: check the new version's calls into Python (PyObject_Vectorcall and the C-API calls outside its collector) before changing the pin"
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
