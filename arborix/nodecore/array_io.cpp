// Array's appends and its reads and writes by range, hyperslab, point coordinates and
// multi-axis selection.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "H5ARRAY-opt.h"
#include "H5ARRAY.h"
#include "array.hpp"
#include "changes.hpp"
#include "complib.hpp"
#include "fixups.hpp"
#include "tracked_driver.h"
#include "unwritten.h"
#include "utils.h"

namespace nodecore {

bool product(const hsize_t* v, int rank, hsize_t* out) {
  hsize_t p = 1;
  for (int i = 0; i < rank; i++) {
    if (v[i] != 0 && p > (hsize_t)-1 / v[i]) return false;
    p *= v[i];
  }
  *out = p;
  return true;
}

bool transfer_rule(const ValueLayout& el, bool reference, hsize_t nelem, bool write, ax::BufSpec* out) {
  uint64_t values;
  if (!ax::mul_u64(nelem, el.per_item, &values)) {
    PyErr_NoMemory();
    return false;
  }
  *out = ax::BufSpec{.name = "nparr",
                     .write = write,
                     .type = reference ? NPY_OBJECT : -1,
                     .itemsize = reference ? 0 : (Py_ssize_t)el.value_size,
                     .raw = !reference,
                     .items = values,
                     .exact = true};
  return true;
}

namespace {

// Elements a point or selection transfer moves: as many as `nparr` holds whole (an element
// with a shape takes several of its values); values left over are refused by the rule.
hsize_t elements_held(PyArrayObject* nparr, const ValueLayout& el) {
  return (hsize_t)PyArray_SIZE(nparr) / el.per_item;
}

// Per-dimension bounds, copied: `rank` values, none negative, and with `nonzero` (steps) no
// zero. A scalar dataset is transferred whole: its bounds are not read at all (*out stays
// null).
bool bounds_array(PyObject* o, const char* name, int rank, bool nonzero, ax::Values64* copy, const hsize_t** out) {
  *out = nullptr;
  if (rank == 0) return true;
  if (!index_values(o, name, (uint64_t)rank, true, true, copy)) return false;
  for (int i = 0; nonzero && i < rank; i++)
    if ((*copy)[i] == 0) {
      ax::raise_exc(PyExc_ValueError, "%s holds a step of 0", name);
      return false;
    }
  *out = copy->data();
  return true;
}

// Point coordinates, copied: at least n points of `rank` values (extra ones are ignored).
bool coords_values(PyObject* o, hsize_t n, int rank, ax::Values64* copy) {
  uint64_t need;
  if (!ax::mul_u64(n, (uint64_t)(rank > 0 ? rank : 0), &need)) {
    PyErr_NoMemory();
    return false;
  }
  return index_values(o, "coords", need, false, false, copy);
}

// The dimensions of one element of `type_id`: those of every level of array type, the
// outermost first (none for a scalar element). False, with no error set, when HDF5 cannot
// tell: the caller holds the array's lock, given back before it raises.
bool element_dims(hid_t type_id, std::vector<hsize_t>* out) {
  out->clear();
  ax::TypeH level(H5Tcopy(type_id));
  while (level && H5Tget_class(level.get()) == H5T_ARRAY) {
    int n = H5Tget_array_ndims(level.get());
    hsize_t dims[H5S_MAX_RANK];
    if (n < 0 || n > H5S_MAX_RANK || H5Tget_array_dims2(level.get(), dims) != n) {
      level.reset();
      break;
    }
    out->insert(out->end(), dims, dims + n);
    level.reset(H5Tget_super(level.get()));
  }
  return (bool)level;
}

// ValueError for a block whose trailing dimensions (past the array's `rank`) are not the
// element's own.
PyObject* element_shape_error(PyArrayObject* nparr, int rank, const std::vector<hsize_t>& el) {
  ax::Ref got(PyTuple_New(PyArray_NDIM(nparr) - rank));
  ax::Ref want(PyTuple_New((Py_ssize_t)el.size()));
  if (!got || !want) return nullptr;
  for (int i = rank; i < PyArray_NDIM(nparr); i++) {
    PyObject* n = PyLong_FromSsize_t(PyArray_DIM(nparr, i));
    if (!n) return nullptr;
    PyTuple_SET_ITEM(got.get(), i - rank, n);
  }
  for (size_t k = 0; k < el.size(); k++) {
    PyObject* n = PyLong_FromUnsignedLongLong(el[k]);
    if (!n) return nullptr;
    PyTuple_SET_ITEM(want.get(), (Py_ssize_t)k, n);
  }
  PyErr_Format(PyExc_ValueError, "nparr holds elements of shape %R, the array's elements have shape %R",
               got.get(), want.get());
  return nullptr;
}

// What a write sends: the caller's array as one C-contiguous block in the platform's byte
// order, checked against the elements written. The block is the caller's array itself when it
// already is one (then 64-bit times are packed in it, in place, as callers expect), otherwise a
// converted copy. The block is made before the array's lock is taken (a conversion may run the
// caller's code); what follows runs none.
struct WriteSource {
  AtomKinds kinds;
  ValueLayout el;
  ax::Ref block;

  // The atom's kinds (references are refused with `no_refs` before anything else) and the block.
  bool begin(PyObject* self, PyArrayObject* nparr, const char* no_refs = "Cannot write reference types yet") {
    if (read_atom_kinds(self, &kinds) < 0) return false;
    if (kinds.reference) {
      PyErr_SetString(PyExc_ValueError, no_refs);
      return false;
    }
    if (!value_layout(leaf(self)->type_id, &el)) return false;
    if (PyArray_IS_C_CONTIGUOUS(nparr) && PyArray_ISNOTSWAPPED(nparr)) {
      block = ax::Ref::borrow((PyObject*)nparr);
      return true;
    }
    PyArray_Descr* native = PyArray_DescrNewByteorder(PyArray_DESCR(nparr), NPY_NATIVE);
    if (!native) return false;
    block = ax::Ref(PyArray_FromArray(nparr, native, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                                         NPY_ARRAY_WRITEABLE | NPY_ARRAY_ENSURECOPY));
    return (bool)block;
  }

  PyArrayObject* arr() const { return A(block.get()); }

  // The block as the source of `nelem` elements (writeable when 64-bit times are packed in it).
  bool take(hsize_t nelem) {
    ax::BufSpec rule;
    return transfer_rule(el, false, nelem, kinds.time64, &rule) && ax::checked_buffer(block.get(), rule);
  }

  // Just before the transfer: 64-bit times packed in place, then times stored in the other
  // byte order sent from a swapped copy.
  bool pack(PyObject* self) {
    ax::Ref swapped;
    if (pack_time64_before_write(leaf(self), arr(), kinds) < 0 || times_in_stored_order(arr(), kinds, &swapped) < 0)
      return false;
    if (swapped) block = std::move(swapped);
    return true;
  }
};

// A selection made on a copy of the dataset's dataspace, taken before the array's lock (the
// selection runs the caller's code): once the lock is held, the dataspace takes the dataset's
// extent as it is now, in which the selection must still lie. HDF5 does not check every
// selection against the extent before a transfer: a point past it would read the fill value,
// or write a chunk outside the dataset.
bool selection_fits_now(hid_t dataset_id, hid_t space_id) {
  ax::SpaceH now(H5Dget_space(dataset_id));
  if (!now) return false;
  htri_t same = H5Sextent_equal(space_id, now.get());
  if (same < 0 || (!same && H5Sextent_copy(space_id, now.get()) < 0)) return false;
  return H5Sselect_valid(space_id) > 0;
}

}  // namespace

ax::Ref file_name_bytes(PyObject* self) {
  ax::Ref file(ax::getattr(self, AX_NAME("_v_file")));
  ax::Ref filename(file ? ax::getattr(file.get(), AX_NAME("filename")) : nullptr);
  ax::Ref sys = filename ? ax::Ref(ax::global(AX_NAME("sys"))) : ax::Ref();
  return sys ? ax::encode_fsname(filename.get(), sys.get()) : ax::Ref();
}

// ---- appends and range reads ------------------------------------------------------------------

std::mutex& append_mutex() {
  static std::mutex* mu = new std::mutex;  // outlives every thread that may append
  return *mu;
}

PyObject* array_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* nparr_o;
  if (!ax::parse_args("_append", args, nargs, kwnames, {"nparr"}, 1, &nparr_o)) return nullptr;
  PyArrayObject* nparr = ax::ndarray_arg(nparr_o, "nparr");
  if (!nparr) return nullptr;
  WriteSource src;
  if (!src.begin(self, nparr, "Cannot append to the reference types")) return nullptr;
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  int extdim;
  if (!attr_int32(self, "extdim", &extdim)) return nullptr;
  // The whole append: two appends of one object through several threads each get their rows
  // in, and a close or a truncation waits for them. The shape the Python object shows is set
  // after it (the caller's code may run).
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return nullptr;
  const int rank = a->rank;
  if (extdim < 0 || extdim >= rank || l->dims == nullptr)
    return ax::raise_exc(PyExc_ValueError, "the array has no extendable dimension to append along "
                         "(extdim %d, %d dimensions)", extdim, rank);
  // Rows an earlier append failed to give back go first.
  bool settled;
  {
    ax::NoGil nogil;
    settled = ax_settle_pending_extent(l->dataset_id, nullptr);
  }
  if (!settled) return ax::raise_transfer_failure(lock, l->dataset_id, "Problems appending the elements");
  // Append at the dataset's end as it is now: another object of the same dataset may have
  // appended since this one last looked, and its rows would be written over.
  if (!Extent().take(self, true)) return ax::raise_h5(lock, "Problems appending the elements");
  // The block: the array's dimensions but along extdim, then the atom's own dimensions.
  if (PyArray_NDIM(nparr) < rank)
    return ax::raise_exc(PyExc_ValueError, "nparr has %d dimensions, the array %d",
                         PyArray_NDIM(nparr), rank);
  HsizeBuf dims_new(alloc_dims(rank));
  if (!dims_new) return nullptr;
  for (int i = 0; i < rank; i++) {
    dims_new.get()[i] = (hsize_t)PyArray_DIM(nparr, i);
    if (i != extdim && dims_new.get()[i] != l->dims[i])
      return ax::raise_exc(PyExc_ValueError, "nparr has %llu elements along dimension %d, the array %llu",
                           (unsigned long long)dims_new.get()[i], i, (unsigned long long)l->dims[i]);
  }
  // Past them, exactly the element's own: a block of elements of another shape, even with
  // as many values, would be reshaped into the array's elements.
  std::vector<hsize_t> el_dims;
  if (!element_dims(l->type_id, &el_dims)) return ax::raise_h5(lock, "Problems getting the element size of the dataset.");
  bool same = PyArray_NDIM(nparr) == rank + (int)el_dims.size();
  for (size_t k = 0; same && k < el_dims.size(); k++)
    same = (hsize_t)PyArray_DIM(nparr, rank + (int)k) == el_dims[k];
  if (!same) return element_shape_error(nparr, rank, el_dims);
  hsize_t nelem;
  if (!product(dims_new.get(), rank, &nelem)) return PyErr_NoMemory();
  if (!src.take(nelem) || !src.pack(self)) return nullptr;
  const void* data = PyArray_DATA(src.arr());

  hid_t dataset_id = l->dataset_id, type_id = l->type_id;
  a->wrote_data = 1;
  HsizeBuf dims(alloc_dims(rank));
  if (!dims) return nullptr;
  herr_t rc = -1;
  {
    ax::NoGil nogil;
    std::lock_guard<std::mutex> one(append_mutex());
    // The end found above may have moved since: another thread's append of this dataset
    // may have run while the interpreter lock was free.
    ax::SpaceH space(H5Dget_space(dataset_id));
    if (space && rank <= H5S_MAX_RANK && H5Sget_simple_extent_ndims(space.get()) == rank &&
        H5Sget_simple_extent_dims(space.get(), dims.get(), nullptr) >= 0) {
      hsize_t old[H5S_MAX_RANK];
      std::copy(dims.get(), dims.get() + rank, old);
      ax::WriteWatch watch;
      rc = H5ARRAYappend_records(dataset_id, type_id, rank, dims.get(), dims_new.get(), extdim, data);
      // A write that failed is kept for the next flush, but the append fails whole.
      if (rc >= 0 && watch.failed()) rc = -1;
      // The next append goes at the dataset's end: rows added before the write failed
      // would stay behind as fill values, so the dataset is given back its old extent, now
      // or, when that cannot be written yet, before anything else uses it.
      if (rc < 0) ax_give_back_extent(dataset_id, rank, old);
    }
  }
  ax::note_write(self, dataset_id);
  if (rc < 0) return ax::raise_transfer_failure(lock, dataset_id, "Problems appending the elements");
  // Appends end in the order they ran: an earlier one may take the lock back last.
  if (dims.get()[extdim] > l->dims[extdim]) l->dims[extdim] = dims.get()[extdim];
  dims_new.reset();
  lock.release();

  if (!attr_int32(self, "extdim", &extdim)) return nullptr;
  if (extdim < 0 || extdim >= rank)
    return ax::raise_exc(PyExc_ValueError, "extdim %d is outside the %d dimensions of the array", extdim, rank);
  ax::Ref shape(PyObject_GetAttrString(self, "shape"));
  ax::Ref list(shape ? PySequence_List(shape.get()) : nullptr);
  ax::Ref size_type(ax::global("SizeType"));
  if (!list || !size_type) return nullptr;
  ax::Ref n(PyObject_CallFunction(size_type.get(), "K", (unsigned long long)l->dims[extdim]));
  if (!n || PySequence_SetItem(list.get(), extdim, n.get()) < 0) return nullptr;
  ax::Ref tup(PyList_AsTuple(list.get()));
  if (!tup || PyObject_SetAttrString(self, "shape", tup.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* array_read_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[4];
  if (!ax::parse_args("_read_array", args, nargs, kwnames, {"start", "stop", "step", "nparr"}, 4, arg))
    return nullptr;
  PyObject *ostart = arg[0], *ostop = arg[1], *ostep = arg[2], *nparr_o = arg[3];
  hsize_t start, stop, step;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop) || !ax::to_hsize(ostep, &step))
    return nullptr;
  if (!ax::ndarray_arg(nparr_o, "nparr")) return nullptr;
  if (step == 0) return ax::raise_exc(PyExc_ValueError, "step must be 1 or more");
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  hsize_t nrows = get_len_of_range(start, stop, step);

  int extdim = -1;
  int has = PyObject_HasAttrString(self, "extdim");
  if (has && !attr_int32(self, "extdim", &extdim)) return nullptr;
  ReadTarget out;
  if (!out.begin(self)) return nullptr;
  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  if (extdim >= a->rank && a->rank > 0)
    return ax::raise_exc(PyExc_ValueError, "extdim %d is outside the %d dimensions of the array",
                         extdim, a->rank);
  Extent ext;
  if (!ext.take(self, false)) return ax::raise_h5(lock, "Problems reading the array data.");

  // The rows along the main dimension with every other dimension whole.
  hsize_t nelem = 1;
  if (a->rank > 0) {
    int maindim = extdim > 0 ? extdim : 0;
    // Rows this object counted that the dataset no longer holds.
    hsize_t reach[H5S_MAX_RANK] = {};
    reach[maindim] = nrows ? start + (nrows - 1) * step + 1 : 0;
    if (ext.cut_below(reach) >= 0) return ext.refuse(lock, self, "Problems reading the array data.", maindim);
    hsize_t shape[H5S_MAX_RANK];
    std::copy(ext.now, ext.now + a->rank, shape);
    shape[maindim] = nrows;
    if (!product(shape, a->rank, &nelem)) return PyErr_NoMemory();
  }
  if (!out.take(A(nparr_o), nelem)) return nullptr;
  void* dest = out.dest;

  hid_t dataset_id = l->dataset_id, type_id = l->type_id;
  herr_t rc;
  {
    ax::NoGil nogil;
    rc = H5ARRAYread(dataset_id, type_id, start, nrows, step, extdim, dest);
  }
  if (rc < 0) return ax::raise_transfer_failure(lock, dataset_id, "Problems reading the array data.");
  out.transferred(self);
  lock.release();
  if (!out.finish(self) || !ext.publish(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* array_g_read_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[4];
  if (!ax::parse_args("_g_read_slice", args, nargs, kwnames, {"startl", "stopl", "stepl", "nparr"}, 4, arg))
    return nullptr;
  PyObject *ostart = arg[0], *ostop = arg[1], *ostep = arg[2], *nparr_o = arg[3];
  if (!ax::ndarray_arg(ostart, "startl") || !ax::ndarray_arg(ostop, "stopl") ||
      !ax::ndarray_arg(ostep, "stepl") || !ax::ndarray_arg(nparr_o, "nparr"))
    return nullptr;
  ArrayObject* a = arr(self);
  // The read is sized from copies of the bounds, and HDF5 reads those copies.
  ax::Values64 start_v, stop_v, step_v;
  const hsize_t *start, *stop, *step;
  if (!bounds_array(ostart, "startl", a->rank, false, &start_v, &start) ||
      !bounds_array(ostop, "stopl", a->rank, false, &stop_v, &stop) ||
      !bounds_array(ostep, "stepl", a->rank, true, &step_v, &step))
    return nullptr;
  hsize_t nelem = 1;
  for (int i = 0; i < a->rank; i++) {
    hsize_t c = get_len_of_range(start[i], stop[i], step[i]);
    if (!product(&c, 1, &c) || (c != 0 && nelem > (hsize_t)-1 / c)) return PyErr_NoMemory();
    nelem *= c;
  }
  ReadTarget out;
  if (!out.begin(self) || !out.take(A(nparr_o), nelem)) return nullptr;
  void* dest = out.dest;

  ax::Ref enc(file_name_bytes(self));
  if (!enc) return nullptr;
  const char* fname = PyBytes_AS_STRING(enc.get());

  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  Extent ext;
  if (!ext.take(self, false)) return ax::raise_h5(lock, "Problems reading the array data.");
  // Rows this object counted that the dataset no longer holds (a stop past what it counted is
  // the reader's to refuse).
  const int cut = ext.cut_below(stop);
  if (cut >= 0) return ext.refuse(lock, self, "Problems reading the array data.", cut);
  if (!read_hyperslab(self, lock, fname, start, stop, step, dest)) return nullptr;
  out.transferred(self);
  lock.release();
  if (!out.finish(self) || !ext.publish(self)) return nullptr;
  Py_RETURN_NONE;
}

bool read_hyperslab(PyObject* self, ax::ObjectLock& lock, const char* fname, const hsize_t* start,
                    const hsize_t* stop, const hsize_t* step, void* dest) {
  bool allow = arr(self)->blosc2_support_read != 0;
  hid_t dataset_id = leaf(self)->dataset_id, type_id = leaf(self)->type_id;
  int rc;
  {
    ax::NoGil nogil;
    rc = H5ARRAYOreadSlice(fname, allow, dataset_id, type_id, start, stop, step, dest);
  }
  if (rc >= 0) return true;
  char what[96];
  snprintf(what, sizeof what, "Internal error reading the elements (H5ARRAYOreadSlice returned errorcode %i)", rc);
  ax::raise_transfer_failure(lock, dataset_id, what);
  return false;
}

// ---- coordinates and selections --------------------------------------------------------------

namespace {

// The dataset's dataspace and a one-dimensional memory dataspace of n elements.
struct Spaces {
  ax::SpaceH file, mem;
  // False when HDF5 could not make them (failed() says so).
  bool make(hid_t dataset_id, hsize_t n) {
    file = ax::SpaceH(H5Dget_space(dataset_id));
    mem = ax::SpaceH(H5Screate_simple(1, &n, nullptr));
    return file && mem;
  }
  static PyObject* failed() { return ax::raise_h5(kFailed); }
  static PyObject* failed(ax::ObjectLock& lock) { return ax::raise_h5(lock, kFailed); }
  static constexpr const char* kFailed = "Problems creating the dataspaces of the selection.";
};

// Narrows the whole dataspace by each step of `selection` through self.perform_selection
// (the caller's code may run: an override of it, the steps' own conversions).
bool apply_selection(PyObject* self, hid_t space_id, PyObject* selection) {
  H5Sselect_all(space_id);
  ax::Ref perform(PyObject_GetAttrString(self, "perform_selection"));
  ax::Ref sid(ax::from_hid(space_id));
  ax::Ref seq(perform && sid ? PySequence_Fast(selection, "selection must be iterable") : nullptr);
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
    ax::Ref step(PySequence_Tuple(PySequence_Fast_GET_ITEM(seq.get(), i)));
    if (!step) return false;
    ax::Ref head(PyTuple_Pack(1, sid.get()));
    ax::Ref call_args(head ? PySequence_Concat(head.get(), step.get()) : nullptr);
    ax::Ref r(call_args ? PyObject_Call(perform.get(), call_args.get(), nullptr) : nullptr);
    if (!r) return false;
  }
  return true;
}

// Selects n points on the dataset's dataspace; false when one lies outside the extent
// (HDF5's own check lets a coordinate equal to the extent through).
bool select_points(hid_t space_id, hsize_t n, int rank, const hsize_t* coords) {
  hsize_t dims[H5S_MAX_RANK];
  if (rank < 0 || rank > H5S_MAX_RANK || H5Sget_simple_extent_ndims(space_id) != rank ||
      H5Sget_simple_extent_dims(space_id, dims, nullptr) < 0)
    return false;
  for (hsize_t i = 0; i < n; i++)
    for (int j = 0; j < rank; j++)
      if (coords[i * (hsize_t)rank + (hsize_t)j] >= dims[j]) return false;
  return H5Sselect_elements(space_id, H5S_SELECT_SET, (size_t)n, coords) >= 0;
}

// One past the last index the n points reach along each dimension.
void reach_of_points(hsize_t n, int rank, const hsize_t* coords, hsize_t* reach) {
  std::fill(reach, reach + rank, 0);
  for (hsize_t i = 0; i < n; i++)
    for (int j = 0; j < rank; j++) reach[j] = std::max(reach[j], coords[i * (hsize_t)rank + (hsize_t)j] + 1);
}

// One past the last index the selection on `space_id` reaches along each dimension (none when
// it selects nothing).
void reach_of_selection(hid_t space_id, int rank, hsize_t* reach) {
  hsize_t first[H5S_MAX_RANK], last[H5S_MAX_RANK];
  std::fill(reach, reach + rank, 0);
  ax::QuietErrors quiet;
  if (H5Sget_select_npoints(space_id) > 0 && H5Sget_select_bounds(space_id, first, last) >= 0)
    for (int j = 0; j < rank; j++) reach[j] = last[j] + 1;
}

// A transfer of points or a selection that does not lie inside the extent now, reaching as far
// as `reach`: refused with `what`, saying that the dataset is shorter than the object counted
// where that is why. The lock is given back and the shape published first.
PyObject* outside(ax::ObjectLock& lock, PyObject* self, const Extent& ext, const hsize_t* reach, const char* what) {
  const int cut = ext.cut_below(reach);
  if (cut >= 0) return ext.refuse(lock, self, what, cut);
  lock.release();
  return ext.publish(self) ? ax::raise_h5(what) : nullptr;
}

// Reads the points or the selection made on `sp.file`, found inside the extent, into the
// target (n elements); the caller holds the array's lock in `lock`, given back before an
// error is raised and before the elements are finished.
PyObject* read_selected(PyObject* self, ax::ObjectLock& lock, const Extent& ext, ReadTarget& out, Spaces& sp) {
  if (!read_selected_into(self, lock, sp.mem.get(), sp.file.get(), out)) return nullptr;
  sp.mem.reset();
  sp.file.reset();
  lock.release();
  if (!out.finish(self) || !ext.publish(self)) return nullptr;
  Py_RETURN_NONE;
}

// Writes nparr (n elements, already checked) to the points or the selection on `sp.file`,
// found inside the extent; the caller holds the array's lock in `lock`, given back before an
// error is raised.
PyObject* write_selected(PyObject* self, ax::ObjectLock& lock, const Extent& ext, PyArrayObject* src, Spaces& sp) {
  hid_t dataset_id = leaf(self)->dataset_id, type_id = leaf(self)->type_id;
  hid_t mem = sp.mem.get(), file = sp.file.get();
  const void* data = PyArray_DATA(src);
  arr(self)->wrote_data = 1;
  herr_t rc;
  {
    ax::NoGil nogil;
    ax::WriteWatch watch;
    rc = H5Dwrite(dataset_id, type_id, mem, file, H5P_DEFAULT, data);
    // As a slice's: kept for the next flush, each element old or new.
    if (rc >= 0 && watch.failed()) rc = -1;
  }
  ax::note_write(self, dataset_id);
  if (rc < 0) return ax::raise_transfer_failure(lock, dataset_id, "Problems writing the array data.");
  lock.release();
  if (!ext.publish(self)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

bool read_selected_into(PyObject* self, ax::ObjectLock& lock, hid_t mem_space, hid_t file_space, ReadTarget& out) {
  void* dest = out.dest;
  hid_t dataset_id = leaf(self)->dataset_id, type_id = leaf(self)->type_id;
  herr_t rc;
  {
    ax::NoGil nogil;
    rc = ax_read_dataset(dataset_id, type_id, mem_space, file_space, dest);
  }
  if (rc < 0) {
    ax::raise_transfer_failure(lock, dataset_id, "Problems reading the array data.");
    return false;
  }
  out.transferred(self);
  return true;
}

PyObject* array_g_read_coords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!ax::parse_args("_g_read_coords", args, nargs, kwnames, {"coords", "nparr"}, 2, arg)) return nullptr;
  PyObject *coords_o = arg[0], *nparr_o = arg[1];
  PyArrayObject* nparr = ax::ndarray_arg(coords_o, "coords") ? ax::ndarray_arg(nparr_o, "nparr") : nullptr;
  if (!nparr) return nullptr;
  ReadTarget out;
  if (!out.begin(self)) return nullptr;
  hsize_t n = elements_held(nparr, out.el);
  ax::Values64 copied;
  if (!coords_values(coords_o, n, arr(self)->rank, &copied) || !out.take(nparr, n)) return nullptr;
  const hsize_t* coords = copied.data();
  if (n == 0) Py_RETURN_NONE;  // no point to read
  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  Extent ext;
  if (!ext.take(self, false)) return ax::raise_h5(lock, "Problems reading the array data.");
  Spaces sp;
  if (!sp.make(leaf(self)->dataset_id, n)) return Spaces::failed(lock);
  if (!select_points(sp.file.get(), n, arr(self)->rank, coords)) {
    hsize_t reach[H5S_MAX_RANK];
    reach_of_points(n, ext.rank, coords, reach);
    return outside(lock, self, ext, reach, "Problems reading the array data.");
  }
  return read_selected(self, lock, ext, out, sp);
}

PyObject* array_perform_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[6];
  if (!ax::parse_args("perform_selection", args, nargs, kwnames,
                      {"space_id", "start", "count", "step", "idx", "mode"}, 6, arg))
    return nullptr;
  PyObject *space_o = arg[0], *start = arg[1], *count = arg[2], *step = arg[3], *idx = arg[4];
  PyObject* mode = arg[5];
  ax::Ref shape(PyObject_GetAttrString(self, "shape"));
  ax::Ref seq(shape ? PySequence_Fast(shape.get(), "shape must be iterable") : nullptr);
  ax::Ref startl(PyList_New(0)), countl(PyList_New(0)), stepl(PyList_New(0));
  ax::Ref zero(PyLong_FromLong(0)), one(PyLong_FromLong(1));
  if (!seq || !startl || !countl || !stepl || !zero || !one) return nullptr;
  Py_ssize_t ndim = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < ndim; i++) {
    ax::Ref pi(PyLong_FromSsize_t(i));
    if (!pi) return nullptr;
    int other = PyObject_RichCompareBool(pi.get(), idx, Py_NE);
    if (other < 0) return nullptr;
    PyObject* x = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (PyList_Append(startl.get(), other ? zero.get() : start) < 0 ||
        PyList_Append(countl.get(), other ? x : count) < 0 ||
        PyList_Append(stepl.get(), other ? one.get() : step) < 0)
      return nullptr;
  }
  ax::Ref np(ax::global("np"));
  ax::Ref ctor(np ? PyObject_GetAttrString(np.get(), "array") : nullptr);
  ax::Ref i8(PyUnicode_FromString("i8"));
  if (!ctor || !i8) return nullptr;
  ax::Ref arrays[3];
  PyObject* lists[3] = {startl.get(), countl.get(), stepl.get()};
  for (int k = 0; k < 3; k++) {
    arrays[k] = ax::Ref(PyObject_CallFunctionObjArgs(ctor.get(), lists[k], i8.get(), nullptr));
    if (!arrays[k]) return nullptr;
  }

  ax::Ref modes(Py_BuildValue("{s:i,s:i}", "AND", (int)H5S_SELECT_AND, "NOTB", (int)H5S_SELECT_NOTB));
  if (!modes) return nullptr;
  if (ax::debug_enabled()) {
    int has = PyDict_Contains(modes.get(), mode);
    if (has < 0) return nullptr;
    if (!has) {
      PyErr_SetNone(PyExc_AssertionError);
      return nullptr;
    }
  }
  ax::Ref op_o(PyObject_GetItem(modes.get(), mode));
  if (!op_o) return nullptr;
  int op;
  if (!ax::to_int32(op_o.get(), &op)) return nullptr;
  hid_t space_id;
  if (!ax::to_hid(space_o, &space_id)) return nullptr;

  // The three arrays hold one value per dimension of `shape`; HDF5 reads one per dimension
  // of the dataspace, so both must agree, and no value may be negative or a step 0.
  int srank = H5Sget_simple_extent_ndims(space_id);
  if (srank < 0) return ax::raise_h5("Problems getting the rank of the dataspace.");
  if (srank != ndim)
    return ax::raise_exc(PyExc_ValueError, "the shape has %zd dimensions, the dataspace %d", ndim, srank);
  ax::Values64 copies[3];
  const hsize_t* v[3];
  static const char* const names[3] = {"start", "count", "step"};
  for (int k = 0; k < 3; k++) {
    if (!index_values(arrays[k].get(), names[k], (uint64_t)ndim, true, true, &copies[k])) return nullptr;
    v[k] = copies[k].data();
  }
  for (Py_ssize_t i = 0; i < ndim; i++)
    if (v[2][i] == 0) return ax::raise_exc(PyExc_ValueError, "selection steps must be 1 or more");
  H5Sselect_hyperslab(space_id, (H5S_seloper_t)op, v[0], v[2], v[1], nullptr);
  Py_RETURN_NONE;
}

PyObject* array_g_read_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!ax::parse_args("_g_read_selection", args, nargs, kwnames, {"selection", "nparr"}, 2, arg))
    return nullptr;
  PyObject *selection = arg[0], *nparr_o = arg[1];
  PyArrayObject* nparr = ax::ndarray_arg(nparr_o, "nparr");
  if (!nparr) return nullptr;
  ReadTarget out;
  if (!out.begin(self)) return nullptr;
  hsize_t n = elements_held(nparr, out.el);
  if (!out.take(nparr, n)) return nullptr;
  Spaces sp;
  if (!sp.make(leaf(self)->dataset_id, n)) return Spaces::failed();
  if (!apply_selection(self, sp.file.get(), selection)) return nullptr;
  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  Extent ext;
  if (!ext.take(self, false)) return ax::raise_h5(lock, "Problems reading the array data.");
  if (!selection_fits_now(leaf(self)->dataset_id, sp.file.get())) {
    hsize_t reach[H5S_MAX_RANK];
    reach_of_selection(sp.file.get(), ext.rank, reach);
    return outside(lock, self, ext, reach, "Problems reading the array data.");
  }
  return read_selected(self, lock, ext, out, sp);
}

PyObject* array_g_write_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[4];
  if (!ax::parse_args("_g_write_slice", args, nargs, kwnames, {"startl", "stepl", "countl", "nparr"}, 4, arg))
    return nullptr;
  PyObject *ostart = arg[0], *ostep = arg[1], *ocount = arg[2], *nparr_o = arg[3];
  if (!ax::ndarray_arg(ostart, "startl") || !ax::ndarray_arg(ostep, "stepl") ||
      !ax::ndarray_arg(ocount, "countl") || !ax::ndarray_arg(nparr_o, "nparr"))
    return nullptr;
  WriteSource src;
  if (!src.begin(self, A(nparr_o))) return nullptr;
  ArrayObject* a = arr(self);
  LeafObject* l = leaf(self);
  // The write is sized from copies of the bounds, and HDF5 reads those copies.
  ax::Values64 start_v, step_v, count_v;
  const hsize_t *start, *step, *count;
  if (!bounds_array(ostart, "startl", a->rank, false, &start_v, &start) ||
      !bounds_array(ostep, "stepl", a->rank, true, &step_v, &step) ||
      !bounds_array(ocount, "countl", a->rank, false, &count_v, &count))
    return nullptr;
  hsize_t nelem;
  if (!product(count, a->rank, &nelem)) return PyErr_NoMemory();
  if (!src.take(nelem)) return nullptr;
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock || !src.pack(self)) return nullptr;
  Extent ext;
  if (!ext.take(self, true)) return ax::raise_h5(lock, "Problems writing the array data.");
  // Rows this object counted that the dataset no longer holds.
  hsize_t reach[H5S_MAX_RANK] = {};
  for (int i = 0; nelem > 0 && i < a->rank; i++) reach[i] = start[i] + (count[i] - 1) * step[i] + 1;
  const int cut = ext.cut_below(reach);
  if (cut >= 0) return ext.refuse(lock, self, "Problems writing the array data.", cut);
  const void* data = PyArray_DATA(src.arr());
  hid_t dataset_id = l->dataset_id, type_id = l->type_id;
  int rank = a->rank;
  a->wrote_data = 1;
  herr_t rc;
  {
    ax::NoGil nogil;
    ax::WriteWatch watch;
    rc = H5ARRAYwrite_records(dataset_id, type_id, rank, start, step, count, data);
    // A write that failed is kept for the next flush: each element holds its old or its new
    // value, and the call fails as its write did.
    if (rc >= 0 && watch.failed()) rc = -6;
  }
  ax::note_write(self, dataset_id);
  if (rc < 0) {
    char what[96];
    snprintf(what, sizeof what, "Internal error modifying the elements (H5ARRAYwrite_records returned errorcode %i)",
             (int)rc);
    return ax::raise_transfer_failure(lock, dataset_id, what);
  }
  lock.release();
  if (!ext.publish(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* array_g_write_coords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!ax::parse_args("_g_write_coords", args, nargs, kwnames, {"coords", "nparr"}, 2, arg)) return nullptr;
  PyObject *coords_o = arg[0], *nparr_o = arg[1];
  PyArrayObject* nparr = ax::ndarray_arg(coords_o, "coords") ? ax::ndarray_arg(nparr_o, "nparr") : nullptr;
  if (!nparr) return nullptr;
  WriteSource src;
  if (!src.begin(self, nparr)) return nullptr;
  hsize_t n = elements_held(src.arr(), src.el);
  ax::Values64 copied;
  if (!coords_values(coords_o, n, arr(self)->rank, &copied) || !src.take(n)) return nullptr;
  const hsize_t* coords = copied.data();
  if (n == 0) Py_RETURN_NONE;  // no point to write
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return nullptr;
  Extent ext;
  if (!ext.take(self, true)) return ax::raise_h5(lock, "Problems writing the array data.");
  Spaces sp;
  if (!sp.make(leaf(self)->dataset_id, n)) return Spaces::failed(lock);
  bool inside = select_points(sp.file.get(), n, arr(self)->rank, coords);
  if (!src.pack(self)) return nullptr;
  if (!inside) {
    hsize_t reach[H5S_MAX_RANK];
    reach_of_points(n, ext.rank, coords, reach);
    return outside(lock, self, ext, reach, "Problems writing the array data.");
  }
  return write_selected(self, lock, ext, src.arr(), sp);
}

PyObject* array_g_write_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!ax::parse_args("_g_write_selection", args, nargs, kwnames, {"selection", "nparr"}, 2, arg))
    return nullptr;
  PyObject *selection = arg[0], *nparr_o = arg[1];
  PyArrayObject* nparr = ax::ndarray_arg(nparr_o, "nparr");
  if (!nparr) return nullptr;
  WriteSource src;
  if (!src.begin(self, nparr)) return nullptr;
  hsize_t n = elements_held(src.arr(), src.el);
  if (!src.take(n)) return nullptr;
  Spaces sp;
  if (!sp.make(leaf(self)->dataset_id, n)) return Spaces::failed();
  if (!apply_selection(self, sp.file.get(), selection)) return nullptr;
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return nullptr;
  Extent ext;
  if (!ext.take(self, true)) return ax::raise_h5(lock, "Problems writing the array data.");
  bool fits = selection_fits_now(leaf(self)->dataset_id, sp.file.get());
  if (!src.pack(self)) return nullptr;
  if (!fits) {
    hsize_t reach[H5S_MAX_RANK];
    reach_of_selection(sp.file.get(), ext.rank, reach);
    return outside(lock, self, ext, reach, "Problems writing the array data.");
  }
  return write_selected(self, lock, ext, src.arr(), sp);
}

}  // namespace nodecore
