// The set-up of a row iteration (_init_loop): the range, the coordinates, and what the table
// asks of the loop (a condition, a chunk map, a key for the sequence cache), taken from the
// table before the first step.
#include "args.hpp"
#include "row.hpp"
#include "changes.hpp"
#include "table.hpp"

namespace rowengine {

namespace {

// --- set-up ------------------------------------------------------------------------------

// Appended rows wait in the I/O buffer, which every iteration and every column read
// refills: they go to the table before it is reused, so none is overwritten. Appends are
// refused during an iteration, so none can wait once the buffer is in use.
bool flush_before_reading(RowObject* self) {
  if (self->unsaved_nrows <= 0) return true;
  OwnWrites own(self);
  ax::Ref r(PyObject_CallMethod((PyObject*)self, "_flush_buffered_rows", nullptr));
  if (!r) return false;
  if (self->unsaved_nrows <= 0) return true;
  ax::raise_exc(PyExc_RuntimeError, "the appended rows could not be flushed before reading");
  return false;
}

// The range and the cursor before the first step, going up or down.
void start_range(RowObject* self, int64_t start, int64_t stop, int64_t step, PyObject* coords) {
  self->iterating = 1;
  self->start = start;
  self->stop = stop;
  self->step = step;
  put(self->coords, Py_NewRef(coords));
  self->next_bufpos = 0;
  // Every iteration starts with nothing collected for the sequence cache: a key and rows
  // left by an abandoned iteration must not be stored by this one.
  self->seq_caching = 0;
  put(self->seq_list, Py_NewRef(Py_None));
  put(self->seq_key, Py_NewRef(Py_None));
  // No key is assigned at any record yet.
  self->assigned_row = self->assigned_bufrow = -1;
  // No record is current before the first step (going down as going up): the end of an
  // iteration that showed none leaves the write record as it was, instead of copying into it
  // a buffer record that was never shown (stale, or never filled).
  self->bufrow = -1;
  if (step > 0) {
    self->read_end = start;
  } else if (step < 0) {
    self->read_end = 0;
    self->next_index = start;
  }
  self->cur_nrow = sat_sub(start, step);
  self->has_condition = 0;
  self->use_chunkmap = 0;
}

// The direct chunk reads need the chunk addresses of the rows the table holds now. Nothing
// is filled (the readers look each chunk up), so no lock is taken for it.
bool prepare_direct_reads(RowObject* self, TableObject* t, PyObject* table) {
  if (!t->blosc2_support_read) return true;
  ax::Ref cs(getattr(table, "chunkshape"));
  ax::Ref c0(cs ? PySequence_GetItem(cs.get(), 0) : nullptr);
  int64_t c;
  if (!c0 || !ax::to_int64(c0.get(), &c)) return false;
  if (c == 0) {
    zero_division();
    return false;
  }
  int64_t n = floor_div(self->nrows, c) + (floor_mod(self->nrows, c) != 0 ? 1 : 0);
  if (n < 0) {
    ax::raise_exc(PyExc_OverflowError, "can't convert negative value to hsize_t");
    return false;
  }
  fill_chunk_addrs(t->base.dataset_id, (hsize_t)n, &t->chunk_op);
  return true;
}

// Coordinate iteration walks positions of the sequence, which ends it going up.
bool start_coords(RowObject* self, PyObject* coords, int64_t start, int64_t stop, int64_t step) {
  if (step > 0) {
    self->read_end = self->next_index = start;
    Py_ssize_t len = PyObject_Length(coords);
    if (len < 0) return false;
    self->stop = std::min<int64_t>(len, stop);
    self->abs_step = step;
  } else if (step < 0) {
    self->abs_step = step == INT64_MIN ? INT64_MAX : -step;
  }
  return true;
}

// What the table asks of the next iteration: a condition, a chunk map (_use_index) and a key
// for the sequence cache. All three are taken and reset on the table before any is looked
// at, so that a request refused below does not stay behind to drive, or be cached by, the
// iteration after it.
struct Requests {
  ax::Ref condition, use_index, seq_key;
};

bool take_requests(PyObject* table, Requests& r) {
  r.condition = ax::Ref(getattr(table, "_where_condition"));
  if (!r.condition) return false;
  r.use_index = ax::Ref(getattr(table, "_use_index"));
  if (!r.use_index) return false;
  r.seq_key = ax::Ref(getattr(table, "_seqcache_key"));
  if (!r.seq_key) return false;
  return PyObject_SetAttrString(table, "_where_condition", Py_None) >= 0 &&
         PyObject_SetAttrString(table, "_use_index", Py_False) >= 0 &&
         PyObject_SetAttrString(table, "_seqcache_key", Py_None) >= 0;
}

// The condition (condition, positional arguments, keyword arguments), when one is asked for.
bool use_condition(RowObject* self, PyObject* wc) {
  int truth = PyObject_IsTrue(wc);
  if (truth <= 0) return truth == 0;
  ax::Ref seq(PySequence_Fast(wc, "the condition must be a sequence of three items"));
  if (!seq) return false;
  if (PySequence_Fast_GET_SIZE(seq.get()) != 3) {
    ax::raise_exc(PyExc_ValueError, "the condition must have exactly 3 items, not %zd",
                  PySequence_Fast_GET_SIZE(seq.get()));
    return false;
  }
  self->has_condition = 1;
  put(self->condition, Py_NewRef(PySequence_Fast_GET_ITEM(seq.get(), 0)));
  put(self->condition_args, Py_NewRef(PySequence_Fast_GET_ITEM(seq.get(), 1)));
  put(self->condition_kwargs, Py_NewRef(PySequence_Fast_GET_ITEM(seq.get(), 2)));
  return true;
}

// Chunk-map part of the iteration set-up. Null with an error set on failure.
PyObject* setup_chunkmap(RowObject* self, PyObject* chunkmap) {
  int64_t cs = self->chunksize, nb = self->nrowsinbuf;
  if (cs == 0) return ax::raise_exc(PyExc_ValueError, "the table is not chunked: no chunk map applies to it");
  // A refill loads whole chunks into the buffer, one after the other: a buffer that is no
  // whole number of them (or holds none) would have rows loaded past its end, or the rows of
  // a chunk taken for those of another.
  if (floor_mod(nb, cs) != 0 || self->chunks_per_buf < 1)
    return ax::raise_exc(PyExc_ValueError,
                         "a chunk map needs a row buffer of whole chunks: %lld rows per buffer, %lld rows per chunk",
                         (long long)nb, (long long)cs);
  self->use_chunkmap = 1;
  self->read_end = 0;
  self->next_index = 0;
  // The refill reads one byte per chunk straight from the map: a copy of the caller's, checked
  // once made, which nothing but this iteration can change.
  if (!ax::ndarray_arg(chunkmap, "chunkmap")) return nullptr;
  ax::Ref own(PyArray_NewCopy((PyArrayObject*)chunkmap, NPY_CORDER));
  if (!own || !ax::checked_buffer(own.get(), {.name = "chunkmap", .itemsize = 1, .raw = true})) return nullptr;
  // The chunks past the end of a shorter map hold no candidates: a map made before another
  // object (or File) appended rows cannot be told from one that is short, and answers for the
  // chunks it was made for. None past its end is read.
  const int64_t mapped = (int64_t)PyArray_NBYTES((PyArrayObject*)own.get());
  self->nchunks = std::min(floor_div(self->nrows, cs) + (floor_mod(self->nrows, cs) != 0 ? 1 : 0), mapped);
  put(self->chunkmap, own.release());
  self->chunkmap_data = PyArray_BYTES((PyArrayObject*)self->chunkmap);
  self->nselected = nb;
  self->range_filter = (self->start > 0 || self->stop < self->nrows || self->step > 1) ? 1 : 0;
  return Py_None;
}

// A chunk map drives the iteration when the table asks for its index (_use_index).
bool use_chunkmap(RowObject* self, PyObject* use_index, PyObject* chunkmap) {
  int truth = PyObject_IsTrue(use_index);
  if (truth < 0) return false;
  return !truth || setup_chunkmap(self, chunkmap);
}

// With a sequence-cache key the selected rows are collected, up to the file's
// ITERSEQ_MAX_ELEMENTS.
bool use_seq_key(RowObject* self, PyObject* table, PyObject* key) {
  put(self->seq_key, Py_NewRef(key));
  if (key == Py_None) {
    self->seq_caching = 0;
    put(self->seq_list, Py_NewRef(Py_None));
    return true;
  }
  ax::Ref lim(ax::file_param(table, "ITERSEQ_MAX_ELEMENTS"));
  if (!lim || !ax::to_int64(lim.get(), &self->seq_limit)) return false;
  PyObject* l = PyList_New(0);
  if (!l) return false;
  put(self->seq_list, l);
  self->seq_caching = 1;
  return true;
}

// A range argument: a float is truncated towards zero.
bool range_int(PyObject* o, int64_t* out) {
  if (PyFloat_Check(o)) {
    ax::Ref i(PyNumber_Long(o));
    return i && ax::to_int64(i.get(), out);
  }
  return ax::to_int64(o, out);
}

}  // namespace

bool range_args(PyObject* const* a, int64_t* start, int64_t* stop, int64_t* step) {
  if ((a[0] && !range_int(a[0], start)) || (a[1] && !range_int(a[1], stop)) || (a[2] && !range_int(a[2], step)))
    return false;
  // A step of 0 would never move the cursor.
  if (*step == 0) {
    ax::raise_exc(PyExc_ValueError, "the step of an iteration must not be zero");
    return false;
  }
  return true;
}

PyObject* init_loop(RowObject* self, int64_t start, int64_t stop, int64_t step, PyObject* coords,
                    PyObject* chunkmap) {
  ax::Ref holder;
  TableObject* t = get_native_table(self, holder);
  if (!t || !flush_before_reading(self)) return nullptr;
  PyObject* table = holder.get();
  start_range(self, start, stop, step, coords);
  // The rows the table holds as the loop starts, whichever object wrote them: what the table
  // kept of them at an older count is dropped first.
  Stored seen;
  if (!follow_stored(table, &seen)) return nullptr;
  self->loop_changes = seen.changes;
  if (!attr_int64(table, "nrows", &self->nrows) || !prepare_direct_reads(self, t, table)) return nullptr;
  // Rows are visited among those the table holds as the loop starts: rows appended during it
  // are not, in any mode.
  if (coords == Py_None && step > 0 && self->stop > self->nrows) self->stop = std::max<int64_t>(self->nrows, 0);
  if (coords != Py_None) {
    if (!start_coords(self, coords, start, stop, step)) return nullptr;
    Py_RETURN_NONE;
  }
  Requests asked;
  if (!take_requests(table, asked) || !use_condition(self, asked.condition.get()) ||
      !use_chunkmap(self, asked.use_index.get(), chunkmap) || !use_seq_key(self, table, asked.seq_key.get()))
    return nullptr;
  Py_RETURN_NONE;
}

void drop_loop_requests(RowObject* self) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  ax::Ref table(get_table(self));
  Requests unused;
  if (table) take_requests(table.get(), unused);
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

}  // namespace rowengine
