// rowengine start-up: Table derived from nodecore's Leaf, Row, the classes the module uses
// from the interpreter, NumPy, nodecore and recency, toolbelt's native functions and the
// Python names the methods look up.
#include "rowengine.hpp"

namespace rowengine {

nodecore::Api nodecore_api;
recency::Api recency_api;
toolbelt::natives::cstr_to_pystr_t cstr_to_pystr = nullptr;
toolbelt::natives::get_native_type_t get_native_type = nullptr;

namespace {

// Leaf comes first: Table derives from it and copies its table's slots.
int create_classes(PyObject* m) {
  if (nodecore::import_base(&nodecore_api, nodecore::Class::Leaf) < 0) return -1;
  return setup_table(m) < 0 || setup_row(m) < 0 ? -1 : 0;
}

// The interpreter's and NumPy's classes rowengine is built against, imported between
// nodecore's Leaf (the base of Table) and the other classes of nodecore and recency.
int import_other_classes() {
  if (ax::import_builtin_classes({"type", "bool", "complex"}) < 0 ||
      ax::import_numpy_classes(ax::NumpyClasses::All) < 0 || nodecore::import_api(&nodecore_api) < 0)
    return -1;
  return recency::import_api(&recency_api);
}

int bind_natives() {
  namespace n = toolbelt::natives;
  if (ax::bind("toolbelt", "cstr_to_pystr", n::kCstrToPystr, &cstr_to_pystr) < 0 ||
      ax::bind("toolbelt", "get_native_type", n::kGetNativeType, &get_native_type) < 0)
    return -1;
  return 0;
}

// The modules and names the methods look up at each call; every name is looked for inside
// the package first.
int import_module_names(PyObject* m) {
  for (const char* name : {"os", "sys", "math", "platform"})
    if (ax::import_as(m, name, name) < 0) return -1;
  if (ax::import_names(m, "time", {"time"}) < 0 || ax::import_as(m, "numpy", "np") < 0) return -1;
  if (ax::import_names(m, "utils", {"SizeType"}) < 0 ||
      ax::import_names(m, "conditions", {"call_on_recarr"}) < 0 ||
      ax::import_names(m, "exceptions", {"HDF5ExtError"}) < 0 ||
      ax::import_names(m, "description", {"Col"}) < 0)
    return -1;
  return ax::import_names(m, "toolbelt",
                          {"get_nested_field", "atom_from_hdf5_type", "create_nested_type",
                           "hdf5_to_np_ext_type", "platform_byteorder", "ax_special_kinds",
                           "axtype_to_hdf5", "npext_prefixes_to_axkinds", "hdf5_class_to_string",
                           "H5T_STD_I64"});
}

int add_test_dict(PyObject* m) {
  ax::Ref test(PyDict_New());
  return test ? PyModule_AddObjectRef(m, "__test__", test.get()) : -1;
}

int body(PyObject* m) {
  if (ax::check_interpreter_version() < 0) return -1;
  if (create_classes(m) < 0) return -1;
  if (import_other_classes() < 0) return -1;
  if (bind_natives() < 0) return -1;
  if (import_module_names(m) < 0) return -1;
  if (ax::import_numpy() < 0) return -1;
  return add_test_dict(m);
}

}  // namespace
}  // namespace rowengine

AX_MODULE(rowengine, rowengine::body, "Table datasets and row iteration.")
