// The one check of an array a caller hands in, made before any byte moves: that it is a
// NumPy array, one C-contiguous block, writeable where it is written, of the element type or
// item size the transfer uses, and long enough. Every module checks its callers' arrays here,
// so the rules and the messages are the same everywhere.
#pragma once
#include "numpy_api.hpp"

#include <cstdint>
#include <memory>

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

// Row numbers a caller hands in, as the machine's uint64 in one C-contiguous block of this
// call's own: a copy, converted as needed, made before any number is checked, so that the
// numbers checked are the ones used even once the interpreter lock is released (another
// thread may change the caller's array at any time then). Integers of any width, sign and
// byte order are taken; a negative number is refused (ValueError), and so is an array of
// anything but integers (TypeError). `want` names the argument and tells how many numbers
// it must hold (only those are looked at: a staging array may hold unused slots); its
// element type is set here. Null with the error set on failure.
Ref row_numbers(PyObject* o, BufSpec want);

// The 64-bit integers a caller hands in as an array (bounds, steps, counts, coordinates),
// copied out of it while the interpreter lock is held and before their values are checked:
// the checks and every later use, HDF5's with the lock released included, see this copy
// only, so that another thread changing the caller's array meanwhile changes nothing here.
// A value per dimension is kept inline; longer runs (coordinates) on the heap.
class Values64 {
 public:
  // The type HDF5 takes them as (hsize_t).
  using value_type = unsigned long long;
  Values64() = default;
  Values64(const Values64&) = delete;
  Values64& operator=(const Values64&) = delete;
  // `o` checked with the shared rule `want` (its element type one of the 64-bit integers),
  // then its first `want.items` values copied, or all of them when that is 0.
  bool take(PyObject* o, const BufSpec& want);
  const value_type* data() const { return p_; }
  uint64_t size() const { return n_; }
  value_type operator[](uint64_t i) const { return p_[i]; }

 private:
  static constexpr uint64_t kInline = 32;  // HDF5's largest rank
  value_type inline_[kInline];
  std::unique_ptr<value_type[]> heap_;
  const value_type* p_ = inline_;
  uint64_t n_ = 0;
};

// Memory for the elements of an array not made yet, for the results of a read whose size is
// known only once a lock is held: the bytes land in it there, and the array is made over it
// once the lock is given back. It comes from NumPy's allocator under the memory policy in
// force, as the memory of an array NumPy made would (large blocks in huge pages where the
// system offers them), and is freed if no array takes it.
class ArrayBytes {
 public:
  ArrayBytes() = default;
  ArrayBytes(const ArrayBytes&) = delete;
  ArrayBytes& operator=(const ArrayBytes&) = delete;
  ~ArrayBytes();
  // n bytes (one at least), in place of any made before. False when they cannot be had, with
  // no error set (the caller may hold a lock: it raises MemoryError once it is given back),
  // unless NumPy could not name its memory policy. Makes no Python object.
  bool make(size_t n);
  void* data() const { return p_; }
  // A new array of `descr` (its reference stolen) and `dims`, one C-contiguous writeable block
  // over the bytes, which it keeps (its base frees them). Check it with checked_buffer before
  // anything reads it: NumPy sizes it from `descr`, not from the bytes.
  Ref array(PyArray_Descr* descr, int nd, const npy_intp* dims);

 private:
  void drop();
  Ref handler_;  // the memory policy the bytes came from, which frees them
  void* p_ = nullptr;
  size_t n_ = 0;
};

// a * b, false when it does not fit in 64 bits.
inline bool mul_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

}  // namespace ax
