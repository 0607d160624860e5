/*
 * Carries out the start-up that the package's extension modules share, in the order the
 * interpreter drives it: module_create checks that this process holds only one interpreter and
 * makes the module, then module_exec runs the module's own body once and marks the start-up done.
 * The import helpers look inside the package first and fall back to the top-level name. Classes
 * are built from a ClassDef, readied, given their slot help texts and published with their method
 * table in a capsule. Imported classes are checked against the instance sizes we were built with.
 * Native functions pass between modules as capsules named by their signature text.
 */
#define AX_NUMPY_DEFINE_API
#include "startup.hpp"

#include <cstring>
#include <string>

#include "convert.hpp"
#include "errorprinting.hpp"
#include "numpy_api.hpp"
// Only the size of NumPy's ufunc object is needed here, not its interface table.
#define NO_IMPORT_UFUNC
#define PY_UFUNC_UNIQUE_SYMBOL AX_UFUNC_API
#include <numpy/ufuncobject.h>

namespace ax {

namespace {
// -1 means no interpreter recorded yet; the first module_create sets it, and nothing resets it
// afterwards.
int64_t g_interp_id = -1;   // the one interpreter this module may live in
bool g_started = false;     // start-up ran to its end for this_module()
// Stays true when the builtins have no __debug__ entry.
bool g_debug = true;
}  // namespace

bool debug_enabled() { return g_debug; }

// First import in interpreter 0 records 0; a later create from interpreter 1 gets ImportError,
// even if the first start-up failed.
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
  // The spec's full dotted name, so the module is named "arborix.<name>" rather than by its short
  // name.
  Ref name(PyObject_GetAttrString(modspec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

int module_exec(const ModuleInfo& info, PyObject* m) {
  // A second exec of the same module object does nothing; any other module object is refused,
  // because the module state is global to the process.
  if (g_started) {
    if (this_module() == m) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 info.name);
    return -1;
  }
  // Set before the body runs, so the body's own lookups through this_module() find it; it is
  // cleared again if the body fails, so a later attempt starts over.
  set_this_module(m);
  PyObject* dbg = PyDict_GetItemString(PyEval_GetBuiltins(), "__debug__");
  g_debug = dbg ? PyObject_IsTrue(dbg) == 1 : true;
  if (info.body(m) < 0) {
    set_this_module(nullptr);
    // A body may return -1 without raising; it still gets a generic ImportError.
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_ImportError, "init arborix.%s", info.name);
    return -1;
  }
  find_error_printing();
  // Set only after every step has succeeded, so a failed start-up can be run again in the same
  // process.
  g_started = true;
  return 0;
}

namespace {
// The running interpreter's (major, minor), as sys.version_info gives it.
bool runtime_version(int* major, int* minor) {
  // Each step runs only when the one before succeeded. The first failure leaves its error set and
  // the later Refs null, so checking mi alone covers the whole chain.
  Ref sys(PyImport_ImportModule("sys"));
  Ref info(sys ? PyObject_GetAttrString(sys.get(), "version_info") : nullptr);
  Ref ma(info ? PySequence_GetItem(info.get(), 0) : nullptr);
  Ref mi(ma ? PySequence_GetItem(info.get(), 1) : nullptr);
  return mi && to_int32(ma.get(), major) && to_int32(mi.get(), minor);
}
}  // namespace

int check_interpreter_version() {
  int major, minor;
  if (!runtime_version(&major, &minor)) return -1;
  // Only major and minor are compared; a different micro release passes silently.
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
  PyObject* m = this_module();
  const char* name = m ? PyModule_GetName(m) : nullptr;
  if (!name) return -1;
  // Returns -1 when warnings are turned into errors, which then ends the start-up.
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                          PY_MAJOR_VERSION, PY_MINOR_VERSION, name, "does not match", major, minor);
}

PyObject* import_module(const char* name) {
  // The package itself, or a name already inside it, has no package-first form.
  if (strcmp(name, "arborix") == 0 || strncmp(name, "arborix.", 8) == 0) return PyImport_ImportModule(name);
  std::string full = std::string("arborix.") + name;
  PyObject* mod = PyImport_ImportModule(full.c_str());
  // ModuleNotFoundError is an ImportError, so a missing package module falls back to the top-level
  // name; other errors raised while importing are passed on.
  if (mod || !PyErr_ExceptionMatches(PyExc_ImportError)) return mod;
  PyErr_Clear();
  return PyImport_ImportModule(name);
}

namespace {
// `name` of `mod`: its attribute, or else its submodule already in the module table.
PyObject* name_from(PyObject* mod, const char* name) {
  PyObject* v = PyObject_GetAttrString(mod, name);
  // Only AttributeError leads to the module-table lookup; any other error from the attribute
  // lookup is returned as it is.
  if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
  PyErr_Clear();
  const char* modname = PyModule_Check(mod) ? PyModule_GetName(mod) : nullptr;
  // Something other than a module, or one without a name, ends in the ImportError below.
  if (!modname) PyErr_Clear();
  Ref full(modname ? PyUnicode_FromFormat("%s.%s", modname, name) : nullptr);
  PyObject* sub = full ? PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get()) : nullptr;
  // The table's entry is borrowed, so a new reference is made for the caller.
  if (sub) return Py_NewRef(sub);
  // An error from the formatting or the dictionary lookup is kept rather than replaced.
  if (!PyErr_Occurred()) {
    Ref nm(PyUnicode_FromString(name));
    if (nm) PyErr_Format(PyExc_ImportError, "cannot import name %S", nm.get());
  }
  return nullptr;
}
}  // namespace

int import_names(PyObject* into, const char* module, std::initializer_list<const char*> names) {
  Ref mod(import_module(module));
  if (!mod) return -1;
  PyObject* d = PyModule_GetDict(into);
  for (const char* n : names) {
    Ref v(name_from(mod.get(), n));
    // Names bound before a failure stay in the globals of `into`.
    if (!v || PyDict_SetItemString(d, n, v.get()) < 0) return -1;
  }
  return 0;
}

int import_as(PyObject* into, const char* module, const char* as) {
  Ref mod(import_module(module));
  if (!mod) return -1;
  return PyDict_SetItemString(PyModule_GetDict(into), as, mod.get());
}

int import_numpy() {
  if (PyArray_ImportNumPyAPI() < 0) {
    // The error NumPy raised is replaced by this message.
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return -1;
  }
  return 0;
}

namespace {

void define_class(PyTypeObject* type, const ClassDef& d) {
  *type = PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)};
  type->tp_name = d.name;
  type->tp_basicsize = d.size;
  type->tp_doc = d.doc;
  type->tp_flags = d.flags;
  type->tp_base = d.base;
  type->tp_new = d.new_;
  type->tp_init = d.init;
  type->tp_dealloc = d.dealloc;
  type->tp_traverse = d.traverse;
  type->tp_clear = d.clear;
  type->tp_repr = d.repr;
  type->tp_str = d.str;
  type->tp_iter = d.iter;
  type->tp_iternext = d.iternext;
  type->tp_as_sequence = d.sequence;
  type->tp_as_mapping = d.mapping;
  type->tp_methods = d.methods;
  type->tp_members = d.members;
  type->tp_getset = d.getset;
}

// The slot wrappers share their help texts among all types; a type given its own text gets
// its own copy of the wrapper's entry, kept for the life of the process.
void document_slots(PyTypeObject* type, std::initializer_list<ClassDef::SlotDoc> docs) {
  for (const ClassDef::SlotDoc& sd : docs) {
    // Must run after PyType_Ready, which fills tp_dict. Only slot wrappers are changed, and the
    // copy is never freed because the descriptor keeps pointing to it. Other types that share the
    // original entry keep the generic text.
    PyObject* w = PyDict_GetItemString(type->tp_dict, sd.name);
    if (!w || !Py_IS_TYPE(w, &PyWrapperDescr_Type)) continue;
    auto* d = (PyWrapperDescrObject*)w;
    auto* copy = new wrapperbase(*d->d_base);
    copy->doc = sd.doc;
    d->d_base = copy;
  }
}

}  // namespace

int add_class(PyObject* module, PyTypeObject* type, const ClassDef& def, const void* vtable) {
  // A type readied by an earlier failed attempt is not rebuilt, but its method table and module
  // entry are set again.
  if (!(type->tp_flags & Py_TPFLAGS_READY)) {
    define_class(type, def);
    if (PyType_Ready(type) < 0) return -1;
    document_slots(type, def.slot_docs);
  }
  if (vtable) {
    Ref cap(PyCapsule_New(const_cast<void*>(vtable), nullptr, nullptr));
    if (!cap) return -1;
    if (PyDict_SetItemString(type->tp_dict, kVtableKey, cap.get()) < 0) return -1;
    // tp_dict was written directly, so the type's attribute cache must be told that it changed.
    PyType_Modified(type);
  }
  // "arborix.recency.Cache" is published as "Cache".
  const char* dot = strrchr(type->tp_name, '.');
  const char* name = dot ? dot + 1 : type->tp_name;
  // PyModule_AddObject takes the reference only on success, hence the increment, undone on
  // failure.
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, (PyObject*)type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

bool finalizer_resurrected(PyObject* o, destructor self) {
  PyTypeObject* t = Py_TYPE(o);
  // A Python subclass's deallocator has already run the finaliser, so it runs here only when
  // `self` is the object's own deallocator; a result of -1 means the object came back to life.
  return t->tp_finalize && t->tp_dealloc == self && PyObject_CallFinalizerFromDealloc(o) < 0;
}

void finalize_then_base(PyObject* o, destructor self, PyTypeObject* base) {
  if (finalizer_resurrected(o, self)) return;
  // Untracked before the base frees it, so the collector never visits a half-freed object.
  PyObject_GC_UnTrack(o);
  base->tp_dealloc(o);
}

void* vtable_of(PyTypeObject* type) {
  PyObject* cap = PyDict_GetItemString(type->tp_dict, kVtableKey);
  if (!cap) {
    PyErr_SetString(PyExc_KeyError, kVtableKey);
    return nullptr;
  }
  // The capsule is unnamed, as add_class makes it; any other capsule, or a non-capsule, is
  // reported as RuntimeError instead.
  void* p = PyCapsule_IsValid(cap, nullptr) ? PyCapsule_GetPointer(cap, nullptr) : nullptr;
  if (!p) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
  }
  return p;
}

PyTypeObject* import_type(const char* module, const char* cls, Py_ssize_t size, ClassUse use) {
  Ref mod(PyImport_ImportModule(module));
  if (!mod) return nullptr;
  Ref obj(PyObject_GetAttrString(mod.get(), cls));
  if (!obj) return nullptr;
  if (!PyType_Check(obj.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, cls);
    return nullptr;
  }
  Py_ssize_t found = ((PyTypeObject*)obj.get())->tp_basicsize;
  // Example: built with 80 bytes, found 96. Grows returns the class, Use warns and returns it,
  // Derive gets ValueError. Found 72 gets ValueError under every use.
  if (found == size || (found > size && use == ClassUse::Grows)) return (PyTypeObject*)obj.release();
  const char* fmt =
      "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
      "got %zd from PyObject";
  if (found < size || use == ClassUse::Derive) {
    PyErr_Format(PyExc_ValueError, fmt, module, cls, size, found);
    return nullptr;
  }
  // A warning turned into an error fails the import.
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 0, fmt, module, cls, size, found) < 0) return nullptr;
  return (PyTypeObject*)obj.release();
}

PyTypeObject* import_class(const char* module, const char* cls, Py_ssize_t size, ClassUse use) {
  std::string full = std::string("arborix.") + module;
  return import_type(full.c_str(), cls, size, use);
}

int import_classes(std::span<const ImportedClass> classes) {
  for (const ImportedClass& c : classes) {
    // A size of 0 marks a class with no size known here; import_numpy_classes skips such entries
    // before they reach this check.
    if (c.size <= 0) {
      PyErr_Format(PyExc_SystemError, "no built size known for %s.%s", c.module, c.name);
      return -1;
    }
    // Without `keep`, the reference is dropped at the end of the iteration; the class's module
    // still holds it.
    Ref t((PyObject*)import_type(c.module, c.name, c.size, c.use));
    if (!t) return -1;
    if (c.vtable && !vtable_of((PyTypeObject*)t.get())) return -1;
    if (c.keep) *c.keep = (PyTypeObject*)t.release();
  }
  return 0;
}

int import_numpy_classes(NumpyClasses which) {
  const bool all = which == NumpyClasses::All;
  // With ArrayAndScalars, flatiter, broadcast and ufunc get size 0 and are skipped by the loop
  // below.
  const ImportedClass classes[] = {
      {"numpy", "dtype", sizeof(PyArray_Descr), ClassUse::Grows},
      {"numpy", "flatiter", all ? (Py_ssize_t)sizeof(PyArrayIterObject) : 0, ClassUse::Grows},
      {"numpy", "broadcast", all ? (Py_ssize_t)sizeof(PyArrayMultiIterObject) : 0, ClassUse::Grows},
      {"numpy", "ndarray", sizeof(PyArrayObject_fields), ClassUse::Grows},
      {"numpy", "generic", sizeof(PyObject), ClassUse::Use},
      {"numpy", "number", sizeof(PyObject), ClassUse::Use},
      {"numpy", "integer", sizeof(PyObject), ClassUse::Use},
      {"numpy", "signedinteger", sizeof(PyObject), ClassUse::Use},
      {"numpy", "unsignedinteger", sizeof(PyObject), ClassUse::Use},
      {"numpy", "inexact", sizeof(PyObject), ClassUse::Use},
      {"numpy", "floating", sizeof(PyObject), ClassUse::Use},
      {"numpy", "complexfloating", sizeof(PyObject), ClassUse::Use},
      {"numpy", "flexible", sizeof(PyObject), ClassUse::Use},
      {"numpy", "character", sizeof(PyObject), ClassUse::Use},
      {"numpy", "ufunc", all ? (Py_ssize_t)sizeof(PyUFuncObject) : 0, ClassUse::Grows},
  };
  for (const ImportedClass& c : classes)
    if (c.size > 0 && import_classes({&c, 1}) < 0) return -1;
  return 0;
}

int import_builtin_classes(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // Any name other than these three gets size 0 and is refused with SystemError by
    // import_classes.
    Py_ssize_t size = strcmp(name, "type") == 0      ? (Py_ssize_t)sizeof(PyHeapTypeObject)
                      : strcmp(name, "bool") == 0    ? (Py_ssize_t)sizeof(PyLongObject)
                      : strcmp(name, "complex") == 0 ? (Py_ssize_t)sizeof(PyComplexObject)
                                                     : 0;
    const ImportedClass c{"builtins", name, size, ClassUse::Use};
    if (import_classes({&c, 1}) < 0) return -1;
  }
  return 0;
}

int export_natives(PyObject* module, std::initializer_list<NativeExport> fns) {
  Ref d(PyDict_New());
  if (!d) return -1;
  for (const auto& f : fns) {
    Ref cap(PyCapsule_New(f.fn, f.signature, nullptr));
    if (!cap || PyDict_SetItemString(d.get(), f.name, cap.get()) < 0) return -1;
  }
  // The module takes its own reference; d drops the one made here.
  return PyModule_AddObjectRef(module, kNativesAttr, d.get());
}

int bind_native(const char* from, const char* name, const char* signature, void** out) {
  std::string full = std::string("arborix.") + from;
  Ref mod(PyImport_ImportModule(full.c_str()));
  if (!mod) return -1;
  Ref table(PyObject_GetAttrString(mod.get(), kNativesAttr));
  if (!table) return -1;
  // A table that is not a dict is treated like a missing entry and reported as ImportError.
  PyObject* cap = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;
  PyObject* me = this_module();
  const char* me_name = me ? PyModule_GetName(me) : "?";
  if (!cap) {
    PyErr_Format(PyExc_ImportError, "%s does not export expected C function %s (needed by %s)",
                 full.c_str(), name, me_name ? me_name : "?");
    return -1;
  }
  const char* found = PyCapsule_GetName(cap);
  // Signature texts are compared character by character, so two spellings of the same C type do
  // not match. A capsule without a name is refused too.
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


}  // namespace ax
