// Interpreter-side basics shared by every extension module: owning references, the
// released-lock scope, error raising and module-global lookup.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <utility>

#include "process_locks.h"

namespace ax {

// Owning reference. Construct from a new reference; borrow() for a borrowed one.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref& operator=(const Ref& o) {
    Ref tmp(o);
    std::swap(p_, tmp.p_);
    return *this;
  }
  Ref(Ref&& o) noexcept : p_(o.release()) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      PyObject* old = std::exchange(p_, o.release());
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for a data transfer; take every pointer before it. The
// transfer holds the HDF5 gate (process_locks.h) shared, so that a fork waits until no
// thread is inside HDF5. Nothing inside may wait for the interpreter lock or for an
// object's lock.
class NoGil {
 public:
  NoGil() : s_(PyEval_SaveThread()) { ax_gate_enter(); }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;
  ~NoGil() {
    ax_gate_leave();
    PyEval_RestoreThread(s_);
  }

 private:
  PyThreadState* s_;
};

// One thread at a time changes an object, whichever module's code does the work: a scope
// holding the object's lock (process_locks.h). A node's lock is its stored object's, shared
// by every node object of that dataset or group; any other object's is its own. While
// another thread holds it, the interpreter lock is released for the wait, and the wait
// answers signals as threading.Lock.acquire does (a handler that raises ends it, the lock
// not taken). Held exclusively, a thread that holds it already takes it once more (kNest),
// or is refused with RuntimeError `refusal` (kRefuse): a step of a cursor entered again from
// inside itself. Held shared (kRead), by a read that changes nothing of the object nor of
// what its node objects keep (or keeps it under a lock of its own), beside other such reads;
// nested in any hold of the thread. An exclusive take by a thread that reads it beside other
// readers is refused with RuntimeError (no site does that). A wait that would never end (its
// holder waits, through others, for a lock this thread holds) is refused with RuntimeError
// naming both objects.
class ObjectLock {
 public:
  enum Reentry { kNest, kRefuse, kRead };
  ObjectLock(PyObject* obj, Reentry reentry, const char* refusal = nullptr);
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;
  ~ObjectLock() { release(); }
  // False when refused, or when the wait ended without the lock (a signal's handler raised),
  // with the error set: every use checks it, and does nothing then.
  explicit operator bool() const { return held_; }
  // Gives the lock back before the scope ends.
  void release() {
    if (held_) {
      held_ = false;
      ax_lock_give(key_);
    }
  }

 private:
  ax_lock_key key_{};
  bool held_ = false;
};

// The key of obj's lock; *final false when obj is a node keyed for now by its address (its
// dataset is not open), whose key may change once it is.
ax_lock_key lock_key(PyObject* obj, bool* final = nullptr);
// Whether this thread holds obj's lock.
inline bool lock_is_mine(PyObject* obj) { return ax_lock_mine(lock_key(obj)) != 0; }
// Takes the lock of `key` for the object `label` as ObjectLock does, in `mode`
// (AX_LOCK_EXCLUSIVE or AX_LOCK_READ): 1 taken, 0 held by this thread already (without nest;
// no error set), -1 with the error set.
int take_lock(ax_lock_key key, bool nest, PyObject* label, int mode = AX_LOCK_EXCLUSIVE);

// The module object of the extension this code is linked into (set by its start-up).
PyObject* this_module();
void set_this_module(PyObject* m);

// Looks a name up among this module's globals, then the builtins (new reference, or
// NameError). Used for late-bound names that a replacement in the module must affect.
PyObject* global(const char* name);
// The same by a name from AX_NAME (a name made afresh at each call costs a str and its hash).
PyObject* global(PyObject* name);

// An interned str of `text`, made by the first use of each AX_NAME and kept: borrowed, or
// null with an error set when it cannot be made. The interpreter caches attribute lookups by
// the identity of the name, so a lookup by a fresh str (PyObject_GetAttrString) walks the
// classes every time, and one by the same interned str is found in that cache.
#define AX_NAME(text)                                            \
  ([]() -> PyObject* {                                           \
    static PyObject* name_ = nullptr;                            \
    if (!name_) name_ = PyUnicode_InternFromString(text);        \
    return name_;                                                \
  }())

// o.<name> for a name from AX_NAME: new reference, or null with an error set.
inline PyObject* getattr(PyObject* o, PyObject* name) { return name ? PyObject_GetAttr(o, name) : nullptr; }

// Messages are formatted as PyUnicode_FromFormat does (%S, %R, %U take objects), which
// the compiler's printf checking does not know, hence no format attribute here.
// Raises the HDF5ExtError found in this module's globals at the time of the call.
// Always returns nullptr so callers can `return raise_h5(...)`.
PyObject* raise_h5(const char* fmt, ...);
// The same for a call that holds an object's lock: `lock` is given back first, as the class
// instantiated is the module's global, which the application may replace (no caller code
// runs under a lock). The arguments are taken before, the message made after.
PyObject* raise_h5(ObjectLock& lock, const char* fmt, ...);
// The same, called with the keyword h5bt=False: for errors found before HDF5 was asked,
// which have no HDF5 error stack to attach.
PyObject* raise_h5_nobt(const char* fmt, ...);
// Raises a built-in exception with a formatted message; returns nullptr.
PyObject* raise_exc(PyObject* type, const char* fmt, ...);
// MemoryError for memory a call could not have, unless what failed set an error of its own;
// returns nullptr. Called once no lock is held (an allocation with a lock held raises nothing).
inline PyObject* out_of_memory() { return PyErr_Occurred() ? nullptr : PyErr_NoMemory(); }
// TypeError "the HDF5 class ``%s`` is not supported yet", the class code named through the
// module's `hdf5_class_to_string` (looked up at each call); returns nullptr.
PyObject* unsupported_class(int cls);
// Integer-returning forms of the same, returning -1.
template <class... A>
inline int fail_h5(const char* fmt, A... a) {
  raise_h5(fmt, a...);
  return -1;
}
template <class... A>
inline int fail(PyObject* type, const char* fmt, A... a) {
  raise_exc(type, fmt, a...);
  return -1;
}

// How a None that encode() gives back is reported: as any other result that is not bytes
// ("Expected bytes, got NoneType"), or as a missing value where bytes are used ("expected
// bytes, NoneType found").
enum class NoneResult { WrongType, Missing };

// An object's name encoded as UTF-8 bytes through its own encode("utf-8"); the result
// must be exactly bytes ("Expected bytes, got ...").
Ref encode_utf8(PyObject* s, NoneResult none = NoneResult::WrongType);
// The same for a name that HDF5 takes as a NUL-terminated text, with surrogate escapes (the
// bytes of a name a listing found not to be UTF-8 come back). A NUL inside would make it the
// name of another object, so such a name is refused (ValueError "embedded null byte").
Ref encode_name(PyObject* s, NoneResult none = NoneResult::WrongType);
// Bytes handed to HDF5 as a name: their text, or nullptr with that ValueError.
const char* c_name(PyObject* bytes);

// A file name (a str) as the bytes the file system knows it by: encoded with the file
// system's encoding and error handler, as `sys` (the module given) reports them, so that a
// name decoded with surrogate escapes gets its own bytes back; characters that cannot be
// encoded even so are replaced, as the file-name encoding always did.
Ref encode_fsname(PyObject* name, PyObject* sys);

// `a, b = o`: exactly two items out of any iterable, with the interpreter's unpacking
// messages (ValueError for another count).
bool unpack_pair(PyObject* o, Ref* a, Ref* b);

}  // namespace ax
