// rowengine start-up: Table derived from nodecore's Leaf, the classes it uses from nodecore
// and recency, toolbelt's native functions and the Python names the methods look up.
#include "rowengine.hpp"

#include "convert.hpp"
#include "pickling.hpp"
#include "toolbelt/natives.hpp"

namespace rowengine {

nodecore::Api nodecore_api;
recency::Api recency_api;
PyObject* (*cstr_to_pystr)(const char*) = nullptr;
hid_t (*get_native_type)(hid_t) = nullptr;
TableVtab table_vtab;

namespace {

PyObject* table_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = nodecore_api.LeafType->tp_new(t, a, k);
  if (o) ((LeafObject*)o)->vtab = &table_vtab.base;
  return o;
}

void table_dealloc(PyObject* o) { ax::finalize_then_base(o, table_dealloc, nodecore_api.LeafType); }

int body(PyObject* m) {
  if (ax::check_interpreter_version() < 0) return -1;

  // Leaf comes first: Table derives from it and copies its table's slots.
  if (nodecore::import_base(&nodecore_api, nodecore::Class::Leaf) < 0) return -1;
  table_vtab.base = *nodecore_api.leaf_vtab;
  TableType.tp_base = nodecore_api.LeafType;
  TableType.tp_traverse = nodecore_api.LeafType->tp_traverse;
  TableType.tp_clear = nodecore_api.LeafType->tp_clear;
  TableType.tp_new = table_new;
  TableType.tp_dealloc = table_dealloc;
  if (ax::add_class(m, &TableType, &table_vtab) < 0) return -1;
  if (ax::add_class(m, &RowType, &row_vtab) < 0 || document_row_specials() < 0) return -1;

  // The interpreter's and NumPy's classes, then the other classes of nodecore and recency.
  if (ax::import_builtin_classes({"type", "bool", "complex"}) < 0 ||
      ax::import_numpy_classes(ax::NumpyClasses::All) < 0 || nodecore::import_api(&nodecore_api) < 0 ||
      recency::import_api(&recency_api) < 0)
    return -1;

  if (ax::bind("toolbelt", "cstr_to_pystr", toolbelt::natives::kCstrToPystr, &cstr_to_pystr) < 0 ||
      ax::bind("toolbelt", "get_native_type", toolbelt::natives::kGetNativeType, &get_native_type) < 0)
    return -1;

  // Module body: every name is looked for inside the package first.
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

AX_MODULE(rowengine, rowengine::body, "Table datasets and row iteration.")
