#include "errorprinting.hpp"

namespace ax {

namespace {
// Where the record is found: the interpreter's dictionary for extension state, shared by
// every module of the process; and, per thread, the choice some module applied to it.
constexpr const char kKey[] = "arborix.error_printing";
}  // namespace

namespace detail {
ErrorPrinting* g_error_printing = nullptr;
thread_local unsigned t_error_printing_seen = 0;

// The thread's switch is HDF5's, shared by every module: the thread's own dictionary says
// which choice it already holds, so that each choice is applied to a thread once, and a
// switch set afterwards by other means in that thread stays as it was set.
void follow_error_printing_slow(ErrorPrinting* record, unsigned state) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* d = PyThreadState_GetDict();
  PyObject* held = d ? PyDict_GetItemString(d, kKey) : nullptr;
  unsigned have = held && PyLong_Check(held) ? (unsigned)PyLong_AsUnsignedLongMask(held) : 0;
  if (have != state) {
    if (record->apply((state & 1) != 0) == 0 && d) {
      Ref v(PyLong_FromUnsignedLong(state));
      if (!v || PyDict_SetItemString(d, kKey, v.get()) < 0) state = 0;  // tried again next call
    }
  }
  t_error_printing_seen = state;
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}
}  // namespace detail

int publish_error_printing(ErrorPrinting* record) {
  PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!d) {
    PyErr_SetString(PyExc_RuntimeError, "no interpreter dictionary");
    return -1;
  }
  Ref cap(PyCapsule_New(record, kKey, nullptr));
  if (!cap || PyDict_SetItemString(d, kKey, cap.get()) < 0) return -1;
  detail::g_error_printing = record;
  return 0;
}

void error_printing_chosen(bool silence) {
  ErrorPrinting* r = detail::g_error_printing;
  if (!r) return;
  unsigned s = r->state.load(std::memory_order_relaxed);
  s = (((s >> 1) + 1) << 1) | (silence ? 1u : 0u);
  r->state.store(s, std::memory_order_release);
  // The calling thread holds it already.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyObject* d = PyThreadState_GetDict();
  Ref v(PyLong_FromUnsignedLong(s));
  if (d && v) PyDict_SetItemString(d, kKey, v.get());
  detail::t_error_printing_seen = s;
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

void find_error_printing() {
  if (detail::g_error_printing) return;
  PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
  PyObject* cap = d ? PyDict_GetItemString(d, kKey) : nullptr;
  if (cap && PyCapsule_IsValid(cap, kKey))
    detail::g_error_printing = static_cast<ErrorPrinting*>(PyCapsule_GetPointer(cap, kKey));
  PyErr_Clear();
}

}  // namespace ax
