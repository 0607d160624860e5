// NumCache: least-recently-used cache of fixed-width numeric rows, all kept in one array
// and found by a 64-bit key. Rows are raw bytes, copied in one block.
#include <cstring>

#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "numpy_api.hpp"
#include "pickling.hpp"
#include "recency.hpp"

namespace recency {

namespace {

// Slot numbers fit a 16-bit count; the cap keeps rows addressable by callers that think so.
constexpr int64_t kMaxSlots = 65535;

size_t row_bytes(const NumCacheObject* self) {
  return (size_t)self->slot_width * (size_t)self->itemsize;
}

char* row_at(const NumCacheObject* self, int64_t nslot) {
  return (char*)self->rcache + (size_t)nslot * row_bytes(self);
}

PyObject* out_of_range(const NumCacheObject* self, int64_t nslot) {
  return PyErr_Format(PyExc_IndexError, "slot %lld out of range for a cache of %lld slots",
                      (long long)nslot, (long long)self->base.nslots);
}

// Drops the entry of the key a slot held, unless a later store re-used the key elsewhere.
bool forget_slot_key(NumCacheObject* self, int64_t nslot) {
  ax::Ref key(PyLong_FromLongLong(self->rkeys[nslot]));
  if (!key) return false;
  PyObject* v = PyDict_GetItemWithError(self->key_index, key.get());
  if (!v) return !PyErr_Occurred();
  int64_t held;
  if (!ax::to_int64(v, &held)) return false;
  return held != nslot || PyDict_DelItem(self->key_index, key.get()) == 0;
}

// ---- internal methods -------------------------------------------------------------------

void* slot_address(NumCacheObject* self, int64_t nslot) {
  if (nslot < 0 || nslot > self->base.nslots) nslot = self->base.nslots;
  return row_at(self, nslot);
}

int64_t setitem1_(NumCacheObject* self, int64_t key) {
  BaseCacheObject* b = &self->base;
  if (b->nslots == 0) return -1;
  if (b->set_already_counted)
    b->set_already_counted = 0;
  else
    b->set_count += 1;
  int on = checkhitratio(b);
  if (!on) {
    if (PyErr_Occurred()) return 0;
    // Off: forget every row; after the probe switches it on, slots fill from 0 again.
    return numcache_forget(self) ? -1 : 0;
  }
  if (!PyDict_Check(self->key_index)) {
    PyErr_SetString(PyExc_TypeError, "NumCache key index is not a dict");
    return 0;
  }
  int64_t slot;
  if (b->nextslot >= b->nslots) {
    slot = oldest_slot(b);
    if (!forget_slot_key(self, slot)) return 0;
    b->nextslot -= 1;
  } else {
    slot = b->nextslot;
  }
  ax::Ref k(PyLong_FromLongLong(key)), s(PyLong_FromLongLong(slot));
  if (!k || !s || PyDict_SetItem(self->key_index, k.get(), s.get()) < 0) return 0;
  self->rkeys[slot] = key;
  if (!stamp(b, slot)) return 0;
  b->nextslot += 1;
  return slot;
}

int64_t setitem_(NumCacheObject* self, int64_t key, void* data, int64_t start) {
  int64_t slot = setitem1_(self, key);
  if (slot == 0 && PyErr_Occurred()) return 0;
  if (slot >= 0)
    memmove(row_at(self, slot), (char*)data + start * self->itemsize, row_bytes(self));
  return slot;
}

int64_t getslot_(NumCacheObject* self, int64_t key) {
  BaseCacheObject* b = &self->base;
  b->lookup_count += 1;
  if (b->nextslot == 0) return -1;
  if (!PyDict_Check(self->key_index)) return -1;
  ax::Ref k(PyLong_FromLongLong(key));
  if (!k) return 0;
  PyObject* v = PyDict_GetItemWithError(self->key_index, k.get());
  if (!v) return PyErr_Occurred() ? 0 : -1;
  int64_t slot;
  return ax::to_int64(v, &slot) ? slot : 0;
}

void* getitem1_(NumCacheObject* self, int64_t nslot) {
  // Callers pass a slot getslot_ just returned; anything else must not reach raw memory.
  if (nslot < 0 || nslot >= self->base.nslots) return out_of_range(self, nslot);
  self->base.get_count += 1;
  if (!stamp(&self->base, nslot)) return nullptr;
  return row_at(self, nslot);
}

PyObject* getitem_(NumCacheObject* self, int64_t nslot, void* data, int64_t start) {
  void* row = getitem1_(self, nslot);
  if (!row) return nullptr;
  memmove((char*)data + start * self->itemsize, row, row_bytes(self));
  Py_RETURN_NONE;
}

// BaseCache's slots are copied to its head at start-up.
NumCacheVtab numcache_vtab = {{}, slot_address, setitem_, setitem1_, getslot_, getitem_, getitem1_};

// ---- Python-visible methods ----------------------------------------------------------------

// One row (slot_width * itemsize bytes) must fit in the caller's array from byte
// start * itemsize on. Rows are raw bytes, so the array's own dtype does not matter, except
// that bytes written into an array of object references would be taken as references.
PyArrayObject* row_array(NumCacheObject* self, PyObject* o, int64_t start, bool writable) {
  if (start < 0) {
    PyErr_Format(PyExc_IndexError, "start %lld is negative", (long long)start);
    return nullptr;
  }
  ax::BufSpec want{"nparr"};
  want.write = writable;
  want.raw = writable;
  uint64_t rows;
  if (__builtin_add_overflow((uint64_t)start, (uint64_t)self->slot_width, &rows) ||
      !ax::mul_u64(rows, (uint64_t)self->itemsize, &want.bytes))
    want.bytes = UINT64_MAX;  // no array holds that many
  return ax::checked_buffer(o, want);
}

PyObject* slot_result(int64_t slot) {
  if (slot == 0 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(slot);
}

PyObject* py_setitem(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("setitem", args, nargs, kwnames, {"key", "nparr", "start"}, 3, a)) return nullptr;
  NumCacheObject* self = (NumCacheObject*)o;
  int64_t key, start;
  if (!ax::to_int64(a[0], &key) || !ax::ndarray_arg(a[1], "nparr") || !ax::to_int64(a[2], &start))
    return nullptr;
  PyArrayObject* arr = row_array(self, a[1], start, false);
  if (!arr) return nullptr;
  NumCacheVtab* vt = numcache_vtab_of(self);
  return slot_result(vt->setitem_(self, key, PyArray_DATA(arr), start));
}

PyObject* py_getslot(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!ax::parse_args("getslot", args, nargs, kwnames, {"key"}, 1, a)) return nullptr;
  int64_t key;
  if (!ax::to_int64(a[0], &key)) return nullptr;
  NumCacheObject* self = (NumCacheObject*)o;
  return slot_result(numcache_vtab_of(self)->getslot_(self, key));
}

PyObject* py_getitem(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("getitem", args, nargs, kwnames, {"nslot", "nparr", "start"}, 3, a)) return nullptr;
  NumCacheObject* self = (NumCacheObject*)o;
  int64_t nslot, start;
  if (!ax::to_int64(a[0], &nslot) || !ax::ndarray_arg(a[1], "nparr") || !ax::to_int64(a[2], &start))
    return nullptr;
  if (nslot < 0 || nslot >= self->base.nslots) return out_of_range(self, nslot);
  if (nslot >= self->base.nextslot)
    return PyErr_Format(PyExc_IndexError, "slot %lld of the cache is empty", (long long)nslot);
  PyArrayObject* arr = row_array(self, a[1], start, true);
  if (!arr) return nullptr;
  return numcache_vtab_of(self)->getitem_(self, nslot, PyArray_DATA(arr), start);
}

// Native fields without a Python form: the cache cannot be pickled.
constexpr char kUnpicklable[] = "self.ratimes,self.rcache,self.rkeys";

PyObject* numcache_repr(PyObject* o) {
  NumCacheObject* self = (NumCacheObject*)o;
  uint64_t bytes = (uint64_t)self->slot_width * (uint64_t)self->base.nslots * (uint64_t)self->itemsize;
  return stats_repr(&self->base, (double)(int64_t)bytes * (1.0 / 1024));
}

// ---- construction and lifetime ------------------------------------------------------------

PyObject* shape_entry(PyObject* shape, long i) {
  ax::Ref idx(PyLong_FromLong(i));
  return idx ? PyObject_GetItem(shape, idx.get()) : nullptr;
}

int numcache_init(PyObject* o, PyObject* args, PyObject* kwds) {
  PyObject* a[3];
  if (!ax::parse_init("NumCache", args, kwds, {"shape", "dtype", "name"}, 3, a)) return -1;
  PyObject *shape = a[0], *dtype = a[1], *name = a[2];
  NumCacheObject* self = (NumCacheObject*)o;
  int64_t nslots, width, itemsize;
  ax::Ref s0(shape_entry(shape, 0));
  if (!s0 || !ax::to_int64(s0.get(), &nslots)) return -1;
  ax::Ref s1(shape_entry(shape, 1));
  if (!s1 || !ax::to_int64(s1.get(), &width)) return -1;
  if (nslots >= kMaxSlots) nslots = kMaxSlots;

  // Everything that depends on the capacity is built first and installed together, so a
  // failure leaves the cache as it was.
  BasePrep prep;
  if (base_prepare(&self->base, nslots, &prep) < 0) return -1;
  ax::Ref isz(PyObject_GetAttrString(dtype, "itemsize"));
  if (!isz || !ax::to_int64(isz.get(), &itemsize)) return -1;
  ax::Ref key_index(PyDict_New());
  if (!key_index) return -1;
  PyArray_Descr* descr = nullptr;
  if (!PyArray_DescrConverter(dtype, &descr)) return -1;
  if (PyDataType_REFCHK(descr)) {
    // Rows are copied as raw bytes; object references copied that way would be unowned.
    PyErr_Format(PyExc_TypeError, "NumCache rows cannot hold Python objects (dtype %S)", (PyObject*)descr);
    Py_DECREF(descr);
    return -1;
  }
  npy_intp dims[2] = {(npy_intp)nslots + 1, (npy_intp)width};
  ax::Ref rows(PyArray_Empty(2, dims, descr, 0));  // steals descr
  if (!rows) return -1;
  // Slots are addressed as width * itemsize bytes each: the array must lay its rows out so.
  // A dtype with a shape of its own (a subarray) adds a dimension and still does; one whose
  // arrays take another size than it states (an unsized string) does not.
  uint64_t row_size, total;
  if (!ax::mul_u64((uint64_t)width, (uint64_t)itemsize, &row_size) ||
      !ax::mul_u64((uint64_t)nslots + 1, row_size, &total) ||
      (uint64_t)PyArray_NBYTES((PyArrayObject*)rows.get()) != total) {
    PyErr_Format(PyExc_TypeError, "dtype itemsize %lld does not match the size its arrays take",
                 (long long)itemsize);
    return -1;
  }
  ax::Ref keys(new_vector(nslots, NPY_INT64, false));
  if (!keys) return -1;
  int64_t* rkeys = (int64_t*)PyArray_DATA((PyArrayObject*)keys.get());
  for (int64_t i = 0; i < nslots; i++) rkeys[i] = -1;

  base_commit(&self->base, &prep, name);
  self->itemsize = itemsize;
  self->slot_width = width;
  self->rcache = PyArray_DATA((PyArrayObject*)rows.get());
  self->rkeys = rkeys;
  PyObject* old[3] = {self->rows, self->slot_keys, self->key_index};
  self->rows = rows.release();
  self->slot_keys = keys.release();
  self->key_index = key_index.release();
  for (PyObject* p : old) Py_XDECREF(p);
  return 0;
}

PyObject* numcache_new(PyTypeObject* t, PyObject*, PyObject*) {
  PyObject* o = base_new(t, &numcache_vtab.base);
  if (!o) return nullptr;
  NumCacheObject* self = (NumCacheObject*)o;
  self->rows = Py_NewRef(Py_None);
  self->slot_keys = Py_NewRef(Py_None);
  self->key_index = Py_NewRef(Py_None);
  return o;
}

void numcache_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  NumCacheObject* self = (NumCacheObject*)o;
  self->rcache = nullptr;
  self->rkeys = nullptr;
  Py_CLEAR(self->rows);
  Py_CLEAR(self->slot_keys);
  Py_CLEAR(self->key_index);
  base_release(&self->base);
  PyErr_Restore(et, ev, tb);
  Py_TYPE(o)->tp_free(o);
}

int numcache_traverse(PyObject* o, visitproc visit, void* arg) {
  NumCacheObject* self = (NumCacheObject*)o;
  Py_VISIT(self->rows);
  Py_VISIT(self->slot_keys);
  Py_VISIT(self->key_index);
  return base_traverse(&self->base, visit, arg);
}

int numcache_clear(PyObject* o) {
  // The arrays hold only numbers and stay until deallocation; the cache just empties.
  NumCacheObject* self = (NumCacheObject*)o;
  self->base.nslots = self->base.nextslot = 0;
  reset_to_none(&self->key_index);
  reset_to_none(&self->base.name);
  return 0;
}

PyMethodDef numcache_methods[] = {
    {"setitem", AX_KW(py_setitem),
     "setitem(key, nparr, start): cache the row of nparr that begins at element start; the slot, or -1."},
    {"getslot", AX_KW(py_getslot), "getslot(key): the slot holding key, or -1."},
    {"getitem", AX_KW(py_getitem),
     "getitem(nslot, nparr, start): copy the row of a slot into nparr from element start on."},
    {"__reduce__", AX_NOARGS(ax::refuse_pickle<kUnpicklable>), nullptr},
    {"__setstate__", AX_O(ax::refuse_pickle<kUnpicklable>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject NumCacheType;

int setup_numcache(PyObject* module) {
  numcache_vtab.base = basecache_vtab;
  return ax::add_class(module, &NumCacheType,
                       {.name = "arborix.recency.NumCache",
                        .size = sizeof(NumCacheObject),
                        .doc = "Least-Recently-Used (LRU) cache specific for Numerical data.",
                        .base = &BaseCacheType,
                        .new_ = numcache_new,
                        .init = numcache_init,
                        .dealloc = numcache_dealloc,
                        .traverse = numcache_traverse,
                        .clear = numcache_clear,
                        .repr = numcache_repr,
                        .methods = numcache_methods},
                       &numcache_vtab);
}

}  // namespace recency
