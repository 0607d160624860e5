#include "pyglue.hpp"

#include <cstdarg>
#include <cstring>

namespace ax {

namespace {
PyObject* g_module = nullptr;  // strong: a started module lives until the process ends

PyObject* vformat(const char* fmt, va_list ap) { return PyUnicode_FromFormatV(fmt, ap); }
}  // namespace

PyObject* this_module() { return g_module; }

void set_this_module(PyObject* m) {
  Py_XINCREF(m);
  PyObject* old = std::exchange(g_module, m);
  Py_XDECREF(old);
}

PyObject* global(const char* name) {
  if (g_module) {
    PyObject* d = PyModule_GetDict(g_module);
    PyObject* v = PyDict_GetItemString(d, name);
    if (v) return Py_NewRef(v);
  }
  PyObject* v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
  if (v) return Py_NewRef(v);
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return nullptr;
}

PyObject* global(PyObject* name) {
  if (!name) return nullptr;
  if (g_module) {
    PyObject* v = PyDict_GetItem(PyModule_GetDict(g_module), name);
    if (v) return Py_NewRef(v);
  }
  PyObject* v = PyDict_GetItem(PyEval_GetBuiltins(), name);
  if (v) return Py_NewRef(v);
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

namespace {

// HDF5ExtError, looked up at each call, with the formatted message; instantiated with the
// keyword h5bt=False when there is no HDF5 error stack to attach. Instantiated here, so that
// the stack it takes is the failure's: the caller's clean-up, which runs before the
// interpreter would make the instance, calls HDF5, and each call clears the stack.
void vraise_h5(bool h5bt, const char* fmt, va_list ap) {
  Ref msg(vformat(fmt, ap));
  if (!msg) return;
  Ref exc(global("HDF5ExtError"));
  if (!exc) return;
  Ref args(PyTuple_Pack(1, msg.get()));
  Ref kwargs(h5bt ? Ref() : Ref(Py_BuildValue("{s:O}", "h5bt", Py_False)));
  if (!args || (!h5bt && !kwargs)) return;
  Ref inst(PyObject_Call(exc.get(), args.get(), kwargs.get()));
  if (inst) PyErr_SetObject((PyObject*)Py_TYPE(inst.get()), inst.get());
}

}  // namespace

PyObject* raise_h5(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vraise_h5(true, fmt, ap);
  va_end(ap);
  return nullptr;
}

PyObject* raise_h5(ObjectLock& lock, const char* fmt, ...) {
  lock.release();
  va_list ap;
  va_start(ap, fmt);
  vraise_h5(true, fmt, ap);
  va_end(ap);
  return nullptr;
}

PyObject* raise_h5_nobt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vraise_h5(false, fmt, ap);
  va_end(ap);
  return nullptr;
}

PyObject* raise_exc(PyObject* type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Ref msg(vformat(fmt, ap));
  va_end(ap);
  if (msg) PyErr_SetObject(type, msg.get());
  return nullptr;
}

PyObject* unsupported_class(int cls) {
  Ref table(global("hdf5_class_to_string"));
  if (!table) return nullptr;
  Ref code(PyLong_FromLong(cls));
  if (!code) return nullptr;
  Ref name(PyObject_GetItem(table.get(), code.get()));
  if (!name) return nullptr;
  Ref text(PyObject_Str(name.get()));
  if (!text) return nullptr;
  return raise_exc(PyExc_TypeError, "the HDF5 class ``%U`` is not supported yet", text.get());
}

namespace {

// s.encode("utf-8"), which must give exactly bytes; a plain str is encoded with `errors`
// when given.
Ref call_encode(PyObject* s, NoneResult none, const char* errors) {
  Ref b(errors && PyUnicode_CheckExact(s) ? PyUnicode_AsEncodedString(s, "utf-8", errors)
                                           : PyObject_CallMethod(s, "encode", "s", "utf-8"));
  if (!b) return b;
  if (b.get() == Py_None && none == NoneResult::Missing) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return Ref();
  }
  if (!PyBytes_CheckExact(b.get())) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(b.get())->tp_name);
    return Ref();
  }
  return b;
}

}  // namespace

Ref encode_utf8(PyObject* s, NoneResult none) { return call_encode(s, none, nullptr); }

const char* c_name(PyObject* bytes) {
  const char* s = PyBytes_AS_STRING(bytes);
  if (strlen(s) != (size_t)PyBytes_GET_SIZE(bytes)) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  return s;
}

Ref encode_name(PyObject* s, NoneResult none) {
  // Listings decode the bytes of a name that is not UTF-8 with surrogate escapes: such a
  // name gets its own bytes back.
  Ref b = call_encode(s, none, "surrogateescape");
  if (b && !c_name(b.get())) return Ref();
  return b;
}

Ref encode_fsname(PyObject* name, PyObject* sys) {
  PyObject* enc_name = AX_NAME("getfilesystemencoding");
  PyObject* errors_name = AX_NAME("getfilesystemencodeerrors");
  if (!enc_name || !errors_name) return Ref();
  Ref enc(PyObject_CallMethodNoArgs(sys, enc_name));
  if (!enc) return enc;
  Ref errors(PyObject_CallMethodNoArgs(sys, errors_name));
  if (!errors) return errors;
  const char* encoding = PyUnicode_Check(enc.get()) ? PyUnicode_AsUTF8(enc.get()) : nullptr;
  const char* handler = PyUnicode_Check(errors.get()) ? PyUnicode_AsUTF8(errors.get()) : nullptr;
  if (!encoding || !handler) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "the file system encoding is not a str");
    return Ref();
  }
  Ref b(PyUnicode_AsEncodedString(name, encoding, handler));
  if (b || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return b;
  PyErr_Clear();
  return Ref(PyUnicode_AsEncodedString(name, encoding, "replace"));
}

bool unpack_pair(PyObject* o, Ref* a, Ref* b) {
  Ref it(PyObject_GetIter(o));
  if (!it) return false;
  Ref* slots[2] = {a, b};
  for (int i = 0; i < 2; i++) {
    *slots[i] = Ref(PyIter_Next(it.get()));
    if (!*slots[i]) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      return false;
    }
  }
  Ref extra(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
  }
  return !PyErr_Occurred();
}

namespace {

// How long the main thread waits for a lock between two looks at the signals that came.
constexpr long kSignalSliceMs = 20;

// A text naming the object whose lock is `label`: the finder's, or its class and address.
Ref lock_name(const void* label) {
  auto* obj = (PyObject*)label;
  if (const ax_lock_finder* f = ax_lock_get_finder()) {
    Ref name((PyObject*)f->name_of(obj));
    if (name) return name;
    if (PyErr_Occurred()) return Ref();
  }
  return Ref(PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(obj)->tp_name, obj));
}

PyObject* refuse_cycle(PyObject* wanted, const void* held) {
  Ref a = lock_name(wanted);
  Ref b = a ? lock_name(held) : Ref();
  if (!b) return nullptr;
  return raise_exc(PyExc_RuntimeError,
                   "waiting for the lock of %U would never end: the thread holding it waits, directly or "
                   "through others, for the lock of %U, which this thread holds",
                   a.get(), b.get());
}

// A thread reading an object beside other readers asks to write it: waiting for them could
// wait for ever (one of them may ask the same).
PyObject* refuse_upgrade(const void* wanted) {
  Ref a = lock_name(wanted);
  if (!a) return nullptr;
  return raise_exc(PyExc_RuntimeError,
                   "the lock of %U is held for reading by this thread and by others: this thread cannot take it "
                   "for writing until it gives its own hold back",
                   a.get());
}

}  // namespace

ax_lock_key lock_key(PyObject* obj, bool* final) {
  ax_lock_key key{0, (uint64_t)(uintptr_t)obj};
  const ax_lock_finder* f = ax_lock_get_finder();  // the node module's, set before any node exists
  const bool found = f && f->key_of(obj, &key);
  if (final) *final = found || !f;
  return key;
}

int take_lock(ax_lock_key key, bool nest, PyObject* label, int mode) {
  int rc = ax_lock_take_as(key, mode, nest, label);
  int64_t since = 0;  // the slices of the main thread's wait keep its place in the queue
  while (rc == AX_LOCK_BUSY) {
    // Signals are handled in the main thread only: the others wait for their turn at once.
    const long slice = _PyOS_IsMainThread() ? kSignalSliceMs : -1;
    const void* held = nullptr;
    // A plain release, not NoGil: the thread waits for another, not for HDF5.
    Py_BEGIN_ALLOW_THREADS
    rc = ax_lock_wait_as(key, mode, nest, label, slice, &held, &since);
    Py_END_ALLOW_THREADS
    if (rc == AX_LOCK_CYCLE) return refuse_cycle(label, held), -1;
    if (rc == AX_LOCK_BUSY && PyErr_CheckSignals() < 0) return -1;
  }
  if (rc == AX_LOCK_READERS) return refuse_upgrade(label), -1;
  return rc == AX_LOCK_TAKEN ? 1 : 0;
}

ObjectLock::ObjectLock(PyObject* obj, Reentry reentry, const char* refusal) {
  for (;;) {
    bool final;
    const ax_lock_key key = lock_key(obj, &final);
    const int rc = take_lock(key, reentry != kRefuse, obj, reentry == kRead ? AX_LOCK_READ : AX_LOCK_EXCLUSIVE);
    if (rc < 0) return;
    if (rc == 0) {
      PyErr_SetString(PyExc_RuntimeError, refusal);
      return;
    }
    // A node opened (or closed) by another thread while this one waited has another key now.
    if (!final) {
      const ax_lock_key now = lock_key(obj);
      if (now.space != key.space || now.id != key.id) {
        ax_lock_give(key);
        continue;
      }
    }
    key_ = key;
    held_ = true;
    return;
  }
}

}  // namespace ax
