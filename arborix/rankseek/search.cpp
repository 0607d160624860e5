// IndexArray's range search: for every sorted slice, the run of positions whose values lie
// in [item1, item2], written to the index's starts and lengths.
#include <cmath>
#include <cstring>

#include "convert.hpp"
#include "idx-opt.h"
#include "rankseek.hpp"

namespace rankseek {

namespace {

// Key conversions with the messages of each element type.
bool key_of(PyObject* o, int64_t* out) { return ax::to_int64(o, out, "npy_int64"); }
bool key_of(PyObject* o, uint64_t* out) { return ax::to_uint64(o, out, "npy_uint64"); }
bool key_of(PyObject* o, uint32_t* out) {
  uint64_t v;
  if (!ax::to_uint64(o, &v, "npy_uint32")) return false;
  if (v > 0xffffffffu) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to npy_uint32");
    return false;
  }
  *out = (uint32_t)v;
  return true;
}
bool key_of(PyObject* o, double* out) {
  *out = PyFloat_AsDouble(o);
  return !(*out == -1.0 && PyErr_Occurred());
}
bool key_of(PyObject* o, long double* out) {
  double d;
  if (!key_of(o, &d)) return false;
  *out = d;
  return true;
}

template <class Elem, class Key>
using Bisect = int (*)(const Elem*, Key, int, int);

template <class Elem, class Key, Bisect<Elem, Key> Left, Bisect<Elem, Key> Right>
PyObject* search(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"item1", "item2", nullptr};
  PyObject *o1, *o2;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO", (char**)kwlist, &o1, &o2)) return nullptr;
  Key item1, item2;
  if (!key_of(o1, &item1) || !key_of(o2, &item2)) return nullptr;
  auto* ia = (IndexArrayObject*)self;
  const int cs = ia->chunksize_int, ss = ia->slicesize_int, nbounds = ia->nbounds;
  if (cs == 0) return ax::raise_exc(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  int ncs = ss / cs;
  if ((ss % cs != 0) && ((ss < 0) != (cs < 0))) --ncs;
  int nrows;
  {
    ax::Ref n(PyObject_GetAttrString(self, "nrows"));
    if (!n || !ax::to_int32(n.get(), &nrows)) return nullptr;
  }
  if (nrows <= 0) return PyLong_FromLong(0);
  // The search reads through both caches and the bounds-row buffer.
  if (ia->bounds_cache == Py_None || ia->sorted_cache == Py_None || !ia->rbufbc || !ia->rbufst ||
      !ia->rbufln || !ia->rbufrv)
    return ax::raise_exc(PyExc_ValueError, "the index has not been prepared for searching");
  // The member must match the index's element type, and every slice must fit in the
  // index's buffers.
  if (ia->itemsize != (Py_ssize_t)sizeof(Elem))
    return ax::raise_exc(PyExc_ValueError, "this search does not match the index's element type");
  if ((Py_ssize_t)nrows * 4 > ia->st_nbytes || (Py_ssize_t)nrows * 4 > ia->ln_nbytes ||
      (Py_ssize_t)nrows * 2 * (Py_ssize_t)sizeof(Elem) > ia->rv_nbytes)
    return ax::raise_exc(PyExc_ValueError, "the index's starts, lengths or ranges hold fewer than %d slices",
                         nrows);
  auto* vt = (IndexArrayVtab*)ia->base.base.vtab;
  const Elem* rv = (const Elem*)ia->rbufrv;
  long long tlength = 0;
  for (int nrow = 0; nrow < nrows; ++nrow) {
    const Key rv0 = (Key)rv[2 * nrow], rv1 = (Key)rv[2 * nrow + 1];
    const Elem* bounds = nullptr;
    const Elem* chunk = nullptr;
    int nchunk = -1, start, stop;
    if (!(rv0 < item1)) {
      start = 0;
    } else if (!(item1 <= rv1)) {
      start = ss;
    } else {
      bounds = (const Elem*)vt->get_lru_bounds(ia, nrow, nbounds);
      if (!bounds) return nullptr;
      nchunk = Left(bounds, item1, nbounds, 0);
      chunk = (const Elem*)vt->get_lru_sorted(ia, nrow, ncs, nchunk, cs);
      if (!chunk) return nullptr;
      start = cs * nchunk + Left(chunk, item1, cs, 0);
    }
    if (!(rv0 <= item2)) {
      stop = 0;
    } else if (!(item2 < rv1)) {
      stop = ss;
    } else {
      if (!bounds) {
        bounds = (const Elem*)vt->get_lru_bounds(ia, nrow, nbounds);
        if (!bounds) return nullptr;
      }
      int nchunk2 = Right(bounds, item2, nbounds, 0);
      if (nchunk2 != nchunk) {
        chunk = (const Elem*)vt->get_lru_sorted(ia, nrow, ncs, nchunk2, cs);
        if (!chunk) return nullptr;
      }
      stop = cs * nchunk2 + Right(chunk, item2, cs, 0);
    }
    ia->rbufst[nrow] = start;
    ia->rbufln[nrow] = stop - start;
    tlength += stop - start;
  }
  return PyLong_FromLongLong(tlength);
}

#define AX_SEARCH(T, ELEM, KEY)                                                                   \
  {"_search_bin_na_" #T,                                                                          \
   (PyCFunction)(void (*)())search<ELEM, KEY, bisect_left_##T, bisect_right_##T>,                 \
   METH_VARARGS | METH_KEYWORDS, nullptr}

}  // namespace

PyMethodDef search_methods[] = {AX_SEARCH(b, int8_t, int64_t),       AX_SEARCH(ub, uint8_t, int64_t),
                                AX_SEARCH(s, int16_t, int64_t),      AX_SEARCH(us, uint16_t, int64_t),
                                AX_SEARCH(i, int32_t, int64_t),      AX_SEARCH(ui, uint32_t, uint32_t),
                                AX_SEARCH(ll, int64_t, int64_t),     AX_SEARCH(ull, uint64_t, uint64_t),
                                AX_SEARCH(e, uint16_t, double),      AX_SEARCH(f, float, double),
                                AX_SEARCH(d, double, double),        AX_SEARCH(g, long double, long double),
                                {nullptr, nullptr, 0, nullptr}};

}  // namespace rankseek
