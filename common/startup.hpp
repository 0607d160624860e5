// Module start-up shared by every extension module: the once-per-process and
// one-interpreter rules, imports inside the package, class publication and size-checked
// class import, and native functions handed between modules as named capsules.
#pragma once
#include "pyglue.hpp"

#include <initializer_list>
#include <span>

namespace ax {

struct ModuleInfo {
  const char* name;              // short name, e.g. "recency"
  int (*body)(PyObject* module); // the module's own steps; -1 with or without an error set
};

PyObject* module_create(const ModuleInfo& info, PyObject* modspec);
int module_exec(const ModuleInfo& info, PyObject* module);

// Value of the interpreter's __debug__ when this module started.
bool debug_enabled();

// Warns (RuntimeWarning) when the running interpreter's major or minor version differs from
// the one this module was built for, then lets the start-up go on. The running version is
// read from sys.version_info.
int check_interpreter_version();

// Imports a module inside the package first, then, on ImportError, at top level.
PyObject* import_module(const char* name);
// `from <module> import <names>` into the globals of `into`. A name is an attribute of the
// module or else a loaded submodule of that name; otherwise ImportError "cannot import
// name ...". The module is found as import_module() does.
int import_names(PyObject* into, const char* module, std::initializer_list<const char*> names);
// `import <module> as <as>` into the globals of `into`, found as import_module() does.
int import_as(PyObject* into, const char* module, const char* as);

// NumPy's native interface ("numpy._core.multiarray failed to import" on failure).
int import_numpy();

// --- classes ---------------------------------------------------------------------------
// Key under which every class with an internal method table publishes it.
inline constexpr const char kVtableKey[] = "__ax_vtable__";

// A native class as its file describes it, in the file's last lines (see add_class below).
// Fields left out stay empty; PyType_Ready inherits what the base has. Designated
// initialisers must follow this order.
struct ClassDef {
  const char* name;              // full name, "arborix.<module>.<Class>"
  Py_ssize_t size;               // sizeof the instance struct
  const char* doc = nullptr;
  unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  PyTypeObject* base = nullptr;  // a class of this module, or one imported at start-up
  newfunc new_ = nullptr;
  initproc init = nullptr;
  destructor dealloc = nullptr;
  traverseproc traverse = nullptr;
  inquiry clear = nullptr;
  reprfunc repr = nullptr;
  reprfunc str = nullptr;
  getiterfunc iter = nullptr;
  iternextfunc iternext = nullptr;
  PySequenceMethods* sequence = nullptr;
  PyMappingMethods* mapping = nullptr;
  PyMethodDef* methods = nullptr;
  PyMemberDef* members = nullptr;
  PyGetSetDef* getset = nullptr;
  // Help texts of special methods ("__init__", "__iter__", ...), which otherwise show the
  // interpreter's generic text. Give the list in the add_class call: it is read there.
  struct SlotDoc {
    const char* name;
    const char* doc;
  };
  std::initializer_list<SlotDoc> slot_docs = {};
};

// Creates the static type `type` from its description, readies it, gives its special methods
// their help texts, publishes its method table (when given) under kVtableKey and stores it
// in the module under its short name. A type already made by an earlier start-up attempt
// of this process is kept as it is. Each class file ends with
//   int setup_<class>(PyObject* module) { return ax::add_class(module, &XType, {...}, &x_vtab); }
int add_class(PyObject* module, PyTypeObject* type, const ClassDef& def, const void* vtable = nullptr);

// Deallocation of a native class whose deallocator is `self`. Runs the pending finaliser
// (tp_finalize) unless a Python subclass's deallocator has run it already; true when the
// finaliser brought the object back to life, which must then not be freed.
bool finalizer_resurrected(PyObject* o, destructor self);
// The deallocator of a native class that has nothing of its own to release: the pending
// finaliser, then the deallocator of its base (imported from another module).
//   void link_dealloc(PyObject* o) { ax::finalize_then_base(o, link_dealloc, nodes.NodeType); }
void finalize_then_base(PyObject* o, destructor self, PyTypeObject* base);
// The method table a class published (KeyError when missing, RuntimeError
// "invalid vtable found for imported type" when the entry holds none).
void* vtable_of(PyTypeObject* type);

// How an imported class may differ from the instance size we were built against. Smaller
// is always refused (ValueError): our code would read past its objects.
enum class ClassUse {
  Derive,  // a base of our own class: larger is refused too, our fields would overlap its
  Use,     // used only: larger warns (RuntimeWarning) and the import goes on
  Grows,   // used only, and known to grow between releases: larger passes silently
};
// Imports `cls` from arborix.<module>, checks it is a type and its instance size.
// Returns a new reference.
PyTypeObject* import_class(const char* module, const char* cls, Py_ssize_t size, ClassUse use);
// The same for a module named in full ("builtins", "numpy", "arborix.nodecore").
PyTypeObject* import_type(const char* module, const char* cls, Py_ssize_t size, ClassUse use);

// One class a module is built against, as its start-up imports it.
struct ImportedClass {
  const char* module;             // full module name
  const char* name;
  Py_ssize_t size;                // instance size in the headers we were built with
  ClassUse use;
  bool vtable = false;            // must publish its internal method table
  PyTypeObject** keep = nullptr;  // receives the class, kept for the life of the process
};
// Imports each class in order with its checks; the first failure ends the walk.
int import_classes(std::span<const ImportedClass> classes);
// NumPy's classes a module is built against, in the order NumPy's interface lists them,
// each with the size NumPy's headers give it (the array-side objects may grow between NumPy
// releases, the scalar classes not): the array and scalar classes (dtype, ndarray and the
// ten abstract scalar classes), or all of them (with flatiter, broadcast and ufunc too).
enum class NumpyClasses { ArrayAndScalars, All };
int import_numpy_classes(NumpyClasses which);
// The interpreter's classes a module is built against, by name: "type", "bool", "complex".
int import_builtin_classes(std::initializer_list<const char*> names);

// --- native functions between modules ----------------------------------------------------
inline constexpr const char kNativesAttr[] = "__ax_natives__";
struct NativeExport {
  const char* name;
  const char* signature;
  void* fn;
};
// Publishes {name: capsule named by its signature} as the module attribute kNativesAttr.
int export_natives(PyObject* module, std::initializer_list<NativeExport> fns);
// Binds one function from arborix.<from>'s table, checking its signature text.
int bind_native(const char* from, const char* name, const char* signature, void** out);
template <class F>
int bind(const char* from, const char* name, const char* signature, F** out) {
  return bind_native(from, name, signature, reinterpret_cast<void**>(out));
}

}  // namespace ax

// Defines the module with multi-phase initialisation and the shared start-up rules. Its
// functions are added by its start-up steps (PyModule_AddFunctions), in the order they give.
#define AX_MODULE(NAME, BODY, DOC)                                                  \
  static const ax::ModuleInfo ax_module_info_{#NAME, BODY};                                  \
  static PyObject* ax_module_create_(PyObject* modspec, PyModuleDef*) {                      \
    return ax::module_create(ax_module_info_, modspec);                                      \
  }                                                                                          \
  static int ax_module_exec_(PyObject* m) { return ax::module_exec(ax_module_info_, m); }   \
  static PyModuleDef_Slot ax_module_slots_[] = {{Py_mod_create, (void*)ax_module_create_},   \
                                                {Py_mod_exec, (void*)ax_module_exec_},       \
                                                {0, nullptr}};                               \
  static PyModuleDef ax_module_def_ = {PyModuleDef_HEAD_INIT, "arborix." #NAME, DOC, 0,      \
                                       nullptr, ax_module_slots_, nullptr, nullptr, nullptr}; \
  PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&ax_module_def_); }
