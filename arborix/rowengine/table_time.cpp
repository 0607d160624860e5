// Time columns: their stored form (packed seconds and microseconds, in the byte order they
// were stored in) and their in-memory form (float seconds in the host's order), converted in
// place in a record buffer after each read and before each write.
#include <algorithm>

#include "table.hpp"
#include "utils.h"

namespace rowengine {
namespace {

// Calls `swap(path)` for each time column whose descriptor carries a stored byte order
// (_byteorder, set when the table was opened) other than the host's; -1 with an error set.
template <class Swap>
int each_foreign_time_column(TableObject* self, Swap swap) {
  PyObject* s = (PyObject*)self;
  ax::Ref paths(getattr(s, AX_NAME("colpathnames")));
  ax::Ref coltypes(paths ? getattr(s, AX_NAME("coltypes")) : nullptr);
  ax::Ref coldescrs(coltypes ? getattr(s, AX_NAME("coldescrs")) : nullptr);
  ax::Ref it(coldescrs ? PyObject_GetIter(paths.get()) : nullptr);
  if (!it) return -1;
  while (PyObject* raw = PyIter_Next(it.get())) {
    ax::Ref path(raw);
    ax::Ref ct(PyObject_GetItem(coltypes.get(), path.get()));
    if (!ct) return -1;
    if (!PyUnicode_Check(ct.get()) || (PyUnicode_CompareWithASCIIString(ct.get(), "time32") != 0 &&
                                       PyUnicode_CompareWithASCIIString(ct.get(), "time64") != 0))
      continue;
    ax::Ref d(PyObject_GetItem(coldescrs.get(), path.get()));
    if (!d) return -1;
    ax::Ref bo(PyObject_GetAttrString(d.get(), "_byteorder"));
    if (!bo) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      continue;  // a table made here stores its time members in the host's order
    }
    ax::Ref plat(ax::global("platform_byteorder"));
    if (!plat) return -1;
    int eq = PyObject_RichCompareBool(bo.get(), plat.get(), Py_EQ);
    if (eq < 0) return -1;
    if (eq) continue;
    if (swap(path.get()) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// get_nested_field(recarr, path): the view of one column.
PyObject* column_of(PyObject* gnf, PyArrayObject* recarr, PyObject* path) {
  return PyObject_CallFunctionObjArgs(gnf, (PyObject*)recarr, path, nullptr);
}

// Swaps the bytes of the column `path` in the first n records of recarr, in place.
int swap_head(PyObject* gnf, PyArrayObject* recarr, PyObject* path, hsize_t n) {
  ax::Ref col(column_of(gnf, recarr, path));
  ax::Ref head(col ? PySequence_GetSlice(col.get(), 0, (Py_ssize_t)std::min<hsize_t>(n, PY_SSIZE_T_MAX)) : nullptr);
  ax::Ref swapped(head ? PyObject_CallMethod(head.get(), "byteswap", "O", Py_True) : nullptr);
  return swapped ? 0 : -1;
}

PyObject* convert_types_native(TableObject* self, PyArrayObject* recarr, hsize_t nrecords, int sense) {
  PyObject* s = (PyObject*)self;
  ax::Ref gnf(ax::global("get_nested_field"));
  if (!gnf) return nullptr;
  // After a read, the words of a time column stored in the other order are swapped before
  // they are unpacked, in the records read only: the rest of the buffer is the caller's.
  if (sense == 1 && each_foreign_time_column(self, [&](PyObject* path) {
        return swap_head(gnf.get(), recarr, path, nrecords);
      }) < 0)
    return nullptr;
  ax::Ref names(getattr(s, AX_NAME("_time64colnames")));
  ax::Ref it(names ? PyObject_GetIter(names.get()) : nullptr);
  if (!it) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    ax::Ref path(raw);
    ax::Ref col(column_of(gnf.get(), recarr, path.get()));
    if (!col || !ax::ndarray_arg(col.get(), "column")) return nullptr;
    ax::Ref r(vt(self)->_convert_time64_(self, (PyArrayObject*)col.get(), nrecords, sense));
    if (!r) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyObject* convert_time64_(TableObject*, PyArrayObject* column, hsize_t nrecords, int sense) {
  npy_intp n = PyArray_NDIM(column) > 0 ? PyArray_DIM(column, 0) : 0;
  if (n == 0) return ax::raise_exc(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  // The words are rewritten in place, one record after the other: the view must be
  // writeable, of 8-byte raw values, packed within each record.
  ax::BufSpec want{"column"};
  want.write = true;
  want.itemsize = 8;
  want.raw = true;
  want.layout = ax::Layout::StridedRows;
  if (!ax::checked_buffer((PyObject*)column, want)) return nullptr;
  // The words of the first nrecords records only, and never past the view.
  if (nrecords > (hsize_t)n) nrecords = (hsize_t)n;
  npy_intp k = PyArray_SIZE(column) / n;
  npy_intp stride = PyArray_STRIDE(column, 0);
  conv_float64_timeval32(PyArray_DATA(column), 0, (size_t)stride, (int64_t)nrecords, (uint64_t)k, sense);
  Py_RETURN_NONE;
}

// Through the internal table: a Python redefinition of _convert_types wins.
PyObject* convert_types_slot(TableObject* self, PyArrayObject* recarr, hsize_t nrecords, int sense) {
  PyTypeObject* tp = Py_TYPE(self);
  if (tp->tp_dictoffset != 0 || (tp->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT))) {
    ax::Ref m(getattr((PyObject*)self, AX_NAME("_convert_types")));
    if (!m) return nullptr;
    // The method table holds the entry point that wraps table_convert_types.
    if (!(PyCFunction_Check(m.get()) &&
          PyCFunction_GET_FUNCTION(m.get()) == (PyCFunction)(void (*)(void))&ax::Entry<table_convert_types>::call))
      return PyObject_CallFunction(m.get(), "OKi", (PyObject*)recarr, (unsigned long long)nrecords, sense);
  }
  return convert_types_native(self, recarr, nrecords, sense);
}

PyObject* table_convert_types(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_convert_types", args, nargs, kwnames, {"recarr", "nrecords", "sense"}, 3, a)) return nullptr;
  hsize_t n;
  int sense;
  if (!ax::to_int32(a[2], &sense) || !ax::ndarray_arg(a[0], "recarr") || !ax::to_hsize(a[1], &n)) return nullptr;
  return convert_types_native(T(self), (PyArrayObject*)a[0], n, sense);
}

// Time columns keep their stored byte order in the memory record type, so HDF5 does not
// reorder them. Once _convert_types has packed the times of the first n records in host order
// (in place, as callers expect), those records go to HDF5 as they are, or, when time columns
// are stored in the other order, as a copy with those columns swapped: the caller's records
// stay in host order.
ax::Ref to_stored_form(TableObject* t, PyArrayObject* recarr, hsize_t n) {
  ax::Ref r(vt(t)->_convert_types(t, recarr, n, 0));
  if (!r) return {};
  ax::Ref out = ax::Ref::borrow((PyObject*)recarr);
  ax::Ref gnf;
  bool copied = false;
  int rc = each_foreign_time_column(t, [&](PyObject* path) {
    if (!copied) {
      ax::Ref head(PySequence_GetSlice((PyObject*)recarr, 0, (Py_ssize_t)std::min<hsize_t>(n, PY_SSIZE_T_MAX)));
      out = head ? ax::Ref(PyArray_NewCopy((PyArrayObject*)head.get(), NPY_CORDER)) : ax::Ref();
      gnf = out ? ax::Ref(ax::global("get_nested_field")) : ax::Ref();
      if (!gnf) return -1;
      copied = true;
    }
    return swap_head(gnf.get(), (PyArrayObject*)out.get(), path, n);
  });
  return rc < 0 ? ax::Ref() : out;
}

}  // namespace rowengine
