// Index: an empty base of the Python layer's index class, whose pickled state is its
// instance dictionary, and the module function that rebuilds it.
#include "args.hpp"
#include "rankseek.hpp"

namespace rankseek {

namespace {

// Pickles as the module's _rebuild_index called with the object's type and its instance
// dictionary, so unpickling needs that function registered on this module.
PyObject* index_reduce(PyObject* self, PyObject*) {
  ax::Ref rebuild(PyObject_GetAttrString(ax::this_module(), "_rebuild_index"));
  if (!rebuild) return nullptr;
  PyObject* d = PyObject_GenericGetDict(self, nullptr);
  // An object with no dictionary makes the lookup fail: the error is cleared and None is pickled
  // as the state.
  ax::Ref state(d ? d : (PyErr_Clear(), Py_NewRef(Py_None)));
  return Py_BuildValue("(O(OO))", rebuild.get(), (PyObject*)Py_TYPE(self), state.get());
}

// Rebuilds only Index objects, whatever the pickle names.
PyObject* rebuild_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("_rebuild_index", args, nargs, kwnames, {"cls", "state"}, 2, a)) return nullptr;
  PyObject *cls = a[0], *state = a[1];
  // The class is checked before anything is created, so a pickle naming any other type raises
  // TypeError.
  if (!PyType_Check(cls) || !PyType_IsSubtype((PyTypeObject*)cls, &IndexType))
    return ax::raise_exc(PyExc_TypeError, "%R is not a subclass of Index", cls);
  // Only __new__ runs, never __init__: the state alone fills the object.
  ax::Ref obj(PyObject_CallMethod(cls, "__new__", "O", cls));
  if (!obj) return nullptr;
  if (state != Py_None) {
    if (!PyDict_Check(state)) return ax::raise_exc(PyExc_TypeError, "Index state must be a dict or None");
    ax::Ref d(PyObject_GenericGetDict(obj.get(), nullptr));
    // A dict state is merged into the new instance dictionary, its keys overriding any already
    // there.
    if (!d || PyDict_Update(d.get(), state) < 0) return nullptr;
  }
  return obj.release();
}

PyMethodDef index_methods[] = {{"__reduce__", AX_NOARGS(index_reduce), nullptr},
                               {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyMethodDef rebuild_functions[] = {{"_rebuild_index", AX_KW(rebuild_index), nullptr},
                                   {nullptr, nullptr, 0, nullptr}};

PyTypeObject IndexType;

int setup_index(PyObject* module) {
  // The object has no fields of its own, and Python subclasses are allowed.
  return ax::add_class(module, &IndexType,
                       {.name = "arborix.rankseek.Index",
                        .size = sizeof(PyObject),
                        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                        .new_ = PyType_GenericNew,
                        .methods = index_methods});
}

}  // namespace rankseek
