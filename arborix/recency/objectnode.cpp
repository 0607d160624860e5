// ObjectNode: the record of one object cached by an ObjectCache (its key, the object and
// the slot it occupies).
#include "args.hpp"
#include "convert.hpp"
#include "pickling.hpp"
#include "recency.hpp"

namespace recency {

// Builds a filled node, as ObjectCache does when no spare node can be re-used; it returns a new
// reference, or null with the error set, and takes its own references to key and obj.
PyObject* objectnode_create(PyObject* key, PyObject* obj, int64_t nslot) {
  PyObject* o = ObjectNodeType.tp_alloc(&ObjectNodeType, 0);
  if (!o) return nullptr;
  ObjectNodeObject* n = (ObjectNodeObject*)o;
  n->key = Py_NewRef(key);
  n->obj = Py_NewRef(obj);
  n->nslot = nslot;
  return o;
}

namespace {

// key and obj start as None, so dealloc, traverse, repr and reduce always find objects, even on a
// node that was never initialised.
PyObject* objectnode_new(PyTypeObject* t, PyObject*, PyObject*) {
  PyObject* o = t->tp_alloc(t, 0);
  if (!o) return nullptr;
  ObjectNodeObject* n = (ObjectNodeObject*)o;
  n->key = Py_NewRef(Py_None);
  n->obj = Py_NewRef(Py_None);
  return o;
}

// init may run again on a live node: the old key and object stay in Refs until the function
// returns, so their release comes after the new values are installed.
int objectnode_init(PyObject* o, PyObject* args, PyObject* kwds) {
  PyObject* a[3];
  if (!ax::parse_init("ObjectNode", args, kwds, {"key", "obj", "nslot"}, 3, a)) return -1;
  PyObject *key = a[0], *obj = a[1], *nslot_o = a[2];
  int64_t nslot;
  if (!ax::to_int64(nslot_o, &nslot)) return -1;
  ObjectNodeObject* n = (ObjectNodeObject*)o;
  ax::Ref old_key(n->key), old_obj(n->obj);
  n->key = Py_NewRef(key);
  n->obj = Py_NewRef(obj);
  n->nslot = nslot;
  return 0;
}

// The pending exception is set aside because releasing key or obj may run Python finalisers, which
// could replace or clear it.
void objectnode_dealloc(PyObject* o) {
  PyObject_GC_UnTrack(o);
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  ObjectNodeObject* n = (ObjectNodeObject*)o;
  Py_CLEAR(n->key);
  Py_CLEAR(n->obj);
  PyErr_Restore(et, ev, tb);
  Py_TYPE(o)->tp_free(o);
}

int objectnode_traverse(PyObject* o, visitproc visit, void* arg) {
  ObjectNodeObject* n = (ObjectNodeObject*)o;
  Py_VISIT(n->key);
  Py_VISIT(n->obj);
  return 0;
}

// Releasing key and obj breaks reference cycles that pass through the cached object, while the
// node keeps holding objects.
int objectnode_clear(PyObject* o) {
  ObjectNodeObject* n = (ObjectNodeObject*)o;
  reset_to_none(&n->key);
  reset_to_none(&n->obj);
  return 0;
}

PyObject* objectnode_repr(PyObject* o) {
  ObjectNodeObject* n = (ObjectNodeObject*)o;
  return PyUnicode_FromFormat("<%S %S (slot #%lld) => %S>", (PyObject*)Py_TYPE(o), n->key,
                              (long long)n->nslot, n->obj);
}

// The fields tuple (key, obj, nslot) matches what setstate reads back, for example ("a", obj, 3)
// for key "a" in slot 3, with index 2 converted back to an int64.
PyObject* objectnode_reduce(PyObject* o, PyObject*) {
  ObjectNodeObject* n = (ObjectNodeObject*)o;
  ax::Ref fields(Py_BuildValue("(OOL)", n->key, n->obj, (long long)n->nslot));
  return fields ? ax::reduce_newobj(o, fields.get()) : nullptr;
}

// nslot is converted before any field changes, so a state whose third item is not an integer
// leaves the node as it was.
PyObject* objectnode_setstate(PyObject* o, PyObject* state) {
  if (!ax::check_state(o, state, 3)) return nullptr;
  int64_t nslot;
  if (!ax::to_int64(PyTuple_GET_ITEM(state, 2), &nslot)) return nullptr;
  ObjectNodeObject* n = (ObjectNodeObject*)o;
  ax::Ref old_key(n->key), old_obj(n->obj);
  n->key = Py_NewRef(PyTuple_GET_ITEM(state, 0));
  n->obj = Py_NewRef(PyTuple_GET_ITEM(state, 1));
  n->nslot = nslot;
  return ax::restore_dict(o, state, 3) < 0 ? nullptr : Py_NewRef(Py_None);
}

PyMethodDef objectnode_methods[] = {{"__reduce__", AX_NOARGS(objectnode_reduce), nullptr},
                                    {"__setstate__", AX_O(objectnode_setstate), nullptr},
                                    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject ObjectNodeType;

int setup_objectnode(PyObject* module) {
  return ax::add_class(module, &ObjectNodeType,
                       {.name = "arborix.recency.ObjectNode",
                        .size = sizeof(ObjectNodeObject),
                        .doc = "Record of a cached value. Not for public consumption.",
                        .new_ = objectnode_new,
                        .init = objectnode_init,
                        .dealloc = objectnode_dealloc,
                        .traverse = objectnode_traverse,
                        .clear = objectnode_clear,
                        .repr = objectnode_repr,
                        .methods = objectnode_methods});
}

}  // namespace recency
