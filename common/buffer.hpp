// The one check of an array a caller hands in, made before any byte moves: that it is a
// NumPy array, one C-contiguous block, writeable where it is written, of the element type or
// item size the transfer uses, and long enough. Every module checks its callers' arrays here,
// so the rules and the messages are the same everywhere.
#pragma once
#include "numpy_api.hpp"

#include <cstdint>

namespace ax {

// How the elements may lie in memory.
enum class Layout {
  Contiguous,   // one C-contiguous block (raw copies of the whole array)
  StridedRows,  // a column view of a record array: rows (the first dimension) at any forward
                // stride, each row's values contiguous
  Any,          // any strides: reached element by element through NumPy's item functions
};

struct BufSpec {
  const char* name;         // the argument's name, as messages show it
  bool write = false;       // written through: must be writeable
  int type = -1;            // exact NumPy element type, in the machine's byte order (-1: any)
  PyArray_Descr* dtype = nullptr;  // exact dtype, byte order and fields included (null: any)
  Py_ssize_t itemsize = 0;  // exact item size in bytes (0: any)
  bool raw = false;         // filled with raw bytes: arrays holding Python objects are refused
  bool native = false;      // in the machine's byte order, whatever the element type
  int ndim = -1;            // exact number of dimensions (-1: any)
  uint64_t items = 0;       // elements it must hold, counted in items of `itemsize` bytes when
                            // that is given (the array's bytes over it), else the array's size
  uint64_t bytes = 0;       // bytes it must hold
  bool exact = false;       // exactly `items`, or `bytes` when only that is given, not at least
  Layout layout = Layout::Contiguous;
};

// `o` as an ndarray (borrowed), or TypeError "Argument '...' has incorrect type (...)".
PyArrayObject* ndarray_arg(PyObject* o, const char* name);

// The class an argument that is not an array must have.
struct ArgClass {
  PyTypeObject* type;
  bool exact = false;    // that class itself, not a subclass
  bool or_none = false;  // None passes too (what it means is the caller's business)
};
// `o` (borrowed) when it is of that class, or null with the same TypeError as ndarray_arg's.
PyObject* typed_arg(PyObject* o, const char* name, const ArgClass& want);

// `o` checked against `want` (borrowed), or nullptr with TypeError (not an array, wrong
// element type, Python objects) or ValueError (other dtype, layout, read-only, too short) set.
PyArrayObject* checked_buffer(PyObject* o, const BufSpec& want);

// Row numbers a caller hands in, as the machine's uint64 in one C-contiguous block: `o`
// itself when it already is that, else a converted copy. Integers of any width, sign and
// byte order are taken; a negative number is refused (ValueError), and so is an array of
// anything but integers (TypeError). `want` names the argument and tells how many numbers
// it must hold (only those are looked at: a staging array may hold unused slots); its
// element type is set here. Null with the error set on failure.
Ref row_numbers(PyObject* o, BufSpec want);

// a * b, false when it does not fit in 64 bits.
inline bool mul_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

}  // namespace ax
