// Methods of VLArray: arrays of variable-length rows, one HDF5 sequence per row.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "H5ARRAY.h"
#include "H5VLARRAY.h"
#include "changes.hpp"
#include "complib.hpp"
#include "datasets.hpp"
#include "file_changes.h"
#include "fixups.hpp"
#include "heap_ids.h"
#include "lifecycle.hpp"
#include "makers.h"
#include "tracked_driver.h"
#include "utils.h"

namespace nodecore {

namespace {

constexpr const char kRangeError[] = "Asking for a range of rows exceeding the available ones!.";

VLArrayObject* vl(PyObject* self) { return (VLArrayObject*)self; }
LeafObject* leaf(PyObject* self) { return (LeafObject*)self; }

// Size in bytes of one atom in the memory form of the rows (the sequence's element).
Py_ssize_t atom_mem_size(hid_t vlen_type) {
  ax::TypeH super(H5Tget_super(vlen_type));
  if (!super) return -1;
  size_t n = H5Tget_size(super.get());
  return n == 0 ? -1 : (Py_ssize_t)n;
}

// The row data of `nparr` for `nobjects` atoms, checked with the shared rule so HDF5 never
// reads past the buffer: the count lies between 0 and the atoms the array holds (an atom
// with a shape takes several of its values), and 64-bit times are packed in it in place.
bool row_buffer(PyObject* self, PyArrayObject* nparr, int nobjects, const AtomKinds& kinds,
                const void** data) {
  *data = nullptr;
  if (nobjects < 0) {
    ax::raise_exc(PyExc_ValueError, "nobjects must not be negative (got %d)", nobjects);
    return false;
  }
  if (nobjects == 0) return true;
  ax::TypeH atom(H5Tget_super(leaf(self)->type_id));
  if (!atom) {
    ax::raise_h5("Problems getting the atom size of the VLArray.");
    return false;
  }
  ValueLayout el;
  if (!value_layout(atom.get(), &el)) return false;
  ax::BufSpec rule{.name = "nparr", .write = kinds.time64, .itemsize = (Py_ssize_t)el.value_size,
                   .raw = true, .items = (uint64_t)nobjects * el.per_item};
  if (!ax::checked_buffer((PyObject*)nparr, rule)) return false;
  *data = PyArray_DATA(nparr);
  return true;
}

// Rows of the dataset now: a truncation or another writer may have changed it since.
bool current_rows(hid_t dataset_id, hsize_t* out) {
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (!space || H5Sget_simple_extent_ndims(space.get()) != 1) return false;
  return H5Sget_simple_extent_dims(space.get(), out, nullptr) >= 0;
}

// A row count as the layer's SizeType: new reference, or null with an error set.
PyObject* size_value(hsize_t rows) {
  ax::Ref size_type(ax::global("SizeType"));
  return size_type ? PyObject_CallFunction(size_type.get(), "K", (unsigned long long)rows) : nullptr;
}

// self.nrows = rows, with no lock held (it may run the caller's code): what another object of
// the dataset left, found by a transfer.
bool show_rows(PyObject* self, hsize_t rows) {
  ax::Ref n(size_value(rows));
  return n && PyObject_SetAttrString(self, "nrows", n.get()) == 0;
}

// Converts the row to the stored form (times), after the checks, before the array's lock is
// taken (the caller's code may run). `keep` holds the array the write reads (the caller's, or
// a copy of it swapped to the stored byte order of its times) until the write is done: NumPy
// resizes no array that others reference.
bool prepare_row(PyObject* self, PyObject* arr, PyObject* nobj, int* nobjects, const void** data,
                 ax::Ref* keep) {
  PyArrayObject* nparr = ax::ndarray_arg(arr, "nparr");
  if (!nparr || !ax::to_int32(nobj, nobjects)) return false;
  *keep = ax::Ref::borrow(arr);
  AtomKinds kinds;
  if (*nobjects > 0 && read_atom_kinds(self, &kinds) < 0) return false;
  if (!row_buffer(self, nparr, *nobjects, kinds, data)) return false;
  if (*nobjects == 0) return true;
  ax::Ref swapped;
  if (pack_time64_before_write(leaf(self), nparr, kinds) < 0 || times_in_stored_order(nparr, kinds, &swapped) < 0)
    return false;
  if (swapped) {
    *keep = std::move(swapped);
    *data = PyArray_DATA((PyArrayObject*)keep->get());
  }
  return true;
}

// ---- creation and opening -----------------------------------------------------------------

PyObject* vl_create_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* title;
  if (!ax::parse_args("_create_array", args, nargs, kwnames, {"title"}, 1, &title)) return nullptr;
  LeafObject* l = leaf(self);
  ax::Ref enc_title, enc_name;
  if (!encode_title_name(title, l, &enc_title, &enc_name)) return nullptr;

  ax::Ref atom(PyObject_GetAttrString(self, "atom"));
  if (!atom) return nullptr;
  // An atom without a size (a pseudo-atom) stores its base atom.
  ax::Ref size(PyObject_GetAttrString(atom.get(), "size"));
  if (!size) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    atom = ax::Ref(PyObject_GetAttrString(atom.get(), "base"));
    if (!atom) return nullptr;
  }
  ax::Ref scatom;
  {
    ax::Ref copy(PyObject_GetAttrString(atom.get(), "copy"));
    ax::Ref noargs(PyTuple_New(0));
    ax::Ref shape_kw(Py_BuildValue("{s:()}", "shape"));
    if (!copy || !noargs || !shape_kw) return nullptr;
    scatom = ax::Ref(PyObject_Call(copy.get(), noargs.get(), shape_kw.get()));
    if (!scatom) return nullptr;
  }
  ax::Ref byteorder(PyObject_GetAttrString(self, "byteorder"));
  hid_t base_id;
  if (!byteorder || !hdf5_type_of(scatom.get(), byteorder.get(), &base_id)) return nullptr;
  if (base_id < 0) {
    ax::Ref cls = class_name(self);
    if (!cls) return nullptr;
    return ax::raise_h5("Problems creating the %S: invalid base type ID for atom %S", cls.get(),
                        scatom.get());
  }
  ax::TypeH base(base_id);  // the object's once the dataset is made

  ax::Ref ashape(PyObject_GetAttrString(atom.get(), "shape"));
  if (!ashape) return nullptr;
  Py_ssize_t rank = PyObject_Length(ashape.get());
  if (rank < 0) return nullptr;
  if (rank > INT32_MAX) return ax::raise_exc(PyExc_ValueError, "atom shape has too many dimensions");
  std::unique_ptr<hsize_t, ax::FreeDeleter> dims;
  if (rank > 0) {
    dims.reset(malloc_dims(ashape.get()));
    if (!dims) return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
  }

  ax::Ref filters(PyObject_GetAttrString(self, "filters"));
  if (!filters) return nullptr;
  FilterArgs f;
  if (!read_names(self, filters.get(), &f)) return nullptr;
  ax::Ref chunkshape(PyObject_GetAttrString(self, "chunkshape"));
  if (!chunkshape) return nullptr;
  ax::Ref chunk0(PySequence_GetItem(chunkshape.get(), 0));
  hsize_t chunk_rows;
  if (!chunk0 || !ax::to_hsize(chunk0.get(), &chunk_rows)) return nullptr;
  if (!read_levels(self, filters.get(), &f)) return nullptr;

  hid_t dataset_id;
  ax::WriteWatch watch;  // the writes of the whole creation (finish_created)
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    l->base_type_id = base.release();
    dataset_id = H5VLARRAYmake(l->base.parent_id, PyBytes_AS_STRING(enc_name.get()),
                               PyBytes_AS_STRING(f.version.get()), (int)rank, dims.get(), l->base_type_id,
                               chunk_rows, nullptr, f.complevel, PyBytes_AS_STRING(f.complib.get()), f.shuffle,
                               f.fletcher32, f.track_times, nullptr);
    l->dataset_id = dataset_id;  // none on failure: nothing for _g_close to close
    if (dataset_id < 0) return ax::raise_h5(lock, "Problems creating the VLArray.");
    vl(self)->nrecords = 0;
  }
  dims.reset();
  auto take_types = [](PyObject* self) { return take_type_ids(leaf(self)); };
  if (!finish_created(self, watch, dataset_id, f, enc_title, H5T_CSET_UTF8, -1, take_types,
                      "Problems getting the types of the VLArray.")) return nullptr;
  return ax::from_hid(dataset_id);
}

PyObject* vl_open_array(PyObject* self, PyObject*) {
  LeafObject* l = leaf(self);
  if (!open_dataset(l)) return nullptr;
  hid_t dataset_id = l->dataset_id;
  ax::Ref atom = atom_from_type(l->type_id);
  if (!atom) return nullptr;

  // A dataset written elsewhere need not be one of ours: only a one-dimensional, chunked
  // sequence dataset is a VLArray.
  hsize_t nrecords = 0;
  char byteorder[AX_BYTEORDER_LEN] = {0};
  ax::TypeH element;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    if (H5VLARRAYget_info(dataset_id, l->disk_type_id, &nrecords, byteorder) < 0)
      return ax::raise_h5(lock, "Problems getting the VLArray info: ``%S`` is not a one-dimensional "
                          "array of variable-length rows", l->base.name);
    if (!ax_settle_pending_extent(dataset_id, &nrecords)) H5Eclear2(H5E_DEFAULT);  // shown without the rows left behind
    // The rows are read as arrays of the atom's dtype, one row's elements after the other.
    element.reset(H5Tget_super(l->type_id));
    if (!element) return ax::raise_h5(lock, "Problems getting the atom size of the VLArray.");
  }
  if (!atom_holds_elements(l, atom.get(), element.get(), false)) return nullptr;
  hsize_t chunk[1] = {0};
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    if (H5ARRAYget_chunkshape(dataset_id, 1, chunk) < 0)
      return ax::raise_h5(lock, "Problems getting the chunk shape of the VLArray ``%S``", l->base.name);
  }

  ax::Ref bo(cstr_to_pystr(byteorder));
  if (!bo) return nullptr;
  for (auto [dst, src] : {std::pair{"_atomicdtype", "dtype"}, std::pair{"_atomictype", "type"},
                          std::pair{"_atomicshape", "shape"}, std::pair{"_atomicsize", "size"}}) {
    ax::Ref v(PyObject_GetAttrString(atom.get(), src));
    if (!v || PyObject_SetAttrString(self, dst, v.get()) < 0) return nullptr;
  }
  if (!set_byteorder(self, atom.get(), bo.get())) return nullptr;

  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    vl(self)->nrecords = nrecords;
  }
  ax::Ref size_type(ax::global("SizeType"));
  if (!size_type) return nullptr;
  ax::Ref nrows(PyObject_CallFunction(size_type.get(), "K", (unsigned long long)nrecords));
  ax::Ref chunkrows(nrows ? PyObject_CallFunction(size_type.get(), "K", (unsigned long long)chunk[0])
                          : nullptr);
  if (!chunkrows) return nullptr;
  return Py_BuildValue("(NO(O)O)", ax::from_hid(dataset_id), nrows.get(), chunkrows.get(), atom.get());
}

// ---- writes -----------------------------------------------------------------------------

PyObject* vl_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[2];
  if (!ax::parse_args("_append", args, nargs, kwnames, {"nparr", "nobjects"}, 2, arg)) return nullptr;
  PyObject *arr = arg[0], *nobj = arg[1];
  int nobjects;
  const void* data;
  ax::Ref held;
  if (!prepare_row(self, arr, nobj, &nobjects, &data, &held)) return nullptr;
  // The whole append: each thread's row goes in once, at the end as it then is, and the
  // row count moves past it; a close or a truncation waits for it.
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return nullptr;
  VLArrayObject* v = vl(self);
  hid_t dataset_id = v->base.dataset_id, type_id = v->base.type_id;
  // Append at the dataset's end as it is now, so rows removed by a truncation do not come
  // back as phantom rows between the old and the new end.
  // Found with no other append of this module under way (see append_mutex).
  hsize_t end = 0;
  bool found = false;
  int rc = -1;
  char damage[256];  // the damage a refused append found in the file, when it found some
  bool damaged = false;
  {
    ax::NoGil nogil;
    // Rows an earlier append failed to give back go first.
    const bool settled = ax_settle_pending_extent(dataset_id, nullptr);
    std::lock_guard<std::mutex> one(append_mutex());
    found = settled && current_rows(dataset_id, &end);
    if (found) {
      ax::WriteWatch watch;
      rc = H5VLARRAYappend_records(dataset_id, type_id, nobjects, end, data);
      if (rc < 0) damaged = ax::file_damage_recorded(damage, sizeof damage);
      // A write that failed is kept for the next flush, but the append fails whole.
      if (rc >= 0 && watch.failed()) rc = -1;
      // The next append goes at the dataset's end: a row added before the write failed
      // would stay behind as an empty row in the middle, so the dataset is given back its
      // old length, now or, when that cannot be written yet, before anything else uses it.
      if (rc < 0) ax_give_back_extent(dataset_id, 1, &end);
    }
  }
  ax::note_write(self, dataset_id);
  if (rc < 0) {
    if (found) v->nrecords = end;
    if (damaged) return ax::raise_h5(lock, "Problems appending the records. (%s)", damage);
    return ax::raise_h5(lock, "Problems appending the records.");
  }
  // Appends end in the order they ran: an earlier one may take the lock back last.
  if (end + 1 > v->nrecords) v->nrecords = end + 1;
  Py_RETURN_NONE;
}

PyObject* vl_modify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[3];
  if (!ax::parse_args("_modify", args, nargs, kwnames, {"nrow", "nparr", "nobjects"}, 3, arg)) return nullptr;
  PyObject *row = arg[0], *arr = arg[1], *nobj = arg[2];
  hsize_t nrow;
  if (!ax::to_hsize(row, &nrow)) return nullptr;
  int nobjects;
  const void* data;
  ax::Ref held;
  if (!prepare_row(self, arr, nobj, &nobjects, &data, &held)) return nullptr;
  int rc = -1;
  hsize_t rows = 0, counted = 0;
  bool cut = false;
  char damage[256];  // the damage a refused write found in the file, when it found some
  bool damaged = false;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    VLArrayObject* v = vl(self);
    hid_t dataset_id = leaf(self)->dataset_id, type_id = leaf(self)->type_id;
    // A row this object counted that the dataset no longer holds.
    if (!extent_now(dataset_id, 1, &rows, true)) return ax::raise_h5(lock, "Problems modifying the record.");
    counted = v->nrecords;
    v->nrecords = rows;
    cut = nrow >= rows && nrow < counted;
    if (!cut) {
      {
        ax::NoGil nogil;
        ax::WriteWatch watch;
        rc = H5VLARRAYmodify_records(dataset_id, type_id, nrow, nobjects, data);
        if (rc < 0) damaged = ax::file_damage_recorded(damage, sizeof damage);
        // A write that failed is kept for the next flush: the row holds its old or its new value.
        if (rc >= 0 && watch.failed()) rc = -1;
      }
      ax::note_write(self, dataset_id);
    }
  }
  if (rows != counted && !show_rows(self, rows)) return nullptr;
  if (cut) return raise_shorter("Problems modifying the record.", leaf(self)->base.name, 0, rows, counted);
  if (rc < 0 && damaged) return ax::raise_h5("Problems modifying the record. (%s)", damage);
  if (rc < 0) return ax::raise_h5("Problems modifying the record.");
  return PyLong_FromLong(nobjects);
}

// ---- sizes ------------------------------------------------------------------------------

// Bytes of the rows' data selected in `space`, as HDF5 would allocate them in memory; HDF5
// reads the rows to tell, so their stored heap ids are judged first.
PyObject* vlen_buf_size(PyObject* self, hid_t space, const char* what) {
  hsize_t size = 0;
  hid_t dataset_id = leaf(self)->dataset_id;
  if (ax_heap_ids_sound(dataset_id, space, nullptr, 0) < 0 ||
      H5Dvlen_get_buf_size(dataset_id, leaf(self)->type_id, space, &size) < 0) {
    char message[128];
    snprintf(message, sizeof message, "Problems getting the memory size of %s of the VLArray.", what);
    return ax::raise_transfer_failure(dataset_id, message);
  }
  return PyLong_FromUnsignedLongLong(size);
}

PyObject* vl_get_memory_size(PyObject* self, PyObject*) {
  ax::Ref nrows(PyObject_GetAttrString(self, "nrows"));
  ax::Ref zero(PyLong_FromLong(0));
  if (!nrows || !zero) return nullptr;
  int empty = PyObject_RichCompareBool(nrows.get(), zero.get(), Py_EQ);
  if (empty < 0) return nullptr;
  if (empty) return PyLong_FromLong(0);
  ax::SpaceH space(H5Dget_space(leaf(self)->dataset_id));
  if (!space) return ax::raise_h5("Problems getting the memory size of the rows of the VLArray.");
  return vlen_buf_size(self, space.get(), "the rows");
}

PyObject* vl_get_row_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* row;
  if (!ax::parse_args("get_row_size", args, nargs, kwnames, {"row"}, 1, &row)) return nullptr;
  ax::Ref nrows(PyObject_GetAttrString(self, "nrows"));
  if (!nrows) return nullptr;
  int beyond = PyObject_RichCompareBool(row, nrows.get(), Py_GE);
  if (beyond < 0) return nullptr;
  if (beyond) return ax::raise_h5_nobt(kRangeError);
  hsize_t r;
  if (!ax::to_hsize(row, &r)) return nullptr;
  ax::SpaceH space(H5Dget_space(leaf(self)->dataset_id));
  hsize_t one = 1;
  if (!space || H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &r, nullptr, &one, nullptr) < 0)
    return ax::raise_h5("Problems getting the memory size of a row of the VLArray.");
  return vlen_buf_size(self, space.get(), "a row");
}

// ---- reads ------------------------------------------------------------------------------

// The row records of one read and everything HDF5 allocated for them, returned on every
// path: the rows' data through H5Dvlen_reclaim, then the dataspaces and the records. The
// memory type is a reference of the block's own, taken under the array's lock: the rows are
// given back after that lock, when a close of another thread may have closed the array's.
struct ReadBlock {
  hvl_t* rdata = nullptr;
  ax::SpaceH file_space;
  ax::SpaceH mem_space;
  ax::TypeH type;

  // Shares `type_id` with its holder until the block is done; false when HDF5 refused.
  bool share_type(hid_t type_id) {
    if (H5Iinc_ref(type_id) < 0) return false;
    type.reset(type_id);
    return true;
  }

  // 0, or -1 when HDF5 could not take the rows' data back.
  int release() {
    int rc = 0;
    if (rdata && mem_space && H5Dvlen_reclaim(type.get(), mem_space.get(), H5P_DEFAULT, rdata) < 0) rc = -1;
    mem_space.reset();
    file_space.reset();
    free(std::exchange(rdata, nullptr));
    return rc;
  }
  ~ReadBlock() { release(); }
};

// What the rows are turned into: one array per row of shape (len,) + atom shape.
struct RowLayout {
  PyArray_Descr* descr = nullptr;  // borrowed from `dtype`
  ax::Ref dtype;
  int ndim = 1;
  npy_intp dims[NPY_MAXDIMS] = {0};
  size_t atom_size = 0;
};

bool row_layout(PyObject* self, hid_t type_id, RowLayout* out) {
  ax::Ref size_obj(PyObject_GetAttrString(self, "_atomicsize"));
  if (!size_obj || !ax::to_size(size_obj.get(), &out->atom_size)) return false;
  ax::Ref shape(PyObject_GetAttrString(self, "_atomicshape"));
  if (!shape) return false;
  ax::Ref seq(PySequence_Tuple(shape.get()));
  if (!seq) return false;
  Py_ssize_t ashape = PyTuple_GET_SIZE(seq.get());
  if (ashape + 1 > NPY_MAXDIMS) {
    ax::raise_exc(PyExc_ValueError, "atom shape has too many dimensions");
    return false;
  }
  out->ndim = (int)ashape + 1;
  size_t per_atom = 1;
  for (Py_ssize_t i = 0; i < ashape; i++) {
    Py_ssize_t d;
    if (!ax::to_ssize(PyTuple_GET_ITEM(seq.get(), i), &d)) return false;
    if (d < 0) {
      ax::raise_exc(PyExc_ValueError, "negative dimension in the atom shape");
      return false;
    }
    out->dims[i + 1] = d;
    if (d != 0 && per_atom > SIZE_MAX / (size_t)d) {
      PyErr_NoMemory();
      return false;
    }
    per_atom *= (size_t)d;
  }
  ax::Ref adtype(PyObject_GetAttrString(self, "_atomicdtype"));
  if (!adtype) return false;
  out->dtype = ax::Ref(PyObject_GetAttrString(adtype.get(), "base"));
  if (!out->dtype) return false;
  if (!PyArray_DescrCheck(out->dtype.get())) {
    PyErr_SetString(PyExc_TypeError, "_atomicdtype.base must be a numpy.dtype");
    return false;
  }
  out->descr = (PyArray_Descr*)out->dtype.get();
  if (PyDataType_REFCHK(out->descr)) {
    PyErr_SetString(PyExc_TypeError, "rows of Python objects cannot be read as raw bytes");
    return false;
  }
  // The bytes copied per atom, the array's bytes per atom and HDF5's element size must
  // agree, or a row would be copied past one of the buffers.
  size_t elsize = (size_t)PyDataType_ELSIZE(out->descr);
  Py_ssize_t stored = atom_mem_size(type_id);
  if (stored < 0) {
    ax::raise_h5("VLArray._read_array: Problems getting the atom size.");
    return false;
  }
  if ((size_t)stored != out->atom_size || elsize * per_atom != out->atom_size) {
    ax::raise_h5("VLArray._read_array: atoms of %zd bytes in the dataset, %zu expected "
                 "(_atomicsize) and %zu in the atom's dtype",
                 stored, out->atom_size, elsize * per_atom);
    return false;
  }
  return true;
}

// A new array owning a copy of one row.
PyObject* row_array(const RowLayout& lay, const hvl_t& rec) {
  npy_intp dims[NPY_MAXDIMS];
  memcpy(dims, lay.dims, sizeof(dims));
  if (rec.len > (size_t)NPY_MAX_INTP || (lay.atom_size && rec.len > SIZE_MAX / lay.atom_size))
    return PyErr_NoMemory();
  dims[0] = (npy_intp)rec.len;
  Py_INCREF(lay.descr);  // stolen by the constructor
  PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, lay.descr, lay.ndim, dims, nullptr,
                                       nullptr, 0, nullptr);
  if (!arr) return nullptr;
  size_t nbytes = rec.len * lay.atom_size;
  if (nbytes) memcpy(PyArray_DATA((PyArrayObject*)arr), rec.p, nbytes);
  return arr;
}

// The `n` rows from `start`, `step` apart, read with the array's lock held (the caller's, which
// found `rows` rows where the object counted `counted`), made into arrays once it is given back.
PyObject* read_rows(PyObject* self, ax::ObjectLock& lock, const RowLayout& lay, const AtomKinds& kinds, hsize_t start,
                    hsize_t n, hsize_t step, hsize_t rows, hsize_t counted) {
  LeafObject* l = leaf(self);
  if (n == 0) {
    lock.release();
    if (rows != counted && !show_rows(self, rows)) return nullptr;
    return PyList_New(0);
  }
  if (n > (hsize_t)(SIZE_MAX / sizeof(hvl_t)) || n > (hsize_t)PY_SSIZE_T_MAX) {
    lock.release();
    return PyErr_NoMemory();
  }
  ReadBlock blk;
  if (!blk.share_type(l->type_id)) return ax::raise_h5(lock, "VLArray._read_array: Problems reading the array data.");
  hid_t dataset_id = l->dataset_id, type_id = blk.type.get();
  herr_t rc = -1;
  {
    ax::NoGil nogil;
    // Zeroed records: rows a failed read did not reach reclaim as empty rows, and rows never
    // written, which HDF5 leaves untouched in a no-fill dataset, read as empty rows.
    blk.rdata = (hvl_t*)calloc((size_t)n, sizeof(hvl_t));
    if (blk.rdata) {
      blk.file_space = ax::SpaceH(H5Dget_space(dataset_id));
      blk.mem_space = ax::SpaceH(H5Screate_simple(1, &n, nullptr));
      if (blk.file_space && blk.mem_space) {
        hsize_t count = n;
        H5Sselect_hyperslab(blk.file_space.get(), H5S_SELECT_SET, &start, &step, &count, nullptr);
        // The rows' stored heap ids are read into the records first, and judged; the
        // records are zeroed again after.
        const size_t records = (size_t)n * sizeof(hvl_t);
        rc = ax_heap_ids_sound(dataset_id, blk.file_space.get(), blk.rdata, records);
        memset(blk.rdata, 0, records);
        if (rc >= 0)
          rc = H5Dread(dataset_id, type_id, blk.mem_space.get(), blk.file_space.get(), H5P_DEFAULT, blk.rdata);
        // HDF5 reads what lies past the end of a file cut short as zeros.
        if (rc >= 0) rc = ax_check_file(dataset_id);
      }
    }
  }
  if (blk.rdata && rc < 0)
    return ax::raise_transfer_failure(lock, dataset_id, "VLArray._read_array: Problems reading the array data.");
  lock.release();
  if (!blk.rdata) return PyErr_NoMemory();
  if (rows != counted && !show_rows(self, rows)) return nullptr;

  ax::Ref datalist(PyList_New((Py_ssize_t)n));
  if (!datalist) return nullptr;
  for (hsize_t i = 0; i < n; i++) {
    PyObject* arr = row_array(lay, blk.rdata[i]);
    if (!arr) return nullptr;
    PyList_SET_ITEM(datalist.get(), (Py_ssize_t)i, arr);
    if (fix_times_after_read(l, (PyArrayObject*)arr, kinds) < 0) return nullptr;
  }
  if (blk.release() < 0) return ax::raise_h5("VLArray._read_array: error freeing the data buffer.");
  return datalist.release();
}

PyObject* vl_read_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[3];
  if (!ax::parse_args("_read_array", args, nargs, kwnames, {"start", "stop", "step"}, 3, arg)) return nullptr;
  PyObject *ostart = arg[0], *ostop = arg[1], *ostep = arg[2];
  hsize_t start, stop, step;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop) || !ax::to_hsize(ostep, &step))
    return nullptr;
  if (step == 0) return ax::raise_exc(PyExc_ValueError, "step must be 1 or more");
  hsize_t n = get_len_of_range(start, stop, step);

  // What this object counted as the call began: asking for `nrows` may find fewer rows now.
  const hsize_t began = vl(self)->nrecords;
  // start + n in Python's integers: no wrap-around for a start near 2**64.
  ax::Ref nrows(PyObject_GetAttrString(self, "nrows"));
  ax::Ref pstart(PyLong_FromUnsignedLongLong(start));
  ax::Ref pn(PyLong_FromUnsignedLongLong(n));
  ax::Ref end(pstart && pn ? PyNumber_Add(pstart.get(), pn.get()) : nullptr);
  if (!nrows || !end) return nullptr;
  int beyond = PyObject_RichCompareBool(end.get(), nrows.get(), Py_GT);
  if (beyond < 0) return nullptr;
  if (beyond) {
    // Within what this object counted as the call began: another object cut the rows since.
    hsize_t rows;
    if (start + n >= start && start + n <= began && ax::to_hsize(nrows.get(), &rows))
      return raise_shorter("VLArray._read_array: Problems reading the array data.", leaf(self)->base.name, 0, rows,
                           began);
    PyErr_Clear();  // a count that is no hsize_t: the range's own refusal
    return ax::raise_h5_nobt(kRangeError);
  }

  LeafObject* l = leaf(self);
  RowLayout lay;
  if (!row_layout(self, l->type_id, &lay)) return nullptr;
  AtomKinds kinds;
  if (read_atom_kinds(self, &kinds) < 0) return nullptr;
  if (n == 0) return PyList_New(0);

  // The rows are copied into arrays (and their times fixed) once the lock is given back.
  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  // Rows this object counted that the dataset no longer holds.
  hsize_t rows = 0;
  if (!extent_now(l->dataset_id, 1, &rows, false)) return ax::raise_h5(lock, "VLArray._read_array: Problems reading the array data.");
  const hsize_t counted = vl(self)->nrecords, reach = start + (n - 1) * step + 1;
  vl(self)->nrecords = rows;
  if (reach > rows && reach <= std::max(counted, start + n)) {
    lock.release();
    if (!show_rows(self, rows)) return nullptr;
    return raise_shorter("VLArray._read_array: Problems reading the array data.", l->base.name, 0, rows,
                         std::max(counted, start + n));
  }
  return read_rows(self, lock, lay, kinds, start, n, step, rows, counted);
}

PyObject* vl_read_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* key;
  if (!ax::parse_args("_read_slice", args, nargs, kwnames, {"key"}, 1, &key)) return nullptr;
  ax::AxisSlice range;
  if (!ax::to_axis_slice(key, &range)) return nullptr;
  LeafObject* l = leaf(self);
  RowLayout lay;
  if (!row_layout(self, l->type_id, &lay)) return nullptr;
  AtomKinds kinds;
  if (read_atom_kinds(self, &kinds) < 0) return nullptr;
  // The rows are those the dataset holds as the read runs: counted, taken and read under one
  // hold of the lock.
  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  hsize_t rows = 0;
  if (!extent_now(l->dataset_id, 1, &rows, false)) return ax::raise_h5(lock, "VLArray._read_array: Problems reading the array data.");
  const hsize_t counted = vl(self)->nrecords;
  vl(self)->nrecords = rows;
  hsize_t start, n;
  range.resolve(rows, &start, &n);
  return read_rows(self, lock, lay, kinds, start, n, range.step, rows, counted);
}

PyObject* vl_g_refresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  hsize_t rows = 0;
  auto take = [&] {
    if (!extent_now(leaf(self)->dataset_id, 1, &rows, false)) return false;
    vl(self)->nrecords = rows;
    return true;
  };
  return refresh(self, args, nargs, kwnames, take, [&] { return size_value(rows); });
}

PyMethodDef vlarray_methods[] = {
    {"_create_array", AX_KW(vl_create_array), nullptr},
    {"_open_array", AX_NOARGS(vl_open_array), nullptr},
    {"_append", AX_KW(vl_append), nullptr},
    {"_modify", AX_KW(vl_modify), nullptr},
    {"_get_memory_size", AX_NOARGS(vl_get_memory_size), nullptr},
    {"_read_array", AX_KW(vl_read_array), nullptr},
    {"_read_slice", AX_KW(vl_read_slice),
     "The rows that 'key' (a slice, as Python takes it: bounds left out, negative or past the end) "
     "selects of the array as it is when the read runs, as a list of arrays. Another object of the "
     "dataset may have grown or cut it."},
    {"_g_refresh", AX_KW(vl_g_refresh),
     "(count, nrows) of the dataset now, when its count of changes is no longer 'seen' (None: take it "
     "anyway), else None. Another object of the dataset may have grown or cut it."},
    {"get_row_size", AX_KW(vl_get_row_size),
     "Return the total size in bytes of all the elements contained in a given row."},
    {nullptr, nullptr, 0, nullptr}};

VLArrayVtab vlarray_vtab;

PyObject* vlarray_new(PyTypeObject* t, PyObject*, PyObject*) { return leaf_alloc(t, &vlarray_vtab.base); }

}  // namespace

PyTypeObject VLArrayType;

int setup_vlarray(PyObject* module) {
  vlarray_vtab.base = leaf_vtab;
  if (ax::add_class(module, &VLArrayType,
                    {.name = "arborix.nodecore.VLArray",
                     .size = sizeof(VLArrayObject),
                     .base = &LeafType,
                     .new_ = vlarray_new,
                     .dealloc = node_dealloc,
                     .traverse = name_traverse<NodeObject>,
                     .clear = name_clear<NodeObject>,
                     .methods = vlarray_methods},
                    &vlarray_vtab) < 0)
    return -1;
  return install_pickling(&VLArrayType, leaf_pickling);
}

}  // namespace nodecore
