// tether start-up and the native side of the link classes: each type slot hands the work
// to nodecore's Node, since a link adds no field of its own.
#include "tether.hpp"

#define NO_IMPORT_UFUNC
#define PY_UFUNC_UNIQUE_SYMBOL AX_UFUNC_API
#include <numpy/ufuncobject.h>

#include "toolbelt/natives.hpp"

namespace tether {

PyObject* (*cstr_to_pystr)(const char*) = nullptr;
PyObject* zero_one = nullptr;

namespace {

PyTypeObject* node_t = nullptr;

PyObject* link_new(PyTypeObject* t, PyObject* a, PyObject* k) { return node_t->tp_new(t, a, k); }

void link_dealloc(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  // A Python subclass runs its finaliser in its own deallocator before reaching this one.
  if (t->tp_finalize && t->tp_dealloc == link_dealloc && PyObject_CallFinalizerFromDealloc(o) < 0)
    return;  // brought back to life
  PyObject_GC_UnTrack(o);
  node_t->tp_dealloc(o);
}

PyTypeObject make_type(const char* name, const char* doc, PyMethodDef* methods) {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = name;
  t.tp_doc = doc;
  t.tp_basicsize = sizeof(LinkObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_dealloc = link_dealloc;
  t.tp_new = link_new;
  t.tp_methods = methods;
  return t;
}

// A class of another package, looked up by name and compared with the size we were built
// with: smaller fails; larger warns unless `silent`.
int check_foreign(const char* module, const char* cls, Py_ssize_t size, bool silent) {
  ax::Ref mod(PyImport_ImportModule(module));
  if (!mod) return -1;
  ax::Ref obj(PyObject_GetAttrString(mod.get(), cls));
  if (!obj) return -1;
  if (!PyType_Check(obj.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, cls);
    return -1;
  }
  Py_ssize_t found = ((PyTypeObject*)obj.get())->tp_basicsize;
  if (found == size || (found > size && silent)) return 0;
  const char* fmt =
      "%s.%s size changed, may indicate binary incompatibility. Expected %zd from C header, "
      "got %zd from PyObject";
  if (found < size) {
    PyErr_Format(PyExc_ValueError, fmt, module, cls, size, found);
    return -1;
  }
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 0, fmt, module, cls, size, found);
}

int body(PyObject* m) {
  // Constants.
  zero_one = Py_BuildValue("(ii)", 0, 1);
  if (!zero_one) return -1;

  // Classes. Node is only used as a base here (no field is appended), so a grown Node is
  // accepted with a warning and the link classes take its actual size.
  node_t = ax::import_class("nodecore", "Node", sizeof(NodeObject), ax::ClassUse::Use);
  if (!node_t) return -1;
  for (PyTypeObject* t : {&LinkType, &SoftLinkType, &ExternalLinkType}) {
    t->tp_basicsize = node_t->tp_basicsize;
    t->tp_traverse = node_t->tp_traverse;
    t->tp_clear = node_t->tp_clear;
  }
  LinkType.tp_base = node_t;
  SoftLinkType.tp_base = &LinkType;
  ExternalLinkType.tp_base = &LinkType;
  // Pickling is Node's: (name, parent_id) plus the instance dictionary, rebuilt on the
  // instance's own class.
  for (PyTypeObject* t : {&LinkType, &SoftLinkType, &ExternalLinkType})
    if (ax::add_class(m, t) < 0) return -1;

  // Classes the module is built against, checked though not used.
  struct Foreign {
    const char* module;
    const char* cls;
    Py_ssize_t size;
    bool silent;
  } foreign[] = {
      {"builtins", "type", sizeof(PyHeapTypeObject), false},
      {"numpy", "dtype", sizeof(PyArray_Descr), true},
      {"numpy", "flatiter", sizeof(PyArrayIterObject), true},
      {"numpy", "broadcast", sizeof(PyArrayMultiIterObject), true},
      {"numpy", "ndarray", sizeof(PyArrayObject_fields), true},
      {"numpy", "generic", sizeof(PyObject), false},
      {"numpy", "number", sizeof(PyObject), false},
      {"numpy", "integer", sizeof(PyObject), false},
      {"numpy", "signedinteger", sizeof(PyObject), false},
      {"numpy", "unsignedinteger", sizeof(PyObject), false},
      {"numpy", "inexact", sizeof(PyObject), false},
      {"numpy", "floating", sizeof(PyObject), false},
      {"numpy", "complexfloating", sizeof(PyObject), false},
      {"numpy", "flexible", sizeof(PyObject), false},
      {"numpy", "character", sizeof(PyObject), false},
      {"numpy", "ufunc", sizeof(PyUFuncObject), true},
  };
  for (const auto& f : foreign)
    if (check_foreign(f.module, f.cls, f.size, f.silent) < 0) return -1;
  for (auto [cls, size] : {std::pair{"Leaf", sizeof(LeafObject)}, std::pair{"Array", sizeof(ArrayObject)}}) {
    ax::Ref t((PyObject*)ax::import_class("nodecore", cls, (Py_ssize_t)size, ax::ClassUse::Use));
    if (!t || !ax::vtable_of((PyTypeObject*)t.get())) return -1;
  }

  // toolbelt's native function.
  if (ax::bind("toolbelt", "cstr_to_pystr", toolbelt::natives::kCstrToPystr, &cstr_to_pystr) < 0)
    return -1;

  // Module body.
  if (ax::import_names(m, "exceptions", {"HDF5ExtError"}) < 0) return -1;
  return PyModule_AddFunctions(m, module_functions);
}

}  // namespace

PyTypeObject LinkType = make_type("arborix.tether.Link",
                                  "Extension class from which all link extensions inherits.", link_methods);
PyTypeObject SoftLinkType =
    make_type("arborix.tether.SoftLink", "Extension class representing a soft link.", softlink_methods);
PyTypeObject ExternalLinkType = make_type("arborix.tether.ExternalLink",
                                          "Extension class representing an external link.",
                                          externallink_methods);

}  // namespace tether

AX_MODULE(tether, tether::body, nullptr, "Soft, external and hard links.")
