// tether start-up: the link classes on nodecore's Node, the classes tether is built
// against, toolbelt's native function and the module functions.
#include "tether.hpp"

#include "toolbelt/natives.hpp"

namespace tether {

nodecore::Api nodecore_api;
PyObject* (*cstr_to_pystr)(const char*) = nullptr;
PyObject* zero_one = nullptr;

namespace {

// The interpreter's and NumPy's classes tether is built against, imported between nodecore's
// Node (the base of the links) and nodecore's other classes. tether does not use them, but
// the import fails without them.
const ax::ImportedClass kBuiltins[] = {
    {"builtins", "type", sizeof(PyHeapTypeObject), ax::ClassUse::Use},
};

int body(PyObject* m) {
  if (ax::check_interpreter_version() < 0) return -1;
  zero_one = Py_BuildValue("(ii)", 0, 1);
  if (!zero_one) return -1;
  // Classes. Node is only used as a base here (no field is appended), so a grown Node is
  // accepted with a warning.
  if (nodecore::import_base(&nodecore_api, nodecore::Class::Node, ax::ClassUse::Use) < 0) return -1;
  if (setup_link(m) < 0 || setup_softlink(m) < 0 || setup_externallink(m) < 0) return -1;
  // The other classes the module is built against.
  if (ax::import_classes(kBuiltins) < 0 || ax::import_numpy_classes(true) < 0 ||
      nodecore::import_api(&nodecore_api) < 0)
    return -1;
  if (ax::bind("toolbelt", "cstr_to_pystr", toolbelt::natives::kCstrToPystr, &cstr_to_pystr) < 0) return -1;
  // Module body.
  if (ax::import_names(m, "exceptions", {"HDF5ExtError"}) < 0) return -1;
  for (PyMethodDef* functions : {link_functions, rebuild_functions})
    if (PyModule_AddFunctions(m, functions) < 0) return -1;
  return 0;
}

}  // namespace
}  // namespace tether

AX_MODULE(tether, tether::body, "Soft, external and hard links.")
