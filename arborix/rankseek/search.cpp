// IndexArray's range search: for every sorted slice, the run of positions whose values lie
// in [item1, item2], written to the index's starts and lengths.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "args.hpp"
#include "convert.hpp"
#include "idx-opt.h"
#include "numpy_api.hpp"
#include <numpy/arrayscalars.h>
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
  // A NumPy long double, and an integer of magnitude below 2^64 (of either sign), keep their
  // full precision and range (a stored extreme or a value between two doubles would
  // otherwise never be found by itself).
  if (PyArray_IsScalar(o, LongDouble)) {
    *out = PyArrayScalar_VAL(o, LongDouble);
    return true;
  }
  if (PyLong_Check(o) || PyArray_IsScalar(o, Integer)) {
    ax::Ref i(PyNumber_Index(o));
    if (!i) return false;
    int over;
    long long v = PyLong_AsLongLongAndOverflow(i.get(), &over);
    if (!over && !(v == -1 && PyErr_Occurred())) {
      *out = (long double)v;
      return true;
    }
    PyErr_Clear();
    const bool negative = over < 0;
    ax::Ref mag(negative ? PyNumber_Negative(i.get()) : Py_NewRef(i.get()));
    if (!mag) return false;
    unsigned long long u = PyLong_AsUnsignedLongLong(mag.get());
    if (!(u == (unsigned long long)-1 && PyErr_Occurred())) {
      *out = negative ? -(long double)u : (long double)u;
      return true;
    }
    PyErr_Clear();
  }
  double d;
  if (!key_of(o, &d)) return false;
  *out = d;
  return true;
}

ax::BufSpec buffer_rule(const char* name, bool write, int type, uint64_t items) {
  ax::BufSpec s{name};
  s.write = write;
  s.type = type;
  s.items = items;
  return s;
}

// Everything the search reads or writes through an address, checked against the slices it
// covers and the index's element type `type` (of `elsize` bytes); the addresses are taken
// afresh from the arrays.
bool take_buffers(IndexArrayObject* ia, int type, int64_t elsize, int nrows, int nbounds, int cs) {
  PyArrayObject* st = ax::checked_buffer(ia->starts, buffer_rule("starts", true, NPY_INT32, (uint64_t)nrows));
  PyArrayObject* ln = st ? ax::checked_buffer(ia->lengths, buffer_rule("lengths", true, NPY_INT32, (uint64_t)nrows)) : nullptr;
  PyArrayObject* rv = ln ? ax::checked_buffer(ia->rvcache, buffer_rule("ranges", false, type, 2 * (uint64_t)nrows)) : nullptr;
  PyArrayObject* row =
      rv ? ax::checked_buffer(ia->bounds_row_array, buffer_rule("the bounds row array", true, type, (uint64_t)nbounds))
         : nullptr;
  PyArrayObject* chunk =
      row ? ax::checked_buffer(ia->sorted_chunk_array, buffer_rule("the sorted-chunk array", true, type, (uint64_t)cs))
          : nullptr;
  if (!chunk) return false;
  // The caches copy whole rows from and to the two buffers.
  auto* bc = (NumCacheObject*)ia->bounds_cache;
  auto* sc = (NumCacheObject*)ia->sorted_cache;
  if (bc->itemsize != elsize || bc->slot_width != nbounds || sc->itemsize != elsize || sc->slot_width != cs) {
    PyErr_SetString(PyExc_ValueError, "the index's caches do not match its buffers; prepare it again");
    return false;
  }
  ia->rbufst = (int32_t*)PyArray_DATA(st);
  ia->rbufln = (int32_t*)PyArray_DATA(ln);
  ia->rbufrv = PyArray_DATA(rv);
  ia->rbufbc = PyArray_DATA(row);
  ia->rbuflb = PyArray_DATA(chunk);
  return true;
}

template <class Elem, class Key>
using Bisect = int (*)(const Elem*, Key, int, int);

// The search itself, its object's search lock held.
template <class Elem, class Key, int Type, Bisect<Elem, Key> Left, Bisect<Elem, Key> Right>
PyObject* search_rows(IndexArrayObject* ia, Key item1, Key item2, int nrows) {
  const int cs = ia->chunksize_int, ss = ia->slicesize_int, nbounds = ia->nbounds;
  if (cs == 0) return ax::raise_exc(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  int ncs = ss / cs;
  if ((ss % cs != 0) && ((ss < 0) != (cs < 0))) --ncs;
  if (nrows <= 0) return PyLong_FromLong(0);
  // The search reads through both caches and the bounds-row buffer.
  if (ia->bounds_cache == Py_None || ia->sorted_cache == Py_None || ia->bounds_row_array == Py_None ||
      ia->sorted_chunk_array == Py_None || !ia->starts || !ia->lengths || !ia->rvcache)
    return ax::raise_exc(PyExc_ValueError, "the index has not been prepared for searching");
  // The member must match the index's element type (that of its sorted-chunk array).
  const int type = PyArray_Check(ia->sorted_chunk_array) ? PyArray_TYPE((PyArrayObject*)ia->sorted_chunk_array) : -1;
  if (type < 0 || !PyArray_EquivTypenums(type, Type))
    return ax::raise_exc(PyExc_ValueError, "this search does not match the index's element type");
  if (!take_buffers(ia, type, (int64_t)sizeof(Elem), nrows, nbounds, cs)) return nullptr;
  auto* vt = (IndexArrayVtab*)ia->base.base.vtab;
  const Elem* rv = (const Elem*)ia->rbufrv;
  long long tlength = 0;
  for (int nrow = 0; nrow < nrows; ++nrow) {
    const Key rv0 = (Key)rv[2 * nrow], rv1 = (Key)rv[2 * nrow + 1];
    const Elem* bounds = nullptr;
    const Elem* chunk = nullptr;
    int nchunk = -1, start, stop;
    if (!ax::sorted_lt(rv0, item1)) {
      start = 0;
    } else if (ax::sorted_lt(rv1, item1)) {
      start = ss;
    } else {
      bounds = (const Elem*)vt->get_lru_bounds(ia, nrow, nbounds);
      if (!bounds) return nullptr;
      nchunk = Left(bounds, item1, nbounds, 0);
      chunk = (const Elem*)vt->get_lru_sorted(ia, nrow, ncs, nchunk, cs);
      if (!chunk) return nullptr;
      start = cs * nchunk + Left(chunk, item1, cs, 0);
    }
    if (ax::sorted_lt(item2, rv0)) {
      stop = 0;
    } else if (!ax::sorted_lt(item2, rv1)) {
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

template <const char* Name, class Elem, class Key, int Type, Bisect<Elem, Key> Left, Bisect<Elem, Key> Right>
PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args(Name, args, nargs, kwnames, {"item1", "item2"}, 2, a)) return nullptr;
  PyObject *o1 = a[0], *o2 = a[1];
  Key item1, item2;
  if (!key_of(o1, &item1) || !key_of(o2, &item2)) return nullptr;
  int nrows;
  {
    ax::Ref n(PyObject_GetAttrString(self, "nrows"));
    if (!n || !ax::to_int32(n.get(), &nrows)) return nullptr;
  }
  if (!follow_stored_arrays(self)) return nullptr;
  // The whole search: it bisects rows in the shared buffers and in the caches, and leaves
  // its per-slice results in the index's arrays; another thread's search of this object,
  // run while this one lets the interpreter lock go (a collection's finaliser, say), would
  // refill them under it. A read that fails is told once the locks are given back.
  PyObject* found;
  {
    SearchLock lock(self);
    if (!lock) return nullptr;
    found = search_rows<Elem, Key, Type, Left, Right>((IndexArrayObject*)self, item1, item2, nrows);
  }
  return found || PyErr_Occurred() ? found : raise_kept_failure();
}

// One method per element type, named after the type's letter code.
#define AX_SEARCH_NAME(T) constexpr char search_##T[] = "_search_bin_na_" #T;
AX_SEARCH_NAME(b)
AX_SEARCH_NAME(ub)
AX_SEARCH_NAME(s)
AX_SEARCH_NAME(us)
AX_SEARCH_NAME(i)
AX_SEARCH_NAME(ui)
AX_SEARCH_NAME(ll)
AX_SEARCH_NAME(ull)
AX_SEARCH_NAME(e)
AX_SEARCH_NAME(f)
AX_SEARCH_NAME(d)
AX_SEARCH_NAME(g)
#undef AX_SEARCH_NAME

#define AX_SEARCH(T, ELEM, KEY, TYPE) \
  {search_##T, AX_KW((search<search_##T, ELEM, KEY, TYPE, bisect_left_##T, bisect_right_##T>)), nullptr}

}  // namespace

PyMethodDef search_methods[] = {AX_SEARCH(b, int8_t, int64_t, NPY_INT8),
                                AX_SEARCH(ub, uint8_t, int64_t, NPY_UINT8),
                                AX_SEARCH(s, int16_t, int64_t, NPY_INT16),
                                AX_SEARCH(us, uint16_t, int64_t, NPY_UINT16),
                                AX_SEARCH(i, int32_t, int64_t, NPY_INT32),
                                AX_SEARCH(ui, uint32_t, uint32_t, NPY_UINT32),
                                AX_SEARCH(ll, int64_t, int64_t, NPY_INT64),
                                AX_SEARCH(ull, uint64_t, uint64_t, NPY_UINT64),
                                AX_SEARCH(e, uint16_t, double, NPY_HALF),
                                AX_SEARCH(f, float, double, NPY_FLOAT),
                                AX_SEARCH(d, double, double, NPY_DOUBLE),
                                AX_SEARCH(g, long double, long double, NPY_LONGDOUBLE),
                                {nullptr, nullptr, 0, nullptr}};

#undef AX_SEARCH

}  // namespace rankseek
