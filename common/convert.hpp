// Argument conversions with the system's own messages. Every method converts through these;
// none calls PyLong_As* directly. Each returns false with the error set on failure.
#pragma once
#include "pyglue.hpp"

#include <cstdint>
#include <hdf5.h>

namespace ax {

bool to_int64(PyObject* o, int64_t* out, const char* tname = "int64_t");
bool to_uint64(PyObject* o, uint64_t* out, const char* tname = "uint64_t");
bool to_int32(PyObject* o, int* out);
bool to_hsize(PyObject* o, hsize_t* out);
bool to_hid(PyObject* o, hid_t* out);
bool to_size(PyObject* o, size_t* out);
bool to_ssize(PyObject* o, Py_ssize_t* out);
// Truth value, as the interpreter sees it.
bool to_bool(PyObject* o, bool* out);

// A slice in Python's meaning along an axis whose length is known only later (once a lock is
// held): its bounds as given, absent ones kept absent and negative ones counted from the end.
// A bound beyond 64 bits is clamped, which changes nothing once resolved against a length.
struct AxisSlice {
  struct Bound {
    bool given = false;
    bool from_end = false;  // negative: counted back from the end
    hsize_t v = 0;          // its magnitude
    hsize_t at(hsize_t n, hsize_t absent) const {
      if (!given) return absent;
      if (from_end) return v >= n ? 0 : n - v;
      return v < n ? v : n;
    }
  };
  Bound start, stop;
  hsize_t step = 1;
  // The first index and how many it selects of an axis of length n, as slice.indices gives them.
  void resolve(hsize_t n, hsize_t* first, hsize_t* count) const {
    hsize_t a = start.at(n, 0), b = stop.at(n, n);
    *first = a;
    *count = b > a ? (b - a - 1) / step + 1 : 0;
  }
};
// A slice object as an AxisSlice: its bounds None or integers (TypeError), its step None or 1
// or more (ValueError "step must be 1 or more": reads go forwards). Runs the bounds' __index__,
// so before any lock is taken.
bool to_axis_slice(PyObject* o, AxisSlice* out);

// Builds Python ints.
inline PyObject* from_hsize(hsize_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* from_hid(hid_t v) { return PyLong_FromLongLong(v); }

}  // namespace ax
