// toolbelt's table of native functions: the signature texts under which they are published
// and the pointer types an importing module binds them to, e.g.
//     toolbelt::natives::get_native_type_t get_native_type;
//     ax::bind("toolbelt", "get_native_type", toolbelt::natives::kGetNativeType, &get_native_type);
#pragma once
#include <hdf5.h>

#include "numpy_api.hpp"

namespace toolbelt::natives {

// The capsule names; a module built against other texts refuses the binding.
inline constexpr const char kCstrToPystr[] = "PyObject *(char const *)";
inline constexpr const char kGetNativeType[] = "hid_t (hid_t)";
inline constexpr const char kMallocDims[] = "hsize_t *(PyObject *)";
inline constexpr const char kLoadReference[] = "int (hid_t, hobj_ref_t *, size_t, PyArrayObject *)";

// NUL-terminated UTF-8 to a new str; null with the decoding error set.
using cstr_to_pystr_t = PyObject* (*)(const char*);
// The in-memory type for a stored type (new identifier, the caller closes it), or -1.
using get_native_type_t = hid_t (*)(hid_t);
// A sequence of sizes as a malloc'ed hsize_t array (the caller frees it); null for an
// empty sequence (no error set) or on error (error set).
using malloc_dims_t = hsize_t* (*)(PyObject*);
// Loads, for each element i of the object array, the dataset that refbuf[i] points to as
// a one-item list holding a new array; 0, or -1 with an error set.
using load_reference_t = int (*)(hid_t, hobj_ref_t*, size_t, PyArrayObject*);

}  // namespace toolbelt::natives

namespace toolbelt {

// The functions themselves, defined in toolbelt (natives.cpp); other modules bind them.
PyObject* cstr_to_pystr(const char* s);
hid_t get_native_type(hid_t type_id);
hsize_t* malloc_dims(PyObject* seq);
int load_reference(hid_t dataset_id, hobj_ref_t* refbuf, size_t item_size, PyArrayObject* nparr);

}  // namespace toolbelt
