// Leaf: identifiers of a dataset, time conversion, raw chunk access, truncation, flush and
// close.
#include <cstring>
#include <string>

#include "chunk_info.h"
#include "changes.hpp"
#include "chunk_writes.h"
#include "complib.hpp"
#include "datasets.hpp"
#include "file_changes.h"
#include "lifecycle.hpp"
#include "pickling.hpp"
#include "tracked_driver.h"
#include "utils.h"

namespace nodecore {
namespace {

LeafObject* L(PyObject* o) { return (LeafObject*)o; }
PyArrayObject* A(PyObject* o) { return (PyArrayObject*)o; }

// `_v_pathname` of the leaf for messages (a missing one shows as None).
ax::Ref pathname(PyObject* self) {
  ax::Ref p(PyObject_GetAttrString(self, "_v_pathname"));
  if (!p) {
    PyErr_Clear();
    p = ax::Ref::borrow(Py_None);
  }
  return p;
}

// Rank of the open dataset, or -1 (no error set) when HDF5 cannot tell.
int dataset_rank(hid_t dset) {
  ax::QuietErrors quiet;
  ax::SpaceH space(H5Dget_space(dset));
  return space ? H5Sget_simple_extent_ndims(space.get()) : -1;
}

// Chunk coordinates go to HDF5 as a bare pointer: exactly one hsize_t per dimension of
// `dset`, or HDF5 reads past the array; copied, as HDF5 reads them with the interpreter lock
// released. 1 when taken, 0 when HDF5 cannot tell the rank, -1 with the error set when the
// coordinates are refused.
int chunk_offset(hid_t dset, PyObject* coords, ax::Values64* out) {
  int rank = dataset_rank(dset);
  if (rank < 0) return 0;
  return index_values(coords, "coords", (uint64_t)rank, true, true, out) ? 1 : -1;
}

// HDF5ExtError `fmt` naming the leaf's path, which is asked of the object: `lock` is given
// back first.
PyObject* raise_with_path(ax::ObjectLock& lock, PyObject* self, const char* fmt) {
  lock.release();
  return ax::raise_h5(fmt, pathname(self).get());
}

// ---- internal methods (Leaf's table) ----------------------------------------------------

PyObject* leaf_get_type_ids(LeafObject* self) {
  hid_t disk = H5Dget_type(self->dataset_id);
  hid_t native = get_native_type(disk);
  if (native < 0 && PyErr_Occurred()) {
    if (disk >= 0) H5Tclose(disk);
    return nullptr;
  }
  return Py_BuildValue("(LL)", (long long)disk, (long long)native);
}

PyObject* leaf_convert_time64(LeafObject*, PyArrayObject* nparr, int sense) {
  if (!ax::ndarray_arg((PyObject*)nparr, "nparr")) return nullptr;
  npy_intp n = PyArray_SIZE(nparr);
  if (n == 0) Py_RETURN_NONE;
  // The values are converted in place, as raw 8-byte words: any other layout goes through a
  // contiguous copy, checked by the same rule and written back in place.
  ax::BufSpec rule{.name = "nparr", .write = true, .itemsize = 8, .raw = true};
  ax::Ref copy;
  PyArrayObject* block = nparr;
  if (!PyArray_IS_C_CONTIGUOUS(nparr)) {
    if (PyArray_FailUnlessWriteable(nparr, "nparr") < 0) return nullptr;
    copy = ax::Ref(PyArray_NewCopy(nparr, NPY_CORDER));
    if (!copy) return nullptr;
    block = A(copy.get());
  }
  if (!ax::checked_buffer((PyObject*)block, rule)) return nullptr;
  conv_float64_timeval32(PyArray_DATA(block), 0, 8, (int64_t)n, 1, sense);
  if (copy && PyArray_CopyInto(nparr, block) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---- Python-visible methods ---------------------------------------------------------------

PyObject* leaf_get_storage_size(PyObject* self, PyObject*) {
  return ax::from_hsize(H5Dget_storage_size(L(self)->dataset_id));
}

PyObject* leaf_get_obj_track_times(PyObject* self, PyObject*) {
  hid_t dset = L(self)->dataset_id;
  if (dset < 0) return ax::raise_exc(PyExc_ValueError, "Invalid dataset id %lld", (long long)dset);
  ax::PlistH dcpl(H5Dget_create_plist(dset));
  if (!dcpl)
    return ax::raise_h5("Could not get dataset creation property list from dataset id %lld", (long long)dset);
  hbool_t track = 1;
  if (H5Pget_obj_track_times(dcpl.get(), &track) < 0)
    return ax::raise_h5("Could not get dataset track_times property from dataset id %lld", (long long)dset);
  return PyBool_FromLong(track);
}

PyObject* leaf_g_new(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_g_new", args, nargs, kwnames, {"where", "name", "init"}, 3, a)) return nullptr;
  PyObject *where = a[0], *name = a[1], *init = a[2];
  int t = PyObject_IsTrue(init);
  if (t < 0) return nullptr;
  if (t) {
    LeafObject* l = L(self);
    l->dataset_id = l->type_id = l->base_type_id = l->disk_type_id = -1;
  }
  ax::Ref sup(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, (PyObject*)&LeafType, self, nullptr));
  if (!sup) return nullptr;
  return PyObject_CallMethod(sup.get(), "_g_new", "OOO", where, name, init);
}

PyObject* leaf_g_chunk_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* coords;
  if (!ax::parse_args("_g_chunk_info", args, nargs, kwnames, {"coords"}, 1, &coords)) return nullptr;
  if (!ax::ndarray_arg(coords, "coords")) return nullptr;
  unsigned mask = 0;
  haddr_t addr = 0;
  hsize_t size = 0;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kRead);
    if (!lock) return nullptr;
    hid_t dset = L(self)->dataset_id;
    ax::Values64 offset;
    int taken = chunk_offset(dset, coords, &offset);
    if (taken < 0) return nullptr;
    herr_t rc = -1;
    if (taken) {
      ax::NoGil nogil;
      rc = ax_chunk_info(dset, offset.data(), &mask, &addr, &size);
    }
    if (rc < 0) return raise_with_path(lock, self, "Problems getting chunk info for ``%S``");
  }
  if (addr == HADDR_UNDEF) return Py_NewRef(none_triple);
  return Py_BuildValue("(IKK)", mask, (unsigned long long)addr, (unsigned long long)size);
}

PyObject* leaf_g_read_chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("_g_read_chunk", args, nargs, kwnames, {"coords", "out"}, 2, a)) return nullptr;
  PyObject *coords = a[0], *out = a[1];
  if (!ax::ndarray_arg(coords, "coords")) return nullptr;
  // The stored bytes fill the front of `out`, one per element: its length counts bytes only
  // when it is a plain row of them (items of two bytes, or rows of any width, would be half
  // used while their count seemed to fit).
  ax::BufSpec rule{.name = "out", .write = true, .itemsize = 1, .raw = true, .ndim = 1};
  if (out != Py_None && !ax::checked_buffer(out, rule)) return nullptr;
  // Asked with no lock held: an override of _g_chunk_info is the caller's code.
  ax::Ref info(PyObject_CallMethod(self, "_g_chunk_info", "O", coords));
  if (!info) return nullptr;
  ax::Ref seq(PySequence_Fast(info.get(), "cannot unpack non-iterable object"));
  if (!seq) return nullptr;
  if (PySequence_Fast_GET_SIZE(seq.get()) != 3)
    return ax::raise_exc(PyExc_ValueError, "expected 3 values to unpack, got %zd",
                         PySequence_Fast_GET_SIZE(seq.get()));
  PyObject* addr = PySequence_Fast_GET_ITEM(seq.get(), 1);
  PyObject* size_obj = PySequence_Fast_GET_ITEM(seq.get(), 2);
  if (addr == Py_None) Py_RETURN_NONE;
  hsize_t size;
  if (!ax::to_hsize(size_obj, &size)) return nullptr;
  ax::Ref result;
  if (out == Py_None) {
    ax::Ref np(ax::global("np"));
    result = ax::Ref(np ? PyObject_CallMethod(np.get(), "empty", "Os", size_obj, "u1") : nullptr);
    if (!result) return nullptr;
    if (!PyArray_Check(result.get()))
      return ax::raise_exc(PyExc_TypeError, "Cannot convert %.200s to numpy.ndarray",
                           Py_TYPE(result.get())->tp_name);
  } else {
    Py_ssize_t len = PyObject_Length(out);
    if (len < 0) return nullptr;
    if ((hsize_t)len < size) {
      ax::Ref sz(PyObject_Format(size_obj, nullptr));
      if (!sz) return nullptr;
      return ax::raise_exc(PyExc_ValueError, "Output buffer is too short: %zd < %U", len, sz.get());
    }
    // Held for the whole call: NumPy refuses to resize an array others reference.
    result = ax::Ref::borrow(out);
  }
  // HDF5 writes the stored size in bytes at the data pointer.
  rule.bytes = size;
  PyArrayObject* buf = ax::checked_buffer(result.get(), rule);
  if (!buf) return nullptr;
  void* data = PyArray_DATA(buf);
  hsize_t room = (hsize_t)PyArray_NBYTES(buf), stored = 0;
  {
    // The read itself: a close waits for it, and a truncation does not change the chunk read.
    ax::ObjectLock lock(self, ax::ObjectLock::kRead);
    if (!lock) return nullptr;
    hid_t dset = L(self)->dataset_id;
    ax::Values64 copied;
    int taken = chunk_offset(dset, coords, &copied);
    if (taken < 0) return nullptr;
    if (!taken) return raise_with_path(lock, self, "Problems reading chunk from ``%S``");
    const hsize_t* offset = copied.data();
    uint32_t mask = 0;
    herr_t rc;
    {
      // The size asked for above may be stale (another thread may have rewritten the chunk
      // since, or _g_chunk_info may be redefined): HDF5 writes the size stored now, so that
      // is checked. An offset that names no chunk fails as a chunk never written does.
      ax::NoGil nogil;
      rc = ax_chunk_at(dset, offset) == 1 ? H5Dget_chunk_storage_size(dset, offset, &stored) : -1;
      if (rc >= 0 && stored <= room) rc = H5Dread_chunk(dset, H5P_DEFAULT, offset, &mask, data);
      // HDF5 reads what lies past the end of a file cut short as zeros.
      if (rc >= 0 && stored <= room) rc = ax_check_file(dset);
    }
    if (rc < 0) {
      ax::TransferFailure why(dset);
      lock.release();  // the message asks the object for its path
      ax::Ref path = pathname(self);
      const char* p = path ? PyUnicode_AsUTF8(path.get()) : nullptr;
      if (!p) return nullptr;
      return why.raise((std::string("Problems reading chunk from ``") + p + "``").c_str());
    }
  }
  if (stored > room)
    return ax::raise_exc(PyExc_ValueError, "Output buffer is too short: %llu < %llu", (unsigned long long)room,
                         (unsigned long long)stored);
  return result.release();
}

PyObject* leaf_g_write_chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_g_write_chunk", args, nargs, kwnames, {"coords", "data", "filters"}, 3, a))
    return nullptr;
  PyObject *coords = a[0], *data = a[1], *filters_obj = a[2];
  if (!ax::ndarray_arg(coords, "coords") || !ax::ndarray_arg(data, "data")) return nullptr;
  uint64_t filters;
  if (!ax::to_uint64(filters_obj, &filters, "uint32_t")) return nullptr;
  if (filters > UINT32_MAX) return ax::raise_exc(PyExc_OverflowError, "value too large to convert to uint32_t");
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return nullptr;
  ax::Ref held = ax::Ref::borrow(data);  // the bytes stay where they are checked
  hid_t dset = L(self)->dataset_id;
  // The stored bytes go to the file as they are. Those that no filter decodes are read back
  // as one whole chunk: any other length would leave bytes that were never stored to be read,
  // or be cut short.
  int64_t whole = unfiltered_chunk_bytes(dset, (unsigned)filters);
  if (whole < 0) return raise_with_path(lock, self, "Problems writing chunk to ``%S``");
  PyArrayObject* d =
      ax::checked_buffer(data, {.name = "data", .raw = true, .bytes = (uint64_t)whole, .exact = whole > 0});
  if (!d) return nullptr;
  ax::Values64 offset;
  int taken = chunk_offset(dset, coords, &offset);
  if (taken < 0) return nullptr;
  herr_t rc = -1;
  if (taken) {
    const void* buf = PyArray_DATA(d);
    size_t nbytes = (size_t)PyArray_NBYTES(d);
    ax::NoGil nogil;
    ax::WriteWatch watch;
    rc = ax_write_chunk(dset, (uint32_t)filters, offset.data(), nbytes, buf);
    // A write that failed is kept for the next flush: the chunk holds its new bytes, and
    // the call fails as its write did.
    if (rc >= 0 && watch.failed()) rc = -1;
  }
  ax::note_write(self, dset);
  if (rc < 0) return raise_with_path(lock, self, "Problems writing chunk to ``%S``");
  Py_RETURN_NONE;
}

bool class_is(PyObject* cls_name, const char* s) { return PyUnicode_CompareWithASCIIString(cls_name, s) == 0; }

// The new length as the leaf shows it: `SizeType` of it for an element of `shape`, a plain
// int for `nrows`; none for another class.
ax::Ref shown_length(bool shaped, bool counted, hsize_t size, PyObject* size_obj) {
  if (shaped) {
    ax::Ref st(ax::global("SizeType"));
    return ax::Ref(st ? PyObject_CallOneArg(st.get(), size_obj) : nullptr);
  }
  return counted ? ax::Ref(ax::from_hsize(size)) : ax::Ref::borrow(Py_None);
}

// The Python attributes of a truncated leaf: `shape` along `maindim`, or `nrows`, to `length`
// (shown_length).
bool publish_length(PyObject* self, bool shaped, bool counted, int maindim, PyObject* length, PyObject* cls_name) {
  if (shaped) {
    ax::Ref shape(PyObject_GetAttrString(self, "shape"));
    ax::Ref lst(shape ? PySequence_List(shape.get()) : nullptr);
    if (!lst || PyList_SetItem(lst.get(), maindim, Py_NewRef(length)) < 0) return false;
    ax::Ref tup(PyList_AsTuple(lst.get()));
    return tup && PyObject_SetAttrString(self, "shape", tup.get()) == 0;
  }
  if (counted) return PyObject_SetAttrString(self, "nrows", length) == 0;
  ax::raise_exc(PyExc_ValueError, "Unexpected classname: %U", cls_name);
  return false;
}

PyObject* leaf_g_truncate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* size_obj;
  if (!ax::parse_args("_g_truncate", args, nargs, kwnames, {"size"}, 1, &size_obj)) return nullptr;
  hsize_t size;
  if (!ax::to_hsize(size_obj, &size)) return nullptr;
  int maindim;
  if (!attr_int32(self, "maindim", &maindim)) return nullptr;
  ax::Ref cls_name = class_name(self);
  if (!cls_name) return nullptr;
  if (!PyUnicode_Check(cls_name.get()))
    return ax::raise_exc(PyExc_TypeError, "class name must be a str");
  bool shaped = class_is(cls_name.get(), "EArray") || class_is(cls_name.get(), "CArray");
  bool counted = !shaped && (class_is(cls_name.get(), "Table") || class_is(cls_name.get(), "VLArray"));
  // Converted before the dataset changes: a length the leaf cannot show is refused first.
  ax::Ref length = shown_length(shaped, counted, size, size_obj);
  if (!length) return nullptr;
  bool failed;
  {
    // Waits for the reads and appends under way: none sees the shape change half-way.
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    // The new length goes into element `maindim` of the shape arrays: check it fits first.
    hid_t dset = L(self)->dataset_id;
    int rank = dataset_rank(dset);
    if (rank > 0 && (maindim < 0 || maindim >= rank))
      return ax::raise_exc(PyExc_ValueError, "maindim %d is out of range for a dataset of rank %d", maindim, rank);
    if (shaped) {
      if (!PyObject_TypeCheck(self, &ArrayType) || !L(self)->dims)
        return ax::raise_exc(PyExc_ValueError, "%U object holds no shape to truncate", cls_name.get());
      ArrayObject* a = (ArrayObject*)self;
      if (maindim < 0 || maindim >= a->rank)
        return ax::raise_exc(PyExc_ValueError, "maindim %d is out of range for an array of rank %d", maindim,
                             a->rank);
    }
    // Rows a failed append left past the end are no part of the leaf: the new length counts
    // from the end before them.
    ax::WriteWatch watch;
    const bool cut = ax_settle_pending_extent(dset, nullptr) && truncate_dset(dset, maindim, size) >= 0;
    ax::note_write(self, dset);
    if (!cut) return raise_with_path(lock, self, "Problems truncating the leaf: %S");
    ax_drop_pending_extent(dset);
    if (shaped) L(self)->dims[maindim] = size;
    // The next row of a variable-length array goes right after the truncated length.
    if (counted && PyObject_TypeCheck(self, &VLArrayType)) ((VLArrayObject*)self)->nrecords = size;
    // A write that failed is kept for the next flush: the leaf has its new length, shown
    // below, and the call fails as its write did.
    failed = watch.failed();
  }
  // The Python attributes follow, with no lock held: setting them may run the caller's code.
  if (failed) {
    {
      ax::KeepErrors keep;  // the failed write's account, for the error raised after
      if (!publish_length(self, shaped, counted, maindim, length.get(), cls_name.get())) return nullptr;
    }
    return ax::raise_h5("Problems truncating the leaf: %S", pathname(self).get());
  }
  if (!publish_length(self, shaped, counted, maindim, length.get(), cls_name.get())) return nullptr;
  Py_RETURN_NONE;
}

// How writing out a dataset before its close went.
enum class WrittenOut {
  kWritten,
  kKept,    // writes of it failed: the file keeps their bytes for its next flush
  kFailed,  // HDF5's account of it on its error stack
};

// Writes out the data closing the leaf's dataset would write. What the file owed before
// (bytes of other writes kept for its next flush) is the file's to write, and to report.
WrittenOut write_out_before_close(PyObject* self) {
  hid_t dset = L(self)->dataset_id;
  ax::WriteWatch watch;
  ax::WritingOut out(dset);
  // Rows a failed append left past the end go first (pending_extents.h).
  if (!ax_settle_pending_extent(dset, nullptr)) return WrittenOut::kFailed;
  int rc = write_cached_chunks(dset);
  // Another layout: a contiguous dataset keeps written bytes in a sieve buffer that only a
  // full flush writes out. An Array that wrote nothing leaves none there: an object that
  // wrote writes them out at its own close, and while it is open no other close makes HDF5
  // write them.
  if (rc > 0 && PyObject_TypeCheck(self, &ArrayType) && !((ArrayObject*)self)->wrote_data)
    return WrittenOut::kWritten;
  if (rc > 0) rc = H5Dflush(dset) < 0 ? -1 : 0;
  if (rc == 0 && out.written()) return WrittenOut::kWritten;
  // The dataset's flush fails while the file keeps bytes (its own or others'), after HDF5 did
  // all its part.
  if (rc == 0 ? watch.failed() : ax_kept_recorded()) return WrittenOut::kKept;
  return rc == 0 ? WrittenOut::kWritten : WrittenOut::kFailed;
}

// A flush that fails leaves the data unwritten, and one after a failed write may have lost
// some: the caller must hear of it.
PyObject* leaf_g_flush(PyObject* self, PyObject*) {
  if (L(self)->dataset_id < 0) Py_RETURN_NONE;
  Flushed how = flush_file(L(self)->dataset_id, H5F_SCOPE_GLOBAL);
  if (how == Flushed::kWritten) Py_RETURN_NONE;
  ax::Ref path(PyObject_GetAttrString(self, "_v_pathname"));
  if (!path) return nullptr;
  if (how == Flushed::kLost) return ax::raise_h5_nobt("Problems flushing ``%S``%s", path.get(), kLostData);
  return ax::raise_h5("Problems flushing ``%S``", path.get());
}

PyObject* leaf_g_close(PyObject* self, PyObject*) {
  // Waits for the operation of another thread under way; later ones find the dataset closed
  // and fail with their own error.
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return nullptr;
  LeafObject* l = L(self);
  // HDF5 closes a dataset whose cached data it cannot write only half, and keeps its
  // identifier pointing at freed memory (the process then fails at exit): the data is written
  // out first and, when that fails, the dataset stays open (the file's close closes it). When
  // HDF5 failed the error is reported. When only the driver layer keeps bytes of it, nothing
  // is lost yet: the file's next flush or close writes them or says it lost them, so the
  // close says nothing, alone or as part of the file's. Its metadata is no part of a dataset's close: the file's flush and close report that. In a
  // file closed for good nothing fails (see File._close_file). A dataset another holder
  // keeps open is not closed here: its close only drops this reference. A leaf that wrote
  // nothing while other objects of the file wrote (another File's, say) leaves what HDF5 holds
  // to them, to write and to report: it writes nothing out (nor does HDF5 at the close of one
  // of several identifiers of a dataset) and says nothing.
  const bool last = l->dataset_id >= 0 && H5Iis_valid(l->dataset_id) > 0 && H5Iget_ref(l->dataset_id) == 1;
  const WrittenOut written = last && ax_writes_owed(l->dataset_id) != AX_OWED_ELSEWHERE
                                 ? write_out_before_close(self)
                                 : WrittenOut::kWritten;
  if (written != WrittenOut::kWritten) {
    close_types_with(l->dataset_id, {l->type_id, l->disk_type_id, l->base_type_id});
    lock.release();  // the message asks the object for its path
    if (written == WrittenOut::kKept) {
      H5Eclear2(H5E_DEFAULT);
      Py_RETURN_NONE;  // nothing lost yet: the file's next flush or close writes it, or says it lost it
    }
    ax::Ref path(PyObject_GetAttrString(self, "_v_pathname"));
    return path ? ax::raise_h5("Problems closing ``%S``: its data could not be written", path.get()) : nullptr;
  }
  if (last) ax_forget_writes(l->dataset_id);
  if (l->type_id >= 0) H5Tclose(l->type_id);
  if (l->disk_type_id >= 0) H5Tclose(l->disk_type_id);
  if (l->base_type_id >= 0) H5Tclose(l->base_type_id);
  if (l->dataset_id >= 0) close_dataset(l->dataset_id);
  Py_RETURN_NONE;
}

PyMethodDef leaf_methods[] = {
    {"_get_storage_size", AX_NOARGS(leaf_get_storage_size), nullptr},
    {"_get_obj_track_times", AX_NOARGS(leaf_get_obj_track_times), nullptr},
    {"_g_new", AX_KW(leaf_g_new), nullptr},
    {"_g_chunk_info", AX_KW(leaf_g_chunk_info), nullptr},
    {"_g_read_chunk", AX_KW(leaf_g_read_chunk), nullptr},
    {"_g_write_chunk", AX_KW(leaf_g_write_chunk), nullptr},
    {"_g_truncate", AX_KW(leaf_g_truncate), nullptr},
    {"_g_flush", AX_NOARGS(leaf_g_flush), nullptr},
    {"_g_close", AX_NOARGS(leaf_g_close), nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Native fields without a Python form: a leaf cannot be pickled.
constexpr char kLeafUnpicklable[] = "self.dims";

PyObject* leaf_new(PyTypeObject* t, PyObject*, PyObject*) { return leaf_alloc(t, &leaf_vtab); }

}  // namespace

PyMethodDef leaf_pickling[] = {{"__reduce__", AX_NOARGS(ax::refuse_pickle<kLeafUnpicklable>), nullptr},
                               {"__setstate__", AX_O(ax::refuse_pickle<kLeafUnpicklable>), nullptr},
                               {nullptr, nullptr, 0, nullptr}};

LeafVtab leaf_vtab;
PyTypeObject LeafType;

int setup_leaf(PyObject* module) {
  leaf_vtab._get_type_ids = leaf_get_type_ids;
  leaf_vtab._convert_time64 = leaf_convert_time64;
  if (ax::add_class(module, &LeafType,
                    {.name = "arborix.nodecore.Leaf",
                     .size = sizeof(LeafObject),
                     .base = &NodeType,
                     .new_ = leaf_new,
                     .dealloc = node_dealloc,
                     .traverse = name_traverse<NodeObject>,
                     .clear = name_clear<NodeObject>,
                     .methods = leaf_methods},
                    &leaf_vtab) < 0)
    return -1;
  return install_pickling(&LeafType, leaf_pickling);
}

}  // namespace nodecore
