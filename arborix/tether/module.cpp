// tether start-up and the native side of the link classes: each type slot hands the work
// to nodecore's Node, since a link adds no field of its own.
#include "tether.hpp"

#include "toolbelt/natives.hpp"

namespace tether {

PyObject* (*cstr_to_pystr)(const char*) = nullptr;
PyObject* zero_one = nullptr;

namespace {

// The classes of nodecore tether is built against (imported at start-up).
nodecore::Api nodecore_api;

PyObject* link_new(PyTypeObject* t, PyObject* a, PyObject* k) { return nodecore_api.NodeType->tp_new(t, a, k); }

void link_dealloc(PyObject* o) { ax::finalize_then_base(o, link_dealloc, nodecore_api.NodeType); }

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

// ---- pickling --------------------------------------------------------------------------
// A link pickles as (rebuild function of its native class, (class, None), state), the state
// being Node's: (name, parent_id) plus the instance dictionary when it holds anything. The
// rebuild functions are module functions so that a pickle names them; each makes an
// instance of the class it is given (which must derive from its own) and sets the state it
// is handed through Node's __setstate__, which checks it.

PyObject* node_method(const char* name) { return PyObject_GetAttrString((PyObject*)nodecore_api.NodeType, name); }

template <PyTypeObject* Type>
const char* rebuild_name() {
  if constexpr (Type == &LinkType) return "_rebuild_Link";
  else if constexpr (Type == &SoftLinkType) return "_rebuild_SoftLink";
  else return "_rebuild_ExternalLink";
}

template <PyTypeObject* Type>
PyObject* link_reduce(PyObject* self, PyObject*) {
  ax::Ref node_reduce(node_method("__reduce__"));
  ax::Ref parts(node_reduce ? PyObject_CallOneArg(node_reduce.get(), self) : nullptr);
  if (!parts) return nullptr;
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) < 3)
    return ax::raise_exc(PyExc_TypeError, "unexpected pickled form of %.200s", nodecore_api.NodeType->tp_name);
  ax::Ref rebuild(PyObject_GetAttrString(ax::this_module(), rebuild_name<Type>()));
  if (!rebuild) return nullptr;
  return Py_BuildValue("(O(OO)O)", rebuild.get(), (PyObject*)Py_TYPE(self), Py_None,
                       PyTuple_GET_ITEM(parts.get(), 2));
}

template <PyTypeObject* Type>
PyObject* link_rebuild(PyObject*, PyObject* args) {
  PyObject *cls, *state = Py_None;
  if (!PyArg_UnpackTuple(args, rebuild_name<Type>(), 1, 2, &cls, &state)) return nullptr;
  if (!PyType_Check(cls) || !PyType_IsSubtype((PyTypeObject*)cls, Type))
    return ax::raise_exc(PyExc_TypeError, "%R is not a subclass of %s", cls, Type->tp_name);
  ax::Ref obj(PyObject_CallMethod(cls, "__new__", "O", cls));
  if (!obj) return nullptr;
  if (state != Py_None) {
    ax::Ref setstate(node_method("__setstate__"));
    ax::Ref done(setstate ? PyObject_CallFunctionObjArgs(setstate.get(), obj.get(), state, nullptr) : nullptr);
    if (!done) return nullptr;
  }
  return obj.release();
}

template <PyTypeObject* Type>
PyMethodDef kReduce = {"__reduce__", link_reduce<Type>, METH_NOARGS, nullptr};

int enable_pickling(PyTypeObject* t, PyMethodDef* reduce) {
  ax::Ref descr(PyDescr_NewMethod(t, reduce));
  if (!descr || PyDict_SetItemString(t->tp_dict, reduce->ml_name, descr.get()) < 0) return -1;
  PyType_Modified(t);
  return 0;
}

PyMethodDef pickling_functions[] = {
    {"_rebuild_Link", link_rebuild<&LinkType>, METH_VARARGS, nullptr},
    {"_rebuild_SoftLink", link_rebuild<&SoftLinkType>, METH_VARARGS, nullptr},
    {"_rebuild_ExternalLink", link_rebuild<&ExternalLinkType>, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// ---- start-up ---------------------------------------------------------------------------

// The interpreter's and NumPy's classes tether is built against, imported between nodecore's
// Node (the base of the links) and nodecore's other classes. tether does not use them, but
// the import fails without them.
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
  // Constants.
  zero_one = Py_BuildValue("(ii)", 0, 1);
  if (!zero_one) return -1;

  // Classes. Node is only used as a base here (no field is appended), so a grown Node is
  // accepted with a warning and the link classes take its actual size.
  if (nodecore::import_base(&nodecore_api, nodecore::Class::Node, ax::ClassUse::Use) < 0) return -1;
  PyTypeObject* node = nodecore_api.NodeType;
  for (PyTypeObject* t : {&LinkType, &SoftLinkType, &ExternalLinkType}) {
    t->tp_basicsize = node->tp_basicsize;
    t->tp_traverse = node->tp_traverse;
    t->tp_clear = node->tp_clear;
  }
  LinkType.tp_base = node;
  SoftLinkType.tp_base = &LinkType;
  ExternalLinkType.tp_base = &LinkType;
  if (ax::add_class(m, &LinkType) < 0 || enable_pickling(&LinkType, &kReduce<&LinkType>) < 0 ||
      ax::add_class(m, &SoftLinkType) < 0 || enable_pickling(&SoftLinkType, &kReduce<&SoftLinkType>) < 0 ||
      ax::add_class(m, &ExternalLinkType) < 0 ||
      enable_pickling(&ExternalLinkType, &kReduce<&ExternalLinkType>) < 0)
    return -1;

  if (ax::import_classes(kOthers) < 0 || nodecore::import_api(&nodecore_api) < 0) return -1;

  // toolbelt's native function.
  if (ax::bind("toolbelt", "cstr_to_pystr", toolbelt::natives::kCstrToPystr, &cstr_to_pystr) < 0)
    return -1;

  // Module body.
  if (ax::import_names(m, "exceptions", {"HDF5ExtError"}) < 0) return -1;
  if (PyModule_AddFunctions(m, module_functions) < 0) return -1;
  return PyModule_AddFunctions(m, pickling_functions);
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
