// Start-up of toolbelt: the order of the steps is part of the contract (filters are
// registered after HDF5 is initialised and before its error printing is switched off).
#include <hdf5.h>

#include "toolbelt.hpp"

namespace toolbelt {

// Set by bind_sctypes; it is true only when NumPy's sctypeDict has a float16 key.
bool have_float16 = false;

namespace {

// Takes a new reference, or null when the error is already set. The module gets its own reference
// and v drops the one passed in, so callers pass Py_NewRef(Py_False) rather than a borrowed
// object.
int set(PyObject* m, const char* name, PyObject* value) {
  ax::Ref v(value);
  if (!v) return -1;
  return PyModule_AddObjectRef(m, name, v.get());
}

// zlib is optional.
int import_zlib(PyObject* m) {
  // An ImportError leaves zlib unbound and sets zlib_imported to False; any other import error
  // fails start-up.
  ax::Ref z(PyImport_ImportModule("zlib"));
  if (!z) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
    PyErr_Clear();
    return set(m, "zlib_imported", Py_NewRef(Py_False));
  }
  if (PyModule_AddObjectRef(m, "zlib", z.get()) < 0) return -1;
  return set(m, "zlib_imported", Py_NewRef(Py_True));
}

// The host byte order and HDF5's predefined types in it. Reading the first identifier
// initialises the HDF5 library.
int bind_type_constants(PyObject* m) {
  ax::Ref sys(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  ax::Ref order(PyObject_GetAttrString(sys.get(), "byteorder"));
  if (!order) return -1;
  int little = PyUnicode_Check(order.get()) && PyUnicode_CompareWithASCIIString(order.get(), "little") == 0;
  // 0 for a little-endian host, 1 otherwise, including when sys.byteorder is not a str.
  if (set(m, "platform_byteorder", PyLong_FromLong(little ? 0 : 1)) < 0) return -1;
  struct {
    const char* name;
    hid_t le, be;
  } types[] = {
      {"H5T_STD_B8", H5T_STD_B8LE, H5T_STD_B8BE},      {"H5T_STD_I8", H5T_STD_I8LE, H5T_STD_I8BE},
      {"H5T_STD_I16", H5T_STD_I16LE, H5T_STD_I16BE},   {"H5T_STD_I32", H5T_STD_I32LE, H5T_STD_I32BE},
      {"H5T_STD_I64", H5T_STD_I64LE, H5T_STD_I64BE},   {"H5T_STD_U8", H5T_STD_U8LE, H5T_STD_U8BE},
      {"H5T_STD_U16", H5T_STD_U16LE, H5T_STD_U16BE},   {"H5T_STD_U32", H5T_STD_U32LE, H5T_STD_U32BE},
      {"H5T_STD_U64", H5T_STD_U64LE, H5T_STD_U64BE},   {"H5T_IEEE_F32", H5T_IEEE_F32LE, H5T_IEEE_F32BE},
      {"H5T_IEEE_F64", H5T_IEEE_F64LE, H5T_IEEE_F64BE}, {"H5T_UNIX_D32", H5T_UNIX_D32LE, H5T_UNIX_D32BE},
      {"H5T_UNIX_D64", H5T_UNIX_D64LE, H5T_UNIX_D64BE},
  };
  // Each name is bound, as an integer id, to the little- or big-endian variant that matches the
  // host; for example, H5T_STD_I32 is H5T_STD_I32LE on a little-endian host.
  for (auto& t : types)
    if (set(m, t.name, PyLong_FromLongLong(little ? t.le : t.be)) < 0) return -1;
  return 0;
}

// NumPy's scalar type names, and whether float16 is among them.
int bind_sctypes(PyObject* m) {
  ax::Ref np(PyImport_ImportModule("numpy"));
  if (!np) return -1;
  ax::Ref d(PyObject_GetAttrString(np.get(), "sctypeDict"));
  if (!d) return -1;
  // PyMapping_HasKeyString answers 0 on any error, so a failed lookup counts as no float16.
  int has = PyMapping_HasKeyString(d.get(), "float16");
  have_float16 = has == 1;
  return PyModule_AddObjectRef(m, "sctypeDict", d.get());
}

// Stops at the first table that cannot be added.
int add_functions(PyObject* m, std::initializer_list<PyMethodDef*> tables) {
  for (PyMethodDef* t : tables)
    if (PyModule_AddFunctions(m, t) < 0) return -1;
  return 0;
}

int body(PyObject* m) {
  // NumPy's classes toolbelt is built against are checked before anything else uses NumPy.
  if (publish_natives(m) < 0 || ax::import_numpy_classes(false) < 0) return -1;
  for (const char* name : {"os", "sys", "warnings"})
    if (ax::import_as(m, name, name) < 0) return -1;
  if (import_zlib(m) < 0) return -1;
  if (ax::import_as(m, "numpy", "np") < 0) return -1;
  if (ax::import_names(m, "atom", {"Atom", "EnumAtom", "ReferenceAtom"}) < 0 ||
      ax::import_names(m, "utils", {"check_file_access"}) < 0 ||
      ax::import_names(m, "misc.enum", {"Enum"}) < 0 ||
      ax::import_names(m, "exceptions", {"HDF5ExtError"}) < 0 ||
      ax::import_names(m, "description", {"Description", "Col"}) < 0)
    return -1;
  if (bind_type_constants(m) < 0) return -1;
  if (build_lookup_tables(m) < 0) return -1;
  if (bind_sctypes(m) < 0) return -1;
  if (ax::import_numpy() < 0) return -1;
  if (add_functions(m, {comparison_functions}) < 0) return -1;
  if (register_blosc_filters(m) < 0) return -1;
  if (add_functions(m, {blosc_thread_functions, blosc2_thread_functions}) < 0) return -1;
  if (register_codec_filters(m) < 0) return -1;
  // Switches HDF5's printing off for the process; the remaining function tables are added after
  // that.
  if (install_error_control(m) < 0) return -1;
  return add_functions(m, {file_functions, version_functions, dataset_functions, field_functions, enum_functions,
                           type_functions});
}

}  // namespace
}  // namespace toolbelt

AX_MODULE(toolbelt, toolbelt::body,
          "Type mapping, file checks, library versions and filter registration.")
