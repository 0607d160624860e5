// Python values to and from HDF5's numbers, shared by the classes: identifiers read from
// attributes, shapes as tuples of SizeType, and checked arrays of coordinates.
#include "internal.hpp"

namespace nodecore {

PyObject* getshape(int rank, const hsize_t* dims) {
  if (rank <= 0) return PyTuple_New(0);
  ax::Ref out(PyTuple_New(rank));
  if (!out) return nullptr;
  for (int i = 0; i < rank; i++) {
    ax::Ref size_type(ax::global("SizeType"));
    if (!size_type) return nullptr;
    ax::Ref v(PyLong_FromUnsignedLongLong(dims[i]));
    if (!v) return nullptr;
    PyObject* item = PyObject_CallOneArg(size_type.get(), v.get());
    if (!item) return nullptr;
    PyTuple_SET_ITEM(out.get(), i, item);
  }
  return out.release();
}

bool get_hid_attr(PyObject* obj, const char* attr, hid_t* out) {
  ax::Ref v(PyObject_GetAttrString(obj, attr));
  return v && ax::to_hid(v.get(), out);
}

bool index_values(PyObject* o, const char* name, uint64_t n, bool exact, bool non_negative, ax::Values64* out) {
  PyArrayObject* a = ax::ndarray_arg(o, name);
  if (!a) return false;
  bool is_unsigned = PyArray_ISUNSIGNED(a);
  ax::BufSpec rule{.name = name, .type = is_unsigned ? NPY_UINT64 : NPY_INT64, .items = n, .exact = exact};
  // Copied first: what is checked below is what HDF5 is handed.
  if (!out->take(o, rule)) return false;
  if (non_negative && !is_unsigned)
    for (uint64_t i = 0; i < out->size(); i++)
      if ((int64_t)(*out)[i] < 0) {
        PyErr_Format(PyExc_ValueError, "%s holds a negative value", name);
        return false;
      }
  return true;
}

}  // namespace nodecore
