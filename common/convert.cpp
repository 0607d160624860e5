/*
 * Converts Python objects to C integers, truth values and axis slices, with the interpreter's own
 * messages. Integer conversions pass through as_index, then check the target type's range and
 * report any overflow as OverflowError naming tname. to_axis_slice keeps each bound as a sign and
 * a clamped magnitude, so AxisSlice can resolve it against a length known later.
 */
#include "convert.hpp"

#include <limits>

namespace ax {

namespace {

// The object as a Python int, or TypeError "an integer is required".
Ref as_index(PyObject* o) {
  // An int comes back as a borrowed reference; any other object goes through __index__, which may
  // run Python code.
  if (PyLong_Check(o)) return Ref::borrow(o);
  if (!PyIndex_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return Ref();
  }
  return Ref(PyNumber_Index(o));
}

template <class T>
bool signed_conv(PyObject* o, T* out, const char* tname) {
  Ref i = as_index(o);
  if (!i) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // The overflow flag covers values beyond long long; the range check covers narrower T. For
  // example, 3000000000 fits long long but fails for int.
  if (overflow || v < (long long)std::numeric_limits<T>::min() ||
      v > (long long)std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", tname);
    return false;
  }
  *out = (T)v;
  return true;
}

template <class T>
bool unsigned_conv(PyObject* o, T* out, const char* tname) {
  Ref i = as_index(o);
  if (!i) return false;
  // A negative value gets its own message this way, instead of the generic overflow
  // PyLong_AsUnsignedLongLong would raise.
  int neg = PyObject_RichCompareBool(i.get(), Py_False, Py_LT);  // False == 0
  if (neg < 0) return false;
  if (neg) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", tname);
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == (unsigned long long)-1 && PyErr_Occurred()) {
    // Errors other than overflow pass through unchanged; an overflow is reworded to name tname.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", tname);
    return false;
  }
  if (v > (unsigned long long)std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", tname);
    return false;
  }
  *out = (T)v;
  return true;
}

}  // namespace

bool to_int64(PyObject* o, int64_t* out, const char* tname) { return signed_conv(o, out, tname); }
bool to_uint64(PyObject* o, uint64_t* out, const char* tname) { return unsigned_conv(o, out, tname); }
bool to_int32(PyObject* o, int* out) { return signed_conv(o, out, "int"); }
bool to_hsize(PyObject* o, hsize_t* out) { return unsigned_conv(o, out, "hsize_t"); }
bool to_hid(PyObject* o, hid_t* out) { return signed_conv(o, out, "hid_t"); }
bool to_size(PyObject* o, size_t* out) { return unsigned_conv(o, out, "size_t"); }
bool to_ssize(PyObject* o, Py_ssize_t* out) { return signed_conv(o, out, "Py_ssize_t"); }

namespace {

// A slice's bound: None, or an integer of any size (its magnitude clamped to 64 bits).
bool slice_bound(PyObject* o, AxisSlice::Bound* out) {
  *out = {};
  if (o == Py_None) return true;
  if (!PyLong_Check(o) && !PyIndex_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    return false;
  }
  Ref i = as_index(o);
  if (!i) return false;
  int neg = PyObject_RichCompareBool(i.get(), Py_False, Py_LT);  // False == 0
  if (neg < 0) return false;
  // -5 is kept as from_end with magnitude 5.
  Ref mag = neg ? Ref(PyNumber_Negative(i.get())) : Ref::borrow(i.get());
  if (!mag) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(mag.get());
  if (v == (unsigned long long)-1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    // A magnitude beyond 64 bits keeps the all-ones value returned, so at() resolves it to the
    // start or the end of any axis. For example, a stop of 10**30 resolves to n.
    PyErr_Clear();  // past any length: the end, or the start
  }
  out->given = true;
  out->from_end = neg;
  out->v = v;
  return true;
}

}  // namespace

bool to_axis_slice(PyObject* o, AxisSlice* out) {
  if (!PySlice_Check(o)) {
    PyErr_Format(PyExc_TypeError, "a slice is required, not %.200s", Py_TYPE(o)->tp_name);
    return false;
  }
  auto* s = (PySliceObject*)o;
  AxisSlice::Bound by;
  // The step is read by the same rules, so a step of None leaves by.given false.
  if (!slice_bound(s->start, &out->start) || !slice_bound(s->stop, &out->stop) || !slice_bound(s->step, &by))
    return false;
  // A negative step or a step of 0 is refused.
  if (by.given && (by.from_end || by.v < 1)) {
    PyErr_SetString(PyExc_ValueError, "step must be 1 or more");
    return false;
  }
  out->step = by.given ? by.v : 1;
  return true;
}

bool to_bool(PyObject* o, bool* out) {
  // May run the object's __bool__ or __len__.
  int t = PyObject_IsTrue(o);
  if (t < 0) return false;
  *out = t != 0;
  return true;
}

}  // namespace ax
