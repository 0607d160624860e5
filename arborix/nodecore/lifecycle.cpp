// Construction, deallocation and pickling shared by the node classes.
#include "lifecycle.hpp"

#include "pickling.hpp"

namespace nodecore {

// Zero-filled allocation, except for a class marked abstract: object.__new__ needs an args tuple,
// hence the empty one, and refuses such a class with its own error.
PyObject* alloc(PyTypeObject* t) {
  if (t->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
    ax::Ref empty(PyTuple_New(0));
    return empty ? PyBaseObject_Type.tp_new(t, empty.get(), nullptr) : nullptr;
  }
  return t->tp_alloc(t, 0);
}

PyObject* leaf_alloc(PyTypeObject* t, LeafVtab* table) {
  PyObject* o = named_new<NodeObject>(t, nullptr, nullptr);
  // The table pointer is set only when allocation succeeded; named_new has already set `name` to
  // None.
  if (o) ((LeafObject*)o)->vtab = table;
  return o;
}

void node_release(PyObject* o) {
  // Untracked first so the cycle collector never visits an object whose fields are being released.
  PyObject_GC_UnTrack(o);
  PyObject *et, *ev, *tb;
  // Dropping `name` may run arbitrary deallocation code, which could replace an exception pending
  // now; it is saved and put back.
  PyErr_Fetch(&et, &ev, &tb);
  NodeObject* n = (NodeObject*)o;
  n->parent_id = 0;
  Py_CLEAR(n->name);
  PyErr_Restore(et, ev, tb);
  Py_TYPE(o)->tp_free(o);
}

void node_dealloc(PyObject* o) {
  // A finaliser that resurrected the object leaves it alive, so nothing is released.
  if (ax::finalizer_resurrected(o, node_dealloc)) return;
  node_release(o);
}

namespace {
char* at(PyObject* o, size_t off) { return (char*)o + off; }
}  // namespace

PyObject* reduce_fields(PyObject* self, const PickleSpec& pickled) {
  ax::Ref fields(PyTuple_New(pickled.n));
  if (!fields) return nullptr;
  for (Py_ssize_t i = 0; i < pickled.n; i++) {
    const PickleField& f = pickled.fields[i];
    // Each field is read at its byte offset in the object: an identifier becomes an int, an object
    // gains a new reference. With n = 2 the tuple has 2 items.
    PyObject* v = f.is_hid ? ax::from_hid(*(hid_t*)at(self, f.offset))
                           : Py_NewRef(*(PyObject**)at(self, f.offset));
    if (!v) return nullptr;
    PyTuple_SET_ITEM(fields.get(), i, v);
  }
  return ax::reduce_newobj(self, fields.get());
}

PyObject* setstate_fields(PyObject* self, PyObject* state, const PickleSpec& pickled) {
  if (!ax::check_state(self, state, pickled.n)) return nullptr;
  // Convert everything first, so a bad state changes nothing.
  hid_t ids[kMaxPickleFields] = {};
  // Every identifier is converted before any field is written; `ids` holds at most
  // kMaxPickleFields of them.
  for (Py_ssize_t i = 0; i < pickled.n; i++)
    if (pickled.fields[i].is_hid && !ax::to_hid(PyTuple_GET_ITEM(state, i), &ids[i])) return nullptr;
  for (Py_ssize_t i = 0; i < pickled.n; i++) {
    const PickleField& f = pickled.fields[i];
    if (f.is_hid) {
      *(hid_t*)at(self, f.offset) = pickled.restore_ids ? ids[i] : 0;
    } else {
      PyObject** slot = (PyObject**)at(self, f.offset);
      // The old object is released only after the slot holds the new one, so code run by its
      // release never sees a freed slot.
      PyObject* old = *slot;
      *slot = Py_NewRef(PyTuple_GET_ITEM(state, i));
      Py_XDECREF(old);
    }
  }
  return ax::restore_dict(self, state, pickled.n) < 0 ? nullptr : Py_NewRef(Py_None);
}

int install_pickling(PyTypeObject* t, PyMethodDef* defs) {
  for (PyMethodDef* d = defs; d->ml_name; d++) {
    ax::Ref descr(PyDescr_NewMethod(t, d));
    if (!descr || PyDict_SetItemString(t->tp_dict, d->ml_name, descr.get()) < 0) {
      PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", t->tp_name);
      return -1;
    }
  }
  // tp_dict was changed directly, so the type's attribute cache must be invalidated.
  PyType_Modified(t);
  return 0;
}

}  // namespace nodecore
