// rowengine start-up: Table derived from nodecore's Leaf, the classes it uses from nodecore
// and recency, toolbelt's native functions and the Python names the methods look up.
#include "rowengine.hpp"

#include <cstring>

#include "convert.hpp"
#include "pickling.hpp"
#include "toolbelt/natives.hpp"

namespace rowengine {

PyTypeObject* leaf_t = nullptr;
PyTypeObject* numcache_t = nullptr;
PyObject* (*cstr_to_pystr)(const char*) = nullptr;
hid_t (*get_native_type)(hid_t) = nullptr;
TableVtab table_vtab;

namespace {

PyObject* table_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = leaf_t->tp_new(t, a, k);
  if (o) ((LeafObject*)o)->vtab = &table_vtab.base;
  return o;
}

void table_dealloc(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  if (t->tp_finalize && t->tp_dealloc == table_dealloc && PyObject_CallFinalizerFromDealloc(o) < 0)
    return;  // brought back to life
  PyObject_GC_UnTrack(o);
  leaf_t->tp_dealloc(o);
}

int body(PyObject* m) {
  leaf_t = ax::import_class("nodecore", "Leaf", sizeof(LeafObject), ax::ClassUse::Derive);
  if (!leaf_t) return -1;
  auto* leaf_vt = (LeafVtab*)ax::vtable_of(leaf_t);
  if (!leaf_vt) return -1;
  table_vtab.base = *leaf_vt;
  TableType.tp_base = leaf_t;
  TableType.tp_traverse = leaf_t->tp_traverse;
  TableType.tp_clear = leaf_t->tp_clear;
  TableType.tp_new = table_new;
  TableType.tp_dealloc = table_dealloc;
  if (ax::add_class(m, &TableType, &table_vtab) < 0) return -1;
  if (ax::add_class(m, &RowType, &row_vtab) < 0 || document_row_specials() < 0) return -1;

  // Classes used (not derived from): each may have grown, with a warning.
  struct Used {
    const char* module;
    const char* cls;
    size_t size;
    bool vtable;
  } used[] = {{"nodecore", "Node", sizeof(NodeObject), false},
              {"nodecore", "Array", sizeof(ArrayObject), true},
              {"recency", "NodeCache", sizeof(NodeCacheObject), true},
              {"recency", "BaseCache", sizeof(BaseCacheObject), true},
              {"recency", "ObjectNode", sizeof(ObjectNodeObject), false},
              {"recency", "ObjectCache", sizeof(ObjectCacheObject), true},
              {"recency", "NumCache", sizeof(NumCacheObject), true}};
  for (const Used& u : used) {
    PyTypeObject* t = ax::import_class(u.module, u.cls, (Py_ssize_t)u.size, ax::ClassUse::Use);
    if (!t) return -1;
    if (u.vtable && !ax::vtable_of(t)) {
      Py_DECREF(t);
      return -1;
    }
    if (strcmp(u.cls, "NumCache") == 0)
      numcache_t = t;  // kept for the process
    else if (strcmp(u.cls, "ObjectCache") == 0)
      objectcache_t = t;  // kept for the process
    else
      Py_DECREF(t);
  }

  if (ax::bind("toolbelt", "cstr_to_pystr", toolbelt::natives::kCstrToPystr, &cstr_to_pystr) < 0 ||
      ax::bind("toolbelt", "get_native_type", toolbelt::natives::kGetNativeType, &get_native_type) < 0)
    return -1;

  for (const char* name : {"os", "sys", "math", "platform"})
    if (ax::import_as(m, name, name) < 0) return -1;
  if (ax::import_names(m, "time", {"time"}) < 0 || ax::import_as(m, "numpy", "np") < 0) return -1;
  if (ax::import_names(m, "utils", {"SizeType"}) < 0 ||
      ax::import_names(m, "conditions", {"call_on_recarr"}) < 0 ||
      ax::import_names(m, "exceptions", {"HDF5ExtError"}) < 0 ||
      ax::import_names(m, "description", {"Col"}) < 0 ||
      ax::import_names(m, "toolbelt",
                       {"get_nested_field", "atom_from_hdf5_type", "create_nested_type",
                        "hdf5_to_np_ext_type", "platform_byteorder", "ax_special_kinds",
                        "axtype_to_hdf5", "npext_prefixes_to_axkinds", "hdf5_class_to_string",
                        "H5T_STD_I64"}) < 0)
    return -1;
  if (ax::import_numpy() < 0) return -1;
  ax::Ref test(PyDict_New());
  if (!test || PyModule_AddObjectRef(m, "__test__", test.get()) < 0) return -1;
  return 0;
}

}  // namespace
}  // namespace rowengine

AX_MODULE(rowengine, rowengine::body, nullptr, "Table datasets and row iteration.")
