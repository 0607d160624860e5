// Whether memory laid out as a NumPy dtype is what HDF5 writes for a memory type. A read
// moves the bytes of the memory type into the buffer as they are: a field of another size or
// place would take its neighbours' bytes, and a field of Python objects would take raw bytes
// for pointers. Only modules that link HDF5 use this.
#pragma once
#include <hdf5.h>

#include "numpy_api.hpp"

namespace ax {

// True when elements of `type_id` and of `dtype` lie the same way: no Python objects in the
// dtype, the same item size, a record's members at the same offsets with the same names
// (each matching in turn, at every depth), an array's element matching the dtype's sub-array
// element. Never sets an error.
bool same_layout(PyArray_Descr* dtype, hid_t type_id);

// True when HDF5 hands elements of `type_id` out with descriptors or pointers inside, which
// no plain dtype holds: a sequence, a reference or a text of any length, at any depth (a
// record's members, an array's element); true as well when HDF5 cannot tell. Never sets an
// error.
bool holds_pointers(hid_t type_id);

}  // namespace ax
