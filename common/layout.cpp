#include "layout.hpp"

#include <cstring>

#include "h5handle.hpp"

namespace ax {

namespace {

// The element under every level of array type (a copy of the type itself when it is none).
hid_t array_element(hid_t type_id) {
  hid_t level = H5Tcopy(type_id);
  while (level >= 0 && H5Tget_class(level) == H5T_ARRAY) {
    hid_t super = H5Tget_super(level);
    H5Tclose(level);
    level = super;
  }
  return level;
}

bool same_members(PyArray_Descr* dtype, hid_t type_id) {
  PyObject* names = PyDataType_NAMES(dtype);
  PyObject* fields = PyDataType_FIELDS(dtype);
  int n = H5Tget_nmembers(type_id);
  if (n < 0 || !names || !fields || PyTuple_GET_SIZE(names) != n) return false;
  for (int i = 0; i < n; i++) {
    char* cname = H5Tget_member_name(type_id, (unsigned)i);
    if (!cname) return false;
    Ref name(PyUnicode_DecodeUTF8(cname, (Py_ssize_t)strlen(cname), "strict"));
    H5free_memory(cname);
    PyObject* field = name ? PyDict_GetItemWithError(fields, name.get()) : nullptr;  // (dtype, offset[, title])
    Py_ssize_t offset = field && PyTuple_Check(field) && PyTuple_GET_SIZE(field) >= 2
                            ? PyLong_AsSsize_t(PyTuple_GET_ITEM(field, 1))
                            : -1;
    if (offset < 0 || (size_t)offset != H5Tget_member_offset(type_id, (unsigned)i)) {
      PyErr_Clear();
      return false;
    }
    TypeH member(H5Tget_member_type(type_id, (unsigned)i));
    if (!member || !same_layout((PyArray_Descr*)PyTuple_GET_ITEM(field, 0), member.get())) return false;
  }
  return true;
}

// Two elements that are no arrays, of the same size.
bool same_element(PyArray_Descr* dtype, hid_t type_id) {
  H5T_class_t cls = H5Tget_class(type_id);
  if (holds_pointers(type_id)) return false;
  if (PyDataType_HASFIELDS(dtype)) return cls == H5T_COMPOUND && same_members(dtype, type_id);
  // A number, string or bool of that size; a compound only as a complex number's two floats.
  return cls != H5T_COMPOUND || dtype->kind == 'c';
}

}  // namespace

bool holds_pointers(hid_t type_id) {
  switch (H5Tget_class(type_id)) {
    case H5T_VLEN:
    case H5T_REFERENCE:
    case H5T_NO_CLASS:
      return true;
    case H5T_STRING:
      return H5Tis_variable_str(type_id) != 0;
    case H5T_COMPOUND: {
      int n = H5Tget_nmembers(type_id);
      for (int i = 0; i < n; i++) {
        TypeH m(H5Tget_member_type(type_id, (unsigned)i));
        if (!m || holds_pointers(m.get())) return true;
      }
      return n < 0;
    }
    case H5T_ARRAY: {
      TypeH base(H5Tget_super(type_id));
      return !base || holds_pointers(base.get());
    }
    default:
      return false;
  }
}

bool same_layout(PyArray_Descr* dtype, hid_t type_id) {
  if (!dtype || PyDataType_REFCHK(dtype)) return false;
  QuietErrors quiet;
  size_t size = H5Tget_size(type_id);
  if (size == 0 || (size_t)PyDataType_ELSIZE(dtype) != size) return false;
  if (!PyDataType_HASSUBARRAY(dtype) && H5Tget_class(type_id) != H5T_ARRAY) return same_element(dtype, type_id);
  // NumPy folds sub-arrays of sub-arrays into one, HDF5 keeps each level: both are compared by
  // their innermost element, whose count the equal sizes then settle.
  PyArray_Descr* element = PyDataType_HASSUBARRAY(dtype) ? PyDataType_SUBARRAY(dtype)->base : dtype;
  TypeH inner(array_element(type_id));
  if (!inner || PyDataType_HASSUBARRAY(element)) return false;
  size_t esize = H5Tget_size(inner.get());
  return esize != 0 && (size_t)PyDataType_ELSIZE(element) == esize && same_element(element, inner.get());
}

}  // namespace ax
