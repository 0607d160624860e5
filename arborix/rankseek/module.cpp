// rankseek start-up: the index classes derived from nodecore's Array, the cache classes of
// recency they call, and the module functions.
#include "rankseek.hpp"

namespace rankseek {

nodecore::Api nodecore_api;
recency::Api recency_api;

namespace {

// The interpreter's and NumPy's classes rankseek is built against, imported between
// nodecore's Array (the base of the three array classes) and the other classes of nodecore
// and recency.
const ax::ImportedClass kBuiltins[] = {
    {"builtins", "type", sizeof(PyHeapTypeObject), ax::ClassUse::Use},
};

int body(PyObject* m) {
  if (ax::check_interpreter_version() < 0) return -1;
  // Classes. Array comes before the three array classes: they derive from it and copy its
  // table's slots.
  if (setup_index(m) < 0) return -1;
  if (nodecore::import_base(&nodecore_api, nodecore::Class::Array) < 0) return -1;
  if (setup_cachearray(m) < 0 || setup_indexarray(m) < 0 || setup_lastrowarray(m) < 0) return -1;
  // The other classes the module is built against.
  if (ax::import_classes(kBuiltins) < 0 || ax::import_numpy_classes(true) < 0 ||
      nodecore::import_api(&nodecore_api) < 0 || recency::import_api(&recency_api) < 0)
    return -1;
  // Module body: numpy is looked for inside the package first.
  if (ax::import_as(m, "numpy", "np") < 0) return -1;
  if (ax::import_names(m, "exceptions", {"HDF5ExtError"}) < 0) return -1;
  if (ax::import_numpy() < 0) return -1;
  for (PyMethodDef* functions : {keysort_functions, bisect_functions, rebuild_functions})
    if (PyModule_AddFunctions(m, functions) < 0) return -1;
  return 0;
}

}  // namespace
}  // namespace rankseek

AX_MODULE(rankseek, rankseek::body, "Column indexes: sorted index arrays, their caches and searches.")
