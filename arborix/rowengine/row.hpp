// Row's private pieces, shared by its files: the cursor's state, buffers and field access with
// the class itself (row.cpp), appends and updates (row_staging.cpp), iteration (row_iter.cpp)
// and column reads (row_columns.cpp).
#pragma once
#include <algorithm>
#include <climits>
#include <optional>

#include "buffer.hpp"
#include "convert.hpp"
#include "rowengine.hpp"

namespace rowengine {

// Replaces an object field with a new reference (stolen).
inline void put(PyObject*& field, PyObject* value) { Py_XSETREF(field, value); }

inline int64_t floor_mod(int64_t a, int64_t b) {
  if (b == -1) return 0;  // INT64_MIN % -1 would trap
  int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

inline int64_t floor_div(int64_t a, int64_t b) {
  if (b == -1) return a == INT64_MIN ? INT64_MAX : -a;
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Positions, counts and steps are 64-bit, and a step may be as large as the type allows, so
// every sum of them is formed in 128 bits and saturated: a position pushed past the 64-bit
// range lies beyond any stop (or below any bound, going down), and the walk ends there
// instead of wrapping round to a row it has no business visiting.
using wide = __int128;

inline int64_t clamp64(wide v) { return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : (int64_t)v; }
inline int64_t sat_add(int64_t a, int64_t b) { return clamp64((wide)a + b); }
inline int64_t sat_sub(int64_t a, int64_t b) { return clamp64((wide)a - b); }

// `pos` moved on by whole windows of `nb` rows (nb >= 1) to the window that holds `target`
// (target >= pos): the windows in between are passed over in one move, not one by one.
inline int64_t window_of(int64_t pos, int64_t target, int64_t nb) {
  return clamp64((wide)pos + ((wide)target - pos) / nb * nb);
}

// (a + b * c) floor-modulo m (m >= 1).
inline int64_t mod_of(int64_t a, int64_t b, int64_t c, int64_t m) {
  wide r = ((wide)a + (wide)b * c) % m;
  return (int64_t)(r < 0 ? r + m : r);
}

// Elements of start, start + step, ... below stop (step > 0).
inline int64_t ascending_count(int64_t start, int64_t stop, int64_t step) {
  return start < stop ? clamp64(((wide)stop - start - 1) / step + 1) : 0;
}

inline PyObject* zero_division() {
  PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  return nullptr;
}

inline bool attr_int64(PyObject* o, const char* name, int64_t* out) {
  ax::Ref v(getattr(o, name));
  return v && ax::to_int64(v.get(), out);
}

// `o` (borrowed) when it is of `type`, else null with TypeError "Cannot convert <its class>
// to <name>": for the objects the cursor obtains from the table, NumPy or the condition
// and goes on to use as that class (its callers' arguments are checked by ax::ndarray_arg).
PyObject* value_of_class(PyObject* o, PyTypeObject* type, const char* name);
inline PyArrayObject* array_value(PyObject* o) {
  return (PyArrayObject*)value_of_class(o, &PyArray_Type, "numpy.ndarray");
}

// --- one thread at a time per cursor ------------------------------------------------------
//
// A cursor is worked on by one thread at a time, through its object lock (pyglue.hpp). Every
// operation that calls out of the module (a refill, the end of an iteration, a flush, the
// set-up of an iteration, a column read) holds it for the whole operation, so no thread
// sees the buffers, counters or staged rows half-changed by another, even while the one
// working has the interpreter lock released inside HDF5.
//
// The per-row work (a step inside the buffer, field access, staging an update or an append)
// takes no lock: it runs while `busy` is 0, that is while nobody holds or waits for the lock,
// and calls nothing that could let another thread in. `busy` changes only with the
// interpreter lock held. A step that finds it has to call out (or finds `busy` set) takes
// the lock and starts over.
//
// Lock order: a cursor's lock, then its table's. The table's lock is held only around a
// transfer (none of the caller's code runs under it; a condition runs under its cursor's
// lock alone). A thread holding a cursor waits for another
// thread's cursor only to use it itself (step, stage, read a field: the caller's own sharing
// of cursors between threads); a flush leaves such a cursor's rows for later instead.

// What the thread holding a cursor's lock does with it.
enum HeldFor : int32_t {
  kHeldOwn = 0,     // its own write: a flush it calls goes ahead
  kHeldStep = 1,    // a step, set-up or column read, whose callbacks run meanwhile
  kHeldFlush = 2,   // a flush, writing the staged rows
  kHeldAccess = 3,  // field access that waited for another thread
};

// Cursor locks the calling thread holds.
extern thread_local int cursors_held;

// Holds a cursor's lock for one operation, waiting (with the interpreter lock released) while
// another thread holds it. kStep refuses the thread that holds it already (RuntimeError, as a
// generator that is already running does); kNest takes it once more.
class CursorHold {
 public:
  enum Entry { kStep, kNest };
  CursorHold(RowObject* self, Entry entry, HeldFor held_for);
  CursorHold(const CursorHold&) = delete;
  CursorHold& operator=(const CursorHold&) = delete;
  ~CursorHold();
  // False when refused, with the error set.
  explicit operator bool() const { return lock_.has_value(); }

 private:
  RowObject* self_;
  std::optional<ax::ObjectLock> lock_;
  int32_t prev_ = kHeldOwn;
};

// Marks the cursor's own writes inside an operation that holds it (the flush at the end of
// an iteration, say), so that the flush it calls goes ahead.
class OwnWrites {
 public:
  explicit OwnWrites(RowObject* self) : self_(self), prev_(self->held_for) {
    if (prev_ != kHeldFlush) self->held_for = kHeldOwn;
  }
  OwnWrites(const OwnWrites&) = delete;
  OwnWrites& operator=(const OwnWrites&) = delete;
  ~OwnWrites() { self_->held_for = prev_; }

 private:
  RowObject* self_;
  int32_t prev_;
};

// Whether a flush may write the cursor's staged rows now: false leaves them for later, when
// this thread's own step or flush of the cursor is running, or when waiting for another
// thread's could close a circle (this thread holds a cursor too).
bool may_flush_now(RowObject* self);

// A step first runs without the lock while nobody holds or waits for it, as long as it stays
// inside the buffer: what would call out returns deferred() instead, and row_next takes the
// lock and runs the step again. Under the lock (`busy` set) nothing is deferred.
inline PyObject* deferred() {
  static PyObject marker{};
  return &marker;
}
inline bool may_call_out(const RowObject* self) { return self->busy != 0; }

// The table through the Row's `table` property (a Python override applies).
inline PyObject* get_table(RowObject* self) { return getattr((PyObject*)self, AX_NAME("table")); }
// The same, which must be a Table; `holder` keeps it.
TableObject* get_native_table(RowObject* self, ax::Ref& holder);

// The table's _read_records(start, n, recarr); *got receives the rows read. Null with an
// error set.
PyObject* read_records(RowObject* self, int64_t start, int64_t n, PyObject* recarr, int64_t* got);

// The start, stop and step of an iteration or a column read (a[0] to a[2]; null ones keep
// the values given) as integers, a float truncated towards zero; a step of 0 is refused with
// ValueError. False with the error set.
bool range_args(PyObject* const* a, int64_t* start, int64_t* stop, int64_t* step);

// After an iteration or a column read: nothing in progress, nothing collected for the
// sequence cache.
void end_iteration(RowObject* self);

// A set-up that failed leaves no request of a query behind on the table (row_loop.cpp), for
// the next iteration to take as its own. The failure is the one reported.
void drop_loop_requests(RowObject* self);

// Internal methods of the iteration (row_loop.cpp, row_iter.cpp), slots of Row's table.
PyObject* init_loop(RowObject* self, int64_t start, int64_t stop, int64_t step, PyObject* coords, PyObject* chunkmap);
PyObject* next_indexed(RowObject* self);
PyObject* next_coords(RowObject* self);
PyObject* next_inkernel(RowObject* self);
PyObject* next_general(RowObject* self);
PyObject* finish_riterator(RowObject* self);

// IndexError: the cursor is on no record. Always null.
PyObject* not_positioned();

// Start of record `i` of a record array laid out like iobuf.
inline char* record(PyObject* arr, int64_t i, int64_t stride) { return PyArray_BYTES((PyArrayObject*)arr) + i * stride; }

// Every array of records the Row copies raw bytes into or out of (its buffer, the write
// record and their copies): one block of records of the table's own dtype, byte order and
// fields included, so a record keeps its values from one array to the next. `items` records
// at least, exactly when `exact`.
PyArrayObject* checked_records(RowObject* self, PyObject* o, const char* name, int64_t items, bool exact, bool write);

// The iterator protocol's next step and the Python-visible methods of the other files,
// listed in Row's description (row.cpp).
PyObject* row_next(PyObject* o);
PyObject* row_iter(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* row_fill_col(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* row_append(PyObject* o, PyObject*);
PyObject* flush_buffered_rows(PyObject* o, PyObject*);
PyObject* get_unsaved_nrows(PyObject* o, PyObject*);
PyObject* row_update(PyObject* o, PyObject*);
PyObject* flush_mod_rows(PyObject* o, PyObject*);

}  // namespace rowengine
