// Pieces shared by the files of nodecore that no other module needs.
#pragma once
#include "buffer.hpp"
#include "convert.hpp"
#include "h5handle.hpp"
#include "nodecore.hpp"

namespace nodecore {

// Python-visible methods, one table per class, each in the file named after the class.
extern PyMethodDef file_methods[];
extern PyMethodDef attributeset_methods[];
extern PyMethodDef node_methods[];
extern PyMethodDef group_methods[];
extern PyMethodDef leaf_methods[];
extern PyMethodDef unimplemented_methods[];

// Attribute `attr` of `obj` as an HDF5 identifier (TypeError "an integer is required").
bool get_hid_attr(PyObject* obj, const char* attr, hid_t* out);

// Builds a str from a UTF-8 byte run of known length.
inline PyObject* str_from(const char* s, Py_ssize_t n) { return PyUnicode_DecodeUTF8(s, n, "strict"); }

// Coordinates or bounds that go to HDF5 as hsize_t values: `o` checked with the shared rule
// as one block of at least (`exact`: exactly) `n` 64-bit integers in the machine's order,
// unsigned, or signed as the layer's SizeType is. A signed value has the bits of its hsize_t
// only when it is not negative: `non_negative` refuses negative ones (ValueError). The
// values, or nullptr with an error set.
const hsize_t* index_values(PyObject* o, const char* name, uint64_t n, bool exact, bool non_negative);

// Rank-0 string attribute value as numpy.str_ (UTF-8) or numpy.bytes_ (other sets).
PyObject* string_attr_value(const char* data, Py_ssize_t len, int cset);

// Reads one scalar string attribute of an open object, or None when absent.
PyObject* get_attribute_string_or_none(hid_t node_id, const char* attr_name);

}  // namespace nodecore
