// rankseek start-up: the index classes derived from nodecore's Array, the cache classes of
// recency they call, and the module functions.
#include <vector>

#include "rankseek.hpp"

namespace rankseek {

nodecore::Api nodecore_api;
recency::Api recency_api;

bool check_arg(PyObject* o, PyTypeObject* t, const char* name) {
  if (PyObject_TypeCheck(o, t)) return true;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
               t->tp_name, Py_TYPE(o)->tp_name);
  return false;
}

extern PyMethodDef indexarray_base_methods[], search_methods[], indexarray_tail_methods[];

namespace {

// ---- Index: an empty base whose pickled state is the instance dictionary --------------------

PyObject* index_reduce(PyObject* self, PyObject*) {
  ax::Ref rebuild(PyObject_GetAttrString(ax::this_module(), "_rebuild_index"));
  if (!rebuild) return nullptr;
  PyObject* d = PyObject_GenericGetDict(self, nullptr);
  ax::Ref state(d ? d : (PyErr_Clear(), Py_NewRef(Py_None)));
  return Py_BuildValue("(O(OO))", rebuild.get(), (PyObject*)Py_TYPE(self), state.get());
}

// Rebuilds only Index objects, whatever the pickle names.
PyObject* rebuild_index(PyObject*, PyObject* args) {
  PyObject *cls, *state;
  if (!PyArg_ParseTuple(args, "OO:_rebuild_index", &cls, &state)) return nullptr;
  if (!PyType_Check(cls) || !PyType_IsSubtype((PyTypeObject*)cls, &IndexType))
    return ax::raise_exc(PyExc_TypeError, "%R is not a subclass of Index", cls);
  ax::Ref obj(PyObject_CallMethod(cls, "__new__", "O", cls));
  if (!obj) return nullptr;
  if (state != Py_None) {
    if (!PyDict_Check(state)) return ax::raise_exc(PyExc_TypeError, "Index state must be a dict or None");
    ax::Ref d(PyObject_GenericGetDict(obj.get(), nullptr));
    if (!d || PyDict_Update(d.get(), state) < 0) return nullptr;
  }
  return obj.release();
}

PyMethodDef index_own_methods[] = {{"__reduce__", index_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyMethodDef module_methods[] = {{"_rebuild_index", rebuild_index, METH_VARARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};

std::vector<PyMethodDef> joined;

int derive(PyObject* m, PyTypeObject* t, ArrayVtab* head, ArrayVtab* from, const void* vt) {
  *head = *from;
  PyTypeObject* array = nodecore_api.ArrayType;
  t->tp_base = array;
  if (!t->tp_dealloc) t->tp_dealloc = array->tp_dealloc;
  if (!t->tp_traverse) t->tp_traverse = array->tp_traverse;
  if (!t->tp_clear) t->tp_clear = array->tp_clear;
  return ax::add_class(m, t, vt);
}

// The interpreter's and NumPy's classes rankseek is built against, imported between
// nodecore's Array (the base of the three array classes) and the other classes of nodecore
// and recency.
const ax::ImportedClass kOthers[] = {
    {"builtins", "type", sizeof(PyHeapTypeObject), ax::ClassUse::Use},
    ax::numpy_class("dtype"),
    ax::numpy_class("flatiter"),
    ax::numpy_class("broadcast"),
    ax::numpy_class("ndarray"),
    ax::numpy_class("generic"),
    ax::numpy_class("number"),
    ax::numpy_class("integer"),
    ax::numpy_class("signedinteger"),
    ax::numpy_class("unsignedinteger"),
    ax::numpy_class("inexact"),
    ax::numpy_class("floating"),
    ax::numpy_class("complexfloating"),
    ax::numpy_class("flexible"),
    ax::numpy_class("character"),
    ax::numpy_class("ufunc"),
};

int body(PyObject* m) {
  if (ax::check_interpreter_version() < 0) return -1;
  if (ax::add_class(m, &IndexType) < 0) return -1;

  // Array comes first: the three array classes derive from it and copy its table's slots.
  if (nodecore::import_base(&nodecore_api, nodecore::Class::Array) < 0) return -1;
  ArrayVtab* array_vt = nodecore_api.array_vtab;
  for (PyMethodDef* t : {indexarray_base_methods, search_methods, indexarray_tail_methods})
    for (; t->ml_name; ++t) joined.push_back(*t);
  joined.push_back({nullptr, nullptr, 0, nullptr});
  IndexArrayType.tp_methods = joined.data();
  if (derive(m, &CacheArrayType, &cachearray_vtab.base, array_vt, &cachearray_vtab) < 0 ||
      derive(m, &IndexArrayType, &indexarray_vtab.base, array_vt, &indexarray_vtab) < 0 ||
      derive(m, &LastRowArrayType, &lastrowarray_vtab.base, array_vt, &lastrowarray_vtab) < 0)
    return -1;

  if (ax::import_classes(kOthers) < 0 || nodecore::import_api(&nodecore_api) < 0 ||
      recency::import_api(&recency_api) < 0)
    return -1;

  // Module body: numpy is looked for inside the package first.
  if (ax::import_as(m, "numpy", "np") < 0) return -1;
  if (ax::import_names(m, "exceptions", {"HDF5ExtError"}) < 0) return -1;
  if (ax::import_numpy() < 0) return -1;
  if (ax::add_registered_methods(m) < 0) return -1;
  return PyModule_AddFunctions(m, module_methods);
}

}  // namespace

PyTypeObject IndexType = [] {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "arborix.rankseek.Index";
  t.tp_basicsize = sizeof(PyObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  t.tp_new = PyType_GenericNew;
  t.tp_methods = index_own_methods;
  return t;
}();

}  // namespace rankseek

AX_MODULE(rankseek, rankseek::body, nullptr, "Column indexes: sorted index arrays, their caches and searches.")
