// nodecore start-up: the module constants, the eight node classes, NumPy's classes and
// toolbelt's native functions the methods rely on, then the module body.
#include "internal.hpp"

namespace nodecore {

toolbelt::natives::cstr_to_pystr_t cstr_to_pystr = nullptr;
toolbelt::natives::get_native_type_t get_native_type = nullptr;
toolbelt::natives::malloc_dims_t malloc_dims = nullptr;
toolbelt::natives::load_reference_t load_reference = nullptr;

int default_cset = 0;
PyObject* none_triple = nullptr;
PyObject* b2_blocksize_env = nullptr;

namespace {

// Adds `value` (a new reference, or null with an error set) to the module as `name`.
int set_attr(PyObject* m, const char* name, PyObject* value) {
  ax::Ref v(value);
  return v ? PyModule_AddObjectRef(m, name, v.get()) : -1;
}

// The constants the methods use, and the driver names File._g_new accepts.
int make_constants(ax::Ref* drivers) {
  none_triple = Py_BuildValue("(OOO)", Py_None, Py_None, Py_None);
  b2_blocksize_env = Py_BuildValue("(ss)", "AX_DEFAULT_B2_BLOCKSIZE", "0");
  *drivers = ax::Ref(Py_BuildValue("(ssssss)", "H5FD_SEC2", "H5FD_DIRECT", "H5FD_WINDOWS", "H5FD_STDIO",
                                   "H5FD_CORE", "H5FD_SPLIT"));
  return none_triple && b2_blocksize_env && *drivers ? 0 : -1;
}

// In publication order: Leaf before the classes whose tables start with its slots.
int create_classes(PyObject* m) {
  for (int (*setup)(PyObject*) : {setup_node, setup_leaf, setup_array, setup_file, setup_attributeset,
                                  setup_group, setup_vlarray, setup_unimplemented, setup_locks})
    if (setup(m) < 0) return -1;
  return 0;
}


// Importing toolbelt here runs its start-up: the filters are registered and HDF5's error
// printing is off before any file is opened through this module.
int bind_natives() {
  namespace n = toolbelt::natives;
  if (ax::bind("toolbelt", "cstr_to_pystr", n::kCstrToPystr, &cstr_to_pystr) < 0 ||
      ax::bind("toolbelt", "get_native_type", n::kGetNativeType, &get_native_type) < 0 ||
      ax::bind("toolbelt", "malloc_dims", n::kMallocDims, &malloc_dims) < 0 ||
      ax::bind("toolbelt", "load_reference", n::kLoadReference, &load_reference) < 0)
    return -1;
  return 0;
}

// The standard modules and the named tuples of Node's object queries.
int import_standard_names(PyObject* m) {
  for (const char* name : {"os", "sys", "platform", "warnings"})
    if (ax::import_as(m, name, name) < 0) return -1;
  if (ax::import_names(m, "collections", {"namedtuple"}) < 0) return -1;
  ax::Ref nt(ax::global("namedtuple"));
  if (!nt) return -1;
  if (set_attr(m, "ObjInfo", PyObject_CallFunction(nt.get(), "s[ss]", "ObjInfo", "addr", "rc")) < 0 ||
      set_attr(m, "ObjTimestamps", PyObject_CallFunction(nt.get(), "s[ssss]", "ObjTimestamps", "atime",
                                                         "mtime", "ctime", "btime")) < 0)
    return -1;
  if (ax::import_as(m, "pickle", "pickle") < 0 || ax::import_as(m, "numpy", "np") < 0) return -1;
  return 0;
}

// The Python layer's and toolbelt's names the methods look up at each call; module names
// are looked for inside the package first.
int import_layer_names(PyObject* m) {
  if (ax::import_names(m, "atom", {"Atom"}) < 0 ||
      ax::import_names(m, "utils", {"check_file_access", "byteorders", "correct_byteorder", "SizeType"}) < 0 ||
      ax::import_names(m, "exceptions", {"HDF5ExtError", "DataTypeWarning"}) < 0 ||
      ax::import_names(m, "description", {"descr_from_dtype"}) < 0)
    return -1;
  return ax::import_names(m, "toolbelt",
                          {"encode_filename", "set_blosc_max_threads", "set_blosc2_max_threads",
                           "atom_to_hdf5_type", "atom_from_hdf5_type", "hdf5_to_np_ext_type",
                           "create_nested_type", "axtype_to_hdf5", "ax_special_kinds",
                           "npext_prefixes_to_axkinds", "hdf5_class_to_string", "platform_byteorder",
                           "get_filters"});
}

int publish_drivers(PyObject* m, PyObject* drivers) {
  if (PyModule_AddObjectRef(m, "_supported_drivers", drivers) < 0 ||
      set_attr(m, "HAVE_DIRECT_DRIVER", Py_NewRef(Py_False)) < 0 ||
      set_attr(m, "HAVE_WINDOWS_DRIVER", Py_NewRef(Py_False)) < 0)
    return -1;
  return 0;
}

int body(PyObject* m) {
  ax::Ref drivers;
  if (make_constants(&drivers) < 0) return -1;
  if (create_classes(m) < 0) return -1;
  if (ax::import_numpy_classes(ax::NumpyClasses::ArrayAndScalars) < 0) return -1;
  if (bind_natives() < 0) return -1;
  if (import_standard_names(m) < 0 || import_layer_names(m) < 0) return -1;
  default_cset = 16;
  if (ax::import_numpy() < 0) return -1;
  if (publish_drivers(m, drivers.get()) < 0) return -1;
  return PyModule_AddFunctions(m, array_module_functions);
}

}  // namespace
}  // namespace nodecore

AX_MODULE(nodecore, nodecore::body, "Files, groups, leaves, attributes and arrays.")
