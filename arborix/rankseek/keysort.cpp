// keysort: sorts one array in place and carries a second array's elements along.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "args.hpp"
#include "idx-opt.h"
#include "numpy_api.hpp"
#include "rankseek.hpp"

namespace rankseek {
namespace {

// Swaps N bytes through a stack temporary; with N fixed at compile time, each memcpy can become a
// single move.
template <size_t N>
inline void swap_n(char* a, char* b) {
  char t[N];
  std::memcpy(t, a, N);
  std::memcpy(a, b, N);
  std::memcpy(b, t, N);
}

// Swaps n bytes in place; the common widths in one move each.
inline void swap_bytes(char* a, char* b, size_t n) {
  // Any width not listed falls through to the byte-by-byte loop, and a width of 0 swaps nothing.
  switch (n) {
    case 1: swap_n<1>(a, b); return;
    case 2: swap_n<2>(a, b); return;
    case 4: swap_n<4>(a, b); return;
    case 8: swap_n<8>(a, b); return;
    case 16: swap_n<16>(a, b); return;
  }
  for (size_t i = 0; i < n; ++i) {
    char t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

// The order every search of an index follows (NaN after every number).
struct SortedLess {
  // The comparison used by every lt below, whatever the key type.
  template <class K>
  bool operator()(K a, K b) const {
    return ax::sorted_lt(a, b);
  }
};

// Keys of a fixed width compared by value. The partition compares every key of a run with
// one pivot: prepared once per run, that comparison drops the NaN tests the general one
// makes (giving the same answers).
template <class K>
struct Fixed {
  static constexpr size_t w = sizeof(K);
  size_t width() const { return w; }
  static K load(const char* p) {
    K k;
    std::memcpy(&k, p, sizeof(K));
    return k;
  }
  bool lt(const char* a, const char* b) const { return SortedLess()(load(a), load(b)); }
  void copy(char* d, const char* s) const { std::memcpy(d, s, sizeof(K)); }
  void swap(char* a, char* b) const { swap_n<sizeof(K)>(a, b); }

  struct Pivot {
    K v;
    bool nan;
  };
  // The NaN flag is worked out once per pivot; v != v holds only for a floating NaN, so integer
  // pivots always get false.
  Pivot pivot(const char* p) const {
    K v = load(p);
    return {v, v != v};
  }
  // key < pivot and pivot < key, as lt says.
  bool below(const char* a, const Pivot& p) const {
    // A NaN pivot has every non-NaN key below it (x == x fails only for NaN). Otherwise x < p.v is
    // false for a NaN key. So with pivot 2.0, NaN is not below, and with a NaN pivot, 5.0 is.
    if constexpr (std::is_floating_point_v<K>) {
      K x = load(a);
      return p.nan ? x == x : x < p.v;
    } else {
      return load(a) < p.v;
    }
  }
  bool above(const char* a, const Pivot& p) const {
    if constexpr (std::is_floating_point_v<K>) {
      K x = load(a);
      // No key is above a NaN pivot. Otherwise !(x <= p.v) is true for larger keys and for NaN,
      // e.g. pivot 2.0 and key NaN: NaN <= 2.0 is false, so NaN is above, after every number.
      return !p.nan && !(x <= p.v);
    } else {
      return p.v < load(a);
    }
  }
};

// Byte strings up to the item size, ending at a shared NUL.
struct Bytes {
  size_t w;
  // The pivot is copied here, so it stays fixed while the partition swaps the key it came from.
  char* pivot_buf;  // w bytes
  size_t width() const { return w; }
  // strncmp reads at most w bytes and stops at the first NUL in either key.
  bool lt(const char* a, const char* b) const { return std::strncmp(a, b, w) < 0; }
  void copy(char* d, const char* s) const { std::memcpy(d, s, w); }
  void swap(char* a, char* b) const { swap_bytes(a, b, w); }

  using Pivot = const char*;
  Pivot pivot(const char* p) const {
    copy(pivot_buf, p);
    return pivot_buf;
  }
  bool below(const char* a, Pivot p) const { return lt(a, p); }
  bool above(const char* a, Pivot p) const { return lt(p, a); }
};

// The companion elements: of a width fixed at compile time (N > 0) or at run time.
template <size_t N>
struct Vals {
  size_t width() const { return N; }
  void swap(char* a, char* b) const { swap_n<N>(a, b); }
  void copy(char* d, const char* s) const { std::memcpy(d, s, N); }
};
template <>
struct Vals<0> {
  // Companion width known only at run time.
  size_t w;
  size_t width() const { return w; }
  void swap(char* a, char* b) const { swap_bytes(a, b, w); }
  void copy(char* d, const char* s) const { std::memcpy(d, s, w); }
};

// Quicksort with a median-of-three pivot and an explicit stack, then insertion sort on each run of
// at most 16 items. Every move of a key is repeated on the value at the same index, so each pair
// stays together.
template <class Ops, class Vs>
void sort_keys(const Ops& ops, const Vs& vs, char* keys, char* vals, npy_intp size, char* kbuf, char* vbuf) {
  // Empty and one-element arrays are already sorted.
  if (size < 2) return;
  const size_t kw = ops.width();
  const size_t ew = vs.width();
  auto K = [&](npy_intp i) { return keys + i * (npy_intp)kw; };
  auto V = [&](npy_intp i) { return vals + i * (npy_intp)ew; };
  // Keys and values are always swapped together, keeping key i paired with value i.
  auto swap = [&](npy_intp i, npy_intp j) {
    ops.swap(K(i), K(j));
    vs.swap(V(i), V(j));
  };
  // The continued run is never the larger part, so 50 pending runs cover any size.
  npy_intp stack[100];
  int sp = 0;
  npy_intp lo = 0, hi = size - 1;
  for (;;) {
    // hi - lo > 15 means the run has more than 16 items.
    while (hi - lo > 15) {
      // Median of three: afterwards K(lo) <= K(mid) <= K(hi). With keys 5, 1, 3 at lo, mid, hi,
      // the first swap gives 1, 5, 3 and the second gives 1, 3, 5.
      npy_intp mid = lo + (hi - lo) / 2;
      if (ops.lt(K(mid), K(lo))) swap(mid, lo);
      if (ops.lt(K(hi), K(mid))) swap(hi, mid);
      if (ops.lt(K(mid), K(lo))) swap(mid, lo);
      // The pivot is taken before mid is moved to hi - 1.
      const auto pivot = ops.pivot(K(mid));
      // The pivot at hi - 1 stops the i scan, since no key is below itself. K(lo) <= pivot stops
      // the j scan, so neither scan needs a bounds test.
      swap(mid, hi - 1);
      npy_intp i = lo, j = hi - 1;
      for (;;) {
        do ++i;
        while (ops.below(K(i), pivot));
        do --j;
        while (ops.above(K(j), pivot));
        if (i >= j) break;
        swap(i, j);
      }
      // The pivot goes to position i, its final place; only the parts either side of it are left
      // to sort.
      swap(i, hi - 1);
      // The smaller part is continued and the larger one pushed, so the stack depth stays within
      // log2(size) pairs.
      if (i - lo < hi - i) {
        stack[sp++] = i + 1;
        stack[sp++] = hi;
        hi = i - 1;
      } else {
        stack[sp++] = lo;
        stack[sp++] = i - 1;
        lo = i + 1;
      }
    }
    // Insertion sort of the run left from lo to hi. kbuf and vbuf hold the item while larger keys
    // shift right; the strict lt leaves equal keys where they are.
    for (npy_intp p = lo + 1; p <= hi; ++p) {
      ops.copy(kbuf, K(p));
      vs.copy(vbuf, V(p));
      npy_intp q = p;
      for (; q > lo && ops.lt(kbuf, K(q - 1)); --q) {
        ops.copy(K(q), K(q - 1));
        vs.copy(V(q), V(q - 1));
      }
      ops.copy(K(q), kbuf);
      vs.copy(V(q), vbuf);
    }
    // Pops the next pending run as a (lo, hi) pair, in the reverse of the order it was pushed.
    if (sp == 0) return;
    hi = stack[--sp];
    lo = stack[--sp];
  }
}

// The companion width fixed at compile time where it is a common one.
template <class Ops>
void sort_with(const Ops& ops, char* keys, char* vals, npy_intp size, size_t ew, char* kbuf, char* vbuf) {
  // Common value widths get a swap of fixed size; any other width uses Vals<0>.
  switch (ew) {
    case 1: sort_keys(ops, Vals<1>(), keys, vals, size, kbuf, vbuf); return;
    case 2: sort_keys(ops, Vals<2>(), keys, vals, size, kbuf, vbuf); return;
    case 4: sort_keys(ops, Vals<4>(), keys, vals, size, kbuf, vbuf); return;
    case 8: sort_keys(ops, Vals<8>(), keys, vals, size, kbuf, vbuf); return;
  }
  sort_keys(ops, Vals<0>{ew}, keys, vals, size, kbuf, vbuf);
}

template <class K>
void run_fixed(char* keys, char* vals, npy_intp size, size_t ew, char* vbuf) {
  // The key buffer for insertion sort lives on the stack, sized and aligned for K.
  alignas(16) char kbuf[sizeof(K)];
  sort_with(Fixed<K>(), keys, vals, size, ew, kbuf, vbuf);
}

PyObject* keysort(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("keysort", args, nargs, kwnames, {"array1", "array2"}, 2, a)) return nullptr;
  PyObject *o1 = a[0], *o2 = a[1];
  auto* a1 = ax::ndarray_arg(o1, "array1");
  // array2 is checked only once array1 has passed.
  auto* a2 = a1 ? ax::ndarray_arg(o2, "array2") : nullptr;
  if (!a2) return nullptr;
  const npy_intp size = PyArray_SIZE(a1);
  const size_t elsize1 = (size_t)PyArray_ITEMSIZE(a1);
  const size_t elsize2 = (size_t)PyArray_ITEMSIZE(a2);
  const int type_num = PyArray_DESCR(a1)->type_num;
  // The key type is rejected before any buffer is checked or allocated.
  switch (type_num) {
    case NPY_BOOL: case NPY_BYTE: case NPY_UBYTE: case NPY_SHORT: case NPY_USHORT:
    case NPY_INT: case NPY_UINT: case NPY_LONG: case NPY_ULONG: case NPY_FLOAT:
    case NPY_DOUBLE: case NPY_LONGDOUBLE: case NPY_STRING: case NPY_HALF:
      break;
    default:
      return ax::raise_exc(PyExc_ValueError, "Unknown array datatype");
  }
  // The caller's guarantees, checked: every move stays inside both arrays.
  ax::BufSpec keys_spec{"array1"};
  // Keys must be writable and in native byte order to be compared by value. Values must be
  // writable and hold at least size items.
  keys_spec.write = keys_spec.native = true;
  ax::BufSpec vals_spec{"array2"};
  vals_spec.write = true;
  vals_spec.items = (uint64_t)size;
  if (!ax::checked_buffer(o1, keys_spec) || !ax::checked_buffer(o2, vals_spec)) return nullptr;
  char* keys = (char*)PyArray_DATA(a1);
  char* vals = (char*)PyArray_DATA(a2);
  // At least one byte is allocated, even for zero-width values.
  char* vbuf = (char*)std::malloc(elsize2 ? elsize2 : 1);
  if (!vbuf) return PyErr_NoMemory();
  switch (type_num) {
    // Booleans sort as uint8, and halves as the uint16 of their bits.
    case NPY_BOOL:
    case NPY_UBYTE: run_fixed<uint8_t>(keys, vals, size, elsize2, vbuf); break;
    case NPY_BYTE: run_fixed<int8_t>(keys, vals, size, elsize2, vbuf); break;
    case NPY_SHORT: run_fixed<int16_t>(keys, vals, size, elsize2, vbuf); break;
    case NPY_USHORT:
    case NPY_HALF: run_fixed<uint16_t>(keys, vals, size, elsize2, vbuf); break;
    case NPY_INT: run_fixed<int32_t>(keys, vals, size, elsize2, vbuf); break;
    case NPY_UINT: run_fixed<uint32_t>(keys, vals, size, elsize2, vbuf); break;
    case NPY_LONG: run_fixed<int64_t>(keys, vals, size, elsize2, vbuf); break;
    case NPY_ULONG: run_fixed<uint64_t>(keys, vals, size, elsize2, vbuf); break;
    case NPY_FLOAT: run_fixed<float>(keys, vals, size, elsize2, vbuf); break;
    case NPY_DOUBLE: run_fixed<double>(keys, vals, size, elsize2, vbuf); break;
    case NPY_LONGDOUBLE: run_fixed<long double>(keys, vals, size, elsize2, vbuf); break;
    case NPY_STRING: {
      // One block holds two key widths: the pivot copy first, then the insertion-sort key buffer
      // at offset kw.
      char* bufs = (char*)std::malloc(2 * (elsize1 ? elsize1 : 1));
      if (!bufs) {
        std::free(vbuf);
        return PyErr_NoMemory();
      }
      const size_t kw = elsize1 ? elsize1 : 1;
      sort_with(Bytes{elsize1, bufs}, keys, vals, size, elsize2, bufs + kw, vbuf);
      std::free(bufs);
      break;
    }
  }
  std::free(vbuf);
  Py_RETURN_NONE;
}

}  // namespace

// The table ends with the null entry that PyModule_AddFunctions stops at.
PyMethodDef keysort_functions[] = {
    {"keysort", AX_KW(keysort),
     "Sort array1 in-place. array2 is also sorted following the array1 order.\n\n"
     "    array1 can be of any type, except complex or string.  array2 may be made of\n"
     "    elements on any size."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace rankseek
