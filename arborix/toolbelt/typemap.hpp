// Helpers shared by the type-mapping files of toolbelt (typemap.cpp, enums.cpp).
#pragma once
#include <hdf5.h>

#include "pyglue.hpp"

namespace toolbelt {

// Calls the module-level function `name` (looked up at each call, so a replacement in the
// module takes effect); a new reference or null.
PyObject* call_global(const char* name, PyObject* args, PyObject* kwargs);
// The same, for functions answering an HDF5 identifier.
bool call_global_hid(const char* name, PyObject* args, hid_t* out);
// Name of member i of a compound or enumerated type as a str; HDF5ExtError `failure` when
// HDF5 cannot give it. Null on error.
ax::Ref member_name(hid_t type_id, int i, const char* failure);
using ax::unsupported_class;

}  // namespace toolbelt
