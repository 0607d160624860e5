#define AX_NUMPY_DEFINE_API
#include "startup.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "numpy_api.hpp"

namespace ax {

namespace {
int64_t g_interp_id = -1;   // the one interpreter this module may live in
bool g_started = false;     // start-up ran to its end for this_module()
bool g_debug = true;
}  // namespace

bool debug_enabled() { return g_debug; }

PyObject* module_create(const ModuleInfo&, PyObject* modspec) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  if (g_interp_id == -1) {
    g_interp_id = id;
  } else if (g_interp_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  Ref name(PyObject_GetAttrString(modspec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

int module_exec(const ModuleInfo& info, PyObject* m) {
  if (g_started) {
    if (this_module() == m) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 info.name);
    return -1;
  }
  set_this_module(m);
  PyObject* dbg = PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__");
  g_debug = dbg ? PyObject_IsTrue(dbg) == 1 : true;
  if (info.body(m) < 0) {
    set_this_module(nullptr);
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_ImportError, "init arborix.%s", info.name);
    return -1;
  }
  g_started = true;
  return 0;
}

int check_interpreter_version(const char* module_name) {
  unsigned long runtime = Py_Version;
  if ((runtime >> 16) == ((unsigned long)PY_VERSION_HEX >> 16)) return 0;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compiled module arborix.%s was built for Python %d.%d, running on %lu.%lu",
                          module_name, PY_MAJOR_VERSION, PY_MINOR_VERSION, runtime >> 24,
                          (runtime >> 16) & 0xff);
}

PyObject* import_module(const char* name) {
  std::string full = std::string("arborix.") + name;
  PyObject* mod = PyImport_ImportModule(full.c_str());
  if (mod || !PyErr_ExceptionMatches(PyExc_ImportError)) return mod;
  PyErr_Clear();
  return PyImport_ImportModule(name);
}

int import_names(PyObject* into, const char* module, std::initializer_list<const char*> names) {
  Ref mod(import_module(module));
  if (!mod) return -1;
  PyObject* d = PyModule_GetDict(into);
  for (const char* n : names) {
    Ref v(PyObject_GetAttrString(mod.get(), n));
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      Ref nm(PyUnicode_FromString(n));
      if (nm) PyErr_Format(PyExc_ImportError, "cannot import name %S", nm.get());
      return -1;
    }
    if (PyDict_SetItemString(d, n, v.get()) < 0) return -1;
  }
  return 0;
}

int import_as(PyObject* into, const char* module, const char* as) {
  Ref mod(PyImport_ImportModule(module));
  if (!mod) return -1;
  return PyDict_SetItemString(PyModule_GetDict(into), as, mod.get());
}

int import_numpy() {
  if (PyArray_ImportNumPyAPI() < 0) {
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return -1;
  }
  return 0;
}

int add_class(PyObject* module, PyTypeObject* type, const void* vtable) {
  if (PyType_Ready(type) < 0) return -1;
  if (vtable) {
    Ref cap(PyCapsule_New(const_cast<void*>(vtable), nullptr, nullptr));
    if (!cap) return -1;
    if (PyDict_SetItemString(type->tp_dict, kVtableKey, cap.get()) < 0) return -1;
    PyType_Modified(type);
  }
  const char* dot = strrchr(type->tp_name, '.');
  const char* name = dot ? dot + 1 : type->tp_name;
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, (PyObject*)type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

void* vtable_of(PyTypeObject* type) {
  PyObject* cap = PyDict_GetItemString(type->tp_dict, kVtableKey);
  if (!cap) {
    PyErr_SetString(PyExc_KeyError, kVtableKey);
    return nullptr;
  }
  void* p = PyCapsule_IsValid(cap, nullptr) ? PyCapsule_GetPointer(cap, nullptr) : nullptr;
  if (!p) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
  }
  return p;
}

PyTypeObject* import_class(const char* module, const char* cls, Py_ssize_t size, ClassUse use) {
  std::string full = std::string("arborix.") + module;
  Ref mod(PyImport_ImportModule(full.c_str()));
  if (!mod) return nullptr;
  Ref obj(PyObject_GetAttrString(mod.get(), cls));
  if (!obj) return nullptr;
  if (!PyType_Check(obj.get())) {
    PyErr_Format(PyExc_TypeError, "%s.%s is not a type object", full.c_str(), cls);
    return nullptr;
  }
  Py_ssize_t found = ((PyTypeObject*)obj.get())->tp_basicsize;
  if (found != size) {
    // A base that differs in size would misplace the fields we append after it.
    bool fatal = found < size || use == ClassUse::Derive;
    const char* fmt =
        "%s.%s size changed, may indicate binary incompatibility. Expected %zd from C header, "
        "got %zd from PyObject";
    if (fatal) {
      PyErr_Format(PyExc_ValueError, fmt, full.c_str(), cls, size, found);
      return nullptr;
    }
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 0, fmt, full.c_str(), cls, size, found) < 0)
      return nullptr;
  }
  return (PyTypeObject*)obj.release();
}

int export_natives(PyObject* module, std::initializer_list<NativeExport> fns) {
  Ref d(PyDict_New());
  if (!d) return -1;
  for (const auto& f : fns) {
    Ref cap(PyCapsule_New(f.fn, f.signature, nullptr));
    if (!cap || PyDict_SetItemString(d.get(), f.name, cap.get()) < 0) return -1;
  }
  return PyModule_AddObjectRef(module, kNativesAttr, d.get());
}

int bind_native(const char* from, const char* name, const char* signature, void** out) {
  std::string full = std::string("arborix.") + from;
  Ref mod(PyImport_ImportModule(full.c_str()));
  if (!mod) return -1;
  Ref table(PyObject_GetAttrString(mod.get(), kNativesAttr));
  if (!table) return -1;
  PyObject* cap = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;
  PyObject* me = this_module();
  const char* me_name = me ? PyModule_GetName(me) : "?";
  if (!cap) {
    PyErr_Format(PyExc_ImportError, "%s does not export expected C function %s (needed by %s)",
                 full.c_str(), name, me_name ? me_name : "?");
    return -1;
  }
  const char* found = PyCapsule_GetName(cap);
  if (!found || strcmp(found, signature) != 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "C function %s.%s has wrong signature for %s (expected %s, got %s)",
                 full.c_str(), name, me_name ? me_name : "?", signature, found ? found : "(none)");
    return -1;
  }
  void* p = PyCapsule_GetPointer(cap, found);
  if (!p) return -1;
  *out = p;
  return 0;
}

namespace {
std::vector<PyMethodDef*>& method_tables() {
  static std::vector<PyMethodDef*> tables;
  return tables;
}
}  // namespace

int register_methods(PyMethodDef* table) {
  method_tables().push_back(table);
  return 0;
}

int add_registered_methods(PyObject* module) {
  for (PyMethodDef* t : method_tables())
    if (PyModule_AddFunctions(module, t) < 0) return -1;
  return 0;
}

}  // namespace ax
