// Argument conversions with the system's own messages. Every method converts through these;
// none calls PyLong_As* directly. Each returns false with the error set on failure.
#pragma once
#include "pyglue.hpp"

#include <cstdint>
#include <hdf5.h>

namespace ax {

bool to_int64(PyObject* o, int64_t* out, const char* tname = "int64_t");
bool to_uint64(PyObject* o, uint64_t* out, const char* tname = "uint64_t");
bool to_int32(PyObject* o, int* out);
bool to_hsize(PyObject* o, hsize_t* out);
bool to_hid(PyObject* o, hid_t* out);
bool to_size(PyObject* o, size_t* out);
bool to_ssize(PyObject* o, Py_ssize_t* out);
// Truth value, as the interpreter sees it.
bool to_bool(PyObject* o, bool* out);

// Builds Python ints.
inline PyObject* from_hsize(hsize_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* from_hid(hid_t v) { return PyLong_FromLongLong(v); }

}  // namespace ax
