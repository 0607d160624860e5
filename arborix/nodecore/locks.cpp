// nodecore's part in the process's locks (process_locks.h): the keys of nodes, which every
// module's object locks find through it; `Lock`, the lock the Python layer holds around its
// own compound steps, kept in the same table (so that its holders and waiters count in the
// refusal of cycles, its waits answer signals and a fork child finds it free); and the wait a
// fork makes for the locks to be given back.
#include "internal.hpp"
#include "object_keys.h"

namespace nodecore {
namespace {

struct LockObject {
  PyObject_HEAD
  PyObject* name;  // what it guards, for messages
  int reentrant;
};

// A node's lock is its stored object's: a leaf's dataset, a group's group. A node whose
// object is not open is keyed by its address for now.
int node_key(const void* o, ax_lock_key* key) {
  auto* obj = (PyObject*)o;
  *key = ax_lock_key{0, (uint64_t)(uintptr_t)o};
  if (!PyObject_TypeCheck(obj, &LeafType) && !PyObject_TypeCheck(obj, &GroupType)) return 1;
  const hid_t id = node_object_id(obj);
  uint64_t file, addr;
  if (id <= 0 || ax_object_key(id, &file, &addr) < 0) return 0;
  *key = ax_lock_key{file + 1, addr};
  return 1;
}

// A node by its class and name, a Lock by what it guards; null for anything else. Only
// fields are read: no code of the caller's runs.
void* node_name(const void* o) {
  auto* obj = (PyObject*)o;
  if (PyObject_TypeCheck(obj, &LockType)) {
    PyObject* name = ((LockObject*)obj)->name;
    return name && PyUnicode_Check(name) ? Py_NewRef(name) : nullptr;
  }
  PyObject* name = PyObject_TypeCheck(obj, &NodeType) ? ((NodeObject*)obj)->name : nullptr;
  if (name && PyUnicode_Check(name))
    return PyUnicode_FromFormat("%s '%U'", Py_TYPE(obj)->tp_name, name);
  return nullptr;
}

const ax_lock_finder kFinder{node_key, node_name};

// ---- Lock ---------------------------------------------------------------------------------

LockObject* L(PyObject* o) { return (LockObject*)o; }

int lock_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* a[2] = {nullptr, Py_False};
  if (!ax::parse_init("Lock", args, kwds, {"name", "reentrant"}, 1, a)) return -1;
  if (!PyUnicode_Check(a[0])) return ax::fail(PyExc_TypeError, "name must be a str, not %s", Py_TYPE(a[0])->tp_name);
  const int reentrant = PyObject_IsTrue(a[1]);
  if (reentrant < 0) return -1;
  Py_XSETREF(L(self)->name, Py_NewRef(a[0]));
  L(self)->reentrant = reentrant;
  return 0;
}

PyObject* held_already(PyObject* self) {
  return ax::raise_exc(PyExc_RuntimeError, "%U is held by this thread already", L(self)->name);
}

// Takes the lock, waiting its turn; false with the error set when refused or interrupted.
bool take_waiting(PyObject* self) {
  const int rc = ax::take_lock(ax::lock_key(self), L(self)->reentrant, self);
  if (rc == 0) held_already(self);
  if (rc > 0) Py_INCREF(self);  // the take's: see lock_release
  return rc > 0;
}

PyObject* lock_acquire(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* blocking = Py_True;
  if (!ax::parse_args("acquire", args, nargs, kwnames, {"blocking"}, 0, &blocking)) return nullptr;
  const int wait = PyObject_IsTrue(blocking);
  if (wait < 0) return nullptr;
  if (wait) return take_waiting(self) ? Py_NewRef(Py_True) : nullptr;
  const int rc = ax_lock_take(ax::lock_key(self), L(self)->reentrant, self);
  if (rc == AX_LOCK_MINE) return held_already(self);
  if (rc == AX_LOCK_TAKEN) Py_INCREF(self);  // the take's: see lock_release
  return PyBool_FromLong(rc == AX_LOCK_TAKEN);
}

PyObject* lock_release(PyObject* self, PyObject*) {
  const ax_lock_key key = ax::lock_key(self);
  if (!ax_lock_mine(key)) return ax::raise_exc(PyExc_RuntimeError, "cannot release un-acquired lock");
  ax_lock_give(key);
  // Each take holds a reference to the Lock, given back with it: a Lock dropped while held
  // lives on, so that its entry in the table (found by its address, naming it in refusals)
  // never outlives it. The caller's reference keeps it alive here.
  Py_DECREF(self);
  Py_RETURN_NONE;
}

PyObject* lock_enter(PyObject* self, PyObject*) { return take_waiting(self) ? Py_NewRef(self) : nullptr; }

PyObject* lock_exit(PyObject* self, PyObject* const*, Py_ssize_t, PyObject*) { return lock_release(self, nullptr); }

PyObject* lock_held(PyObject* self, PyObject*) { return PyBool_FromLong(ax::lock_is_mine(self)); }

PyMethodDef lock_methods[] = {
    {"acquire", AX_KW(lock_acquire), "Take the lock, waiting for it unless blocking is false; True when taken."},
    {"release", AX_NOARGS(lock_release), "Give the lock back."},
    {"__enter__", AX_NOARGS(lock_enter), nullptr},
    {"__exit__", (PyCFunction)(void (*)(void))lock_exit, METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_is_owned", AX_NOARGS(lock_held), "Whether this thread holds the lock."},
    {nullptr, nullptr, 0, nullptr}};

void lock_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(L(self)->name);
  Py_TYPE(self)->tp_free(self);
}

int lock_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(L(self)->name);
  return 0;
}

int lock_clear(PyObject* self) {
  Py_CLEAR(L(self)->name);
  return 0;
}

// ---- forks --------------------------------------------------------------------------------

// How long a fork waits for the other threads to give their locks back: past it (a holder
// waiting for something outside the package) the fork goes ahead, and the child finds those
// locks free.
constexpr long kForkWaitMs = 2000;

PyObject* before_fork(PyObject*, PyObject*) {
  Py_BEGIN_ALLOW_THREADS
  ax_fork_quiesce(kForkWaitMs);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyObject* after_fork(PyObject*, PyObject*) {
  ax_fork_finish();
  Py_RETURN_NONE;
}

PyMethodDef fork_hooks[] = {{"before", before_fork, METH_NOARGS, nullptr},
                            {"after", after_fork, METH_NOARGS, nullptr}};

// os.register_at_fork(before=..., after_in_parent=..., after_in_child=...): a fork made
// through the interpreter first waits for the package's locks.
int register_fork_hooks() {
  ax::Ref os(PyImport_ImportModule("os"));
  ax::Ref reg(os ? PyObject_GetAttrString(os.get(), "register_at_fork") : nullptr);
  ax::Ref before(reg ? PyCFunction_New(&fork_hooks[0], nullptr) : nullptr);
  ax::Ref after(before ? PyCFunction_New(&fork_hooks[1], nullptr) : nullptr);
  ax::Ref args(after ? PyTuple_New(0) : nullptr);
  ax::Ref kw(args ? Py_BuildValue("{sOsOsO}", "before", before.get(), "after_in_parent", after.get(),
                                  "after_in_child", after.get())
                  : nullptr);
  ax::Ref done(kw ? PyObject_Call(reg.get(), args.get(), kw.get()) : nullptr);
  return done ? 0 : -1;
}

}  // namespace

hid_t node_object_id(PyObject* node) {
  if (PyObject_TypeCheck(node, &LeafType)) return ((LeafObject*)node)->dataset_id;
  if (PyObject_TypeCheck(node, &GroupType)) return ((GroupObject*)node)->group_id;
  return -1;
}

PyTypeObject LockType;

int setup_locks(PyObject* module) {
  // Once per process: a start-up attempted again finds them in place.
  static bool registered = false;
  if (!registered) {
    if (register_fork_hooks() < 0) return -1;
    ax_lock_set_finder(&kFinder);
    registered = true;
  }
  return ax::add_class(module, &LockType,
                       {.name = "arborix.nodecore.Lock",
                        .size = sizeof(LockObject),
                        .doc = "Lock(name, reentrant=False): a lock of the package's lock table, held around a "
                               "compound step of the Python layer. Its waits answer signals, a wait that would "
                               "close a cycle of waiting threads is refused with RuntimeError, and a fork child "
                               "finds it free whichever thread of the parent held it. A thread that ends holding it "
                               "gives it back.",
                        .new_ = PyType_GenericNew,
                        .init = lock_init,
                        .dealloc = lock_dealloc,
                        .traverse = lock_traverse,
                        .clear = lock_clear,
                        .methods = lock_methods});
}

}  // namespace nodecore
