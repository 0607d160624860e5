// A second extension module that uses the caches the way rowengine and rankseek do: the
// classes and their published tables imported with recency::import_api() and the internal
// methods called by slot. Each function exposes one slot call to the tests, plus direct
// reads of the fields other modules rely on.
#include <cstring>

#include "convert.hpp"
#include "recency/recency.hpp"

namespace {

recency::Api caches;

// Casts only after PyObject_TypeCheck, which also accepts subclasses, so a NumCache or ObjectCache
// passes where a BaseCache is asked for. On a mismatch it sets a TypeError and returns nullptr,
// and every caller returns that nullptr unchanged.
template <class T>
T* as(PyObject* o, PyTypeObject* t) {
  if (PyObject_TypeCheck(o, t)) return (T*)o;
  PyErr_Format(PyExc_TypeError, "expected %s, got %.200s", t->tp_name, Py_TYPE(o)->tp_name);
  return nullptr;
}

// A slot reports failure by returning 0 with an exception set. A 0 with no pending error is a real
// result and becomes the Python int 0.
PyObject* slot_result(int64_t v) {
  if (v == 0 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLongLong(v);
}

// A contiguous buffer of the caller (a NumPy array); released at scope exit.
struct Buffer {
  // Filled by PyObject_GetBuffer only when ok is true; otherwise its contents must not be used.
  Py_buffer view{};
  bool ok = false;
  // Always asks for C-contiguous memory, because slots get only the raw pointer and no strides.
  // The writable flag is true only for num_getitem, whose slot writes into the caller's array.
  Buffer(PyObject* o, bool writable) {
    ok = PyObject_GetBuffer(o, &view, writable ? PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS : PyBUF_C_CONTIGUOUS) == 0;
  }
  // Releases only a view that was acquired, so a failed GetBuffer (with its exception left set)
  // never leads to a stray release.
  ~Buffer() {
    if (ok) PyBuffer_Release(&view);
  }
};

// Variadic front end to PyArg_VaParse. It returns false with the parse error already set, so
// callers just return nullptr.
bool args_of(PyObject* args, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = PyArg_VaParse(args, fmt, ap);
  va_end(ap);
  return r != 0;
}

// ---- BaseCache slots, through the instance's own table (copied by every subclass) --------

PyObject* checkhitratio(PyObject*, PyObject* o) {
  auto* c = as<BaseCacheObject>(o, caches.BaseCacheType);
  if (!c) return nullptr;
  // Calls through the instance's own vtab, not the published table, so a subclass instance reaches
  // its copied entry. A 0 counts as failure only when an error is pending, as in slot_result.
  int r = c->vtab->checkhitratio(c);
  if (r == 0 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(r);
}

PyObject* could_enable(PyObject*, PyObject* o) {
  auto* c = as<BaseCacheObject>(o, caches.BaseCacheType);
  // The result is wrapped as is, with no check for a pending error.
  return c ? PyLong_FromLong(c->vtab->could_enable(c)) : nullptr;
}

PyObject* incseqn(PyObject*, PyObject* o) {
  auto* c = as<BaseCacheObject>(o, caches.BaseCacheType);
  // The 64-bit counterpart of checkhitratio's handling, routed through slot_result.
  return c ? slot_result(c->vtab->incseqn(c)) : nullptr;
}

// Fields read directly, at the offsets of the shared header.
PyObject* fields(PyObject*, PyObject* o) {
  auto* c = as<BaseCacheObject>(o, caches.BaseCacheType);
  if (!c) return nullptr;
  // Each 'L' value is cast to long long to match the format exactly; a wrong width here would
  // misread the varargs. ax::Ref drops the dict on any early return below.
  ax::Ref d(Py_BuildValue(
      "{s:i,s:i,s:L,s:L,s:L,s:L,s:L,s:L,s:L,s:d,s:d,s:L,s:L,s:L,s:d}", "disabled", c->disabled,
      "set_already_counted", c->set_already_counted, "set_count", (long long)c->set_count, "get_count",
      (long long)c->get_count, "lookup_count", (long long)c->lookup_count, "cycles_since_decision",
      (long long)c->cycles_since_decision, "decision_period", (long long)c->decision_period,
      "cycles_since_enable", (long long)c->cycles_since_enable, "enable_period", (long long)c->enable_period,
      "probe_count", c->probe_count, "hit_ratio_sum", c->hit_ratio_sum, "access_seq", (long long)c->access_seq,
      "nextslot", (long long)c->nextslot, "nslots", (long long)c->nslots, "lowest_hit_ratio",
      c->lowest_hit_ratio));
  if (!d) return nullptr;
  // access_times is added on its own, after the dict is built, rather than inside the format
  // string.
  if (PyDict_SetItemString(d.get(), "access_times", c->access_times) < 0) return nullptr;
  // NumCache is tested before ObjectCache. An instance of neither type, such as a NodeCache or a
  // plain BaseCache, gets only the shared header keys.
  if (PyObject_TypeCheck(o, caches.NumCacheType)) {
    auto* n = (NumCacheObject*)o;
    ax::Ref extra(Py_BuildValue("{s:L,s:L,s:O,s:O}", "itemsize", (long long)n->itemsize, "slot_width",
                                (long long)n->slot_width, "slot_keys", n->slot_keys, "key_index", n->key_index));
    // On success the subclass keys are merged into the base dict. If the build or the update
    // fails, the whole result is dropped.
    if (!extra || PyDict_Update(d.get(), extra.get()) < 0) return nullptr;
  } else if (PyObject_TypeCheck(o, caches.ObjectCacheType)) {
    auto* n = (ObjectCacheObject*)o;
    ax::Ref extra(Py_BuildValue("{s:L,s:L,s:L,s:O,s:O}", "maxcachesize", (long long)n->maxcachesize,
                                "current_size", (long long)n->current_size, "max_object_size",
                                (long long)n->max_object_size, "slot_sizes", n->slot_sizes, "recent_node",
                                n->recent_node));
    if (!extra || PyDict_Update(d.get(), extra.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* set_access_seq(PyObject*, PyObject* args) {
  PyObject* o;
  long long v;
  if (!args_of(args, "OL", &o, &v)) return nullptr;
  auto* c = as<BaseCacheObject>(o, caches.BaseCacheType);
  if (!c) return nullptr;
  // Writes the header field directly, so tests can put the sequence counter at any value before
  // calling incseqn.
  c->access_seq = v;
  Py_RETURN_NONE;
}

// ---- NumCache slots ------------------------------------------------------------------------

PyObject* num_setitem(PyObject*, PyObject* args) {
  PyObject *o, *arr;
  long long key, start;
  if (!args_of(args, "OLOL", &o, &key, &arr, &start)) return nullptr;
  auto* c = as<NumCacheObject>(o, caches.NumCacheType);
  Buffer b(arr, false);
  // Both c and b are built before this check. A failure of either returns the exception that its
  // own step set.
  if (!c || !b.ok) return nullptr;
  // Only the buffer's data pointer and start reach the slot; the array's length does not. The
  // caller's array must therefore hold everything the slot reads from start on.
  return slot_result(caches.numcache_vtab->setitem_(c, key, b.view.buf, start));
}

PyObject* num_setitem1(PyObject*, PyObject* args) {
  PyObject* o;
  long long key;
  if (!args_of(args, "OL", &o, &key)) return nullptr;
  auto* c = as<NumCacheObject>(o, caches.NumCacheType);
  return c ? slot_result(caches.numcache_vtab->setitem1_(c, key)) : nullptr;
}

PyObject* num_getslot(PyObject*, PyObject* args) {
  PyObject* o;
  long long key;
  if (!args_of(args, "OL", &o, &key)) return nullptr;
  auto* c = as<NumCacheObject>(o, caches.NumCacheType);
  return c ? slot_result(caches.numcache_vtab->getslot_(c, key)) : nullptr;
}

PyObject* num_getitem(PyObject*, PyObject* args) {
  PyObject *o, *arr;
  long long nslot, start;
  if (!args_of(args, "OLOL", &o, &nslot, &arr, &start)) return nullptr;
  auto* c = as<NumCacheObject>(o, caches.NumCacheType);
  Buffer b(arr, true);
  if (!c || !b.ok) return nullptr;
  // getitem_ returns a PyObject itself, so its result, or null on error, passes through without
  // slot_result.
  return caches.numcache_vtab->getitem_(c, nslot, b.view.buf, start);
}

// The row of a slot in place, as bytes (its size read from itemsize and slot_width).
PyObject* num_getitem1(PyObject*, PyObject* args) {
  PyObject* o;
  long long nslot;
  if (!args_of(args, "OL", &o, &nslot)) return nullptr;
  auto* c = as<NumCacheObject>(o, caches.NumCacheType);
  if (!c) return nullptr;
  void* row = caches.numcache_vtab->getitem1_(c, nslot);
  // A null row pointer is treated as failure, and the exception set by the slot is returned.
  if (!row) return nullptr;
  // Copies one row. For example, itemsize 8 and slot_width 3 give a 24-byte bytes object.
  return PyBytes_FromStringAndSize((const char*)row, (Py_ssize_t)(c->itemsize * c->slot_width));
}

// Offset in bytes of a slot's row from the first row.
PyObject* num_slot_offset(PyObject*, PyObject* args) {
  PyObject* o;
  long long nslot;
  if (!args_of(args, "OL", &o, &nslot)) return nullptr;
  auto* c = as<NumCacheObject>(o, caches.NumCacheType);
  if (!c) return nullptr;
  char* row = (char*)caches.numcache_vtab->slot_address(c, nslot);
  // Both addresses come from the same slot_address call, so the difference is the distance between
  // rows. If rows are back to back at 24 bytes each, slot 2 gives 48.
  return PyLong_FromSsize_t(row - (char*)caches.numcache_vtab->slot_address(c, 0));
}

// ---- ObjectCache slots ---------------------------------------------------------------------

PyObject* obj_setitem(PyObject*, PyObject* args) {
  PyObject *o, *key, *value;
  long long size;
  if (!args_of(args, "OOOL", &o, &key, &value, &size)) return nullptr;
  auto* c = as<ObjectCacheObject>(o, caches.ObjectCacheType);
  // The size is passed in by the caller rather than measured from value.
  return c ? slot_result(caches.objectcache_vtab->setitem_(c, key, value, size)) : nullptr;
}

PyObject* obj_getslot(PyObject*, PyObject* args) {
  PyObject *o, *key;
  if (!args_of(args, "OO", &o, &key)) return nullptr;
  auto* c = as<ObjectCacheObject>(o, caches.ObjectCacheType);
  return c ? slot_result(caches.objectcache_vtab->getslot_(c, key)) : nullptr;
}

PyObject* obj_getitem(PyObject*, PyObject* args) {
  PyObject* o;
  long long nslot;
  if (!args_of(args, "OL", &o, &nslot)) return nullptr;
  auto* c = as<ObjectCacheObject>(o, caches.ObjectCacheType);
  // Returns the slot's object directly; null means the slot has already set an error.
  return c ? caches.objectcache_vtab->getitem_(c, nslot) : nullptr;
}

PyObject* obj_removeslot(PyObject*, PyObject* args) {
  PyObject* o;
  long long nslot;
  if (!args_of(args, "OL", &o, &nslot)) return nullptr;
  auto* c = as<ObjectCacheObject>(o, caches.ObjectCacheType);
  return c ? caches.objectcache_vtab->removeslot_(c, nslot) : nullptr;
}

PyObject* obj_clearcache(PyObject*, PyObject* o) {
  auto* c = as<ObjectCacheObject>(o, caches.ObjectCacheType);
  return c ? caches.objectcache_vtab->clearcache_(c) : nullptr;
}

PyObject* obj_updateslot(PyObject*, PyObject* args) {
  PyObject *o, *key, *value;
  long long nslot, size;
  // The parse order nslot, size, key, value differs from obj_setitem's, and it follows
  // updateslot_'s parameter order.
  if (!args_of(args, "OLLOO", &o, &nslot, &size, &key, &value)) return nullptr;
  auto* c = as<ObjectCacheObject>(o, caches.ObjectCacheType);
  return c ? caches.objectcache_vtab->updateslot_(c, nslot, size, key, value) : nullptr;
}

// ---- NodeCache slots -----------------------------------------------------------------------

PyObject* node_setitem(PyObject*, PyObject* args) {
  PyObject *o, *path, *node;
  if (!args_of(args, "OOO", &o, &path, &node)) return nullptr;
  auto* c = as<NodeCacheObject>(o, caches.NodeCacheType);
  // NodeCache's table has no trailing underscore on its entry names. setitem returns a PyObject,
  // passed back as is.
  return c ? caches.nodecache_vtab->setitem(c, path, node) : nullptr;
}

PyObject* node_getslot(PyObject*, PyObject* args) {
  PyObject *o, *path;
  if (!args_of(args, "OO", &o, &path)) return nullptr;
  auto* c = as<NodeCacheObject>(o, caches.NodeCacheType);
  // getslot returns an integer, so the 0-with-error check applies here too.
  return c ? slot_result(caches.nodecache_vtab->getslot(c, path)) : nullptr;
}

PyObject* node_cpop(PyObject*, PyObject* args) {
  PyObject *o, *path;
  if (!args_of(args, "OO", &o, &path)) return nullptr;
  auto* c = as<NodeCacheObject>(o, caches.NodeCacheType);
  return c ? caches.nodecache_vtab->cpop(c, path) : nullptr;
}

// ---- the import itself ---------------------------------------------------------------------

// The subclass tables start with BaseCache's three slots, unchanged.
PyObject* heads_match(PyObject*, PyObject*) {
  // Compares the function pointers only. Equal pointers mean the subclass table's head was copied
  // from BaseCache's without being overridden.
  auto same = [](const BaseCacheVtab& a, const BaseCacheVtab& b) {
    return a.checkhitratio == b.checkhitratio && a.could_enable == b.could_enable && a.incseqn == b.incseqn;
  };
  // True only when both the ObjectCache head and the NumCache head match the published BaseCache
  // table.
  return PyBool_FromLong(same(caches.objectcache_vtab->base, *caches.basecache_vtab) && same(caches.numcache_vtab->base, *caches.basecache_vtab));
}

// ax::import_class as another module would call it, with a size of the caller's choice.
PyObject* import_sized(PyObject*, PyObject* args) {
  const char* name;
  Py_ssize_t size;
  int derive;
  // Takes a str, a Py_ssize_t and a bool predicate, so any truthy value selects Derive.
  if (!args_of(args, "snp", &name, &size, &derive)) return nullptr;
  // A null from import_class passes through as the error it set.
  return (PyObject*)ax::import_class("recency", name, size, derive ? ax::ClassUse::Derive : ax::ClassUse::Use);
}

// METH_O entries receive the cache object itself, and METH_VARARGS entries parse a tuple with
// args_of. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"checkhitratio", checkhitratio, METH_O, nullptr},
    {"could_enable", could_enable, METH_O, nullptr},
    {"incseqn", incseqn, METH_O, nullptr},
    {"fields", fields, METH_O, nullptr},
    {"set_access_seq", set_access_seq, METH_VARARGS, nullptr},
    {"num_setitem", num_setitem, METH_VARARGS, nullptr},
    {"num_setitem1", num_setitem1, METH_VARARGS, nullptr},
    {"num_getslot", num_getslot, METH_VARARGS, nullptr},
    {"num_getitem", num_getitem, METH_VARARGS, nullptr},
    {"num_getitem1", num_getitem1, METH_VARARGS, nullptr},
    {"num_slot_offset", num_slot_offset, METH_VARARGS, nullptr},
    {"obj_setitem", obj_setitem, METH_VARARGS, nullptr},
    {"obj_getslot", obj_getslot, METH_VARARGS, nullptr},
    {"obj_getitem", obj_getitem, METH_VARARGS, nullptr},
    {"obj_removeslot", obj_removeslot, METH_VARARGS, nullptr},
    {"obj_clearcache", obj_clearcache, METH_O, nullptr},
    {"obj_updateslot", obj_updateslot, METH_VARARGS, nullptr},
    {"node_setitem", node_setitem, METH_VARARGS, nullptr},
    {"node_getslot", node_getslot, METH_VARARGS, nullptr},
    {"node_cpop", node_cpop, METH_VARARGS, nullptr},
    {"heads_match", heads_match, METH_NOARGS, nullptr},
    {"import_sized", import_sized, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int body(PyObject* m) {
  // The functions are added only after import_api has filled caches. If the import fails, body
  // returns -1 and no function is added.
  return recency::import_api(&caches) < 0 ? -1 : PyModule_AddFunctions(m, methods);
}

}  // namespace

AX_MODULE(_cacheslots, body, "Test access to the caches' internal methods by slot.")
