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
#include "fixups.hpp"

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

// Memory of a read's own for `nelem` elements of `itemsize` bytes, released on every path.
// False, with no error set, when it cannot be had: the caller may hold a lock, and raises
// MemoryError once it is given back.
struct ReadBytes {
  std::unique_ptr<unsigned char, ax::FreeDeleter> buf;
  bool make(hsize_t nelem, size_t itemsize) {
    if (itemsize != 0 && nelem > (hsize_t)SIZE_MAX / itemsize) return false;
    size_t n = (size_t)(nelem * itemsize);
    buf.reset((unsigned char*)malloc(n ? n : 1));
    return (bool)buf;
  }
};

// Where a read lands: the caller's array, checked against the elements read (take), or memory
// of the read's own, sized once the lock shows the extent and made into an array after (own,
// made); for references a buffer whose contents are loaded into the array after the
// transfer. What the atom says is read before the array's lock is taken, and the array's
// elements are finished (references loaded, times fixed) after it is given back: both may run
// the caller's code.
struct ReadTarget {
  PyArrayObject* nparr = nullptr;
  ax::Ref held;  // the array, held for the call: NumPy resizes no array others reference
  AtomKinds kinds;
  ValueLayout el;
  ReadBytes bytes;        // the references read
  ax::ArrayBytes owned;   // the elements read into memory of the read's own (own)
  ax::FileH refs_file;    // where the references read are found once the lock is given back
  void* dest = nullptr;

  // The atom's kinds and how an element of the memory type lies in the caller's array.
  bool begin(PyObject* self) {
    return read_atom_kinds(self, &kinds) == 0 && value_layout(leaf(self)->type_id, &el);
  }

  // `arr` as the destination of `nelem` elements.
  bool take(PyArrayObject* arr, hsize_t nelem) {
    ax::BufSpec rule;
    if (!transfer_rule(el, kinds.reference, nelem, true, &rule) || !ax::checked_buffer((PyObject*)arr, rule))
      return false;
    nparr = arr;
    held = ax::Ref::borrow((PyObject*)arr);
    if (kinds.reference && !bytes.make(nelem, el.item_size)) {
      PyErr_NoMemory();
      return false;
    }
    dest = kinds.reference ? (void*)bytes.buf.get() : PyArray_DATA(nparr);
    return true;
  }

  // Memory of the read's own as the destination of `nelem` elements, with the lock held: no
  // Python object is made, not even an error. False when the memory cannot be had: the
  // caller raises MemoryError (out_of_memory) once the lock is given back.
  bool own(hsize_t nelem) {
    if (kinds.reference) {
      if (!bytes.make(nelem, el.item_size)) return false;
      dest = bytes.buf.get();
      return true;
    }
    if (el.item_size != 0 && nelem > (hsize_t)SIZE_MAX / el.item_size) return false;
    if (!owned.make((size_t)(nelem * el.item_size))) return false;
    dest = owned.data();
    return true;
  }

  // After own() and the transfer, with no lock held: the array of `dtype` with `nd` axes of
  // `dims` (the element's own axes after them) holding the `nelem` elements, checked against
  // them with the shared rule before anything reads it. A new reference, or null.
  ax::Ref made(PyArray_Descr* dtype, int nd, const npy_intp* dims, hsize_t nelem) {
    Py_INCREF(dtype);  // stolen by either constructor
    ax::Ref arr(kinds.reference
                    ? ax::Ref(PyArray_NewFromDescr(&PyArray_Type, dtype, nd, dims, nullptr, nullptr, 0, nullptr))
                    : owned.array(dtype, nd, dims));
    ax::BufSpec rule;
    if (!arr || !transfer_rule(el, kinds.reference, nelem, true, &rule) || !ax::checked_buffer(arr.get(), rule))
      return {};
    nparr = A(arr.get());
    held = arr;
    return arr;
  }

  // After a transfer, with the lock held: the file the references lead into.
  void transferred(PyObject* self) {
    if (kinds.reference) refs_file.reset(H5Iget_file_id(leaf(self)->dataset_id));
  }

  // References loaded into the array, then times put in the platform's order and unpacked.
  bool finish(PyObject* self) {
    if (kinds.reference) {
      int rc = load_reference(refs_file.get(), (hobj_ref_t*)bytes.buf.get(), el.item_size, nparr);
      bytes.buf.reset();
      if (rc < 0) return false;
    }
    return fix_times_after_read(leaf(self), nparr, kinds) == 0;
  }
};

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
// The hyperslab of `start`, `stop` (exclusive) and `step` per dimension read into `dest`
// (H5ARRAYOreadSlice, by the direct chunk reads where they may), the interpreter lock released
// for it, with the array's lock held: on a failure it is given back and HDF5ExtError raised
// (false).
bool read_hyperslab(PyObject* self, ax::ObjectLock& lock, const char* fname, const hsize_t* start,
                    const hsize_t* stop, const hsize_t* step, void* dest);
// The elements selected on `file_space` (inside the extent) read into the target through
// `mem_space`, the interpreter lock released for it, with the array's lock held: on a failure
// it is given back and HDF5ExtError raised (false).
bool read_selected_into(PyObject* self, ax::ObjectLock& lock, hid_t mem_space, hid_t file_space, ReadTarget& out);
// _g_read_slices(slices, dtype) and _g_read_selected(selection, dtype) (array_now.cpp).
PyObject* array_g_read_slices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* array_g_read_selected(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// _v_file.filename as the file system's bytes, as the file was opened (the direct reads open
// the file by name); null with an error set.
ax::Ref file_name_bytes(PyObject* self);
// _g_refresh(seen) (extents.cpp).
PyObject* array_g_refresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace nodecore
