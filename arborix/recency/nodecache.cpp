// NodeCache: bounded list of (path, node) pairs in insertion order; a store at full
// capacity drops the oldest pair. No hit-ratio probe.
#include <cstring>

#include "args.hpp"
#include "convert.hpp"
#include "pickling.hpp"
#include "recency.hpp"

#include <structmember.h>

namespace recency {

namespace {

// Default of pop's second argument (made at start-up by setup_pop_marker).
PyObject* marker = nullptr;

// Lists take the direct append; any other sequence gets its own append method called, and that
// call's result is returned instead of None.
PyObject* append(PyObject* seq, PyObject* item) {
  if (PyList_CheckExact(seq)) return PyList_Append(seq, item) < 0 ? nullptr : Py_NewRef(Py_None);
  return PyObject_CallMethod(seq, "append", "O", item);
}

// Length of a byte string up to its first NUL.
Py_ssize_t cstr_len(const char* p, Py_ssize_t n) {
  // Bytes paths are compared only up to their first NUL, so b"ab\x00cd" (5 bytes) and
  // bytearray(b"ab") both measure 2 and count as equal.
  const void* nul = memchr(p, 0, (size_t)n);
  return nul ? (const char*)nul - p : n;
}

bool bytes_view(PyObject* o, const char** p, Py_ssize_t* n) {
  if (PyBytes_Check(o)) {
    *p = PyBytes_AS_STRING(o);
    *n = PyBytes_GET_SIZE(o);
    return true;
  }
  if (PyByteArray_Check(o)) {
    *p = PyByteArray_AS_STRING(o);
    *n = PyByteArray_GET_SIZE(o);
    return true;
  }
  return false;
}

// 1 when a stored path matches, 0 when not, -1 (TypeError) for kinds that do not compare.
int path_equal(PyObject* path, PyObject* stored) {
  // A str path matches only a stored str. A bytes or bytearray path matches only a stored bytes or
  // bytearray. Any mix of the two families falls through to the TypeError below rather than
  // reporting a mismatch.
  if (PyUnicode_Check(path)) {
    if (PyUnicode_Check(stored)) return PyUnicode_Compare(path, stored) == 0;
  } else {
    const char *a, *b;
    Py_ssize_t na, nb;
    if (!bytes_view(path, &a, &na)) {
      PyErr_Format(PyExc_TypeError, "a node path must be str or bytes, not %.200s", Py_TYPE(path)->tp_name);
      return -1;
    }
    if (bytes_view(stored, &b, &nb)) {
      na = cstr_len(a, na);
      nb = cstr_len(b, nb);
      return na == nb && memcmp(a, b, (size_t)na) == 0;
    }
  }
  PyErr_Format(PyExc_TypeError, "cannot compare a path of type %.200s with a cached path of type %.200s",
               Py_TYPE(path)->tp_name, Py_TYPE(stored)->tp_name);
  return -1;
}

// ---- internal methods -------------------------------------------------------------------

PyObject* setitem(NodeCacheObject* self, PyObject* path, PyObject* node) {
  // A zero-capacity cache accepts every store and keeps nothing.
  if (self->nslots == 0) Py_RETURN_NONE;
  // The dropped pair is released only when the store is done: releasing it may run Python
  // code that stores into this cache, which must find it whole and within its capacity.
  ax::Ref dropped_node, dropped_path;
  // The oldest pair is always at index 0, because pairs are only appended. For example, with
  // nslots 2 and nextslot 2, a third store drops index 0, sets nextslot to 1, and the append below
  // brings it back to 2.
  if (self->nextslot >= self->nslots) {
    self->nextslot -= 1;
    dropped_node = ax::Ref(PySequence_GetItem(self->nodes, 0));
    if (!dropped_node || PySequence_DelItem(self->nodes, 0) < 0) return nullptr;
    dropped_path = ax::Ref(PySequence_GetItem(self->paths, 0));
    if (!dropped_path || PySequence_DelItem(self->paths, 0) < 0) return nullptr;
  }
  // Both lengths are read anew because a subclass or earlier failure may have left the lists out
  // of step.
  Py_ssize_t nn = PyObject_Size(self->nodes);
  if (nn < 0) return nullptr;
  Py_ssize_t np = PyObject_Size(self->paths);
  if (np < 0) return nullptr;
  // Lists of different lengths (a store that failed half-way) are never extended.
  if (nn == np) {
    ax::Ref r(append(self->nodes, node));
    if (!r) return nullptr;
    r = ax::Ref(append(self->paths, path));
    if (!r) return nullptr;
    self->nextslot += 1;
  }
  Py_RETURN_NONE;
}

// Scans from the newest slot down, so when a path was stored twice its later pair is found.
// Returns -1 when the path is absent, and 0 with an exception set on failure. Callers must check
// PyErr_Occurred to tell an error from a real slot 0.
int64_t getslot(NodeCacheObject* self, PyObject* path) {
  for (int64_t i = self->nextslot - 1; i >= 0; i--) {
    ax::Ref stored;
    // A list within range is read by a borrowed reference. Anything else goes through the generic
    // item lookup, which may fail.
    if (PyList_Check(self->paths) && i < PyList_GET_SIZE(self->paths))
      stored = ax::Ref::borrow(PyList_GET_ITEM(self->paths, i));
    else
      stored = ax::Ref(PySequence_GetItem(self->paths, (Py_ssize_t)i));
    if (!stored) return 0;
    int eq = path_equal(path, stored.get());
    if (eq < 0) return 0;
    if (eq) return i;
  }
  return -1;
}

PyObject* cpop(NodeCacheObject* self, PyObject* path) {
  int64_t i = getslot(self, path);
  if (i == 0 && PyErr_Occurred()) return nullptr;
  if (i == -1) {
    // The path is wrapped in a 1-tuple so that a tuple path stays the single KeyError argument
    // instead of being spread into several.
    ax::Ref arg(PyTuple_Pack(1, path));
    if (arg) PyErr_SetObject(PyExc_KeyError, arg.get());
    return nullptr;
  }
  // Both released after the count is right again (see setitem).
  ax::Ref node(PySequence_GetItem(self->nodes, (Py_ssize_t)i));
  // The stored path is fetched only when the node was; a missing node leaves stored empty and the
  // error in place.
  ax::Ref stored(node ? PySequence_GetItem(self->paths, (Py_ssize_t)i) : nullptr);
  if (!stored) return nullptr;
  if (PySequence_DelItem(self->nodes, (Py_ssize_t)i) < 0 || PySequence_DelItem(self->paths, (Py_ssize_t)i) < 0)
    return nullptr;
  self->nextslot -= 1;
  return node.release();
}

// Field order must match NodeCacheVtab: setitem, getslot, cpop.
NodeCacheVtab nodecache_vtab = {setitem, getslot, cpop};

// ---- Python protocol ----------------------------------------------------------------------

int ass_subscript(PyObject* o, PyObject* path, PyObject* node) {
  // A null node means `del cache[path]`, which is refused.
  if (!node) {
    PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s", Py_TYPE(o)->tp_name);
    return -1;
  }
  NodeCacheObject* self = (NodeCacheObject*)o;
  ax::Ref r(self->vtab->setitem(self, path, node));
  return r ? 0 : -1;
}

int contains(PyObject* o, PyObject* path) {
  NodeCacheObject* self = (NodeCacheObject*)o;
  int64_t i = self->vtab->getslot(self, path);
  // A 0 from getslot with an exception pending is an error, not a hit in slot 0.
  if (i == 0 && PyErr_Occurred()) return -1;
  return i != -1;
}

// Counts the nodes list itself, not nextslot.
Py_ssize_t length(PyObject* o) { return PyObject_Size(((NodeCacheObject*)o)->nodes); }

PyObject* iter(PyObject* o) {
  // Over a copy, so stores made while iterating do not disturb it.
  ax::Ref copy(PySequence_List(((NodeCacheObject*)o)->paths));
  return copy ? PyObject_GetIter(copy.get()) : nullptr;
}

PyObject* repr(PyObject* o) {
  Py_ssize_t n = PyObject_Size(((NodeCacheObject*)o)->paths);
  if (n < 0) return nullptr;
  return PyUnicode_FromFormat("<%S (%zd elements)>", (PyObject*)Py_TYPE(o), n);
}

PyObject* pop(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The marker default lets pop tell "d not given" from any value the caller could pass, None
  // included.
  PyObject* a[2] = {nullptr, marker};
  if (!ax::parse_args("pop", args, nargs, kwnames, {"path", "d"}, 1, a)) return nullptr;
  NodeCacheObject* self = (NodeCacheObject*)o;
  PyObject* node = self->vtab->cpop(self, a[0]);
  // Only a KeyError can be replaced by the default; other errors and successful pops return as
  // they are.
  if (node || !PyErr_ExceptionMatches(PyExc_KeyError)) return node;
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  // The marker is read back through the instance's class attribute, the same object
  // setup_pop_marker stored. If that lookup fails, its error replaces the KeyError.
  ax::Ref mark(PyObject_GetAttrString(o, "_NodeCache__marker"));
  // d was given, so the pending KeyError is discarded and a new reference to d is returned.
  if (!mark || a[1] != mark.get()) {
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(tb);
    return mark ? Py_NewRef(a[1]) : nullptr;
  }
  PyErr_Restore(et, ev, tb);
  return nullptr;
}

PyObject* reduce(PyObject* o, PyObject*) {
  NodeCacheObject* self = (NodeCacheObject*)o;
  // State is the tuple (nslots, nextslot, nodes, paths), in the order setstate reads it back.
  ax::Ref fields(Py_BuildValue("(LLOO)", (long long)self->nslots, (long long)self->nextslot, self->nodes,
                               self->paths));
  return fields ? ax::reduce_newobj(o, fields.get()) : nullptr;
}

PyObject* setstate(PyObject* o, PyObject* state) {
  if (!ax::check_state(o, state, 4)) return nullptr;
  int64_t nslots, nextslot;
  if (!ax::to_int64(PyTuple_GET_ITEM(state, 0), &nslots) || !ax::to_int64(PyTuple_GET_ITEM(state, 1), &nextslot))
    return nullptr;
  PyObject* nodes = PyTuple_GET_ITEM(state, 2);
  PyObject* paths = PyTuple_GET_ITEM(state, 3);
  // Only real lists are accepted, and lengths are checked against nextslot, before any field is
  // touched.
  if (!PyList_Check(nodes) || !PyList_Check(paths))
    return PyErr_Format(PyExc_TypeError, "pickled NodeCache nodes and paths must be lists");
  // The state comes from outside: accept it only when it forms a valid cache.
  if (nslots < 0 || nextslot < 0 || nextslot > nslots || PyList_GET_SIZE(nodes) != nextslot ||
      PyList_GET_SIZE(paths) != nextslot)
    return PyErr_Format(PyExc_ValueError,
                        "inconsistent NodeCache state: %lld slots, %lld used, %zd nodes, %zd paths",
                        (long long)nslots, (long long)nextslot, PyList_GET_SIZE(nodes),
                        PyList_GET_SIZE(paths));
  // The pickled lists are copied so the cache does not share them with whatever built the state.
  ax::Ref new_nodes(PySequence_List(nodes)), new_paths(PySequence_List(paths));
  if (!new_nodes || !new_paths) return nullptr;
  NodeCacheObject* self = (NodeCacheObject*)o;
  // The old lists are held until this function returns. Their release, which may run Python code,
  // then happens only after the new fields are in place.
  ax::Ref old_nodes(self->nodes), old_paths(self->paths);
  self->nslots = nslots;
  self->nextslot = nextslot;
  self->nodes = new_nodes.release();
  self->paths = new_paths.release();
  return ax::restore_dict(o, state, 4) < 0 ? nullptr : Py_NewRef(Py_None);
}

// ---- construction and lifetime --------------------------------------------------------------

int init(PyObject* o, PyObject* args, PyObject* kwds) {
  PyObject* nslots_o;
  if (!ax::parse_init("NodeCache", args, kwds, {"nslots"}, 1, &nslots_o)) return -1;
  ax::Ref zero(PyLong_FromLong(0));
  if (!zero) return -1;
  // The sign is tested on the Python object before conversion, so the error message shows it as
  // given. For example, NodeCache(-3) reports "Negative number (-3) of slots!".
  int neg = PyObject_RichCompareBool(nslots_o, zero.get(), Py_LT);
  if (neg < 0) return -1;
  if (neg) {
    ax::Ref fmt(PyUnicode_FromString("Negative number (%s) of slots!"));
    ax::Ref arg(PyTuple_Pack(1, nslots_o));
    ax::Ref msg(fmt && arg ? PyUnicode_Format(fmt.get(), arg.get()) : nullptr);
    if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
    return -1;
  }
  int64_t nslots;
  if (!ax::to_int64(nslots_o, &nslots)) return -1;
  // Fresh lists are built before any field changes, so a failed re-initialisation leaves the old
  // contents in place.
  ax::Ref nodes(PyList_New(0)), paths(PyList_New(0));
  if (!nodes || !paths) return -1;
  NodeCacheObject* self = (NodeCacheObject*)o;
  // These hold the previous lists, which are released only after the swap below, as in setstate.
  ax::Ref old_nodes(self->nodes), old_paths(self->paths);
  self->nslots = nslots;
  self->nextslot = 0;
  self->nodes = nodes.release();
  self->paths = paths.release();
  return 0;
}

PyObject* new_(PyTypeObject* t, PyObject*, PyObject*) {
  PyObject* o = t->tp_alloc(t, 0);
  if (!o) return nullptr;
  NodeCacheObject* self = (NodeCacheObject*)o;
  self->vtab = &nodecache_vtab;
  // None placeholders keep every field a valid reference, so traverse, clear and dealloc never
  // meet a null before init.
  self->nodes = Py_NewRef(Py_None);
  self->paths = Py_NewRef(Py_None);
  return o;
}

void dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  PyObject *et, *ev, *tb;
  // Releasing the lists may run Python code; the pending exception is saved and restored around it
  // so it is not lost or replaced.
  PyErr_Fetch(&et, &ev, &tb);
  NodeCacheObject* self = (NodeCacheObject*)o;
  Py_CLEAR(self->nodes);
  Py_CLEAR(self->paths);
  PyErr_Restore(et, ev, tb);
  Py_TYPE(o)->tp_free(o);
}

int traverse(PyObject* o, visitproc visit, void* arg) {
  NodeCacheObject* self = (NodeCacheObject*)o;
  Py_VISIT(self->nodes);
  Py_VISIT(self->paths);
  return 0;
}

// Breaks reference cycles: nextslot goes to 0 and both lists are replaced by None. nslots is left
// as it was.
int clear(PyObject* o) {
  NodeCacheObject* self = (NodeCacheObject*)o;
  self->nextslot = 0;
  reset_to_none(&self->nodes);
  reset_to_none(&self->paths);
  return 0;
}

PyMethodDef methods[] = {
    {"pop", AX_KW(pop),
     "pop(path, d=<none>): remove the newest node stored under path and return it; d when there is "
     "none and d is given, else KeyError."},
    {"__reduce__", AX_NOARGS(reduce), nullptr},
    {"__setstate__", AX_O(setstate), nullptr},
    {nullptr, nullptr, 0, nullptr}};

// nslots is exposed read-only; capacity changes only through init or setstate.
PyMemberDef members[] = {{"nslots", T_LONGLONG, offsetof(NodeCacheObject, nslots), READONLY, nullptr},
                         {nullptr, 0, 0, 0, nullptr}};

PyMappingMethods as_mapping = {.mp_length = length, .mp_ass_subscript = ass_subscript};
PySequenceMethods as_sequence = {.sq_contains = contains};

}  // namespace

PyTypeObject NodeCacheType;

int setup_nodecache(PyObject* module) {
  return ax::add_class(module, &NodeCacheType,
                       {.name = "arborix.recency.NodeCache",
                        .size = sizeof(NodeCacheObject),
                        .doc = "Least-Recently-Used (LRU) cache for Arbordex nodes.",
                        .new_ = new_,
                        .init = init,
                        .dealloc = dealloc,
                        .traverse = traverse,
                        .clear = clear,
                        .repr = repr,
                        .iter = iter,
                        .sequence = &as_sequence,
                        .mapping = &as_mapping,
                        .methods = methods,
                        .members = members,
                        .slot_docs = {{"__init__",
                                       "Maximum nslots of the cache.\n\n"
                                       "    If more than 'nslots' elements are added to the cache,\n"
                                       "    the least-recently-used ones will be discarded.\n\n    "}}},
                       &nodecache_vtab);
}

int setup_pop_marker(PyObject*) {
  // A plain new object() cannot equal any argument a caller might pass, so it works as the "not
  // given" marker.
  marker = PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type);
  // Writing straight into tp_dict needs PyType_Modified so the type's attribute cache drops stale
  // lookups. This must run after setup_nodecache has created the type.
  if (!marker || PyDict_SetItemString(NodeCacheType.tp_dict, "_NodeCache__marker", marker) < 0) return -1;
  PyType_Modified(&NodeCacheType);
  return 0;
}

}  // namespace recency
