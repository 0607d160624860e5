// Array's private pieces, shared by its two files: creation and opening (array.cpp) and
// appends, reads and writes (array_io.cpp).
//
// Every buffer handed to HDF5 is checked first, with the shared rule, against what HDF5 will
// read or write through it (element count, item size, one C-contiguous block), so a caller's
// array of the wrong shape or layout fails instead of being over-read or over-written. An
// element with a shape (an HDF5 array type) is several values of the caller's array.
#pragma once
#include <cstdlib>
#include <memory>

#include "datasets.hpp"

namespace nodecore {

inline ArrayObject* arr(PyObject* self) { return (ArrayObject*)self; }
inline LeafObject* leaf(PyObject* self) { return (LeafObject*)self; }
inline PyArrayObject* A(PyObject* o) { return (PyArrayObject*)o; }

using HsizeBuf = std::unique_ptr<hsize_t, ax::FreeDeleter>;

// A zeroed array of n hsize_t (one element at least, so rank 0 has a valid pointer).
inline hsize_t* alloc_dims(int n) {
  hsize_t* p = (hsize_t*)calloc(n > 0 ? (size_t)n : 1, sizeof(hsize_t));
  if (!p) PyErr_NoMemory();
  return p;
}

// Number of elements of `rank` values (an hsize_t product), or false on overflow.
bool product(const hsize_t* v, int rank, hsize_t* out);

// The shared rule for the caller's array of a transfer of `nelem` elements: exactly their
// values, of the values' item size, never Python objects; for references an array of objects,
// one per reference.
bool transfer_rule(const ValueLayout& el, bool reference, hsize_t nelem, bool write, ax::BufSpec* out);

// The array's extent now (extent_now), taken with its lock held and kept as its `dims`; what
// it counted before stays in `was`, for the refusal of a transfer that reaches past the end now.
struct Extent {
  int rank = 0;
  hsize_t was[H5S_MAX_RANK] = {};
  hsize_t now[H5S_MAX_RANK] = {};

  // False, with no error set, when HDF5 cannot tell (the caller raises). `give_back` as
  // extent_now's: only with the lock held alone.
  bool take(PyObject* self, bool give_back);
  bool changed() const;
  // self.shape as found, when it changed; called with no lock held (it may run the caller's
  // code). False with an error set.
  bool publish(PyObject* self) const;
  // The first dimension along which `reach` (one past the last element a transfer touches)
  // lies past the end now, but within what the object counted; -1 when none.
  int cut_below(const hsize_t* reach) const;
  // raise_shorter for that dimension, the shape published first: `lock` is given back.
  PyObject* refuse(ax::ObjectLock& lock, PyObject* self, const char* what, int dim) const;
};

// Python-visible methods of the appends, reads and writes (array_io.cpp), listed in Array's
// method table.
PyObject* array_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_read_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_g_read_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_g_read_coords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_perform_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_g_read_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_g_write_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_g_write_coords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_g_write_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// _g_refresh(seen) (extents.cpp).
PyObject* array_g_refresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace nodecore
