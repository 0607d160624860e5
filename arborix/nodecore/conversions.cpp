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

const hsize_t* index_values(PyObject* o, const char* name, uint64_t n, bool exact, bool non_negative) {
  PyArrayObject* a = ax::ndarray_arg(o, name);
  if (!a) return nullptr;
  bool is_unsigned = PyArray_ISUNSIGNED(a);
  ax::BufSpec rule{.name = name, .type = is_unsigned ? NPY_UINT64 : NPY_INT64, .items = n, .exact = exact};
  if (!ax::checked_buffer(o, rule)) return nullptr;
  const hsize_t* v = (const hsize_t*)PyArray_DATA(a);
  if (non_negative && !is_unsigned)
    for (uint64_t i = 0; i < n; i++)
      if ((int64_t)v[i] < 0) {
        PyErr_Format(PyExc_ValueError, "%s holds a negative value", name);
        return nullptr;
      }
  return v;
}

}  // namespace nodecore
