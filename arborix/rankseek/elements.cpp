// What an HDF5 read into a NumPy array needs of that array: the element type of the
// memory type it reads in, and room for what it writes.
#include "h5handle.hpp"
#include "rankseek.hpp"

namespace rankseek {

namespace {

bool is_native(hid_t t) { return H5Tget_order(t) == H5Tget_order(H5T_NATIVE_INT); }

// The NumPy type number of a plain native number type, or -1.
int numpy_type_of(hid_t t, size_t size) {
  switch (H5Tget_class(t)) {
    case H5T_INTEGER: {
      if (size > 1 && !is_native(t)) return -1;
      bool s = H5Tget_sign(t) == H5T_SGN_2;
      switch (size) {
        case 1: return s ? NPY_INT8 : NPY_UINT8;
        case 2: return s ? NPY_INT16 : NPY_UINT16;
        case 4: return s ? NPY_INT32 : NPY_UINT32;
        case 8: return s ? NPY_INT64 : NPY_UINT64;
      }
      return -1;
    }
    case H5T_FLOAT:
      if (size == 2 && is_native(t) && H5Tget_precision(t) == 16) return NPY_HALF;
      if (H5Tequal(t, H5T_NATIVE_FLOAT) > 0) return NPY_FLOAT;
      if (H5Tequal(t, H5T_NATIVE_DOUBLE) > 0) return NPY_DOUBLE;
      if (H5Tequal(t, H5T_NATIVE_LDOUBLE) > 0) return NPY_LONGDOUBLE;
      return -1;
    default:
      return -1;
  }
}

}  // namespace

ax::BufSpec elements_of(hid_t type_id, const char* name, uint64_t items) {
  ax::BufSpec s{name};
  s.write = true;
  s.raw = true;
  s.items = items;
  // A closed or invalid type leaves the width open: the read itself then fails.
  ax::QuietErrors quiet;
  size_t size = H5Tget_size(type_id);
  if (size == 0) return s;
  s.type = numpy_type_of(type_id, size);
  s.itemsize = (Py_ssize_t)size;
  return s;
}

}  // namespace rankseek
