// Row, the record cursor of a table: its state and buffers, field access to the current
// record, and the class itself. Appends and updates are in row_staging.cpp, iteration in
// row_iter.cpp, column reads in row_columns.cpp.
#include <cstring>

#include "args.hpp"
#include "pickling.hpp"
#include "row.hpp"
#include "changes.hpp"
#include "table.hpp"
#include "utils.h"

namespace rowengine {

thread_local int cursors_held = 0;

namespace {
constexpr char kRunning[] =
    "the Row is already running in this thread: a cursor cannot be stepped, restarted or read from inside "
    "its own step";
}  // namespace

CursorHold::CursorHold(RowObject* self, Entry entry, HeldFor held_for) : self_(self) {
  // Counted before the wait, so that the per-row work of every other thread sees it and
  // waits its turn too, even in the moment between this thread getting the lock and getting
  // the interpreter lock back.
  self->busy++;
  lock_.emplace((PyObject*)self, entry == kStep ? ax::ObjectLock::kRefuse : ax::ObjectLock::kNest, kRunning);
  if (!*lock_) {
    lock_.reset();
    self->busy--;
    return;
  }
  prev_ = self->held_for;
  // A write of the cursor's own inside its flush (a callback appending, say) does not start
  // a second flush of the same rows.
  self->held_for = held_for == kHeldOwn && prev_ == kHeldFlush ? kHeldFlush : held_for;
  cursors_held++;
}

CursorHold::~CursorHold() {
  if (!lock_) return;
  self_->held_for = prev_;
  cursors_held--;
  lock_.reset();
  self_->busy--;
}

bool may_flush_now(RowObject* self) {
  if (!self->busy) return true;
  if (ax::lock_is_mine((PyObject*)self)) return self->held_for == kHeldOwn;
  return cursors_held == 0;
}

PyObject* value_of_class(PyObject* o, PyTypeObject* type, const char* name) {
  if (type && PyObject_TypeCheck(o, type)) return o;
  PyErr_Format(PyExc_TypeError, "Cannot convert %s to %s", Py_TYPE(o)->tp_name, name);
  return nullptr;
}

PyObject* not_positioned() {
  PyErr_SetString(PyExc_IndexError, "the Row is not positioned on a record");
  return nullptr;
}

namespace {

// The current record of iobuf (new reference).
PyObject* current_record(RowObject* self) {
  if (self->bufrow < 0 || self->bufrow >= self->nrowsinbuf) return not_positioned();
  return PySequence_GetItem(self->iobuf, (Py_ssize_t)self->bufrow);
}

// --- field views ---------------------------------------------------------------------------

PyObject* get_nested_field_cache(PyObject* recarray, PyObject* fieldname, PyObject* cache) {
  PyObject* hit = PyDict_GetItemWithError(cache, fieldname);
  if (hit) return Py_NewRef(hit);
  if (PyErr_Occurred()) return nullptr;
  ax::Ref field;
  if (PyLong_Check(fieldname)) {
    field = ax::Ref(PyObject_GetItem(recarray, fieldname));
  } else {
    ax::Ref fn(ax::global("get_nested_field"));
    if (!fn) return nullptr;
    field = ax::Ref(PyObject_CallFunctionObjArgs(fn.get(), recarray, fieldname, nullptr));
  }
  if (!field || PyDict_SetItem(cache, fieldname, field.get()) < 0) return nullptr;
  return field.release();
}

struct Access {
  PyObject* cache;
  PyObject* views;
  int64_t offset;
};

Access access_of(RowObject* self) {
  if (self->iterating) return {self->iobuf_field_cache, self->iobuf_fields, self->bufrow};
  return {self->wrec_field_cache, self->wrec_fields, 0};
}

// The element of a column view at the current offset; null (IndexError) when no record is
// current there, so nothing outside the buffer is touched.
char* element(PyArrayObject* field, int64_t offset, int64_t stride) {
  if (offset < 0 || PyArray_NDIM(field) < 1 || offset >= PyArray_DIM(field, 0))
    return (char*)not_positioned();
  return PyArray_BYTES(field) + offset * stride;
}

PyObject* whole_record(RowObject* self) {
  return self->iterating ? current_record(self) : PySequence_GetItem(self->wrec, 0);
}

// Field access takes no lock, but waits while another thread works on the cursor (its buffer
// may be refilling); the thread working on it (a condition reading its own cursor) goes on.
inline bool others_work_on(RowObject* self) { return self->busy && !ax::lock_is_mine((PyObject*)self); }

// `access(args...)` run holding the cursor, once the thread working on it is done.
template <class R, class... A>
R after_others(R (*access)(A...), R failed, RowObject* self, A... args) {
  CursorHold hold(self, CursorHold::kNest, kHeldAccess);
  return hold ? access(args...) : failed;
}

PyObject* row_getitem(PyObject* o, PyObject* key) {
  auto* self = (RowObject*)o;
  if (others_work_on(self)) return after_others(row_getitem, (PyObject*)nullptr, self, o, key);
  Access a = access_of(self);
  ax::Ref field(Py_XNewRef(PyDict_GetItemWithError(a.cache, key)));
  if (!field) {
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        return nullptr;
      PyErr_Clear();
    }
    field = ax::Ref(get_nested_field_cache(a.views, key, a.cache));
    if (!field) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
      // Neither a name nor a position (a slice, say): index the record's values.
      PyErr_Clear();
      ax::Ref rec(whole_record(self));
      ax::Ref cp(rec ? PyObject_CallMethod(rec.get(), "copy", nullptr) : nullptr);
      ax::Ref values(cp ? PyObject_CallMethod(cp.get(), "item", nullptr) : nullptr);
      return values ? PyObject_GetItem(values.get(), key) : nullptr;
    }
  }
  PyArrayObject* arr = array_value(field.get());
  if (!arr) return nullptr;
  if (PyArray_NDIM(arr) == 1) {
    char* p = element(arr, a.offset, PyArray_STRIDE(arr, 0));
    if (!p) return nullptr;
    if (!PyDataType_HASFIELDS(PyArray_DESCR(arr))) return PyArray_GETITEM(arr, p);
    // NumPy's item of a record hands out its array members as views of the buffer, which
    // the next refill or append would change under the caller: take it from a copy.
    ax::Ref cell(PySequence_GetItem(field.get(), (Py_ssize_t)a.offset));
    ax::Ref cp(cell ? PyObject_CallMethod(cell.get(), "copy", nullptr) : nullptr);
    return cp ? PyObject_CallMethod(cp.get(), "item", nullptr) : nullptr;
  }
  if (!element(arr, a.offset, 0)) return nullptr;
  ax::Ref cell(PySequence_GetItem(field.get(), (Py_ssize_t)a.offset));
  return cell ? PyObject_CallMethod(cell.get(), "copy", nullptr) : nullptr;
}

// Marks the bytes of the current record that a field view of iobuf covers as assigned: an
// update writes those (the rest of the record may have been changed by another object since
// it was read). 0, or -1 with an error set.
int mark_assigned(RowObject* self, PyArrayObject* field) {
  if (self->assigned == Py_None) {
    npy_intp dims[1] = {(npy_intp)self->rowsize};
    PyObject* m = PyArray_ZEROS(1, dims, NPY_UINT8, 0);
    if (!m) return -1;
    put(self->assigned, m);
  }
  char* marks = PyArray_BYTES((PyArrayObject*)self->assigned);
  if (self->assigned_row != self->cur_nrow || self->assigned_bufrow != self->bufrow) {
    memset(marks, 0, (size_t)self->rowsize);
    self->assigned_row = self->cur_nrow;
    self->assigned_bufrow = self->bufrow;
  }
  // The field's bytes in record 0 of the buffer: its offset there, and its item times the
  // items of one record's cell. A view that is not where a field of the record can lie
  // marks the whole record.
  int64_t offset = PyArray_BYTES(field) - PyArray_BYTES((PyArrayObject*)self->iobuf);
  int64_t len = PyArray_ITEMSIZE(field);
  for (int d = 1; d < PyArray_NDIM(field); d++) len *= PyArray_DIM(field, d);
  if (offset < 0 || len < 0 || offset > self->rowsize || len > self->rowsize - offset) offset = 0, len = self->rowsize;
  memset(marks + offset, 1, (size_t)len);
  return 0;
}

int row_setitem(PyObject* o, PyObject* key, PyObject* value) {
  auto* self = (RowObject*)o;
  if (!value) {
    PyErr_Format(PyExc_NotImplementedError, "Subscript deletion not supported by %.200s", Py_TYPE(o)->tp_name);
    return -1;
  }
  if (self->readonly) {
    PyErr_SetString(PyExc_OSError, "attempt to write over a file opened in read-only mode");
    return -1;
  }
  if (others_work_on(self)) return after_others(row_setitem, -1, self, o, key, value);
  Access a = access_of(self);
  if (self->nenumcols) {
    int has = PySequence_Contains(self->colenums, key);
    if (has < 0) return -1;
    if (has) {
      ax::Ref en(PyObject_GetItem(self->colenums, key));
      ax::Ref np(en ? ax::global("np") : nullptr);
      ax::Ref arr(np ? PyObject_CallMethod(np.get(), "asarray", "O", value) : nullptr);
      ax::Ref flat(arr ? getattr(arr.get(), "flat") : nullptr);
      ax::Ref it(flat ? PyObject_GetIter(flat.get()) : nullptr);
      if (!it) return -1;
      while (PyObject* v = PyIter_Next(it.get())) {
        ax::Ref vr(v);
        ax::Ref r(PyObject_CallOneArg(en.get(), v));
        if (!r) return -1;
      }
      if (PyErr_Occurred()) return -1;
    }
  }
  ax::Ref field(get_nested_field_cache(a.views, key, a.cache));
  if (!field) return -1;
  PyArrayObject* arr = array_value(field.get());
  if (!arr) return -1;
  int has = PySet_Contains(self->modified_cols, key);
  if (has < 0 || (!has && PySet_Add(self->modified_cols, key) < 0)) return -1;
  int rc;
  if (PyArray_NDIM(arr) == 1) {
    char* p = element(arr, a.offset, PyArray_STRIDE(arr, 0));
    if (!p) return -1;
    rc = PyArray_SETITEM(arr, p, value);
  } else {
    if (!element(arr, a.offset, 0)) return -1;
    ax::Ref idx(PyLong_FromLongLong(a.offset));
    rc = idx ? PyObject_SetItem(field.get(), idx.get(), value) : -1;
  }
  if (rc == 0 && self->iterating) rc = mark_assigned(self, arr);
  if (rc < 0 && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    ax::Ref tname(PyObject_Str((PyObject*)Py_TYPE(value)));
    ax::Ref kname(tname ? PyObject_Str(key) : nullptr);
    if (kname)
      PyErr_Format(PyExc_TypeError, "invalid type (%U) for column ``%U``", tname.get(), kname.get());
  }
  return rc;
}

PyObject* row_sq_item(PyObject* o, Py_ssize_t i) {
  ax::Ref k(PyLong_FromSsize_t(i));
  return k ? row_getitem(o, k.get()) : nullptr;
}

int row_contains(PyObject* o, PyObject* item) {
  ax::Ref all(PyObject_CallMethod(o, "fetch_all_fields", nullptr));
  return all ? PySequence_Contains(all.get(), item) : -1;
}

PyObject* not_initialised(RowObject* self, const char* what) {
  ax::Ref table(get_table(self));
  if (!table) return nullptr;
  ax::Ref fmt(PyUnicode_FromFormat(
      "Warning: Row iterator has not been initialized for table:\n  %%s\n You will normally want to use "
      "this %s in iterator contexts.",
      what));
  return fmt ? PyUnicode_Format(fmt.get(), table.get()) : nullptr;
}

PyObject* fetch_all_fields(PyObject* o, PyObject*) {
  auto* self = (RowObject*)o;
  if (self->cur_nrow < 0) return not_initialised(self, "method");
  ax::Ref rec(current_record(self));
  return rec ? PyObject_CallMethod(rec.get(), "copy", nullptr) : nullptr;
}

PyObject* row_str(PyObject* o) {
  auto* self = (RowObject*)o;
  if (self->cur_nrow < 0) return not_initialised(self, "object");
  ax::Ref table(get_table(self));
  ax::Ref path(table ? getattr(table.get(), "_v_pathname") : nullptr);
  ax::Ref spath(path ? PyObject_Str(path.get()) : nullptr);
  ax::Ref cls(spath ? getattr(o, "__class__") : nullptr);
  ax::Ref name(cls ? getattr(cls.get(), "__name__") : nullptr);
  ax::Ref sname(name ? PyObject_Str(name.get()) : nullptr);
  if (!sname) return nullptr;
  return PyUnicode_FromFormat("%U.row (%U), pointing to row #%lld", spath.get(), sname.get(),
                              (long long)self->cur_nrow);
}

PyObject* get_nrow(PyObject* o, void*) {
  ax::Ref st(ax::global("SizeType"));
  if (!st) return nullptr;
  const long long nrow = ((RowObject*)o)->cur_nrow;
  // NumPy's own 64-bit integer scalar is made here directly: calling its type costs about
  // as much as a whole step of an iteration.
  PyArray_Descr* int64 = PyArray_DescrFromType(NPY_INT64);
  if (int64 && st.get() == (PyObject*)int64->typeobj) {
    npy_int64 value = nrow;
    PyObject* scalar = PyArray_Scalar(&value, int64, nullptr);
    Py_DECREF(int64);
    return scalar;
  }
  Py_XDECREF(int64);
  return PyObject_CallFunction(st.get(), "L", nrow);
}

PyObject* get_table_prop(PyObject* o, void*) {
  auto* self = (RowObject*)o;
  ax::Ref r(call_method(self->file_obj, AX_NAME("_check_open")));
  if (!r) return nullptr;
  return call_method(self->file_obj, AX_NAME("_get_node"), self->pathname);
}

// --- construction and buffers ----------------------------------------------------------------

// Where the values of each time64 column lie in a record, found once: a record is checked
// there before it is staged, as packing would store a time the word cannot hold as another
// time. 0, or -1 with an error set.
int find_time64_values(RowObject* self, PyObject* table) {
  ax::Ref names(getattr(table, "_time64colnames"));
  if (!names && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    // A table that names no time64 columns packs none: there is nothing to check.
    PyErr_Clear();
    names = ax::Ref(PyTuple_New(0));
  }
  ax::Ref paths(names ? PySequence_Tuple(names.get()) : nullptr);
  if (!paths) return -1;
  Py_ssize_t k = PyTuple_GET_SIZE(paths.get());
  if (k > INT32_MAX) return ax::raise_exc(PyExc_OverflowError, "too many time64 columns"), -1;
  ax::Ref spans(PyBytes_FromStringAndSize(nullptr, k * 2 * (Py_ssize_t)sizeof(int64_t)));
  ax::Ref gnf(spans && k ? ax::global("get_nested_field") : nullptr);
  if (!spans || (k && !gnf)) return -1;
  const char* base = PyArray_BYTES((PyArrayObject*)self->wrec);
  for (Py_ssize_t i = 0; i < k; i++) {
    PyObject* path = PyTuple_GET_ITEM(paths.get(), i);
    ax::Ref col(PyObject_CallFunctionObjArgs(gnf.get(), self->wrec, path, nullptr));
    if (!col) return -1;
    // Read as the packing reads them: 8-byte values, contiguous within the record.
    PyArrayObject* c = ax::checked_buffer(col.get(), {.name = "time64 column", .itemsize = 8, .raw = true,
                                                      .layout = ax::Layout::StridedRows});
    if (!c) return -1;
    // The values of the first record; the write record holds at least one.
    npy_intp nrec = PyArray_NDIM(c) ? PyArray_DIM(c, 0) : 0;
    int64_t span[2] = {PyArray_BYTES(c) - base, nrec > 0 ? (int64_t)(PyArray_SIZE(c) / nrec) : -1};
    if (span[0] < 0 || span[1] < 0 || span[0] + 8 * span[1] > self->rowsize) {
      PyErr_Format(PyExc_ValueError, "the time64 column %R lies outside the record", path);
      return -1;
    }
    memcpy(PyBytes_AS_STRING(spans.get()) + i * (Py_ssize_t)sizeof span, span, sizeof span);
  }
  put(self->time64_paths, paths.release());
  put(self->time64_spans, spans.release());
  self->ntime64 = (int32_t)k;
  return 0;
}

}  // namespace

PyArrayObject* checked_records(RowObject* self, PyObject* o, const char* name, int64_t items, bool exact,
                               bool write) {
  PyArray_Descr* want = nullptr;
  if (!PyArray_DescrConverter(self->dtype, &want)) return nullptr;
  ax::Ref hold((PyObject*)want);
  return ax::checked_buffer(o, {.name = name, .write = write, .dtype = want, .itemsize = self->rowsize, .raw = true,
                                .items = (uint64_t)items, .exact = exact});
}

namespace {

PyObject* new_buffer(RowObject* self, PyObject* table) {
  ax::Ref itemsize(getattr(self->dtype, "itemsize"));
  if (!itemsize || !ax::to_int32(itemsize.get(), &self->rowsize)) return nullptr;
  ax::Ref wdflts(getattr(table, "_v_wdflts"));
  if (!wdflts) return nullptr;
  if (wdflts.get() == Py_None) {
    ax::Ref np(ax::global("np"));
    ax::Ref zeros(np ? getattr(np.get(), "zeros") : nullptr);
    ax::Ref args(zeros ? Py_BuildValue("(i)", 1) : nullptr);
    ax::Ref kw(args ? Py_BuildValue("{s:O}", "dtype", self->dtype) : nullptr);
    PyObject* w = kw ? PyObject_Call(zeros.get(), args.get(), kw.get()) : nullptr;
    if (!w) return nullptr;
    put(self->wrec, w);
  } else {
    ax::Ref again(getattr(table, "_v_wdflts"));
    PyObject* w = again ? PyObject_CallMethod(again.get(), "copy", nullptr) : nullptr;
    if (!w) return nullptr;
    put(self->wrec, w);
  }
  PyObject* wc = PyObject_CallMethod(self->wrec, "copy", nullptr);
  if (!wc) return nullptr;
  put(self->wreccpy, wc);
  // Records are copied between these arrays as raw bytes at one stride.
  if (!checked_records(self, self->wrec, "the write record", 1, false, true) ||
      !checked_records(self, self->wreccpy, "the default record", 1, false, false))
    return nullptr;

  ax::Ref names(getattr(self->dtype, "names"));
  if (!names) return nullptr;
  ax::Ref seq(PySequence_Fast(names.get(), "dtype.names must be a sequence"));
  if (!seq) return nullptr;
  PyObject* wf = PyDict_New();
  if (!wf) return nullptr;
  put(self->wrec_fields, wf);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
    PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);
    ax::Ref view(PyObject_GetItem(self->wrec, name));
    if (!view || PyDict_SetItem(wf, name, view.get()) < 0) return nullptr;
  }
  PyObject* buf = PyObject_CallMethod(table, "_get_container", "L", (long long)self->nrowsinbuf);
  if (!buf) return nullptr;
  put(self->iobuf, buf);
  // The buffer is checked before anything is taken from it: exactly nrowsinbuf records.
  PyArrayObject* arr = array_value(buf);
  if (!arr || !checked_records(self, buf, "the row buffer", self->nrowsinbuf, true, true)) return nullptr;
  if (PyArray_NDIM(arr) != 1) return ax::raise_exc(PyExc_ValueError, "the row buffer must be one-dimensional");
  PyObject* bf = PyDict_New();
  if (!bf) return nullptr;
  put(self->iobuf_fields, bf);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
    PyObject* name = PySequence_Fast_GET_ITEM(seq.get(), i);
    ax::Ref pos(PyLong_FromSsize_t(i));
    ax::Ref v1(pos ? PyObject_GetItem(buf, name) : nullptr);
    if (!v1 || PyDict_SetItem(bf, pos.get(), v1.get()) < 0) return nullptr;
    ax::Ref v2(PyObject_GetItem(buf, name));
    if (!v2 || PyDict_SetItem(bf, name, v2.get()) < 0) return nullptr;
  }
  self->row_stride = PyArray_STRIDE(arr, 0);
  if (find_time64_values(self, table) < 0) return nullptr;
  if (!attr_int64(table, "nrows", &self->nrows)) return nullptr;
  Py_RETURN_NONE;
}

PyObject** object_fields_a(RowObject* s) { return &s->coords_buf; }
PyObject** object_fields_b(RowObject* s) { return &s->dtype; }
constexpr int kFieldsA = 4, kFieldsB = 24;
static_assert(offsetof(RowObject, update_masks) - offsetof(RowObject, dtype) == (kFieldsB - 1) * sizeof(PyObject*));
static_assert(offsetof(RowObject, chunkmap) - offsetof(RowObject, coords_buf) == (kFieldsA - 1) * sizeof(PyObject*));

RowVtab row_vtab = {new_buffer, init_loop, next_indexed, next_coords, next_inkernel, next_general, finish_riterator};

PyObject* row_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  PyObject* table;
  if (!ax::parse_init("Row", args, kw, {"table"}, 1, &table)) return nullptr;
  ax::Ref o(type->tp_alloc(type, 0));
  if (!o) return nullptr;
  auto* self = (RowObject*)o.get();
  for (int i = 0; i < kFieldsA; i++) object_fields_a(self)[i] = Py_NewRef(Py_None);
  for (int i = 0; i < kFieldsB; i++) object_fields_b(self)[i] = Py_NewRef(Py_None);
  self->vtab = &row_vtab;
  PyObject* f = getattr(table, "_v_file");
  if (!f) return nullptr;
  put(self->file_obj, f);
  PyObject* p = getattr(table, "_v_pathname");
  if (!p) return nullptr;
  put(self->pathname, p);
  self->cur_nrow = self->iterating = self->bufrow = self->unsaved_nrows = self->nupdated = 0;
  self->loop_changes = self->read_changes = self->staged_changes = ax::kNoCount;
  self->assigned_row = self->assigned_bufrow = -1;
  ax::Ref mode(getattr(self->file_obj, "mode"));
  if (!mode) return nullptr;
  int ro = PyObject_RichCompareBool(mode.get(), ax::Ref(PyUnicode_FromString("r")).get(), Py_EQ);
  if (ro < 0) return nullptr;
  self->readonly = ro;
  ax::Ref chunked(getattr(table, "_chunked"));
  if (!chunked || !ax::to_int32(chunked.get(), &self->is_chunked)) return nullptr;
  PyObject* ce = getattr(table, "_colenums");
  if (!ce) return nullptr;
  put(self->colenums, ce);
  Py_ssize_t ne = PyObject_Length(ce);
  if (ne < 0) return nullptr;
  self->nenumcols = (int32_t)ne;
  if (!attr_int64(table, "nrowsinbuf", &self->nrowsinbuf)) return nullptr;
  ax::Ref cs(getattr(table, "chunkshape"));
  ax::Ref c0(cs ? PySequence_GetItem(cs.get(), 0) : nullptr);
  if (!c0 || !ax::to_int64(c0.get(), &self->chunksize)) return nullptr;
  // A table stored without chunks has chunk length 0: its rows are read and iterated all the
  // same, only a chunk map (which names chunks) has nothing to drive.
  if (self->chunksize == 0 && self->is_chunked) return zero_division();
  // A negative buffer length would make every buffer offset meaningless.
  if (self->nrowsinbuf < 0) return ax::raise_exc(PyExc_ValueError, "nrowsinbuf must not be negative");
  self->chunks_per_buf = self->chunksize == 0 ? 0 : floor_div(self->nrowsinbuf, self->chunksize);
  PyObject* dt = getattr(table, "_v_dtype");
  if (!dt) return nullptr;
  put(self->dtype, dt);
  ax::Ref r(self->vtab->_new_buffer(self, table));
  if (!r) return nullptr;
  PyObject *c1 = PyDict_New(), *c2 = c1 ? PyDict_New() : nullptr, *mc = c2 ? PySet_New(nullptr) : nullptr;
  if (!mc) {
    Py_XDECREF(c1);
    Py_XDECREF(c2);
    return nullptr;
  }
  put(self->iobuf_field_cache, c1);
  put(self->wrec_field_cache, c2);
  put(self->modified_cols, mc);
  return o.release();
}

int row_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* s = (RowObject*)o;
  for (int i = 0; i < kFieldsA; i++) Py_VISIT(object_fields_a(s)[i]);
  for (int i = 0; i < kFieldsB; i++) Py_VISIT(object_fields_b(s)[i]);
  Py_VISIT(Py_TYPE(o));
  return 0;
}

int row_clear(PyObject* o) {
  auto* s = (RowObject*)o;
  for (int i = 0; i < kFieldsA; i++) Py_XSETREF(object_fields_a(s)[i], Py_NewRef(Py_None));
  for (int i = 0; i < kFieldsB; i++) Py_XSETREF(object_fields_b(s)[i], Py_NewRef(Py_None));
  s->coords_buf_data = s->selected_rows_data = s->chunkmap_data = s->mask_data = nullptr;
  s->ntime64 = 0;
  return 0;
}

void row_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, row_dealloc)) return;
  PyTypeObject* t = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  auto* s = (RowObject*)o;
  for (int i = 0; i < kFieldsA; i++) Py_CLEAR(object_fields_a(s)[i]);
  for (int i = 0; i < kFieldsB; i++) Py_CLEAR(object_fields_b(s)[i]);
  // A Python subclass's own deallocator releases its type after this one returns.
  t->tp_free(o);
}

constexpr char kPickleFields[] = "self.coords_buf_data,self.mask_data,self.selected_rows_data";

PyMethodDef row_methods[] = {
    {"_iter", AX_KW(row_iter), nullptr},
    {"_fill_col", AX_KW(row_fill_col), "Read a field from a table on disk and put the result in result"},
    {"append", AX_NOARGS(row_append), "Add a new row of data to the end of the dataset."},
    {"_flush_buffered_rows", AX_NOARGS(flush_buffered_rows), nullptr},
    {"_get_unsaved_nrows", AX_NOARGS(get_unsaved_nrows), nullptr},
    {"update", AX_NOARGS(row_update), "Change the data of the current row in the dataset."},
    {"_flush_mod_rows", AX_NOARGS(flush_mod_rows), "Flush any modified row."},
    {"fetch_all_fields", AX_NOARGS(fetch_all_fields), "Retrieve all the fields in the current row."},
    {"__reduce__", AX_NOARGS(ax::refuse_pickle<kPickleFields>), nullptr},
    {"__setstate__", AX_O(ax::refuse_pickle<kPickleFields>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef row_getset[] = {
    {"nrow", get_nrow, nullptr, "The current row number.", nullptr},
    {"table", get_table_prop, nullptr, "The table this row belongs to.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMappingMethods row_mapping = {.mp_subscript = row_getitem, .mp_ass_subscript = row_setitem};
PySequenceMethods row_sequence = {.sq_item = row_sq_item, .sq_contains = row_contains};

}  // namespace

PyTypeObject RowType;

int setup_row(PyObject* module) {
  return ax::add_class(
      module, &RowType,
      {.name = "arborix.rowengine.Row",
       .size = sizeof(RowObject),
       .doc = "Table row iterator and field accessor.",
       .new_ = row_new,
       .dealloc = row_dealloc,
       .traverse = row_traverse,
       .clear = row_clear,
       .repr = row_str,
       .str = row_str,
       .iter = PyObject_SelfIter,
       .iternext = ax::Entry<row_next>::call,  // reads rows through HDF5
       .sequence = &row_sequence,
       .mapping = &row_mapping,
       .methods = row_methods,
       .getset = row_getset,
       .slot_docs = {{"__iter__", "Iterator that traverses all the data in the Table"},
                     {"__next__", "next() method for __iter__() that is called on each iteration"},
                     {"__str__", "Represent the record as an string"},
                     {"__repr__", "Represent the record as an string"},
                     {"__contains__", "A true value is returned if item is found in current row, false otherwise."},
                     {"__getitem__",
                      "Get the row field specified by the key.\n\nThe key can be a string (the name of the field), "
                      "an integer (the position of the field) or a slice (the range of field positions). When key "
                      "is a slice, the returned value is a tuple containing the values of the specified fields."},
                     {"__setitem__",
                      "Set the key row field to the specified value.\n\nDifferently from its __getitem__() "
                      "counterpart, in this case key can only be a string (the name of the field)."}}},
      &row_vtab);
}

}  // namespace rowengine
