#include "buffer.hpp"

namespace ax {

PyArrayObject* ndarray_arg(PyObject* o, const char* name) {
  if (o && PyArray_Check(o)) return (PyArrayObject*)o;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, "numpy.ndarray", o ? Py_TYPE(o)->tp_name : "NULL");
  return nullptr;
}

namespace {

bool check_elements(PyArrayObject* a, const BufSpec& s) {
  PyArray_Descr* d = PyArray_DESCR(a);
  if (s.type >= 0 && (PyArray_TYPE(a) != s.type || !PyArray_ISNBO(d->byteorder))) {
    Ref want((PyObject*)PyArray_DescrFromType(s.type));
    if (want)
      PyErr_Format(PyExc_TypeError, "%s must have dtype %S in the machine's byte order, not %S", s.name,
                   want.get(), (PyObject*)d);
    return false;
  }
  if (s.itemsize > 0 && PyArray_ITEMSIZE(a) != s.itemsize) {
    PyErr_Format(PyExc_ValueError, "%s must hold items of %zd bytes, not %zd", s.name, s.itemsize,
                 (Py_ssize_t)PyArray_ITEMSIZE(a));
    return false;
  }
  if (s.raw && PyDataType_REFCHK(d)) {
    PyErr_Format(PyExc_TypeError, "%s must not hold Python objects (dtype %S)", s.name, (PyObject*)d);
    return false;
  }
  return true;
}

bool check_length(PyArrayObject* a, const BufSpec& s) {
  uint64_t nbytes = (uint64_t)PyArray_NBYTES(a);
  if (nbytes < s.bytes) {
    PyErr_Format(PyExc_ValueError, "%s must hold at least %llu bytes, not %llu", s.name,
                 (unsigned long long)s.bytes, (unsigned long long)nbytes);
    return false;
  }
  if (s.items == 0 && !s.exact) return true;
  uint64_t have = s.itemsize > 0 ? nbytes / (uint64_t)s.itemsize : (uint64_t)PyArray_SIZE(a);
  if (s.exact ? have != s.items : have < s.items) {
    PyErr_Format(PyExc_ValueError, "%s must hold %s %llu elements, not %llu", s.name,
                 s.exact ? "exactly" : "at least", (unsigned long long)s.items, (unsigned long long)have);
    return false;
  }
  return true;
}

}  // namespace

PyArrayObject* checked_buffer(PyObject* o, const BufSpec& s) {
  PyArrayObject* a = ndarray_arg(o, s.name);
  if (!a || !check_elements(a, s)) return nullptr;
  if (!PyArray_IS_C_CONTIGUOUS(a)) {
    PyErr_Format(PyExc_ValueError, "%s must be a C-contiguous array", s.name);
    return nullptr;
  }
  if (s.native && !PyArray_ISNBO(PyArray_DESCR(a)->byteorder)) {
    PyErr_Format(PyExc_ValueError, "%s must be in the machine's byte order", s.name);
    return nullptr;
  }
  if (s.write && !PyArray_ISWRITEABLE(a)) {
    PyErr_Format(PyExc_ValueError, "%s is read-only", s.name);
    return nullptr;
  }
  return check_length(a, s) ? a : nullptr;
}

}  // namespace ax
