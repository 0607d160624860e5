// ObjectCache: least-recently-used cache of Python objects bounded by a slot count and a
// byte budget. Each cached object is held by an ObjectNode (objectnode.cpp).
//
// Dictionary operations on keys may run Python code (hashing, comparison, finalisers), so
// slots are re-checked before the raw arrays are written after them.
#include "args.hpp"
#include "convert.hpp"
#include "numpy_api.hpp"
#include "pickling.hpp"
#include "recency.hpp"

namespace recency {

namespace {

// Eviction looks only at the objects with the largest recorded sizes.
constexpr int kLargest = 10;

ObjectNodeObject* as_node(PyObject* o) {
  if (PyObject_TypeCheck(o, &ObjectNodeType)) return (ObjectNodeObject*)o;
  PyErr_Format(PyExc_TypeError, "cache entry is not an ObjectNode but %.200s", Py_TYPE(o)->tp_name);
  return nullptr;
}

bool check_dict(PyObject* d) {
  if (PyDict_Check(d)) return true;
  PyErr_SetString(PyExc_TypeError, "ObjectCache key index is not a dict");
  return false;
}

// Entry of a slot (borrowed): an ObjectNode or None; null with the error set.
PyObject* slot_entry(ObjectCacheObject* self, int64_t nslot) {
  PyObject* list = self->slot_list;
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "ObjectCache slot list is not a list");
    return nullptr;
  }
  if (nslot < 0 || nslot >= PyList_GET_SIZE(list)) {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    return nullptr;
  }
  PyObject* e = PyList_GET_ITEM(list, nslot);
  if (e != Py_None && !as_node(e)) return nullptr;
  return e;
}

bool in_range(const ObjectCacheObject* self, int64_t nslot) {
  return nslot >= 0 && nslot < self->base.nslots && self->rsizes;
}

// Drops the key of a node from the index, unless a later store of the same key owns it.
bool forget_key(ObjectCacheObject* self, ObjectNodeObject* node) {
  if (!check_dict(self->key_index)) return false;
  ax::Ref index = ax::Ref::borrow(self->key_index), key = ax::Ref::borrow(node->key);
  PyObject* cur = PyDict_GetItemWithError(index.get(), key.get());
  if (!cur) return !PyErr_Occurred();
  if (cur != (PyObject*)node) return true;
  return PyDict_DelItem(index.get(), key.get()) == 0;
}

// Least recently used of the (up to) ten largest cached objects; -1 when nothing is cached,
// -2 with the error set.
int64_t pick_victim(ObjectCacheObject* self) {
  if (!PyList_Check(self->slot_list)) {
    PyErr_SetString(PyExc_TypeError, "ObjectCache slot list is not a list");
    return -2;
  }
  int64_t n = self->base.nslots;
  if (PyList_GET_SIZE(self->slot_list) < n) n = PyList_GET_SIZE(self->slot_list);
  if (!self->rsizes || !self->base.ratimes) return -1;
  struct {
    int64_t size, slot;
  } top[kLargest];  // ascending by size
  int k = 0;
  for (int64_t i = 0; i < n; i++) {
    if (PyList_GET_ITEM(self->slot_list, i) == Py_None) continue;
    int64_t sz = self->rsizes[i];
    int j;
    if (k < kLargest) {
      j = k++;
    } else if (sz > top[0].size) {
      for (j = 0; j + 1 < kLargest; j++) top[j] = top[j + 1];
      j = kLargest - 1;
    } else {
      continue;
    }
    for (; j > 0 && top[j - 1].size > sz; j--) top[j] = top[j - 1];
    top[j] = {sz, i};
  }
  if (k == 0) return -1;
  int best = 0;
  for (int j = 1; j < k; j++)
    if (self->base.ratimes[top[j].slot] < self->base.ratimes[top[best].slot]) best = j;
  return top[best].slot;
}

bool fits(int64_t current, int64_t size, int64_t budget) {
  int64_t total;
  return !__builtin_add_overflow(current, size, &total) && total <= budget;
}

// ---- internal methods -------------------------------------------------------------------

// Empties a slot. With `spare`, a removed node that nothing else references is handed over
// for re-use by the store that follows, instead of being freed and allocated again.
PyObject* remove_slot(ObjectCacheObject* self, int64_t nslot, ax::Ref* spare) {
  BaseCacheObject* b = &self->base;
  if (nslot >= b->nslots && ax::debug_enabled()) {
    PyErr_SetString(PyExc_AssertionError, "Attempting to remove beyond cache capacity.");
    return nullptr;
  }
  PyObject* e = slot_entry(self, nslot);
  if (!e) return nullptr;
  if (e != Py_None) {
    ax::Ref node = ax::Ref::borrow(e);
    PyList_SetItem(self->slot_list, nslot, Py_NewRef(Py_None));
    if (!forget_key(self, (ObjectNodeObject*)node.get())) return nullptr;
    if (in_range(self, nslot)) {
      self->current_size -= self->rsizes[nslot];
      self->rsizes[nslot] = 0;
    }
    if (self->recent_node != Py_None && ((ObjectNodeObject*)self->recent_node)->nslot == nslot)
      reset_to_none(&self->recent_node);
    if (spare && Py_REFCNT(node.get()) == 1 && Py_IS_TYPE(node.get(), &ObjectNodeType))
      *spare = std::move(node);
  }
  b->nextslot = nslot;
  Py_RETURN_NONE;
}

PyObject* removeslot_(ObjectCacheObject* self, int64_t nslot) { return remove_slot(self, nslot, nullptr); }

// The node for a store: the spare one refilled, or a new one. The spare's old key and
// value are handed back in `old` and released by the caller when the store is done.
PyObject* fill_node(ax::Ref& spare, PyObject* key, PyObject* value, int64_t nslot, ax::Ref old[2]) {
  if (!spare) return objectnode_create(key, value, nslot);
  ObjectNodeObject* n = (ObjectNodeObject*)spare.get();
  old[0] = ax::Ref(std::exchange(n->key, Py_NewRef(key)));
  old[1] = ax::Ref(std::exchange(n->obj, Py_NewRef(value)));
  n->nslot = nslot;
  return spare.release();
}

PyObject* clearcache_(ObjectCacheObject* self) {
  BaseCacheObject* b = &self->base;
  ax::Ref list(PyList_New((Py_ssize_t)b->nslots));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < (Py_ssize_t)b->nslots; i++) PyList_SET_ITEM(list.get(), i, Py_NewRef(Py_None));
  ax::Ref index(PyDict_New());
  if (!index) return nullptr;
  // Install first, release after: releasing may run Python code that looks at the cache.
  ax::Ref old_list(self->slot_list), old_index(self->key_index), old_recent(self->recent_node);
  self->slot_list = list.release();
  self->key_index = index.release();
  self->recent_node = Py_NewRef(Py_None);
  self->current_size = 0;
  b->access_seq = 0;
  b->nextslot = 0;
  Py_RETURN_NONE;
}

PyObject* updateslot_(ObjectCacheObject* self, int64_t nslot, int64_t size, PyObject* key,
                      PyObject* value) {
  BaseCacheObject* b = &self->base;
  if (nslot >= b->nslots && ax::debug_enabled()) {
    PyErr_SetString(PyExc_AssertionError, "Number of nodes exceeding cache capacity.");
    return nullptr;
  }
  ax::Ref spare, old[2];
  ax::Ref r(remove_slot(self, nslot, &spare));
  if (!r) return nullptr;
  while (!fits(self->current_size, size, self->maxcachesize)) {
    int64_t victim = pick_victim(self);
    if (victim == -2) return nullptr;
    if (victim < 0)
      return PyErr_Format(PyExc_ValueError, "an object of %lld bytes does not fit in a cache of %lld bytes",
                          (long long)size, (long long)self->maxcachesize);
    r = ax::Ref(removeslot_(self, victim));
    if (!r) return nullptr;
  }
  ax::Ref node(fill_node(spare, key, value, nslot, old));
  if (!node) return nullptr;
  // The key goes in first: an unhashable key fails before the slot is touched.
  if (!check_dict(self->key_index)) return nullptr;
  ax::Ref index = ax::Ref::borrow(self->key_index);
  if (PyDict_SetItem(index.get(), key, node.get()) < 0) return nullptr;
  if (!stamp(b, nslot) || !slot_entry(self, nslot)) return nullptr;
  if (!in_range(self, nslot)) return PyErr_Format(PyExc_IndexError, "list index out of range");
  self->rsizes[nslot] = size;
  PyList_SetItem(self->slot_list, nslot, Py_NewRef(node.get()));
  PyObject* old_recent = self->recent_node;
  self->recent_node = node.release();
  self->current_size += size;
  b->nextslot = oldest_slot(b);
  Py_XDECREF(old_recent);
  Py_RETURN_NONE;
}

// Caches with a store under way. A store runs Python code half-way (a key's hash and
// comparisons, the finaliser of an object it drops), which may store into the same cache
// again, from this thread or another. Such a store is declined (-1, nothing cached or
// counted), so that the store under way finds the slots and the byte count as it left them.
struct StoreScope {
  static inline StoreScope* open = nullptr;  // the stores under way, newest first
  const ObjectCacheObject* cache;
  StoreScope* next = nullptr;
  bool busy = false;
  explicit StoreScope(const ObjectCacheObject* c) : cache(c) {
    for (StoreScope* s = open; s; s = s->next) busy |= s->cache == c;
    if (!busy) {
      next = open;
      open = this;
    }
  }
  // Stores of other threads may have opened after this one and still run.
  ~StoreScope() {
    if (busy) return;
    StoreScope** at = &open;
    while (*at != this) at = &(*at)->next;
    *at = next;
  }
};

int64_t setitem_(ObjectCacheObject* self, PyObject* key, PyObject* value, int64_t size) {
  BaseCacheObject* b = &self->base;
  if (b->nslots == 0) return -1;
  StoreScope scope(self);
  if (scope.busy) return -1;
  if (size < 0) {
    // A negative size would let the cache grow past its byte budget.
    PyErr_Format(PyExc_ValueError, "Negative size (%lld) of object!", (long long)size);
    return 0;
  }
  if (b->set_already_counted)
    b->set_already_counted = 0;
  else
    b->set_count += 1;
  if (size > self->max_object_size) return -1;
  int on = checkhitratio(b);
  if (on) {
    int64_t slot = b->nextslot;
    ax::Ref r(updateslot_(self, slot, size, key, value));
    return r ? slot : 0;
  }
  if (PyErr_Occurred()) return 0;
  // Off: every store empties the cache again.
  ax::Ref r(clearcache_(self));
  return r ? -1 : 0;
}

// The slot of a node found for a key, or -1 when the node no longer holds one: the comparison
// that found it runs Python code (a key's __eq__), which may store into this cache, from this
// thread or another one the interpreter lock went to, and so empty or refill its slot.
int64_t slot_of(ObjectCacheObject* self, ObjectNodeObject* node) {
  const int64_t nslot = node->nslot;
  PyObject* list = self->slot_list;
  const bool held = PyList_Check(list) && nslot >= 0 && nslot < PyList_GET_SIZE(list) &&
                    PyList_GET_ITEM(list, nslot) == (PyObject*)node;
  return held ? nslot : -1;
}

int64_t getslot_(ObjectCacheObject* self, PyObject* key) {
  BaseCacheObject* b = &self->base;
  if (b->nslots == 0) return -1;
  b->lookup_count += 1;
  if (self->recent_node != Py_None) {
    ax::Ref recent = ax::Ref::borrow(self->recent_node);
    ObjectNodeObject* node = (ObjectNodeObject*)recent.get();
    ax::Ref rkey = ax::Ref::borrow(node->key);
    int eq = PyObject_RichCompareBool(rkey.get(), key, Py_EQ);
    if (eq < 0) return 0;
    if (eq) {
      int64_t slot = slot_of(self, node);
      if (slot >= 0) return slot;
    }
  }
  if (!PyDict_Check(self->key_index)) return -1;
  ax::Ref index = ax::Ref::borrow(self->key_index);
  PyObject* found = PyDict_GetItemWithError(index.get(), key);
  if (!found) return PyErr_Occurred() ? 0 : -1;
  ObjectNodeObject* node = as_node(found);
  return node ? slot_of(self, node) : 0;
}

PyObject* getitem_(ObjectCacheObject* self, int64_t nslot) {
  // Callers pass a slot getslot_ just returned; anything else is refused, not read.
  BaseCacheObject* b = &self->base;
  if (nslot < 0 || nslot >= b->nslots)
    return PyErr_Format(PyExc_IndexError, "slot %lld out of range for a cache of %lld slots",
                        (long long)nslot, (long long)b->nslots);
  PyObject* e = slot_entry(self, nslot);
  if (!e) return nullptr;
  if (e == Py_None) return PyErr_Format(PyExc_IndexError, "slot %lld of the cache is empty", (long long)nslot);
  ax::Ref node = ax::Ref::borrow(e);
  ax::Ref obj = ax::Ref::borrow(((ObjectNodeObject*)e)->obj);
  b->get_count += 1;
  if (!stamp(b, nslot)) return nullptr;
  PyObject* old_recent = self->recent_node;
  self->recent_node = node.release();
  Py_XDECREF(old_recent);
  return obj.release();
}

// BaseCache's slots are copied to its head at start-up.
ObjectCacheVtab objectcache_vtab = {{}, removeslot_, clearcache_, updateslot_, setitem_, getslot_, getitem_};

// ---- Python-visible methods of ObjectCache ------------------------------------------------

PyObject* slot_result(int64_t slot) {
  if (slot == 0 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(slot);
}

PyObject* py_setitem(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("setitem", args, nargs, kwnames, {"key", "value", "size"}, 3, a)) return nullptr;
  int64_t size;
  if (!ax::to_int64(a[2], &size)) return nullptr;
  ObjectCacheObject* self = (ObjectCacheObject*)o;
  return slot_result(objectcache_vtab_of(self)->setitem_(self, a[0], a[1], size));
}

PyObject* py_getslot(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!ax::parse_args("getslot", args, nargs, kwnames, {"key"}, 1, a)) return nullptr;
  ObjectCacheObject* self = (ObjectCacheObject*)o;
  return slot_result(objectcache_vtab_of(self)->getslot_(self, a[0]));
}

PyObject* py_getitem(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!ax::parse_args("getitem", args, nargs, kwnames, {"nslot"}, 1, a)) return nullptr;
  int64_t nslot;
  if (!ax::to_int64(a[0], &nslot)) return nullptr;
  ObjectCacheObject* self = (ObjectCacheObject*)o;
  return objectcache_vtab_of(self)->getitem_(self, nslot);
}

int objectcache_contains(PyObject* o, PyObject* key) {
  return PySequence_Contains(((ObjectCacheObject*)o)->key_index, key);
}

PyObject* objectcache_repr(PyObject* o) {
  ObjectCacheObject* self = (ObjectCacheObject*)o;
  return stats_repr(&self->base, (double)self->current_size * (1.0 / 1024));
}

// Native fields without a Python form: the cache cannot be pickled.
constexpr char kUnpicklable[] = "self.ratimes,self.rsizes";

// ---- ObjectCache construction and lifetime ------------------------------------------------

int objectcache_init(PyObject* o, PyObject* args, PyObject* kwds) {
  PyObject* a[3];
  if (!ax::parse_init("ObjectCache", args, kwds, {"nslots", "maxcachesize", "name"}, 3, a)) return -1;
  PyObject *nslots_o = a[0], *max_o = a[1], *name = a[2];
  ObjectCacheObject* self = (ObjectCacheObject*)o;
  int64_t nslots, maxcachesize;
  if (!ax::to_int64(nslots_o, &nslots) || !ax::to_int64(max_o, &maxcachesize)) return -1;
  // Built first, installed together: a failure leaves the cache as it was.
  BasePrep prep;
  if (base_prepare(&self->base, nslots, &prep) < 0) return -1;
  ax::Ref list(PyList_New((Py_ssize_t)nslots));
  if (!list) return -1;
  for (Py_ssize_t i = 0; i < (Py_ssize_t)nslots; i++) PyList_SET_ITEM(list.get(), i, Py_NewRef(Py_None));
  ax::Ref index(PyDict_New());
  if (!index) return -1;
  ax::Ref sizes(new_vector(nslots, NPY_INT64, true));
  if (!sizes) return -1;

  base_commit(&self->base, &prep, name);
  self->current_size = 0;
  self->maxcachesize = self->max_object_size = maxcachesize;
  self->rsizes = (int64_t*)PyArray_DATA((PyArrayObject*)sizes.get());
  PyObject* old[4] = {self->slot_sizes, self->slot_list, self->key_index, self->recent_node};
  self->slot_sizes = sizes.release();
  self->slot_list = list.release();
  self->key_index = index.release();
  self->recent_node = Py_NewRef(Py_None);
  for (PyObject* p : old) Py_XDECREF(p);
  return 0;
}

PyObject* objectcache_new(PyTypeObject* t, PyObject*, PyObject*) {
  PyObject* o = base_new(t, &objectcache_vtab.base);
  if (!o) return nullptr;
  ObjectCacheObject* self = (ObjectCacheObject*)o;
  self->slot_sizes = Py_NewRef(Py_None);
  self->slot_list = Py_NewRef(Py_None);
  self->key_index = Py_NewRef(Py_None);
  self->recent_node = Py_NewRef(Py_None);
  return o;
}

void objectcache_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  ObjectCacheObject* self = (ObjectCacheObject*)o;
  self->rsizes = nullptr;
  Py_CLEAR(self->slot_sizes);
  Py_CLEAR(self->slot_list);
  Py_CLEAR(self->key_index);
  Py_CLEAR(self->recent_node);
  base_release(&self->base);
  PyErr_Restore(et, ev, tb);
  Py_TYPE(o)->tp_free(o);
}

int objectcache_traverse(PyObject* o, visitproc visit, void* arg) {
  ObjectCacheObject* self = (ObjectCacheObject*)o;
  Py_VISIT(self->slot_sizes);
  Py_VISIT(self->slot_list);
  Py_VISIT(self->key_index);
  Py_VISIT(self->recent_node);
  return base_traverse(&self->base, visit, arg);
}

int objectcache_clear(PyObject* o) {
  // The arrays hold only numbers and stay until deallocation; the cache just empties.
  ObjectCacheObject* self = (ObjectCacheObject*)o;
  self->base.nslots = self->base.nextslot = 0;
  self->current_size = 0;
  reset_to_none(&self->slot_list);
  reset_to_none(&self->key_index);
  reset_to_none(&self->recent_node);
  reset_to_none(&self->base.name);
  return 0;
}

PyMethodDef objectcache_methods[] = {
    {"setitem", AX_KW(py_setitem),
     "setitem(key, value, size): cache value under key with its size in bytes; the slot, or -1."},
    {"getslot", AX_KW(py_getslot), "getslot(key): the slot holding key, or -1."},
    {"getitem", AX_KW(py_getitem), "getitem(nslot): the object cached in a slot."},
    {"__reduce__", AX_NOARGS(ax::refuse_pickle<kUnpicklable>), nullptr},
    {"__setstate__", AX_O(ax::refuse_pickle<kUnpicklable>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

PySequenceMethods objectcache_as_sequence = {.sq_contains = objectcache_contains};

}  // namespace

PyTypeObject ObjectCacheType;

int setup_objectcache(PyObject* module) {
  objectcache_vtab.base = basecache_vtab;
  return ax::add_class(
      module, &ObjectCacheType,
      {.name = "arborix.recency.ObjectCache",
       .size = sizeof(ObjectCacheObject),
       .doc = "Least-Recently-Used (LRU) cache specific for python objects.",
       .base = &BaseCacheType,
       .new_ = objectcache_new,
       .init = objectcache_init,
       .dealloc = objectcache_dealloc,
       .traverse = objectcache_traverse,
       .clear = objectcache_clear,
       .repr = objectcache_repr,
       .sequence = &objectcache_as_sequence,
       .methods = objectcache_methods,
       .slot_docs = {{"__init__",
                      "Maximum size of the cache.\n\n"
                      "    If more than 'nslots' elements are added to the cache,\n"
                      "    the least-recently-used ones will be discarded.\n\n"
                      "    Parameters:\n"
                      "    nslots - The number of slots in cache\n"
                      "    name - A descriptive name for this cache\n\n    "}}},
      &objectcache_vtab);
}

}  // namespace recency
