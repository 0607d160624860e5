// The native side of the node classes that several of them share: construction,
// deallocation, cycle collection and pickling. Each class file names the pieces its class
// uses in its description.
#pragma once
#include <cstddef>

#include "args.hpp"
#include "internal.hpp"

namespace nodecore {

// ---- construction: every object starts zero-filled ---------------------------------------

// A zero-filled object of class `t`; a class marked abstract goes through object.__new__,
// which refuses it with its own message.
PyObject* alloc(PyTypeObject* t);

// tp_new of a class whose one object field is `name`, None from construction on.
template <class T>
PyObject* named_new(PyTypeObject* t, PyObject*, PyObject*) {
  PyObject* o = alloc(t);
  if (o) ((T*)o)->name = Py_NewRef(Py_None);
  return o;
}

// A leaf of class `t` whose method table pointer is `table`: the table of the native class
// being built, so that calls by slot reach the most derived class's entries.
PyObject* leaf_alloc(PyTypeObject* t, LeafVtab* table);

// ---- deallocation ---------------------------------------------------------------------------

// Node's deallocator, also Leaf's, Group's, VLArray's and UnImplemented's: the pending
// finaliser, then node_release. It closes no HDF5 identifier.
void node_dealloc(PyObject* o);
// Node's fields released (the parent identifier forgotten, not closed) and the memory freed,
// with any exception pending at that moment kept intact.
void node_release(PyObject* o);

// ---- cycle collection: `name` is the one object field --------------------------------------

template <class T>
int name_traverse(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(((T*)o)->name);
  return 0;
}

template <class T>
int name_clear(PyObject* o) {
  PyObject* old = ((T*)o)->name;
  ((T*)o)->name = Py_NewRef(Py_None);
  Py_XDECREF(old);
  return 0;
}

// ---- pickling -------------------------------------------------------------------------------

// One native field of a pickled state: an HDF5 identifier or an object.
struct PickleField {
  bool is_hid;
  size_t offset;
};
// The pickled state of a class: its native fields in alphabetical order of their names.
struct PickleSpec {
  const PickleField* fields;
  Py_ssize_t n;         // at most kMaxPickleFields
  bool restore_ids;     // false: identifiers come back closed (0)
};
inline constexpr Py_ssize_t kMaxPickleFields = 3;

PyObject* reduce_fields(PyObject* self, const PickleSpec& pickled);
PyObject* setstate_fields(PyObject* self, PyObject* state, const PickleSpec& pickled);

template <const PickleSpec& S>
PyObject* reduce(PyObject* self, PyObject*) {
  return reduce_fields(self, S);
}
template <const PickleSpec& S>
PyObject* setstate(PyObject* self, PyObject* state) {
  return setstate_fields(self, state, S);
}

// The __reduce__ and __setstate__ of a class pickled as S, for install_pickling.
template <const PickleSpec& S>
inline PyMethodDef pickling_methods[] = {{"__reduce__", AX_NOARGS(reduce<S>), nullptr},
                                         {"__setstate__", AX_O(setstate<S>), nullptr},
                                         {nullptr, nullptr, 0, nullptr}};

// Installs __reduce__ and __setstate__ of `defs` in the ready class `t`; RuntimeError
// "Unable to initialize pickling for <class>" when that cannot be done.
int install_pickling(PyTypeObject* t, PyMethodDef* defs);

}  // namespace nodecore
