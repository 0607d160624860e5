// Row's appends and updates: records staged in its buffers, and written to the table when a
// buffer fills, the table flushes, or an iteration ends (row_iter.cpp).
#include <cstring>
#include <optional>

#include "args.hpp"
#include "changes.hpp"
#include "row.hpp"
#include "table.hpp"
#include "utils.h"

namespace rowengine {
namespace {

PyObject* readonly_error() {
  PyErr_SetString(PyExc_OSError, "Attempt to write over a file opened in read-only mode");
  return nullptr;
}

// ValueError naming the column and the value at `values`, the first of time64 column i that
// the stored word cannot hold (the message the stand-in's writers give); always -1.
int refuse_times(RowObject* self, int32_t i, const char* values) {
  PyObject* path = PyTuple_GET_ITEM(self->time64_paths, i);
  double x;
  memcpy(&x, values, 8);
  ax::Ref v(PyFloat_FromDouble(x));
  if (v)
    PyErr_Format(PyExc_ValueError, "time64 column ``%S``: %R is not a time of whole seconds from -2**31 to 2**31-1",
                 path, v.get());
  return -1;
}

// The record at `rec`, about to be staged: -1 with ValueError when one of its time64 values
// cannot be stored, so the record is refused before anything changes; else 0.
int check_times(RowObject* self, const char* rec) {
  const char* spans = PyBytes_AS_STRING(self->time64_spans);
  for (int32_t i = 0; i < self->ntime64; i++) {
    int64_t span[2];
    memcpy(span, spans + i * sizeof span, sizeof span);
    const int64_t at = time64_unfit(rec + span[0], (uint64_t)span[1]);
    if (at >= 0) return refuse_times(self, i, rec + span[0] + 8 * at);
  }
  return 0;
}

// Rows staged before this process was forked are its parent's to write: the first use of
// the cursor in the child forgets them (appends and updates alike), and the child's own rows
// are staged from there. With the cursor's lock held, or before anyone else can use it.
void forget_inherited_rows(RowObject* self) {
  const unsigned now = ax_fork_generation();
  if (self->staged_in == now) return;
  self->staged_in = now;
  self->unsaved_nrows = 0;
  self->nupdated = 0;
}

// Records [n, count) of a record array laid out like iobuf moved to its front: what was staged
// while the first n were written (by a callback of the writing thread) stays staged.
int64_t keep_after(PyObject* arr, int64_t n, int64_t count, int64_t stride) {
  const int64_t left = count - n;
  if (left <= 0) return 0;
  memmove(record(arr, 0, stride), record(arr, n, stride), (size_t)(left * stride));
  return left;
}

}  // namespace

PyObject* row_append(PyObject* o, PyObject*) {
  auto* self = (RowObject*)o;
  if (self->readonly) return readonly_error();
  if (!self->is_chunked) {
    ax::Ref cls(ax::global("HDF5ExtError"));
    ax::Ref args(cls ? Py_BuildValue("(s)", "You cannot append rows to a non-chunked table.") : nullptr);
    ax::Ref kw(args ? Py_BuildValue("{s:O}", "h5bt", Py_False) : nullptr);
    ax::Ref exc(kw ? PyObject_Call(cls.get(), args.get(), kw.get()) : nullptr);
    if (exc) PyErr_SetObject((PyObject*)Py_TYPE(exc.get()), exc.get());
    return nullptr;
  }
  // Staged without the lock while nobody else works on the cursor and the buffer keeps room;
  // the append that fills it flushes it holding the lock.
  std::optional<CursorHold> hold;
  if (self->busy || self->unsaved_nrows + 1 >= self->nrowsinbuf || self->staged_in != ax_fork_generation()) {
    hold.emplace(self, CursorHold::kNest, kHeldOwn);
    if (!*hold) return nullptr;
    forget_inherited_rows(self);
  }
  if (self->iterating)
    return ax::raise_exc(PyExc_NotImplementedError,
                         "You cannot append rows when in middle of a table iterator. If what you want is to "
                         "update records, use Row.update() instead.");
  if (self->ntime64 && check_times(self, PyArray_BYTES((PyArrayObject*)self->wrec)) < 0) return nullptr;
  if (self->unsaved_nrows >= self->nrowsinbuf) {
    // A flush failed earlier: hand the full buffer over before taking another record.
    ax::Ref r(PyObject_CallMethod(o, "_flush_buffered_rows", nullptr));
    if (!r) return nullptr;
    if (self->unsaved_nrows >= self->nrowsinbuf)
      return ax::raise_exc(PyExc_RuntimeError, "the append buffer is full and could not be flushed");
  }
  char* w = PyArray_BYTES((PyArrayObject*)self->wrec);
  memcpy(record(self->iobuf, self->unsaved_nrows, self->row_stride), w, (size_t)self->rowsize);
  memcpy(w, PyArray_BYTES((PyArrayObject*)self->wreccpy), (size_t)self->rowsize);
  self->unsaved_nrows++;
  if (self->unsaved_nrows == self->nrowsinbuf) {
    ax::Ref r(PyObject_CallMethod(o, "_flush_buffered_rows", nullptr));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* flush_buffered_rows(PyObject* o, PyObject*) {
  auto* self = (RowObject*)o;
  // Rows being written by another thread count until written: a flush that sees none has
  // nothing to wait for.
  if (self->unsaved_nrows <= 0) Py_RETURN_NONE;
  if (!may_flush_now(self)) Py_RETURN_NONE;  // left for later
  CursorHold hold(self, CursorHold::kNest, kHeldFlush);
  if (!hold) return nullptr;
  forget_inherited_rows(self);
  // The rows written are those staged now, and only they are taken off afterwards.
  const int64_t n = self->unsaved_nrows;
  if (n <= 0) Py_RETURN_NONE;
  ax::Ref table(get_table(self));
  ax::Ref r(table ? PyObject_CallMethod(table.get(), "_save_buffered_rows", "OL", self->iobuf, (long long)n)
                  : nullptr);
  if (!r) return nullptr;
  self->unsaved_nrows = keep_after(self->iobuf, n, self->unsaved_nrows, self->row_stride);
  Py_RETURN_NONE;
}

PyObject* get_unsaved_nrows(PyObject* o, PyObject*) {
  auto* self = (RowObject*)o;
  return PyLong_FromLongLong(self->staged_in == ax_fork_generation() ? self->unsaved_nrows : 0);
}

PyObject* row_update(PyObject* o, PyObject*) {
  auto* self = (RowObject*)o;
  if (self->readonly) return readonly_error();
  // Staged without the lock while nobody else works on the cursor, the staging arrays exist
  // and keep room; making them, or the update that fills them (and flushes), holds it.
  std::optional<CursorHold> hold;
  if (self->busy || self->update_coords == Py_None || self->iobufcpy == Py_None || self->update_masks == Py_None ||
      self->nupdated + 1 >= self->nrowsinbuf || self->staged_in != ax_fork_generation()) {
    hold.emplace(self, CursorHold::kNest, kHeldOwn);
    if (!*hold) return nullptr;
    forget_inherited_rows(self);
  }
  if (!self->iterating)
    return ax::raise_exc(PyExc_NotImplementedError,
                         "You are only allowed to update rows through the Row.update() method if you are in "
                         "the middle of a table iterator.");
  if (self->bufrow < 0 || self->bufrow >= self->nrowsinbuf) return not_positioned();
  if (self->ntime64 && check_times(self, record(self->iobuf, self->bufrow, self->row_stride)) < 0) return nullptr;
  if (self->update_coords == Py_None || self->iobufcpy == Py_None || self->update_masks == Py_None) {
    // The staging arrays are all made before any is kept.
    ax::Ref np(ax::global("np"));
    ax::Ref st(np ? ax::global("SizeType") : nullptr);
    ax::Ref empty(st ? getattr(np.get(), "empty") : nullptr);
    ax::Ref args(empty ? PyTuple_New(0) : nullptr);
    ax::Ref kw(args ? Py_BuildValue("{s:L,s:O}", "shape", (long long)self->nrowsinbuf, "dtype", st.get()) : nullptr);
    ax::Ref uc(kw ? PyObject_Call(empty.get(), args.get(), kw.get()) : nullptr);
    // Row numbers are stored straight into it, one 64-bit integer each.
    if (!uc || !ax::checked_buffer(uc.get(), {.name = "the staged row numbers", .write = true, .type = NPY_INT64,
                                              .items = (uint64_t)self->nrowsinbuf}))
      return nullptr;
    ax::Ref cp(PyObject_CallMethod(self->iobuf, "copy", nullptr));
    if (!cp) return nullptr;
    // Staged records are copied in as raw bytes at the buffer's stride.
    if (!checked_records(self, cp.get(), "the copy of the row buffer", self->nrowsinbuf, true, true)) return nullptr;
    // One byte per byte of each staged record, at the record size (the copy is contiguous).
    if (self->row_stride != self->rowsize)
      return ax::raise_exc(PyExc_ValueError, "the row buffer's records are not contiguous");
    npy_intp dims[2] = {(npy_intp)self->nrowsinbuf, (npy_intp)self->rowsize};
    ax::Ref masks(PyArray_ZEROS(2, dims, NPY_UINT8, 0));
    if (!masks) return nullptr;
    put(self->update_coords, uc.release());
    put(self->iobufcpy, cp.release());
    put(self->update_masks, masks.release());
  }
  if (self->nupdated < 0 || self->nupdated >= self->nrowsinbuf)
    return ax::raise_exc(PyExc_IndexError, "the update buffer is full");
  ((npy_int64*)PyArray_DATA((PyArrayObject*)self->update_coords))[self->nupdated] = self->cur_nrow;
  memcpy(record(self->iobufcpy, self->nupdated, self->row_stride), record(self->iobuf, self->bufrow, self->row_stride),
         (size_t)self->rowsize);
  // What of the record the update changes: the keys assigned at this record.
  char* marks = record(self->update_masks, self->nupdated, self->rowsize);
  if (self->assigned != Py_None && self->assigned_row == self->cur_nrow && self->assigned_bufrow == self->bufrow)
    memcpy(marks, PyArray_BYTES((PyArrayObject*)self->assigned), (size_t)self->rowsize);
  else
    memset(marks, 0, (size_t)self->rowsize);
  if (self->nupdated == 0)
    self->staged_changes = self->read_changes;
  else if (self->staged_changes != self->read_changes)
    self->staged_changes = ax::kNoCount;
  self->nupdated++;
  self->seq_caching = 0;
  if (self->nupdated == self->nrowsinbuf) {
    ax::Ref r(PyObject_CallMethod(o, "_flush_mod_rows", nullptr));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* flush_mod_rows(PyObject* o, PyObject*) {
  auto* self = (RowObject*)o;
  // Nothing staged: nothing to write and no column to report.
  if (self->nupdated <= 0) Py_RETURN_NONE;
  if (!may_flush_now(self)) Py_RETURN_NONE;  // left for later
  CursorHold hold(self, CursorHold::kNest, kHeldFlush);
  if (!hold) return nullptr;
  forget_inherited_rows(self);
  // The updates written are those staged now, and only they are taken off afterwards.
  const int64_t n = self->nupdated;
  if (n <= 0) Py_RETURN_NONE;
  ax::Ref table(get_table(self));
  ax::Ref method(table ? getattr(table.get(), AX_NAME("_update_elements")) : nullptr);
  if (!method) return nullptr;
  ax::Ref r;
  if (PyObject_TypeCheck(table.get(), &TableType) && PyCFunction_Check(method.get()) &&
      PyCFunction_GET_SELF(method.get()) == table.get() &&
      PyCFunction_GET_FUNCTION(method.get()) == (PyCFunction)(void (*)(void))&ax::Entry<table_update_elements>::call) {
    // The table's own update writes the bytes the keys assigned, over what the table holds.
    const ChangedBytes only{PyArray_BYTES((PyArrayObject*)self->update_masks), self->staged_changes};
    r = ax::Ref(update_elements(T(table.get()), (hsize_t)n, self->update_coords, self->iobufcpy, &only));
  } else {
    // A redefinition writes the records as it sees fit.
    r = ax::Ref(PyObject_CallFunction(method.get(), "LOO", (long long)n, self->update_coords, self->iobufcpy));
  }
  if (!r) return nullptr;
  const int64_t count = self->nupdated;
  keep_after(self->update_coords, n, count, (int64_t)sizeof(npy_int64));
  keep_after(self->update_masks, n, count, self->rowsize);
  self->nupdated = keep_after(self->iobufcpy, n, count, self->row_stride);
  ax::Ref d(PyObject_CallMethod(table.get(), "_mark_columns_as_dirty", "O", self->modified_cols));
  if (!d) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace rowengine
