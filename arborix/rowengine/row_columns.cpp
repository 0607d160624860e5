// Column reads through the row buffer: _fill_col reads one column (or whole records) of the
// rows start, start + step, ... into the caller's array, window by window of nrowsinbuf rows,
// reading only the windows that hold a selected row.
#include "args.hpp"
#include "row.hpp"

namespace rowengine {
namespace {

PyObject* source_of(RowObject* self, PyObject* field) {
  int truth = PyObject_IsTrue(field);
  if (truth < 0) return nullptr;
  if (!truth) return Py_NewRef(self->iobuf);
  ax::Ref fn(ax::global("get_nested_field"));
  return fn ? PyObject_CallFunctionObjArgs(fn.get(), self->iobuf, field, nullptr) : nullptr;
}

// Positions pos to pos + count - 1 of result = the source's offsets first, first + step, ...
// of the window just read; `got` rows of it hold table rows.
int assign_rows(PyObject* result, int64_t pos, int64_t count, PyObject* src, int64_t first, int64_t step,
                int64_t window_row, int64_t got) {
  int64_t lastoff = clamp64((wide)first + (wide)(count - 1) * step);
  if (std::max(first, lastoff) >= got) {
    // Rows past the table's end: the buffer there holds nothing of theirs. Named is the
    // first of them the read comes to.
    wide off = first;
    if (step > 0 && first < got) off += ((wide)got - first + step - 1) / step * step;
    ax::raise_exc(PyExc_IndexError, "row %lld is past the end of the table", (long long)clamp64(off + window_row));
    return -1;
  }
  int64_t end = lastoff + (step > 0 ? 1 : -1);
  ax::Ref a(PyLong_FromLongLong(first)), b(end >= 0 ? PyLong_FromLongLong(end) : Py_NewRef(Py_None)),
      c(PyLong_FromLongLong(step));
  ax::Ref sl(a && b && c ? PySlice_New(a.get(), b.get(), c.get()) : nullptr);
  ax::Ref part(sl ? PyObject_GetItem(src, sl.get()) : nullptr);
  if (!part) return -1;
  return PySequence_SetSlice(result, (Py_ssize_t)pos, (Py_ssize_t)(pos + count), part.get());
}

// Rows a column read selects: ascending, start, start + step, ... below stop; descending,
// start, start + step, ... while the row minus 1 is above stop, and never below row 0.
int64_t fill_count(int64_t start, int64_t stop, int64_t step) {
  if (step > 0) return ascending_count(start, stop, step);
  if (step == 0 || (wide)start - 1 <= stop) return 0;
  int64_t lowest = std::max<int64_t>(stop + 2, 0);
  return start >= lowest ? clamp64(((wide)start - lowest) / -(wide)step + 1) : 0;
}

// Ascending: windows of nrowsinbuf rows from start; istartb is the buffer position of the
// next selected row.
bool fill_ascending(RowObject* self, PyObject* result, PyObject* src, int64_t start, int64_t stop, int64_t step) {
  int64_t nb = self->nrowsinbuf, got;
  int64_t inrowsread = start, i = start, inext = start, startr = 0, istartb = self->next_bufpos;
  while (i < stop) {
    if (inext >= sat_add(inrowsread, nb)) {
      // Windows without a selected row are passed over unread, all in one move.
      int64_t skip = clamp64(((wide)inext - inrowsread) / nb * nb);
      inrowsread = sat_add(inrowsread, skip);
      i = sat_add(i, skip);
      continue;
    }
    int64_t istopb = std::min(sat_sub(stop, inrowsread), nb);
    int64_t count = istartb < istopb ? (istopb - istartb - 1) / step + 1 : 0;
    if (!read_records(self, i, nb, self->iobuf, &got)) return false;
    inrowsread = sat_add(inrowsread, got);
    if (count > 0 && assign_rows(result, startr, count, src, istartb, step, i, got) < 0) return false;
    istartb = mod_of(istartb, count, step, nb);
    inext = sat_add(inext, step);
    startr += count;
    i = sat_add(i, nb);
  }
  return true;
}

// Descending: windows end at start, start - nb, ...; each selected row is taken from the
// window of that grid that holds it, and windows without one are never read.
bool fill_descending(RowObject* self, PyObject* result, PyObject* src, int64_t start, int64_t stop, int64_t step) {
  int64_t nb = self->nrowsinbuf, got;
  int64_t total = fill_count(start, stop, step), k = 0;
  while (k < total) {
    int64_t row = clamp64((wide)start + (wide)k * step);
    int64_t top = clamp64((wide)start - ((wide)start - row) / nb * nb);
    int64_t first = std::max<int64_t>(0, top - nb + 1);
    int64_t count = std::min(clamp64(((wide)row - first) / -(wide)step + 1), total - k);
    if (!read_records(self, first, nb, self->iobuf, &got)) return false;
    if (assign_rows(result, k, count, src, row - first, step, first, got) < 0) return false;
    k += count;
  }
  return true;
}

}  // namespace

PyObject* row_fill_col(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5];
  if (!ax::parse_args("_fill_col", args, nargs, kwnames, {"result", "start", "stop", "step", "field"}, 5, a))
    return nullptr;
  PyObject *result = a[0], *field = a[4];
  int64_t start, stop, step;
  if (!range_args(a + 1, &start, &stop, &step)) return nullptr;
  auto* self = (RowObject*)o;
  // The whole read holds the cursor: its buffer is refilled window by window.
  CursorHold hold(self, CursorHold::kStep, kHeldStep);
  if (!hold) return nullptr;
  int64_t nb = self->nrowsinbuf;
  // Every window must advance, or the call would never end.
  if (nb <= 0) return ax::raise_exc(PyExc_ValueError, "nrowsinbuf must be at least 1");
  // The column's view: the buffer is refilled in place, so one view serves every window.
  ax::Ref src(source_of(self, field));
  if (!src || !array_value(src.get())) return nullptr;
  // result is checked before anything is read: one element per selected row and cell item.
  int64_t nsel = fill_count(start, stop, step);
  uint64_t per_row = nb > 0 ? (uint64_t)PyArray_SIZE((PyArrayObject*)src.get()) / (uint64_t)nb : 1, items = 0;
  if (!ax::mul_u64((uint64_t)nsel, per_row, &items))
    return ax::raise_exc(PyExc_ValueError, "result cannot hold %lld selected rows", (long long)nsel);
  if (!ax::checked_buffer(result, {.name = "result", .write = true, .items = items, .exact = nsel > 0}))
    return nullptr;
  ax::Ref r(self->vtab->_init_loop(self, start, stop, step, Py_None, Py_None));
  bool ok = (bool)r;
  if (ok) {
    // The range as asked: the set-up's own bound on an iteration (the rows the table holds)
    // must not shorten a read whose result was sized for it.
    if (step > 0 && start < stop)
      ok = fill_ascending(self, result, src.get(), start, stop, step);
    else if (step < 0)
      ok = fill_descending(self, result, src.get(), start, stop, step);
  }
  // Failed or not, the column read is over: the Row is idle again, not left in an
  // iteration without a record.
  end_iteration(self);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace rowengine
