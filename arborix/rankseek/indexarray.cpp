// IndexArray: the sorted values and positions of an index, with the caches of bounds rows
// and sorted chunks that the range search reads through.
#include <utility>
#include <vector>

#include "H5ARRAY.h"
#include "args.hpp"
#include "convert.hpp"
#include "h5handle.hpp"
#include "pickling.hpp"
#include "rankseek.hpp"
#include "changes.hpp"

namespace rankseek {

namespace {

IndexArrayObject* IA(PyObject* o) { return (IndexArrayObject*)o; }
LeafObject* L(IndexArrayObject* o) { return &o->base.base; }
NumCacheVtab* nc_vt(PyObject* c) { return numcache_vtab_of((NumCacheObject*)c); }

PyObject* indexarray_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = nodecore_api.ArrayType->tp_new(t, a, k);
  if (!o) return nullptr;
  auto* ia = IA(o);
  ia->base.base.vtab = &indexarray_vtab.base.base;
  for (PyObject** f : {&ia->bounds_array, &ia->bounds_cache, &ia->sorted_cache, &ia->bounds_row_array,
                       &ia->sorted_chunk_array, &ia->ranges_node})
    *f = Py_NewRef(Py_None);
  ia->starts = ia->lengths = ia->rvcache = nullptr;
  ia->sorted_seen = ia->bounds_seen = ia->ranges_seen = ax::kNoCount;
  return o;
}

void indexarray_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, indexarray_dealloc)) return;
  PyObject_GC_UnTrack(o);
  auto* ia = IA(o);
  Py_CLEAR(ia->bounds_array);
  Py_CLEAR(ia->bounds_cache);
  Py_CLEAR(ia->sorted_cache);
  Py_CLEAR(ia->bounds_row_array);
  Py_CLEAR(ia->sorted_chunk_array);
  Py_CLEAR(ia->starts);
  Py_CLEAR(ia->lengths);
  Py_CLEAR(ia->rvcache);
  Py_CLEAR(ia->ranges_node);
  // A dataspace left open by an object that was never closed is not leaked.
  if (ia->mem_space_id > 0) {
    ax::QuietErrors quiet;
    H5Sclose(ia->mem_space_id);
  }
  nodecore_api.ArrayType->tp_dealloc(o);
}

int indexarray_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* ia = IA(o);
  Py_VISIT(ia->bounds_array);
  Py_VISIT(ia->bounds_cache);
  Py_VISIT(ia->sorted_cache);
  Py_VISIT(ia->bounds_row_array);
  Py_VISIT(ia->sorted_chunk_array);
  Py_VISIT(ia->starts);
  Py_VISIT(ia->lengths);
  Py_VISIT(ia->rvcache);
  Py_VISIT(ia->ranges_node);
  return nodecore_api.ArrayType->tp_traverse ? nodecore_api.ArrayType->tp_traverse(o, visit, arg) : 0;
}

void set_none(PyObject** f) {
  PyObject* old = *f;
  *f = Py_NewRef(Py_None);
  Py_XDECREF(old);
}

int indexarray_clear(PyObject* o) {
  if (nodecore_api.ArrayType->tp_clear) nodecore_api.ArrayType->tp_clear(o);
  auto* ia = IA(o);
  for (PyObject** f : {&ia->bounds_array, &ia->bounds_cache, &ia->sorted_cache, &ia->bounds_row_array,
                       &ia->sorted_chunk_array, &ia->ranges_node})
    set_none(f);
  Py_CLEAR(ia->starts);
  Py_CLEAR(ia->lengths);
  Py_CLEAR(ia->rvcache);
  // The addresses pointed into the arrays just dropped.
  ia->rbufbc = ia->rbuflb = ia->rbufrv = nullptr;
  ia->rbufst = ia->rbufln = nullptr;
  return 0;
}

// ---- internal methods ----------------------------------------------------------------------

void* g_read_sorted_slice(IndexArrayObject* self, hsize_t irow, hsize_t start, hsize_t stop) {
  SearchLock lock((PyObject*)self);  // held already by its callers here
  if (!lock) return nullptr;
  hid_t ds = L(self)->dataset_id, tp = L(self)->type_id, ms = self->mem_space_id;
  if (self->sorted_chunk_array == Py_None) return keep_failure("Problems reading the array data.");
  // The read fills the whole memory dataspace, chunksize elements of the stored type: the
  // buffer must take exactly those (an index whose atom differs from its data is refused).
  PyArrayObject* arr = ax::checked_buffer(self->sorted_chunk_array,
                                          elements_of(tp, "the sorted-chunk array", (uint64_t)self->chunksize_int));
  if (!arr) return nullptr;
  void* buf = self->rbuflb = PyArray_DATA(arr);
  // The buffer is shared by every search of this object, which bisects it and copies it into
  // the sorted cache under its chunk's number: its callers hold the object's search lock, so
  // no other thread reads into it while the interpreter lock is released for the read.
  herr_t ret;
  {
    ax::NoGil nogil;
    ret = H5ARRAYOread_readSortedSlice(ds, ms, tp, irow, start, stop, buf);
  }
  if (ret < 0) return keep_failure("Problems reading the array data.");
  return buf;
}

void* get_lru_bounds(IndexArrayObject* self, int nrow, int nbounds) {
  PyObject* cache = self->bounds_cache;
  int64_t slot = nc_vt(cache)->getslot_((NumCacheObject*)cache, nrow);
  if (PyErr_Occurred()) return nullptr;
  if (slot >= 0) {
    void* row = nc_vt(cache)->getitem1_((NumCacheObject*)cache, slot);
    return PyErr_Occurred() ? nullptr : row;
  }
  auto* ba = (CacheArrayObject*)self->bounds_array;
  // The bounds array is read in its own memory type into a row of the index's type: the
  // two must agree, and the row must take the nbounds elements read.
  PyArrayObject* row = ax::checked_buffer(
      self->bounds_row_array, elements_of(ba->base.base.type_id, "the bounds row array", (uint64_t)nbounds));
  if (!row) return nullptr;
  self->rbufbc = PyArray_DATA(row);
  ax::Ref r(((CacheArrayVtab*)ba->base.base.vtab)->read_slice(ba, (hsize_t)nrow, 0, (hsize_t)nbounds, self->rbufbc));
  if (!r) return nullptr;
  nc_vt(cache)->setitem_((NumCacheObject*)cache, nrow, self->rbufbc, 0);
  return PyErr_Occurred() ? nullptr : self->rbufbc;
}

void* get_lru_sorted(IndexArrayObject* self, int nrow, int ncs, int nchunk, int cs) {
  PyObject* cache = self->sorted_cache;
  // Keys and column ranges in 64 bits: no wrap for large indexes.
  int64_t key = (int64_t)nchunk + (int64_t)nrow * ncs;
  int64_t slot = nc_vt(cache)->getslot_((NumCacheObject*)cache, key);
  if (PyErr_Occurred()) return nullptr;
  if (slot >= 0) {
    void* row = nc_vt(cache)->getitem1_((NumCacheObject*)cache, slot);
    return PyErr_Occurred() ? nullptr : row;
  }
  void* addr = g_read_sorted_slice(self, (hsize_t)nrow, (hsize_t)((int64_t)cs * nchunk),
                                   (hsize_t)((int64_t)cs * (nchunk + 1)));
  if (!addr) return nullptr;
  nc_vt(cache)->setitem_((NumCacheObject*)cache, key, addr, 0);
  return PyErr_Occurred() ? nullptr : addr;
}

// ---- Python-visible methods ----------------------------------------------------------------

PyObject* np_empty(PyObject* dtype, PyObject* shape) {
  ax::Ref np(PyImport_ImportModule("numpy"));
  ax::Ref empty(np ? PyObject_GetAttrString(np.get(), "empty") : nullptr);
  ax::Ref kw(empty ? Py_BuildValue("{sOsO}", "dtype", dtype, "shape", shape) : nullptr);
  ax::Ref args(kw ? PyTuple_New(0) : nullptr);
  PyObject* r = args ? PyObject_Call(empty.get(), args.get(), kw.get()) : nullptr;
  if (r && !ax::ndarray_arg(r, "array")) Py_CLEAR(r);
  return r;
}

// The objects a preparation lets go, dropped once the lock is given back: the last
// reference to an array of the caller's may run its finaliser.
using Dropped = std::vector<ax::Ref>;

// Puts `v` (stolen) in the field, the old value into `dropped`.
void replace(PyObject** f, PyObject* v, Dropped* dropped) {
  dropped->emplace_back(*f);
  *f = v;
}

// Rows of `rowbytes` bytes that fit in the budget under `key` of the file parameters.
PyObject* rows_in_budget(PyObject* self, const char* key, PyObject* rowbytes) {
  ax::Ref budget(ax::file_param(self, key));
  return budget ? PyNumber_FloorDivide(budget.get(), rowbytes) : nullptr;
}

// One int32 per slice, written by the search.
ax::BufSpec slice_ints(const char* name, uint64_t nslices) {
  ax::BufSpec s{name};
  s.write = true;
  s.type = NPY_INT32;
  s.items = nslices;
  return s;
}

// The index's arrays let go: the object is not searchable until they are taken again.
void drop_index_arrays(IndexArrayObject* ia, Dropped* dropped) {
  ia->rbufst = ia->rbufln = nullptr;
  ia->rbufrv = nullptr;
  for (PyObject** f : {&ia->starts, &ia->lengths, &ia->rvcache}) dropped->emplace_back(std::exchange(*f, nullptr));
}

PyObject* new_numcache(PyObject* nrows, PyObject* width, PyObject* dtype, const char* name) {
  return PyObject_CallFunction((PyObject*)recency_api.NumCacheType, "(OO)Os", nrows, width, dtype, name);
}

// Each step of a preparation makes what it puts in place with no lock held (the caller's
// objects are asked, NumPy makes the buffers), then puts it in place holding the object's
// lock, which the searches hold while they use it.

// The sorted-chunk buffer, the memory dataspace of its reads and the chunk and slice
// sizes, made by the first preparation only: later ones keep them.
bool make_chunk_buffer(PyObject* self, IndexArrayObject* ia, PyObject* dtype, PyObject* chunksize, Dropped* dropped) {
  // The sizes are checked before the buffer is kept: a kept buffer marks the sizes as taken,
  // and a later preparation must not find a slice too long for the search half-prepared.
  ax::Ref slicesize(PyObject_GetAttrString(self, "slicesize"));
  int cs_int, ss_int;
  hsize_t cs;
  if (!slicesize || !ax::to_int32(chunksize, &cs_int) || !ax::to_int32(slicesize.get(), &ss_int) ||
      !ax::to_hsize(chunksize, &cs))
    return false;
  ax::Ref arr(np_empty(dtype, chunksize));
  if (!arr) return false;
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return false;
  ia->rbuflb = PyArray_DATA((PyArrayObject*)arr.get());
  replace(&ia->sorted_chunk_array, arr.release(), dropped);
  hsize_t dims[2] = {1, cs};
  ia->mem_space_id = H5Screate_simple(2, dims, nullptr);
  ia->chunksize_int = cs_int;
  ia->slicesize_int = ss_int;
  return true;
}

// The index's starts and lengths (written by the search, one int32 per slice) and its
// ranges (read, two values of the index's element type per slice), each checked for that
// before its address is kept. Until all three are taken the object is not searchable.
bool take_index_arrays(PyObject* self, IndexArrayObject* ia, PyObject* index, PyArray_Descr* descr,
                       Dropped* dropped) {
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return false;
    drop_index_arrays(ia, dropped);
  }
  int64_t nrows;
  {
    ax::Ref n(PyObject_GetAttrString(self, "nrows"));
    if (!n || !ax::to_int64(n.get(), &nrows)) return false;
  }
  const uint64_t nslices = nrows > 0 ? (uint64_t)nrows : 0;
  ax::Ref starts(PyObject_GetAttrString(index, "starts"));
  PyArrayObject* st = starts ? ax::checked_buffer(starts.get(), slice_ints("starts", nslices)) : nullptr;
  if (!st) return false;
  ax::Ref lengths(PyObject_GetAttrString(index, "lengths"));
  PyArrayObject* ln = lengths ? ax::checked_buffer(lengths.get(), slice_ints("lengths", nslices)) : nullptr;
  if (!ln) return false;

  ax::Ref ranges(PyObject_GetAttrString(index, "ranges"));
  // A stored ranges array is copied at its count before the copy (never newer than what it
  // copies); another object (a plain array) has none, and is copied once.
  const bool stored = ranges && PyObject_TypeCheck(ranges.get(), nodecore_api.LeafType);
  const uint64_t ranges_now = stored ? ax::change_count(ranges.get()) : 0;
  ax::Ref whole(ranges ? PySlice_New(nullptr, nullptr, nullptr) : nullptr);
  ax::Ref rvcache(whole ? PyObject_GetItem(ranges.get(), whole.get()) : nullptr);
  if (!rvcache) return false;
  ax::BufSpec rv_spec{"ranges"};
  rv_spec.type = descr->type_num;
  rv_spec.itemsize = PyDataType_ELSIZE(descr);
  rv_spec.items = 2 * nslices;  // below 2^64: nslices comes from a signed 64-bit count
  PyArrayObject* rv = ax::checked_buffer(rvcache.get(), rv_spec);
  if (!rv) return false;
  if (PyObject_SetAttrString(index, "rvcache", rvcache.get()) < 0) return false;
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return false;
  // Another preparation of another thread may have taken its own since this one let go.
  drop_index_arrays(ia, dropped);
  ia->rbufst = (int32_t*)PyArray_DATA(st);
  ia->rbufln = (int32_t*)PyArray_DATA(ln);
  ia->rbufrv = PyArray_DATA(rv);
  ia->starts = starts.release();
  ia->lengths = lengths.release();
  ia->rvcache = rvcache.release();
  replace(&ia->ranges_node, stored ? ranges.release() : Py_NewRef(Py_None), dropped);
  ia->ranges_seen = ranges_now;
  return true;
}

// The index's bounds array, kept with its reader prepared for rows of nbounds values.
bool take_bounds(PyObject* self, IndexArrayObject* ia, PyObject* index, ax::Ref* out, Dropped* dropped) {
  ax::Ref bounds(PyObject_GetAttrString(index, "bounds"));
  if (!bounds) return false;
  ax::Ref bshape(PyObject_GetAttrString(bounds.get(), "shape"));
  ax::Ref nb(bshape ? PySequence_GetItem(bshape.get(), 1) : nullptr);
  int nbounds;
  if (!nb || !ax::to_int32(nb.get(), &nbounds)) return false;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return false;
    ia->nbounds = nbounds;
  }
  if (!ax::typed_arg(bounds.get(), "bounds", {.type = &CacheArrayType})) return false;
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return false;
  replace(&ia->bounds_array, Py_NewRef(bounds.get()), dropped);
  auto* ba = (CacheArrayObject*)bounds.get();
  if (!((CacheArrayVtab*)ba->base.base.vtab)->initread(ba, ia->nbounds)) {
    ax::raise_h5(lock, "Problems initializing the bounds array data.");
    return false;
  }
  *out = std::move(bounds);
  return true;
}

// 1 when the parent searches indexes of this element type through the caches, 0 when not,
// -1 on error.
int searched_through_caches(PyObject* self, PyObject* dtype) {
  ax::Ref dname(PyObject_Str(dtype));
  ax::Ref parent(dname ? PyObject_GetAttrString(self, "_v_parent") : nullptr);
  ax::Ref opt(parent ? PyObject_GetAttrString(parent.get(), "opt_search_types") : nullptr);
  return opt ? PySequence_Contains(opt.get(), dname.get()) : -1;
}

// New empty caches of bounds rows and sorted chunks, as many rows as the file's byte
// budgets hold, and the buffer that bounds rows are read into.
bool make_caches(PyObject* self, IndexArrayObject* ia, PyObject* dtype, PyObject* chunksize, PyObject* bounds,
                 Dropped* dropped) {
  ax::Ref itemsize(PyObject_GetAttrString(dtype, "itemsize"));
  ax::Ref cshape(itemsize ? PyObject_GetAttrString(bounds, "_v_chunkshape") : nullptr);
  ax::Ref cw(cshape ? PySequence_GetItem(cshape.get(), 1) : nullptr);
  ax::Ref rowbytes(cw ? PyNumber_Multiply(cw.get(), itemsize.get()) : nullptr);
  ax::Ref nrows(rowbytes ? rows_in_budget(self, "BOUNDS_MAX_SIZE", rowbytes.get()) : nullptr);
  ax::Ref nbw(nrows ? PyLong_FromLong(ia->nbounds) : nullptr);
  ax::Ref bc(nbw ? new_numcache(nrows.get(), nbw.get(), dtype, "non-opt types bounds") : nullptr);
  if (!bc) return false;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return false;
    replace(&ia->bounds_cache, bc.release(), dropped);
    ia->bounds_seen = ax::change_count(bounds);  // empty: good at the count now
  }
  ax::Ref brow(np_empty(dtype, nbw.get()));
  if (!brow) return false;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return false;
    ia->rbufbc = PyArray_DATA((PyArrayObject*)brow.get());
    replace(&ia->bounds_row_array, brow.release(), dropped);
  }
  ax::Ref chunkbytes(PyNumber_Multiply(chunksize, itemsize.get()));
  ax::Ref nchunks(chunkbytes ? rows_in_budget(self, "SORTED_MAX_SIZE", chunkbytes.get()) : nullptr);
  ax::Ref sc(nchunks ? new_numcache(nchunks.get(), chunksize, dtype, "sorted") : nullptr);
  if (!sc) return false;
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return false;
  replace(&ia->sorted_cache, sc.release(), dropped);
  ia->sorted_seen = ax::change_count(self);
  return true;
}

// An empty cache of the geometry of `cache`: as many slots as wide, of the same elements.
PyObject* emptied(PyObject* cache, PyObject* dtype) {
  auto* nc = (NumCacheObject*)cache;
  ax::Ref nslots(PyLong_FromLongLong(nc->base.nslots)), width(PyLong_FromLongLong(nc->slot_width));
  if (!nslots || !width) return nullptr;
  ax::Ref name(nc->base.name && PyUnicode_Check(nc->base.name) ? Py_NewRef(nc->base.name) : PyUnicode_FromString(""));
  return name ? PyObject_CallFunction((PyObject*)recency_api.NumCacheType, "(OO)OO", nslots.get(), width.get(), dtype,
                                      name.get())
              : nullptr;
}

}  // namespace

bool follow_stored_arrays(PyObject* self) {
  auto* ia = IA(self);
  // Not prepared: the search says so.
  if (ia->bounds_cache == Py_None || ia->sorted_cache == Py_None || !PyArray_Check(ia->sorted_chunk_array))
    return true;
  // Counts read before anything is filled afresh: never newer than what is filled.
  const uint64_t sorted_now = ax::change_count(self);
  const uint64_t bounds_now = ax::change_count(ia->bounds_array);
  const uint64_t ranges_now = ia->ranges_node == Py_None ? ia->ranges_seen : ax::change_count(ia->ranges_node);
  const bool sorted_moved = sorted_now == ax::kNoCount || sorted_now != ia->sorted_seen;
  const bool bounds_moved = bounds_now == ax::kNoCount || bounds_now != ia->bounds_seen;
  const bool ranges_moved = ranges_now == ax::kNoCount || ranges_now != ia->ranges_seen;
  if (!sorted_moved && !bounds_moved && !ranges_moved) return true;
  Dropped dropped;
  // Made with no lock held (the ranges are read through their own object), put in place
  // holding this object's lock, which the searches hold while they use them.
  PyObject* dtype = (PyObject*)PyArray_DESCR((PyArrayObject*)ia->sorted_chunk_array);
  ax::Ref sc(sorted_moved ? emptied(ia->sorted_cache, dtype) : Py_NewRef(Py_None));
  ax::Ref bc(sc && bounds_moved ? emptied(ia->bounds_cache, dtype) : Py_NewRef(Py_None));
  ax::Ref rv;
  if (bc && ranges_moved) {
    ax::Ref node = ax::Ref::borrow(ia->ranges_node);
    ax::Ref whole(PySlice_New(nullptr, nullptr, nullptr));
    rv = whole ? ax::Ref(PyObject_GetItem(node.get(), whole.get())) : ax::Ref();
    if (rv && !ax::ndarray_arg(rv.get(), "ranges")) rv = ax::Ref();
    if (!rv) return false;
  }
  if (!sc || !bc) return false;
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return false;
  if (sorted_moved) {
    replace(&ia->sorted_cache, sc.release(), &dropped);
    ia->sorted_seen = sorted_now;
  }
  if (bounds_moved) {
    replace(&ia->bounds_cache, bc.release(), &dropped);
    ia->bounds_seen = bounds_now;
  }
  if (rv) {
    // The search checks the copy against the slices before it reads it (take_buffers).
    ia->rbufrv = PyArray_DATA((PyArrayObject*)rv.get());
    replace(&ia->rvcache, rv.release(), &dropped);
    ia->ranges_seen = ranges_now;
  }
  return true;
}

namespace {

PyObject* init_sorted_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* index;
  if (!ax::parse_args("_init_sorted_slice", args, nargs, kwnames, {"index"}, 1, &index)) return nullptr;
  // Replaces the buffers and caches a search of another thread may be using: each is put in
  // place under the object's lock, and what they replace is dropped once every lock is given
  // back.
  Dropped dropped;
  auto* ia = IA(self);
  ax::Ref atom(PyObject_GetAttrString(self, "atom"));
  ax::Ref dtype(atom ? PyObject_GetAttrString(atom.get(), "dtype") : nullptr);
  if (!dtype) return nullptr;
  ax::Ref chunksize(PyObject_GetAttrString(self, "chunksize"));
  if (!chunksize) return nullptr;
  if (!PyArray_DescrCheck(dtype.get()))
    return ax::raise_exc(PyExc_TypeError, "atom.dtype must be a NumPy dtype");
  if (ia->sorted_chunk_array == Py_None) {
    if (!make_chunk_buffer(self, ia, dtype.get(), chunksize.get(), &dropped)) return nullptr;
  } else {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    if (ia->mem_space_id <= 0) {
      // Released by a close: a reopened array is read through a dataspace of its own again.
      hsize_t dims[2] = {1, (hsize_t)ia->chunksize_int};
      ia->mem_space_id = H5Screate_simple(2, dims, nullptr);
    }
  }
  if (!take_index_arrays(self, ia, index, (PyArray_Descr*)dtype.get(), &dropped)) return nullptr;
  ax::Ref bounds;
  if (!take_bounds(self, ia, index, &bounds, &dropped)) return nullptr;
  int cached = searched_through_caches(self, dtype.get());
  if (cached < 0) return nullptr;
  if (cached && !make_caches(self, ia, dtype.get(), chunksize.get(), bounds.get(), &dropped)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* read_index_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!ax::parse_args("_read_index_slice", args, nargs, kwnames, {"irow", "start", "stop", "idx"}, 4, a))
    return nullptr;
  PyObject *oirow = a[0], *ostart = a[1], *ostop = a[2], *idx = a[3];
  hsize_t irow, start, stop;
  if (!ax::to_hsize(oirow, &irow) || !ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop)) return nullptr;
  ax::ObjectLock lock(self, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  auto* l = L(IA(self));
  PyArrayObject* out = ax::checked_buffer(idx, elements_of(l->type_id, "idx", stop > start ? stop - start : 0));
  if (!out) return nullptr;
  ax::Ref held = ax::Ref::borrow(idx);  // written without the interpreter lock: NumPy resizes no array others reference
  hid_t ds = l->dataset_id, tp = l->type_id;
  void* data = PyArray_DATA(out);
  herr_t ret;
  {
    ax::NoGil nogil;
    ret = H5ARRAYOread_readSlice(ds, tp, irow, start, stop, data);
  }
  if (ret < 0) return ax::raise_h5(lock, "Problems reading the index indices.");
  Py_RETURN_NONE;
}

PyObject* read_sorted_slice(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_read_sorted_slice", args, nargs, kwnames, {"irow", "start", "stop"}, 3, a))
    return nullptr;
  PyObject *oirow = a[0], *ostart = a[1], *ostop = a[2];
  hsize_t irow, start, stop;
  if (!ax::to_hsize(oirow, &irow) || !ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop)) return nullptr;
  auto* ia = IA(self);
  {
    SearchLock lock(self);
    if (!lock) return nullptr;
    if (((IndexArrayVtab*)L(ia)->vtab)->_g_read_sorted_slice(ia, irow, start, stop))
      return Py_NewRef(ia->sorted_chunk_array);
  }
  return PyErr_Occurred() ? nullptr : raise_kept_failure();
}

PyObject* g_close(PyObject* self, PyObject*) {
  // The next class's close (an override of the caller's may come next) holds the lock for
  // its own work; the memory dataspace goes after it, once a search or read of another
  // thread under way is done.
  ax::Ref sup(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, (PyObject*)&IndexArrayType, self, nullptr));
  ax::Ref r(sup ? PyObject_CallMethod(sup.get(), "_g_close", nullptr) : nullptr);
  if (!r) return nullptr;
  ax::ObjectLock lock(self, ax::ObjectLock::kNest);
  if (!lock) return nullptr;
  auto* ia = IA(self);
  if (ia->mem_space_id > 0) H5Sclose(ia->mem_space_id);
  ia->mem_space_id = 0;
  Py_RETURN_NONE;
}

constexpr char kUnpicklable[] =
    "self.dims,self.dims_chunk,self.maxdims,self.rbufbc,self.rbuflb,self.rbufln,self.rbufrv,self.rbufst";

PyMethodDef reading_methods[] = {
    {"_read_index_slice", AX_KW(read_index_slice), nullptr},
    {"_init_sorted_slice", AX_KW(init_sorted_slice), "Initialize the structures for doing a binary search."},
    {"_read_sorted_slice", AX_KW(read_sorted_slice), "Read the sorted part of an index."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef closing_methods[] = {{"_g_close", AX_NOARGS(g_close), nullptr},
                                 {"__reduce__", AX_NOARGS(ax::refuse_pickle<kUnpicklable>), nullptr},
                                 {"__setstate__", AX_O(ax::refuse_pickle<kUnpicklable>), nullptr},
                                 {nullptr, nullptr, 0, nullptr}};

// The readers, the searches of search.cpp, then closing and pickling, as one table that
// lives as long as the class.
PyMethodDef* indexarray_methods() {
  static std::vector<PyMethodDef> joined;
  if (joined.empty()) {
    for (PyMethodDef* t : {reading_methods, search_methods, closing_methods})
      for (; t->ml_name; ++t) joined.push_back(*t);
    joined.push_back({nullptr, nullptr, 0, nullptr});
  }
  return joined.data();
}

}  // namespace

SearchLock::SearchLock(PyObject* ia) : own_key_{0, (uint64_t)(uintptr_t)ia + 1} {
  // Keyed apart from any lock of the object's own (objects are aligned: no object is at an
  // address one past another's).
  if (ax::take_lock(own_key_, true, ia) <= 0) return;
  own_ = true;
  dataset_.emplace(ia, ax::ObjectLock::kRead);
  if (!*dataset_) release();
}

void SearchLock::release() {
  if (dataset_) dataset_->release();
  if (own_) {
    own_ = false;
    ax_lock_give(own_key_);
  }
}

namespace {
thread_local const char* kept_failure = nullptr;
}  // namespace

void* keep_failure(const char* what) {
  kept_failure = what;
  return nullptr;
}

PyObject* raise_kept_failure() {
  const char* what = kept_failure ? kept_failure : "Problems reading the index data.";
  kept_failure = nullptr;
  return ax::raise_h5("%s", what);
}

IndexArrayVtab indexarray_vtab = {{}, g_read_sorted_slice, get_lru_bounds, get_lru_sorted};
PyTypeObject IndexArrayType;

int setup_indexarray(PyObject* module) {
  indexarray_vtab.base = *nodecore_api.array_vtab;
  return ax::add_class(module, &IndexArrayType,
                       {.name = "arborix.rankseek.IndexArray",
                        .size = sizeof(IndexArrayObject),
                        .doc = "Container for keeping sorted and indices values.",
                        .base = nodecore_api.ArrayType,
                        .new_ = indexarray_new,
                        .dealloc = indexarray_dealloc,
                        .traverse = indexarray_traverse,
                        .clear = indexarray_clear,
                        .methods = indexarray_methods()},
                       &indexarray_vtab);
}

}  // namespace rankseek
