// Cache classes of arborix.recency: instance layouts and internal method tables.
//
// The first part of this header is a contract with the modules that use the caches
// (rowengine, rankseek). Their start-up calls recency::import_api(), which imports the five
// classes by name with the sizes recorded here and hands back the classes and their tables;
// they then call a cache's table by slot: read-through is getslot_, then getitem_ /
// getitem1_ on a slot, or setitem_ on -1. Fields such as NumCache's itemsize and slot_width
// are read directly. Never reorder or resize a field or a slot.
//
// Results of the internal methods: a slot of -1 means "not cached" and is never an error.
// A failing method returns 0 (slot and count results) or null (address and object results)
// with the interpreter's error indicator set; test PyErr_Occurred() after a 0.
//
// The second part (namespace recency, after the contract) is defined inside recency only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "startup.hpp"

// ---------------------------------------------------------------------------------------
// Layouts. Object fields hold None, never null, from allocation on.

struct NodeCacheObject;
// Internal methods of NodeCache, in slot order.
struct NodeCacheVtab {
  // Stores the pair (dropping the oldest at full capacity); None, or null on failure.
  PyObject* (*setitem)(NodeCacheObject* self, PyObject* path, PyObject* node);
  // Position of the newest pair with that path, or -1.
  int64_t (*getslot)(NodeCacheObject* self, PyObject* path);
  // Removes the newest pair with that path and returns its node (KeyError when absent).
  PyObject* (*cpop)(NodeCacheObject* self, PyObject* path);
};

struct NodeCacheObject {
  PyObject_HEAD
  NodeCacheVtab* vtab;
  int64_t nslots;    // capacity
  int64_t nextslot;  // pairs held
  PyObject* nodes;   // list, oldest first
  PyObject* paths;   // list, same order
};

struct BaseCacheObject;
// Internal methods of BaseCache, in slot order. ObjectCache and NumCache tables start with
// a copy of these.
struct BaseCacheVtab {
  // 1 when the cache takes part in the current store, 0 when it is switched off.
  int (*checkhitratio)(BaseCacheObject* self);
  // Counts the coming store in advance; 1 when storing could take effect.
  int (*could_enable)(BaseCacheObject* self);
  // Next access sequence number (1, 2, ...).
  int64_t (*incseqn)(BaseCacheObject* self);
};

struct BaseCacheObject {
  PyObject_HEAD
  BaseCacheVtab* vtab;            // table of the most derived native class
  int32_t disabled;               // 1 while the hit-ratio probe keeps the cache off
  int32_t set_already_counted;    // the next store was counted by could_enable
  int64_t set_count;              // stores in the current cycle
  int64_t get_count;              // hits in the current cycle
  int64_t lookup_count;           // lookups in the current cycle
  int64_t cycles_since_decision;
  int64_t decision_period;        // DISABLE_EVERY_CYCLES
  int64_t cycles_since_enable;
  int64_t enable_period;          // ENABLE_EVERY_CYCLES
  double probe_count;             // cycles ended
  double hit_ratio_sum;           // sum of their hit ratios
  int64_t access_seq;             // last access sequence number handed out
  int64_t nextslot;               // NumCache: slots filled; ObjectCache: slot of the next store
  int64_t nslots;                 // capacity in slots
  int64_t* ratimes;               // data of access_times
  double lowest_hit_ratio;        // LOWEST_HIT_RATIO
  PyObject* access_times;         // int64 array of nslots: sequence number of last use
  PyObject* name;                 // label shown by repr
};

// A cached value with its key and slot.
struct ObjectNodeObject {
  PyObject_HEAD
  PyObject* key;
  PyObject* obj;
  int64_t nslot;
};

struct ObjectCacheObject;
struct ObjectCacheVtab {
  BaseCacheVtab base;
  PyObject* (*removeslot_)(ObjectCacheObject* self, int64_t nslot);           // None
  PyObject* (*clearcache_)(ObjectCacheObject* self);                          // None
  PyObject* (*updateslot_)(ObjectCacheObject* self, int64_t nslot, int64_t size, PyObject* key,
                           PyObject* value);                                  // None
  int64_t (*setitem_)(ObjectCacheObject* self, PyObject* key, PyObject* value, int64_t size);
  int64_t (*getslot_)(ObjectCacheObject* self, PyObject* key);
  PyObject* (*getitem_)(ObjectCacheObject* self, int64_t nslot);  // the object, new reference
};

struct ObjectCacheObject {
  BaseCacheObject base;
  int64_t maxcachesize;     // byte budget
  int64_t current_size;     // sum of the sizes of the cached objects
  int64_t max_object_size;  // largest size accepted for one object
  int64_t* rsizes;          // data of slot_sizes
  PyObject* slot_sizes;     // int64 array of nslots: size recorded for each slot
  PyObject* slot_list;      // list of nslots: ObjectNode or None
  PyObject* key_index;      // dict: key -> ObjectNode
  PyObject* recent_node;    // node most recently stored or read, or None
};

struct NumCacheObject;
struct NumCacheVtab {
  BaseCacheVtab base;
  // Row of a slot; a slot outside the cache gives the spare row. Cannot fail.
  void* (*slot_address)(NumCacheObject* self, int64_t nslot);
  // Copies slot_width * itemsize bytes from data + start * itemsize into a slot for key.
  int64_t (*setitem_)(NumCacheObject* self, int64_t key, void* data, int64_t start);
  // Books a slot for key without copying.
  int64_t (*setitem1_)(NumCacheObject* self, int64_t key);
  int64_t (*getslot_)(NumCacheObject* self, int64_t key);
  // Copies a slot's row to data + start * itemsize; None, or null on failure.
  PyObject* (*getitem_)(NumCacheObject* self, int64_t nslot, void* data, int64_t start);
  // The slot's row in place; valid until the slot is filled by a later store.
  void* (*getitem1_)(NumCacheObject* self, int64_t nslot);
};

struct NumCacheObject {
  BaseCacheObject base;
  int64_t itemsize;    // bytes per element
  int64_t slot_width;  // elements per slot
  PyObject* rows;      // array (nslots + 1, slot_width); the last row is the spare row
  PyObject* slot_keys; // int64 array of nslots: key held by each slot, -1 when none
  void* rcache;        // data of rows
  int64_t* rkeys;      // data of slot_keys
  PyObject* key_index; // dict: key -> slot
};

// Offsets other modules rely on (x86-64, 16-byte object header).
static_assert(offsetof(BaseCacheObject, vtab) == 16 && offsetof(BaseCacheObject, disabled) == 24 &&
              offsetof(BaseCacheObject, set_count) == 32 &&
              offsetof(BaseCacheObject, probe_count) == 88 &&
              offsetof(BaseCacheObject, access_seq) == 104 &&
              offsetof(BaseCacheObject, nextslot) == 112 && offsetof(BaseCacheObject, nslots) == 120 &&
              offsetof(BaseCacheObject, ratimes) == 128 &&
              offsetof(BaseCacheObject, access_times) == 144 && offsetof(BaseCacheObject, name) == 152);
static_assert(sizeof(BaseCacheObject) == 160);
static_assert(offsetof(NumCacheObject, itemsize) == 160 && offsetof(NumCacheObject, slot_width) == 168 &&
              offsetof(NumCacheObject, rows) == 176 && offsetof(NumCacheObject, rcache) == 192 &&
              offsetof(NumCacheObject, key_index) == 208);
static_assert(sizeof(NumCacheObject) == 216);
static_assert(offsetof(ObjectCacheObject, maxcachesize) == 160 &&
              offsetof(ObjectCacheObject, current_size) == 168 &&
              offsetof(ObjectCacheObject, slot_list) == 200 &&
              offsetof(ObjectCacheObject, recent_node) == 216);
static_assert(sizeof(ObjectCacheObject) == 224);
static_assert(offsetof(ObjectNodeObject, key) == 16 && offsetof(ObjectNodeObject, nslot) == 32 &&
              sizeof(ObjectNodeObject) == 40);
static_assert(offsetof(NodeCacheObject, vtab) == 16 && offsetof(NodeCacheObject, nslots) == 24 &&
              offsetof(NodeCacheObject, paths) == 48 && sizeof(NodeCacheObject) == 56);
static_assert(sizeof(BaseCacheVtab) == 24);
static_assert(offsetof(NumCacheVtab, slot_address) == 24 && offsetof(NumCacheVtab, setitem_) == 32 &&
              offsetof(NumCacheVtab, getslot_) == 48 && offsetof(NumCacheVtab, getitem_) == 56 &&
              offsetof(NumCacheVtab, getitem1_) == 64);
static_assert(offsetof(ObjectCacheVtab, removeslot_) == 24 && offsetof(ObjectCacheVtab, setitem_) == 48 &&
              offsetof(ObjectCacheVtab, getitem_) == 64);

// The instance's own table, for calls by slot.
inline NumCacheVtab* numcache_vtab_of(NumCacheObject* c) { return (NumCacheVtab*)c->base.vtab; }
inline ObjectCacheVtab* objectcache_vtab_of(ObjectCacheObject* c) {
  return (ObjectCacheVtab*)c->base.vtab;
}

// Forgets every row a NumCache holds, as a store made while the cache is switched off does:
// lookups miss, and slots fill from 0 again. False (TypeError set) when its key index is not
// a dict. Runs no Python code: the keys and slots are plain integers.
inline bool numcache_forget(NumCacheObject* c) {
  if (c->base.nextslot == 0) return true;
  if (!PyDict_Check(c->key_index)) {
    PyErr_SetString(PyExc_TypeError, "NumCache key index is not a dict");
    return false;
  }
  PyDict_Clear(c->key_index);
  c->base.nextslot = 0;
  return true;
}

// ---------------------------------------------------------------------------------------
// The import a user module makes at start-up, once: `recency::Api caches;` and then
// `if (recency::import_api(&caches) < 0) return -1;`.
namespace recency {

// The five classes, kept for the life of the process, and the tables they publish.
struct Api {
  PyTypeObject* NodeCacheType = nullptr;
  PyTypeObject* BaseCacheType = nullptr;
  PyTypeObject* ObjectNodeType = nullptr;
  PyTypeObject* ObjectCacheType = nullptr;
  PyTypeObject* NumCacheType = nullptr;
  NodeCacheVtab* nodecache_vtab = nullptr;
  BaseCacheVtab* basecache_vtab = nullptr;
  ObjectCacheVtab* objectcache_vtab = nullptr;
  NumCacheVtab* numcache_vtab = nullptr;
};

// Imports arborix.recency's classes in their published order, each by name with its size
// checked as a class used (smaller: ValueError; larger: RuntimeWarning), every table but
// ObjectNode's required. Starts arborix.recency first when it has not started yet.
inline int import_api(Api* api) {
  constexpr const char* kModule = "arborix.recency";
  constexpr ax::ClassUse kUse = ax::ClassUse::Use;
  const ax::ImportedClass classes[] = {
      {kModule, "NodeCache", sizeof(NodeCacheObject), kUse, true, &api->NodeCacheType},
      {kModule, "BaseCache", sizeof(BaseCacheObject), kUse, true, &api->BaseCacheType},
      {kModule, "ObjectNode", sizeof(ObjectNodeObject), kUse, false, &api->ObjectNodeType},
      {kModule, "ObjectCache", sizeof(ObjectCacheObject), kUse, true, &api->ObjectCacheType},
      {kModule, "NumCache", sizeof(NumCacheObject), kUse, true, &api->NumCacheType},
  };
  if (ax::import_classes(classes) < 0) return -1;
  // Present and valid: import_classes has checked them.
  api->nodecache_vtab = static_cast<NodeCacheVtab*>(ax::vtable_of(api->NodeCacheType));
  api->basecache_vtab = static_cast<BaseCacheVtab*>(ax::vtable_of(api->BaseCacheType));
  api->objectcache_vtab = static_cast<ObjectCacheVtab*>(ax::vtable_of(api->ObjectCacheType));
  api->numcache_vtab = static_cast<NumCacheVtab*>(ax::vtable_of(api->NumCacheType));
  return 0;
}

}  // namespace recency

// ---------------------------------------------------------------------------------------
// Inside recency only.
namespace recency {

extern PyTypeObject NodeCacheType, BaseCacheType, ObjectNodeType, ObjectCacheType, NumCacheType;
// BaseCache's table, copied to the head of its subclasses' tables.
extern BaseCacheVtab basecache_vtab;

// Each class file ends with the description of its class and the step that creates it,
// fills its method table and publishes both; the start-up calls them in this order.
int setup_nodecache(PyObject* module);
int setup_basecache(PyObject* module);
int setup_objectnode(PyObject* module);
int setup_objectcache(PyObject* module);
int setup_numcache(PyObject* module);
// NodeCache.pop's "no default given": a plain object, also the class attribute
// _NodeCache__marker. Made last, after the module's imports.
int setup_pop_marker(PyObject* module);

// BaseCache's internal methods.
int checkhitratio(BaseCacheObject* self);
int could_enable(BaseCacheObject* self);
int64_t incseqn(BaseCacheObject* self);

// BaseCache construction in two halves, so that a subclass replaces the capacity and all
// arrays that depend on it at once: prepare() checks the count, resets the counters, reads
// the tuning parameters and makes access_times; commit() installs them.
struct BasePrep {
  int64_t nslots = 0;
  ax::Ref access_times;
};
int base_prepare(BaseCacheObject* self, int64_t nslots, BasePrep* out);
void base_commit(BaseCacheObject* self, BasePrep* prep, PyObject* name);

// Object-field handling shared by the subclasses.
PyObject* base_new(PyTypeObject* t, BaseCacheVtab* vtab);
int base_traverse(BaseCacheObject* self, visitproc visit, void* arg);
void base_release(BaseCacheObject* self);  // BaseCache's fields, at deallocation

// A new ObjectNode holding key and obj for a slot (new reference, or null).
PyObject* objectnode_create(PyObject* key, PyObject* obj, int64_t nslot);

// Stamps a slot with the next access sequence number; false with the error set.
bool stamp(BaseCacheObject* self, int64_t nslot);
// First slot with the smallest access time (0 for an empty cache).
int64_t oldest_slot(const BaseCacheObject* self);
// repr shared by NumCache and ObjectCache.
PyObject* stats_repr(BaseCacheObject* self, double kbytes);

// A fresh 1-d array of n elements of a NumPy type number, zero-filled when asked.
PyObject* new_vector(int64_t n, int typenum, bool zero);
// Sets *slot to None and releases what it held (cycle clearing).
void reset_to_none(PyObject** slot);

}  // namespace recency
