// Row iteration: by range (ascending or descending), by condition over each buffer, by
// coordinates and by chunk map, set up by _init_loop (row_loop.cpp) and ended by
// _finish_riterator.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "args.hpp"
#include "row.hpp"
#include "changes.hpp"
#include "table.hpp"

namespace rowengine {

TableObject* get_native_table(RowObject* self, ax::Ref& holder) {
  holder = ax::Ref(get_table(self));
  if (!holder) return nullptr;
  return (TableObject*)value_of_class(holder.get(), &TableType, "arborix.rowengine.Table");
}

PyObject* read_records(RowObject* self, int64_t start, int64_t n, PyObject* recarr, int64_t* got) {
  ax::Ref table(get_table(self));
  if (table) self->read_changes = ax::change_count(table.get());
  ax::Ref first(table ? PyLong_FromLongLong(start) : nullptr);
  ax::Ref count(first ? PyLong_FromLongLong(n) : nullptr);
  ax::Ref r(count ? call_method(table.get(), AX_NAME("_read_records"), first.get(), count.get(), recarr) : nullptr);
  if (!r) return nullptr;
  int32_t k;
  if (!ax::to_int32(r.get(), &k)) return nullptr;
  *got = k;
  return Py_None;
}

void end_iteration(RowObject* self) {
  self->iterating = 0;
  self->seq_caching = 0;
  put(self->seq_list, Py_NewRef(Py_None));
  put(self->seq_key, Py_NewRef(Py_None));
}

namespace {

// --- the condition over a buffer ------------------------------------------------------------

// call_on_recarr over `recarr`, as a one-byte-per-record array of at least n elements.
PyObject* evaluate_condition(RowObject* self, PyObject* recarr, int64_t n) {
  if (PyObject_Length(self->condition_kwargs) < 0) {
    PyErr_Clear();
    return ax::raise_exc(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                         Py_TYPE(self->condition_kwargs)->tp_name);
  }
  // The keywords go to the call as a dict of its own (none when there are none).
  ax::Ref kw;
  if (!PyDict_CheckExact(self->condition_kwargs) || PyDict_GET_SIZE(self->condition_kwargs) != 0) {
    kw = ax::Ref(PyDict_New());
    if (!kw || PyDict_Merge(kw.get(), self->condition_kwargs, 1) < 0) return nullptr;
  }
  ax::Ref fn(ax::global(AX_NAME("call_on_recarr")));
  ax::Ref args(fn ? PyTuple_Pack(3, self->condition, self->condition_args, recarr) : nullptr);
  ax::Ref mask(args ? PyObject_Call(fn.get(), args.get(), kw.get()) : nullptr);
  if (!mask || !array_value(mask.get())) return nullptr;
  // One byte per record read is what the per-row test relies on: more results than records
  // (one per element of a shaped column, say) would pick rows by the wrong bytes.
  ax::Ref bytes(PyArray_FROM_OTF(mask.get(), NPY_BOOL, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!bytes) return nullptr;
  if (PyArray_SIZE((PyArrayObject*)bytes.get()) != n)
    return ax::raise_exc(PyExc_ValueError, "the condition gave %zd results for %lld rows",
                         (Py_ssize_t)PyArray_SIZE((PyArrayObject*)bytes.get()), (long long)n);
  return bytes.release();
}

// The position of the first byte of p[q, end) that is not zero, or end: sixty-four bytes
// at a time while they are all zero, then sixteen.
int64_t first_set(const char* p, int64_t q, int64_t end) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  auto at = [&](int64_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
  for (; q + 64 <= end; q += 64) {
    __m128i any = _mm_or_si128(_mm_or_si128(at(q), at(q + 16)), _mm_or_si128(at(q + 32), at(q + 48)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xffff) break;
  }
  for (; q + 16 <= end; q += 16) {
    const int set = _mm_movemask_epi8(_mm_cmpeq_epi8(at(q), zero)) ^ 0xffff;
    if (set) return q + __builtin_ctz((unsigned)set);
  }
#endif
  for (; q < end; q++)
    if (p[q]) return q;
  return end;
}

// Whether a mask (a contiguous bool array, as evaluate_condition gives) selects any row.
bool any_set(PyObject* mask) {
  const npy_intp n = PyArray_SIZE((PyArrayObject*)mask);
  return first_set(PyArray_BYTES((PyArrayObject*)mask), 0, n) < n;
}

// Moves the cursor of a condition iteration over the rows of the current buffer, from
// next_index on, as one step at a time would: up to and onto the first row its mask
// selects (true), or past every row left in the buffer and the range (false). Rows passed
// over cost a byte test each, nothing more.
bool pass_unselected(RowObject* self) {
  const int64_t step = self->step;
  const char* mask = self->mask_data;
  const int64_t mask_len = mask ? (int64_t)PyArray_SIZE((PyArrayObject*)self->mask) : 0;
  if (step == 1 && self->next_index < self->read_end && self->next_index < self->stop) {
    // Rows next_index .. end-1 lie in the buffer and the range; mask bytes from `first` on.
    const int64_t left = std::min(self->read_end, self->stop) - self->next_index;
    const int64_t first = sat_add(self->maskpos, 1);
    int64_t q = std::max<int64_t>(first, 0);
    const int64_t q_end = std::min<int64_t>(mask_len, (int64_t)std::min<wide>((wide)first + left, INT64_MAX));
    q = first_set(mask, q, std::max(q, q_end));
    const bool found = q < q_end;
    const int64_t taken = found ? q - first + 1 : left;
    self->bufrow = sat_add(self->bufrow, taken);
    self->cur_nrow = self->next_index + taken - 1;
    self->next_index += taken;
    self->maskpos = sat_add(self->maskpos, taken);
    return found;
  }
  // Other steps: one row at a time, as long as the rows lie in the buffer and the range.
  do {
    self->bufrow = sat_add(self->bufrow, step);
    self->cur_nrow = self->next_index;
    self->next_index = sat_add(self->next_index, step);
    self->maskpos = sat_add(self->maskpos, step);
    if (self->maskpos >= 0 && mask && self->maskpos < mask_len && mask[self->maskpos]) return true;
  } while (self->next_index < self->read_end && self->next_index < self->stop);
  return false;
}

// --- chunk map -------------------------------------------------------------------------------

// A NumPy array of `dtype` made by numpy.<fn>(arg, dtype=dtype).
PyObject* np_make(const char* fn, PyObject* arg, const char* dtype) {
  ax::Ref np(ax::global("np"));
  ax::Ref f(np ? getattr(np.get(), fn) : nullptr);
  ax::Ref args(f ? PyTuple_Pack(1, arg) : nullptr);
  ax::Ref kw(args ? Py_BuildValue("{s:s}", "dtype", dtype) : nullptr);
  ax::Ref r(kw ? PyObject_Call(f.get(), args.get(), kw.get()) : nullptr);
  if (!r || !array_value(r.get())) return nullptr;
  return r.release();
}

// Buffers that lie wholly before start are passed over, all in one move.
void pass_buffers_before_start(RowObject* self) {
  int64_t nb = self->nrowsinbuf;
  if (sat_add(self->read_end, nb) >= self->start) return;
  int64_t skip = clamp64(((wide)self->start - self->read_end - 1) / nb * nb);
  self->next_index = sat_add(self->next_index, skip);
  self->read_end = sat_add(self->read_end, skip);
}

// Fills iobuf with the chunks the map marks, from read_end on, up to chunks_per_buf of them
// or the end of the range, and coords_buf with their row numbers; *n receives the rows read.
bool load_mapped_chunks(RowObject* self, TableObject* t, int64_t* n) {
  int64_t nb = self->nrowsinbuf, cs = self->chunksize;
  int64_t nchunk = floor_div(self->read_end, cs);
  ax::Ref csz(PyLong_FromLongLong(cs));
  ax::Ref offsets(csz ? np_make("arange", csz.get(), "int64") : nullptr);
  ax::Ref nbo(offsets ? PyLong_FromLongLong(nb) : nullptr);
  PyObject* cb = nbo ? np_make("empty", nbo.get(), "int64") : nullptr;
  if (!cb) return false;
  put(self->coords_buf, cb);
  self->coords_buf_data = PyArray_BYTES((PyArrayObject*)cb);
  auto* rows = (int64_t*)self->coords_buf_data;
  int64_t k = 0;
  *n = 0;
  do {
    if (nchunk >= self->nchunks) {
      // No chunk is left: nothing beyond can be selected.
      self->read_end = std::max(self->read_end, self->stop);
      break;
    }
    if (self->chunkmap_data[nchunk]) {
      // The rows of the chunk, counted from its own first row.
      int64_t first = clamp64((wide)nchunk * cs);
      for (int64_t j = 0; j < cs; j++) rows[k * cs + j] = sat_add(first, j);
      k++;
      int64_t got = ((TableVtab*)t->base.vtab)->_read_chunk(t, (hsize_t)nchunk, (PyArrayObject*)self->iobuf, (k - 1) * cs);
      if (PyErr_Occurred()) return false;
      // Rows appended to the last chunk since the iteration began are not its rows.
      *n += std::min(got, std::max<int64_t>(0, sat_sub(self->nrows, first)));
    }
    self->read_end = clamp64(((wide)nchunk + 1) * cs);
    if (self->read_end > self->stop) {
      self->read_end = self->stop;
      break;
    }
    nchunk++;
  } while (k != self->chunks_per_buf);
  return true;
}

// The first n records of iobuf converted and tested by the condition; the records it selects
// are moved to the front of iobuf and their row numbers kept in selected_rows.
bool select_rows(RowObject* self, int64_t n) {
  ax::Ref recarr(PySequence_GetSlice(self->iobuf, 0, (Py_ssize_t)n));
  if (!recarr || !array_value(recarr.get())) return false;
  if (n > 0) {
    ax::Ref table(get_table(self));
    ax::Ref r(table ? PyObject_CallMethod(table.get(), "_convert_types", "OLi", recarr.get(), (long long)n, 1)
                    : nullptr);
    if (!r) return false;
  }
  PyObject* mask = evaluate_condition(self, recarr.get(), n);
  if (!mask) return false;
  put(self->mask, mask);
  self->mask_data = PyArray_BYTES((PyArrayObject*)mask);
  ax::Ref m(PySequence_GetSlice(mask, 0, (Py_ssize_t)n));
  ax::Ref first(m ? PySequence_GetSlice(self->coords_buf, 0, (Py_ssize_t)n) : nullptr);
  ax::Ref sel(first ? PyObject_GetItem(first.get(), m.get()) : nullptr);
  if (!sel || !array_value(sel.get())) return false;
  ax::Ref selc(PyArray_FROM_OTF(sel.get(), NPY_INT64, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!selc) return false;
  int64_t nsel = PyArray_SIZE((PyArrayObject*)selc.get());
  ax::Ref recs(PyObject_GetItem(recarr.get(), m.get()));
  if (!recs || PySequence_SetSlice(recarr.get(), 0, (Py_ssize_t)nsel, recs.get()) < 0) return false;
  put(self->selected_rows, selc.release());
  self->selected_rows_data = PyArray_BYTES((PyArrayObject*)self->selected_rows);
  self->nselected = nsel;
  self->bufrow = -1;
  return true;
}

// The selected rows added to seq_list while they stay below the limit; past it the
// sequence is not cached at all.
bool collect_for_seq_cache(RowObject* self) {
  if (!self->seq_caching) return true;
  if ((int64_t)PyList_Size(self->seq_list) + self->nselected < self->seq_limit) {
    ax::Ref items(PySequence_List(self->selected_rows));
    if (!items) return false;
    Py_ssize_t len = PyList_GET_SIZE(self->seq_list);
    return PyList_SetSlice(self->seq_list, len, len, items.get()) >= 0;
  }
  put(self->seq_list, Py_NewRef(Py_None));
  self->seq_caching = 0;
  return true;
}

bool refill_chunkmap(RowObject* self) {
  pass_buffers_before_start(self);
  ax::Ref holder;
  TableObject* t = get_native_table(self, holder);
  if (t) self->read_changes = ax::change_count((PyObject*)t);
  int64_t n = 0;
  const int64_t read_end = self->read_end, next_index = self->next_index;
  if (t && load_mapped_chunks(self, t, &n) && select_rows(self, n) && collect_for_seq_cache(self)) return true;
  // A refill that failed (its condition raised, say) is made again by the next step,
  // rather than its chunks being passed over with none of their rows looked at.
  self->read_end = read_end;
  self->next_index = next_index;
  self->nselected = 0;
  self->bufrow = -1;
  return false;
}

// --- coordinates -----------------------------------------------------------------------------

// The row numbers at the `count` positions first, first + step, ... of the coordinates
// (step >= 1, count >= 1), as a new uint64 array. Positions below 0 or past the sequence are
// refused rather than counted from its end; so are row numbers that are not integers or are
// negative (a cast to uint64 would truncate or wrap them into other rows).
PyObject* coords_window(RowObject* self, int64_t first, int64_t count, int64_t step) {
  int64_t last = clamp64((wide)first + (wide)(count - 1) * step);
  if (first < 0 || last == INT64_MAX)
    return ax::raise_exc(PyExc_IndexError, "coordinate positions %lld to %lld are out of range", (long long)first,
                         (long long)last);
  ax::Ref a(PyLong_FromLongLong(first)), b(PyLong_FromLongLong(last + 1)), c(PyLong_FromLongLong(step));
  ax::Ref sl(a && b && c ? PySlice_New(a.get(), b.get(), c.get()) : nullptr);
  ax::Ref part(sl ? PyObject_GetItem(self->coords, sl.get()) : nullptr);
  ax::Ref np(part ? ax::global("np") : nullptr);
  ax::Ref copy(np ? PyObject_CallMethod(np.get(), "array", "O", part.get()) : nullptr);
  PyObject* arr = copy ? ax::row_numbers(copy.get(), ax::BufSpec{"coords"}).release() : nullptr;
  if (arr && PyArray_SIZE((PyArrayObject*)arr) != count) {
    Py_DECREF(arr);
    return ax::raise_exc(PyExc_IndexError, "coordinate positions %lld to %lld are out of range", (long long)first,
                         (long long)last);
  }
  return arr;
}

// The rows of a window of coordinates (stolen) read into iobuf through the table's
// _read_elements; *got receives the rows read.
bool read_window(RowObject* self, PyObject* cb, int64_t* got) {
  put(self->coords_buf, cb);
  self->coords_buf_data = PyArray_BYTES((PyArrayObject*)cb);
  ax::Ref table(get_table(self));
  if (table) self->read_changes = ax::change_count(table.get());
  ax::Ref r(table ? PyObject_CallMethod(table.get(), "_read_elements", "OO", cb, self->iobuf) : nullptr);
  int32_t g;
  if (!r || !ax::to_int32(r.get(), &g)) return false;
  *got = g;
  return true;
}

}  // namespace

namespace {
// The end of the iteration, which calls out: deferred in a step's first try.
PyObject* finish(RowObject* self) { return may_call_out(self) ? self->vtab->_finish_riterator(self) : deferred(); }
}  // namespace

PyObject* next_indexed(RowObject* self) {
  if (self->next_index >= self->stop) return finish(self);
  for (;;) {
    if (self->next_index >= self->read_end) {
      if (!may_call_out(self)) return deferred();
      if (!refill_chunkmap(self)) return nullptr;
    }
    self->bufrow++;
    if (self->bufrow >= self->nselected) {
      self->bufrow--;
      self->next_index = self->read_end;
      if (self->next_index >= self->stop) return finish(self);
      continue;
    }
    self->cur_nrow = ((int64_t*)self->selected_rows_data)[self->bufrow];
    if (!self->range_filter ||
        (self->start <= self->cur_nrow && self->cur_nrow < self->stop &&
         (self->step < 2 || ((wide)self->cur_nrow - self->start) % self->step == 0))) {
      self->next_index = sat_add(self->cur_nrow, 1);
      return Py_NewRef((PyObject*)self);
    }
    self->next_index = sat_add(self->next_index, 1);
    if (self->next_index >= self->stop) return finish(self);
  }
}

PyObject* next_coords(RowObject* self) {
  int64_t nb = self->nrowsinbuf, step = self->step;
  if (step > 0) {
    for (;;) {
      if (self->next_index >= self->stop) return finish(self);
      if (self->next_index < self->read_end) break;
      if (!may_call_out(self)) return deferred();
      // The window starts at the next position on the grid start + k*step, so every
      // position of the grid is visited, nrowsinbuf of them per read.
      if (nb <= 0) return zero_division();
      int64_t count = std::min(nb, ascending_count(self->next_index, self->stop, step));
      PyObject* cb = coords_window(self, self->next_index, count, step);
      if (!cb) return nullptr;
      self->bufrow = -1;
      int64_t got;
      if (!read_window(self, cb, &got)) return nullptr;
      self->read_end = clamp64((wide)self->next_index + (wide)count * step);
      if (got > 0) break;
      self->next_index = self->read_end;  // nothing read: the window is passed over
    }
    self->bufrow++;
    self->cur_nrow = (int64_t)((uint64_t*)self->coords_buf_data)[self->bufrow];
    self->next_index = sat_add(self->next_index, self->abs_step);
    return Py_NewRef((PyObject*)self);
  }
  // Going down, positions below 0 do not exist, whatever the stop.
  if (self->next_index <= self->stop || self->next_index < 0) return finish(self);
  if (nb <= 0) return zero_division();
  if ((wide)self->next_index <= (wide)self->start - self->read_end) {  // below the rows read so far
    if (!may_call_out(self)) return deferred();
    int64_t low = std::max<int64_t>(0, self->next_index - nb + 1);
    PyObject* cb = coords_window(self, low, self->next_index - low + 1, 1);
    int64_t got;
    if (!cb || !read_window(self, cb, &got)) return nullptr;
    self->read_end = sat_add(self->read_end, nb);
    self->bufrow = PyArray_SIZE((PyArrayObject*)cb) - 1;
  } else {
    int64_t len = PyArray_SIZE((PyArrayObject*)self->coords_buf);
    if (len == 0) return zero_division();
    self->bufrow = floor_mod(self->bufrow + step, len);
  }
  self->cur_nrow = (int64_t)((uint64_t*)self->coords_buf_data)[self->bufrow];
  self->next_index = sat_add(self->next_index, step);
  return Py_NewRef((PyObject*)self);
}

PyObject* next_general(RowObject* self) {
  int64_t nb = self->nrowsinbuf, step = self->step;
  if (step > 0) {
    int64_t next = sat_add(self->cur_nrow, step);
    self->next_index = next;
    if (next >= self->stop) return finish(self);
    if (next >= self->read_end) {
      if (!may_call_out(self)) return deferred();
      if (nb <= 0) return zero_division();
      self->read_end = window_of(self->read_end, next, nb);
      self->bufvalid = std::min(sat_sub(self->stop, self->read_end), nb);
      self->bufrow = self->next_bufpos - step;
      int64_t got;
      if (!read_records(self, self->read_end, nb, self->iobuf, &got)) return nullptr;
      self->read_end = sat_add(self->read_end, got);
      // A table that shrank under the cursor: no record to show.
      if (next >= self->read_end) return finish(self);
    }
    self->bufrow = sat_add(self->bufrow, step);
    self->cur_nrow = next;
    if (sat_add(self->bufrow, step) >= self->bufvalid) {
      if (nb == 0) return zero_division();
      self->next_bufpos = mod_of(self->bufrow, 1, step, nb);
    }
    self->next_index = sat_add(next, step);
    return Py_NewRef((PyObject*)self);
  }
  if (step < 0) {
    self->bufvalid = -1;
    int64_t next = self->next_index;
    // Going down, rows below 0 do not exist, whatever the stop.
    if (next <= self->stop || next - 1 <= self->stop || next < 0) return finish(self);
    if (nb <= 0) return zero_division();
    if ((wide)next <= (wide)self->start - self->read_end) {  // below the rows read so far
      if (!may_call_out(self)) return deferred();
      // The window ending at next, shortened at the start of the table.
      int64_t first = std::max<int64_t>(0, next - nb + 1);
      int64_t got;
      if (!read_records(self, first, nb, self->iobuf, &got)) return nullptr;
      self->read_end = sat_add(self->read_end, nb);
      if (next - first >= got) {  // the table ends below next: no record to show
        self->bufrow = -1;
        return finish(self);
      }
      self->bufrow = next - first;
    } else {
      self->bufrow = floor_mod(self->bufrow + step, nb);
    }
    self->cur_nrow = next;
    self->next_index = sat_add(next, step);
    return Py_NewRef((PyObject*)self);
  }
  Py_RETURN_NONE;  // unreachable: _iter refuses a step of 0
}

PyObject* next_inkernel(RowObject* self) {
  int64_t nb = self->nrowsinbuf, step = self->step;
  if (nb <= 0) return zero_division();
  self->next_index = sat_add(self->cur_nrow, step);
  for (;;) {
    if (self->next_index >= self->stop) return finish(self);
    if (self->next_index >= self->read_end) {
      if (!may_call_out(self)) return deferred();
      self->read_end = window_of(self->read_end, self->next_index, nb);
      self->bufvalid = std::min(sat_sub(self->stop, self->read_end), nb);
      self->bufrow = self->next_bufpos - step;
      int64_t got;
      if (!read_records(self, self->next_index, nb, self->iobuf, &got)) return nullptr;
      if (got < 0) return ax::raise_exc(PyExc_OverflowError, "can't convert negative value to hsize_t");
      // Nothing at next_index: the table ends before it, and so does the iteration.
      if (got == 0) return finish(self);
      // The buffer counts as read only once its condition is known: a condition that fails
      // leaves next_index past read_end, so the next step reads and tests these rows again
      // instead of testing them against the previous buffer's mask.
      ax::Ref view(PySequence_GetSlice(self->iobuf, 0, (Py_ssize_t)got));
      if (!view) return nullptr;
      PyObject* bytes = evaluate_condition(self, view.get(), got);
      if (!bytes) return nullptr;
      const bool hit = any_set(bytes);
      put(self->mask, bytes);
      self->mask_data = PyArray_BYTES((PyArrayObject*)self->mask);
      self->read_end = sat_add(self->read_end, got);
      self->maskpos = -step;
      if (!hit) {
        if (step < nb) {
          // nrowsinbuf rows on, then back onto the grid start + k*step
          wide n = (wide)self->next_index + nb;
          if (step >= 2) {
            wide r = (n - self->start) % step;
            n -= r < 0 ? r + step : r;
          }
          self->next_index = clamp64(n);
        } else {
          self->next_index = sat_add(self->next_index, step);
        }
        continue;
      }
    }
    if (pass_unselected(self)) return Py_NewRef((PyObject*)self);
  }
}

PyObject* finish_riterator(RowObject* self) {
  ax::Ref holder;
  if (!get_native_table(self, holder)) return nullptr;
  PyObject *c1 = PyDict_New(), *c2 = c1 ? PyDict_New() : nullptr;
  if (!c2) {
    Py_XDECREF(c1);
    return nullptr;
  }
  put(self->iobuf_field_cache, c1);
  put(self->wrec_field_cache, c2);
  // The write record keeps the last current record.
  if (self->bufrow >= 0 && self->bufrow < self->nrowsinbuf) {
    ax::Ref rec(PySequence_GetItem(self->iobuf, (Py_ssize_t)self->bufrow));
    ax::Ref all(rec ? PySlice_New(nullptr, nullptr, nullptr) : nullptr);
    if (!all || PyObject_SetItem(self->wrec, all.get(), rec.get()) < 0) return nullptr;
  }
  if (self->seq_caching) {
    ax::Ref table(get_table(self));
    ax::Ref cache(table ? getattr(table.get(), "_seqcache") : nullptr);
    if (!cache || !value_of_class(cache.get(), recency_api.ObjectCacheType, "arborix.recency.ObjectCache"))
      return nullptr;
    // The rows collected answer for the query only when the table did not change while it ran.
    if (ax::change_count(table.get()) == self->loop_changes) {
      auto* oc = (ObjectCacheObject*)cache.get();
      Py_ssize_t n = PyList_Size(self->seq_list);
      objectcache_vtab_of(oc)->setitem_(oc, self->seq_key, self->seq_list, 8 * (int64_t)n);
      if (PyErr_Occurred()) return nullptr;
    }
  }
  end_iteration(self);
  if (self->nupdated > 0) {
    OwnWrites own(self);
    ax::Ref r(PyObject_CallMethod((PyObject*)self, "_flush_mod_rows", nullptr));
    if (!r) return nullptr;
  }
  PyObject* mc = PySet_New(nullptr);
  if (!mc) return nullptr;
  put(self->modified_cols, mc);
  PyErr_SetNone(PyExc_StopIteration);
  return nullptr;
}

namespace {

PyObject* step(RowObject* self) {
  if (!self->iterating) return nullptr;
  if (self->use_chunkmap) return self->vtab->__next__indexed(self);
  if (self->coords != Py_None) return self->vtab->__next__coords(self);
  if (self->has_condition) return self->vtab->__next__inkernel(self);
  return self->vtab->__next__general(self);
}

}  // namespace

PyObject* row_next(PyObject* o) {
  auto* self = (RowObject*)o;
  if (!self->busy) {
    PyObject* r = step(self);
    if (r != deferred()) return r;
  }
  CursorHold hold(self, CursorHold::kStep, kHeldStep);
  if (!hold) return nullptr;
  return step(self);
}


PyObject* row_iter(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[5] = {nullptr, nullptr, nullptr, Py_None, Py_None};
  if (!ax::parse_args("_iter", args, nargs, kwnames, {"start", "stop", "step", "coords", "chunkmap"}, 0, a))
    return nullptr;
  PyObject *coords = a[3], *chunkmap = a[4];
  auto* self = (RowObject*)o;
  CursorHold hold(self, CursorHold::kStep, kHeldStep);
  if (!hold) return nullptr;
  int64_t start = 0, stop = 0, step = 1;
  if (!range_args(a, &start, &stop, &step)) {
    if (coords == Py_None) drop_loop_requests(self);
    return nullptr;
  }
  ax::Ref r(self->vtab->_init_loop(self, start, stop, step, coords, chunkmap));
  // Condition iteration walks forwards only; any other step would never end.
  if (r && self->has_condition && !self->use_chunkmap && coords == Py_None && step < 0) {
    ax::raise_exc(PyExc_ValueError, "a condition needs a positive step");
    r = ax::Ref();
  }
  if (!r) {
    // A refused set-up starts no iteration: the Row stays idle, so appends and field
    // access go on as before instead of meeting an iteration that has no record.
    end_iteration(self);
    if (coords == Py_None) drop_loop_requests(self);
    return nullptr;
  }
  return PyObject_GetIter(o);
}

}  // namespace rowengine
