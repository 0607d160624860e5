// rowengine: Row, the record cursor of a table. Construction and buffers, field access,
// iteration by range and by condition, appends and updates.
#include <climits>
#include <cstring>

#include "buffer.hpp"
#include "convert.hpp"
#include "pickling.hpp"
#include "rowengine.hpp"

namespace rowengine {

RowVtab row_vtab;

namespace {

PyObject* getattr(PyObject* o, const char* name) { return PyObject_GetAttrString(o, name); }

// Replaces an object field with a new reference (stolen).
void put(PyObject*& field, PyObject* value) { Py_XSETREF(field, value); }

int64_t floor_mod(int64_t a, int64_t b) {
  if (b == -1) return 0;  // INT64_MIN % -1 would trap
  int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

int64_t floor_div(int64_t a, int64_t b) {
  if (b == -1) return a == INT64_MIN ? INT64_MAX : -a;
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Positions, counts and steps are 64-bit, and a step may be as large as the type allows, so
// every sum of them is formed in 128 bits and saturated: a position pushed past the 64-bit
// range lies beyond any stop (or below any bound, going down), and the walk ends there
// instead of wrapping round to a row it has no business visiting.
using wide = __int128;

int64_t clamp64(wide v) { return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : (int64_t)v; }
int64_t sat_add(int64_t a, int64_t b) { return clamp64((wide)a + b); }
int64_t sat_sub(int64_t a, int64_t b) { return clamp64((wide)a - b); }

// `pos` moved on by whole windows of `nb` rows (nb >= 1) to the window that holds `target`
// (target >= pos): the windows in between are passed over in one move, not one by one.
int64_t window_of(int64_t pos, int64_t target, int64_t nb) {
  return clamp64((wide)pos + ((wide)target - pos) / nb * nb);
}

// (a + b * c) floor-modulo m (m >= 1).
int64_t mod_of(int64_t a, int64_t b, int64_t c, int64_t m) {
  wide r = ((wide)a + (wide)b * c) % m;
  return (int64_t)(r < 0 ? r + m : r);
}

// Elements of start, start + step, ... below stop (step > 0).
int64_t ascending_count(int64_t start, int64_t stop, int64_t step) {
  return start < stop ? clamp64(((wide)stop - start - 1) / step + 1) : 0;
}

PyObject* zero_division() {
  PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  return nullptr;
}

bool attr_int64(PyObject* o, const char* name, int64_t* out) {
  ax::Ref v(getattr(o, name));
  return v && ax::to_int64(v.get(), out);
}

// The table through the Row's `table` property (a Python override applies).
PyObject* get_table(RowObject* self) { return getattr((PyObject*)self, "table"); }

TableObject* get_native_table(RowObject* self, ax::Ref& holder) {
  holder = ax::Ref(get_table(self));
  if (!holder) return nullptr;
  if (!PyObject_TypeCheck(holder.get(), &TableType)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %s to arborix.rowengine.Table",
                 Py_TYPE(holder.get())->tp_name);
    return nullptr;
  }
  return (TableObject*)holder.get();
}

// Start of record `i` of a record array laid out like iobuf.
char* record(PyObject* arr, int64_t i, int64_t stride) {
  return PyArray_BYTES((PyArrayObject*)arr) + i * stride;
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
  if (offset < 0 || PyArray_NDIM(field) < 1 || offset >= PyArray_DIM(field, 0)) {
    PyErr_SetString(PyExc_IndexError, "the Row is not positioned on a record");
    return nullptr;
  }
  return PyArray_BYTES(field) + offset * stride;
}

PyObject* whole_record(RowObject* self) {
  if (self->iterating) {
    if (self->bufrow < 0 || self->bufrow >= self->nrowsinbuf) {
      PyErr_SetString(PyExc_IndexError, "the Row is not positioned on a record");
      return nullptr;
    }
    return PySequence_GetItem(self->iobuf, (Py_ssize_t)self->bufrow);
  }
  return PySequence_GetItem(self->wrec, 0);
}

PyObject* row_getitem(PyObject* o, PyObject* key) {
  auto* self = (RowObject*)o;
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
  if (!PyArray_Check(field.get()))
    return ax::raise_exc(PyExc_TypeError, "Cannot convert %s to numpy.ndarray", Py_TYPE(field.get())->tp_name);
  auto* arr = (PyArrayObject*)field.get();
  if (PyArray_NDIM(arr) == 1) {
    char* p = element(arr, a.offset, PyArray_STRIDE(arr, 0));
    return p ? PyArray_GETITEM(arr, p) : nullptr;
  }
  if (!element(arr, a.offset, 0)) return nullptr;
  ax::Ref cell(PySequence_GetItem(field.get(), (Py_ssize_t)a.offset));
  return cell ? PyObject_CallMethod(cell.get(), "copy", nullptr) : nullptr;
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
  if (!PyArray_Check(field.get())) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %s to numpy.ndarray", Py_TYPE(field.get())->tp_name);
    return -1;
  }
  int has = PySet_Contains(self->modified_cols, key);
  if (has < 0 || (!has && PySet_Add(self->modified_cols, key) < 0)) return -1;
  auto* arr = (PyArrayObject*)field.get();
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
  if (self->bufrow < 0 || self->bufrow >= self->nrowsinbuf) {
    PyErr_SetString(PyExc_IndexError, "the Row is not positioned on a record");
    return nullptr;
  }
  ax::Ref rec(PySequence_GetItem(self->iobuf, (Py_ssize_t)self->bufrow));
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
  ax::Ref r(PyObject_CallMethod(self->file_obj, "_check_open", nullptr));
  if (!r) return nullptr;
  return PyObject_CallMethod(self->file_obj, "_get_node", "O", self->pathname);
}

// --- construction and buffers ----------------------------------------------------------------

PyObject* new_buffer(RowObject* self, PyObject* table) {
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
  if (!PyArray_Check(buf))
    return ax::raise_exc(PyExc_TypeError, "Cannot convert %s to numpy.ndarray", Py_TYPE(buf)->tp_name);
  auto* arr = (PyArrayObject*)buf;
  ax::Ref itemsize(getattr(self->dtype, "itemsize"));
  int rowsize;
  if (!itemsize || !ax::to_int32(itemsize.get(), &rowsize)) return nullptr;
  // Records are copied between these arrays as raw bytes at one stride: each must be one
  // block of records of the table's size, the buffer exactly nrowsinbuf of them.
  if (!ax::checked_buffer(buf, {.name = "the row buffer", .write = true, .itemsize = rowsize, .raw = true,
                                .items = (uint64_t)self->nrowsinbuf, .exact = true}) ||
      !ax::checked_buffer(self->wrec, {.name = "the write record", .write = true, .itemsize = rowsize,
                                       .raw = true, .items = 1}) ||
      !ax::checked_buffer(self->wreccpy, {.name = "the default record", .itemsize = rowsize, .raw = true,
                                          .items = 1}))
    return nullptr;
  if (PyArray_NDIM(arr) != 1) return ax::raise_exc(PyExc_ValueError, "the row buffer must be one-dimensional");
  self->row_stride = PyArray_STRIDE(arr, 0);
  self->rowsize = rowsize;
  if (!attr_int64(table, "nrows", &self->nrows)) return nullptr;
  Py_RETURN_NONE;
}

PyObject** object_fields_a(RowObject* s) { return &s->coords_buf; }
PyObject** object_fields_b(RowObject* s) { return &s->dtype; }
constexpr int kFieldsA = 4, kFieldsB = 20;
static_assert(offsetof(RowObject, seq_key) - offsetof(RowObject, dtype) == (kFieldsB - 1) * sizeof(PyObject*));
static_assert(offsetof(RowObject, chunkmap) - offsetof(RowObject, coords_buf) == (kFieldsA - 1) * sizeof(PyObject*));

PyObject* row_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"table", nullptr};
  PyObject* table;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:Row", (char**)kwlist, &table)) return nullptr;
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
  if (self->chunksize == 0) return zero_division();
  // A negative buffer length would make every buffer offset meaningless.
  if (self->nrowsinbuf < 0) return ax::raise_exc(PyExc_ValueError, "nrowsinbuf must not be negative");
  self->chunks_per_buf = floor_div(self->nrowsinbuf, self->chunksize);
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

// --- iteration -------------------------------------------------------------------------------

// --- coordinates and chunk map -----------------------------------------------------------------

bool assertions_enabled() {
  ax::Ref dbg(ax::global("__debug__"));
  return dbg && PyObject_IsTrue(dbg.get()) == 1;
}

PyObject* assertion_failed() {
  PyErr_SetNone(PyExc_AssertionError);
  return nullptr;
}

// Chunk-map part of the iteration set-up. Null with an error set on failure.
PyObject* setup_chunkmap(RowObject* self, PyObject* table, PyObject* chunkmap) {
  int64_t cs = self->chunksize;
  if (assertions_enabled() && floor_mod(self->nrowsinbuf, cs) != 0) return assertion_failed();
  self->use_chunkmap = 1;
  self->nchunks = floor_div(self->nrows, cs) + (floor_mod(self->nrows, cs) != 0 ? 1 : 0);
  self->read_end = 0;
  self->next_index = 0;
  // The refill reads one byte per chunk straight from the map.
  if (!ax::checked_buffer(chunkmap, {.name = "chunkmap", .itemsize = 1, .raw = true,
                                     .items = (uint64_t)std::max<int64_t>(self->nchunks, 0)}))
    return nullptr;
  put(self->chunkmap, Py_NewRef(chunkmap));
  self->chunkmap_data = PyArray_BYTES((PyArrayObject*)self->chunkmap);
  if (PyObject_SetAttrString(table, "_use_index", Py_False) < 0) return nullptr;
  // A buffer must hold at least one chunk, or a refill would load past its end.
  if (self->chunks_per_buf < 1)
    return ax::raise_exc(PyExc_ValueError, "the row buffer (%lld rows) is smaller than a chunk (%lld rows)",
                         (long long)self->nrowsinbuf, (long long)cs);
  self->nselected = self->nrowsinbuf;
  self->range_filter = (self->start > 0 || self->stop < self->nrows || self->step > 1) ? 1 : 0;
  return Py_None;
}

// call_on_recarr over `recarr`, as a one-byte-per-record array of at least n elements.
PyObject* evaluate_condition(RowObject* self, PyObject* recarr, int64_t n) {
  if (PyObject_Length(self->condition_kwargs) < 0) {
    PyErr_Clear();
    return ax::raise_exc(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                         Py_TYPE(self->condition_kwargs)->tp_name);
  }
  ax::Ref kw(PyDict_New());
  if (!kw || PyDict_Merge(kw.get(), self->condition_kwargs, 1) < 0) return nullptr;
  ax::Ref fn(ax::global("call_on_recarr"));
  ax::Ref args(fn ? PyTuple_Pack(3, self->condition, self->condition_args, recarr) : nullptr);
  ax::Ref mask(args ? PyObject_Call(fn.get(), args.get(), kw.get()) : nullptr);
  if (!mask) return nullptr;
  if (!PyArray_Check(mask.get()))
    return ax::raise_exc(PyExc_TypeError, "Cannot convert %s to numpy.ndarray", Py_TYPE(mask.get())->tp_name);
  // One byte per record read is what the per-row test relies on.
  ax::Ref bytes(PyArray_FROM_OTF(mask.get(), NPY_BOOL, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!bytes) return nullptr;
  if (PyArray_SIZE((PyArrayObject*)bytes.get()) < n)
    return ax::raise_exc(PyExc_ValueError, "the condition gave %zd results for %lld rows",
                         (Py_ssize_t)PyArray_SIZE((PyArrayObject*)bytes.get()), (long long)n);
  return bytes.release();
}

// A NumPy array of `dtype` made by numpy.<fn>(arg, dtype=dtype).
PyObject* np_make(const char* fn, PyObject* arg, const char* dtype) {
  ax::Ref np(ax::global("np"));
  ax::Ref f(np ? getattr(np.get(), fn) : nullptr);
  ax::Ref args(f ? PyTuple_Pack(1, arg) : nullptr);
  ax::Ref kw(args ? Py_BuildValue("{s:s}", "dtype", dtype) : nullptr);
  ax::Ref r(kw ? PyObject_Call(f.get(), args.get(), kw.get()) : nullptr);
  if (!r) return nullptr;
  if (!PyArray_Check(r.get()))
    return ax::raise_exc(PyExc_TypeError, "Cannot convert %s to numpy.ndarray", Py_TYPE(r.get())->tp_name);
  return r.release();
}

bool refill_chunkmap(RowObject* self) {
  int64_t nb = self->nrowsinbuf, cs = self->chunksize;
  if (sat_add(self->read_end, nb) < self->start) {
    // Buffers that lie wholly before start are passed over, all in one move.
    int64_t skip = clamp64(((wide)self->start - self->read_end - 1) / nb * nb);
    self->next_index = sat_add(self->next_index, skip);
    self->read_end = sat_add(self->read_end, skip);
  }
  ax::Ref holder;
  TableObject* t = get_native_table(self, holder);
  if (!t) return false;
  int64_t nchunk = floor_div(self->read_end, cs);
  ax::Ref csz(PyLong_FromLongLong(cs));
  ax::Ref offsets(csz ? np_make("arange", csz.get(), "int64") : nullptr);
  ax::Ref nbo(offsets ? PyLong_FromLongLong(nb) : nullptr);
  PyObject* cb = nbo ? np_make("empty", nbo.get(), "int64") : nullptr;
  if (!cb) return false;
  put(self->coords_buf, cb);
  self->coords_buf_data = PyArray_BYTES((PyArrayObject*)cb);
  auto* rows = (int64_t*)self->coords_buf_data;
  int64_t k = 0, n = 0;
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
      n += got;
    }
    self->read_end = clamp64(((wide)nchunk + 1) * cs);
    if (self->read_end > self->stop) {
      self->read_end = self->stop;
      break;
    }
    nchunk++;
  } while (k != self->chunks_per_buf);
  ax::Ref recarr(PySequence_GetSlice(self->iobuf, 0, (Py_ssize_t)n));
  if (!recarr) return false;
  if (!PyArray_Check(recarr.get())) {
    ax::raise_exc(PyExc_TypeError, "Cannot convert %s to numpy.ndarray", Py_TYPE(recarr.get())->tp_name);
    return false;
  }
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
  if (!sel) return false;
  if (!PyArray_Check(sel.get())) {
    ax::raise_exc(PyExc_TypeError, "Cannot convert %s to numpy.ndarray", Py_TYPE(sel.get())->tp_name);
    return false;
  }
  ax::Ref selc(PyArray_FROM_OTF(sel.get(), NPY_INT64, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!selc) return false;
  int64_t nsel = PyArray_SIZE((PyArrayObject*)selc.get());
  ax::Ref recs(PyObject_GetItem(recarr.get(), m.get()));
  if (!recs || PySequence_SetSlice(recarr.get(), 0, (Py_ssize_t)nsel, recs.get()) < 0) return false;
  put(self->selected_rows, selc.release());
  self->selected_rows_data = PyArray_BYTES((PyArrayObject*)self->selected_rows);
  self->nselected = nsel;
  self->bufrow = -1;
  if (self->seq_caching) {
    if ((int64_t)PyList_Size(self->seq_list) + nsel < self->seq_limit) {
      ax::Ref items(PySequence_List(self->selected_rows));
      if (!items) return false;
      Py_ssize_t len = PyList_GET_SIZE(self->seq_list);
      if (PyList_SetSlice(self->seq_list, len, len, items.get()) < 0) return false;
    } else {
      put(self->seq_list, Py_NewRef(Py_None));
      self->seq_caching = 0;
    }
  }
  return true;
}

PyObject* next_indexed(RowObject* self) {
  if (assertions_enabled() && self->nrowsinbuf < self->chunksize) return assertion_failed();
  if (self->next_index >= self->stop) return self->vtab->_finish_riterator(self);
  for (;;) {
    if (self->next_index >= self->read_end) {
      if (!refill_chunkmap(self)) return nullptr;
    }
    self->bufrow++;
    if (self->bufrow >= self->nselected) {
      self->bufrow--;
      self->next_index = self->read_end;
      if (self->next_index >= self->stop) return self->vtab->_finish_riterator(self);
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
    if (self->next_index >= self->stop) return self->vtab->_finish_riterator(self);
  }
}

// numpy.array(coords[first:...:step], dtype="uint64") holding the `count` positions first,
// first + step, ... (step >= 1, count >= 1). Positions below 0 or past the sequence are
// refused rather than counted from its end.
PyObject* coords_window(RowObject* self, int64_t first, int64_t count, int64_t step) {
  int64_t last = clamp64((wide)first + (wide)(count - 1) * step);
  if (first < 0 || last == INT64_MAX)
    return ax::raise_exc(PyExc_IndexError, "coordinate positions %lld to %lld are out of range", (long long)first,
                         (long long)last);
  ax::Ref a(PyLong_FromLongLong(first)), b(PyLong_FromLongLong(last + 1)), c(PyLong_FromLongLong(step));
  ax::Ref sl(a && b && c ? PySlice_New(a.get(), b.get(), c.get()) : nullptr);
  ax::Ref part(sl ? PyObject_GetItem(self->coords, sl.get()) : nullptr);
  PyObject* arr = part ? np_make("array", part.get(), "uint64") : nullptr;
  if (arr && PyArray_SIZE((PyArrayObject*)arr) != count) {
    Py_DECREF(arr);
    return ax::raise_exc(PyExc_IndexError, "coordinate positions %lld to %lld are out of range", (long long)first,
                         (long long)last);
  }
  return arr;
}

PyObject* next_coords(RowObject* self) {
  int64_t nb = self->nrowsinbuf, step = self->step;
  if (step > 0) {
    for (;;) {
      if (self->next_index >= self->stop) return self->vtab->_finish_riterator(self);
      if (self->next_index < self->read_end) break;
      // The window starts at the next position on the grid start + k*step, so every
      // position of the grid is visited, nrowsinbuf of them per read.
      if (nb <= 0) return zero_division();
      int64_t count = std::min(nb, ascending_count(self->next_index, self->stop, step));
      PyObject* cb = coords_window(self, self->next_index, count, step);
      if (!cb) return nullptr;
      put(self->coords_buf, cb);
      self->coords_buf_data = PyArray_BYTES((PyArrayObject*)cb);
      self->bufrow = -1;
      int64_t got = 0;
      if (count > 0) {
        ax::Ref table(get_table(self));
        ax::Ref r(table ? PyObject_CallMethod(table.get(), "_read_elements", "OO", cb, self->iobuf) : nullptr);
        int32_t g;
        if (!r || !ax::to_int32(r.get(), &g)) return nullptr;
        got = g;
      }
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
  if (self->next_index <= self->stop || self->next_index < 0) return self->vtab->_finish_riterator(self);
  if (nb <= 0) return zero_division();
  if ((wide)self->next_index <= (wide)self->start - self->read_end) {  // below the rows read so far
    int64_t low = std::max<int64_t>(0, self->next_index - nb + 1);
    PyObject* cb = coords_window(self, low, self->next_index - low + 1, 1);
    if (!cb) return nullptr;
    put(self->coords_buf, cb);
    self->coords_buf_data = PyArray_BYTES((PyArrayObject*)cb);
    ax::Ref table(get_table(self));
    ax::Ref r(table ? PyObject_CallMethod(table.get(), "_read_elements", "OO", cb, self->iobuf) : nullptr);
    int32_t g;
    if (!r || !ax::to_int32(r.get(), &g)) return nullptr;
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

PyObject* init_loop(RowObject* self, int64_t start, int64_t stop, int64_t step, PyObject* coords,
                    PyObject* chunkmap) {
  ax::Ref holder;
  TableObject* t = get_native_table(self, holder);
  if (!t) return nullptr;
  PyObject* table = holder.get();
  // Appended rows wait in the I/O buffer, which every iteration and every column read
  // refills: they go to the table before it is reused, so none is overwritten. Appends are
  // refused during an iteration, so none can wait once the buffer is in use.
  if (self->unsaved_nrows > 0) {
    ax::Ref r(PyObject_CallMethod((PyObject*)self, "_flush_buffered_rows", nullptr));
    if (!r) return nullptr;
    if (self->unsaved_nrows > 0)
      return ax::raise_exc(PyExc_RuntimeError, "the appended rows could not be flushed before reading");
  }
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
  if (step > 0) {
    self->bufrow = -1;
    self->read_end = start;
  } else if (step < 0) {
    self->bufrow = 0;
    self->read_end = 0;
    self->next_index = start;
  }
  self->cur_nrow = sat_sub(start, step);
  self->has_condition = 0;
  self->use_chunkmap = 0;
  if (!attr_int64(table, "nrows", &self->nrows)) return nullptr;
  if (t->blosc2_support_read) {
    ax::Ref cs(getattr(table, "chunkshape"));
    ax::Ref c0(cs ? PySequence_GetItem(cs.get(), 0) : nullptr);
    int64_t c;
    if (!c0 || !ax::to_int64(c0.get(), &c)) return nullptr;
    if (c == 0) return zero_division();
    int64_t n = floor_div(self->nrows, c) + (floor_mod(self->nrows, c) != 0 ? 1 : 0);
    if (n < 0) return ax::raise_exc(PyExc_OverflowError, "can't convert negative value to hsize_t");
    fill_chunk_addrs(t->base.dataset_id, (hsize_t)n, &t->chunk_op);
  }
  if (coords != Py_None) {
    if (step > 0) {
      self->read_end = self->next_index = start;
      Py_ssize_t len = PyObject_Length(coords);
      if (len < 0) return nullptr;
      self->stop = std::min<int64_t>(len, stop);
      self->abs_step = step;
    } else if (step < 0) {
      self->abs_step = step == INT64_MIN ? INT64_MAX : -step;
    }
    Py_RETURN_NONE;
  }
  ax::Ref wc(getattr(table, "_where_condition"));
  if (!wc) return nullptr;
  int truth = PyObject_IsTrue(wc.get());
  if (truth < 0) return nullptr;
  if (truth) {
    ax::Ref seq(PySequence_Fast(wc.get(), "the condition must be a sequence of three items"));
    if (!seq) return nullptr;
    if (PySequence_Fast_GET_SIZE(seq.get()) != 3)
      return ax::raise_exc(PyExc_ValueError, "the condition must have exactly 3 items, not %zd",
                           PySequence_Fast_GET_SIZE(seq.get()));
    self->has_condition = 1;
    put(self->condition, Py_NewRef(PySequence_Fast_GET_ITEM(seq.get(), 0)));
    put(self->condition_args, Py_NewRef(PySequence_Fast_GET_ITEM(seq.get(), 1)));
    put(self->condition_kwargs, Py_NewRef(PySequence_Fast_GET_ITEM(seq.get(), 2)));
    if (PyObject_SetAttrString(table, "_where_condition", Py_None) < 0) return nullptr;
  }
  ax::Ref ui(getattr(table, "_use_index"));
  if (!ui) return nullptr;
  truth = PyObject_IsTrue(ui.get());
  if (truth < 0) return nullptr;
  if (truth && !setup_chunkmap(self, table, chunkmap)) return nullptr;
  PyObject* key = getattr(table, "_seqcache_key");
  if (!key) return nullptr;
  put(self->seq_key, key);
  if (PyObject_SetAttrString(table, "_seqcache_key", Py_None) < 0) return nullptr;
  if (key == Py_None) {
    self->seq_caching = 0;
    put(self->seq_list, Py_NewRef(Py_None));
  } else {
    ax::Ref file(getattr(table, "_v_file"));
    ax::Ref params(file ? getattr(file.get(), "params") : nullptr);
    ax::Ref lim(params ? PyObject_GetItem(params.get(), ax::Ref(PyUnicode_FromString("ITERSEQ_MAX_ELEMENTS")).get())
                       : nullptr);
    if (!lim || !ax::to_int64(lim.get(), &self->seq_limit)) return nullptr;
    PyObject* l = PyList_New(0);
    if (!l) return nullptr;
    put(self->seq_list, l);
    self->seq_caching = 1;
  }
  Py_RETURN_NONE;
}

PyObject* read_records(RowObject* self, int64_t start, int64_t n, PyObject* recarr, int64_t* got) {
  ax::Ref table(get_table(self));
  ax::Ref r(table ? PyObject_CallMethod(table.get(), "_read_records", "LLO", (long long)start, (long long)n, recarr)
                  : nullptr);
  if (!r) return nullptr;
  int32_t k;
  if (!ax::to_int32(r.get(), &k)) return nullptr;
  *got = k;
  return Py_None;
}

PyObject* next_general(RowObject* self) {
  int64_t nb = self->nrowsinbuf, step = self->step;
  if (step > 0) {
    int64_t next = sat_add(self->cur_nrow, step);
    self->next_index = next;
    if (next >= self->stop) return self->vtab->_finish_riterator(self);
    if (next >= self->read_end) {
      if (nb <= 0) return zero_division();
      self->read_end = window_of(self->read_end, next, nb);
      self->bufvalid = std::min(sat_sub(self->stop, self->read_end), nb);
      self->bufrow = self->next_bufpos - step;
      int64_t got;
      if (!read_records(self, self->read_end, nb, self->iobuf, &got)) return nullptr;
      self->read_end = sat_add(self->read_end, got);
      // A table that shrank under the cursor: no record to show.
      if (next >= self->read_end) return self->vtab->_finish_riterator(self);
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
    if (next <= self->stop || next - 1 <= self->stop || next < 0) return self->vtab->_finish_riterator(self);
    if (nb <= 0) return zero_division();
    if ((wide)next <= (wide)self->start - self->read_end) {  // below the rows read so far
      // The window ending at next, shortened at the start of the table.
      int64_t first = std::max<int64_t>(0, next - nb + 1);
      int64_t got;
      if (!read_records(self, first, nb, self->iobuf, &got)) return nullptr;
      self->read_end = sat_add(self->read_end, nb);
      self->bufrow = next - first;
      if (self->bufrow >= got) return self->vtab->_finish_riterator(self);
    } else {
      self->bufrow = floor_mod(self->bufrow + step, nb);
    }
    self->cur_nrow = next;
    self->next_index = sat_add(next, step);
    return Py_NewRef((PyObject*)self);
  }
  Py_RETURN_NONE;  // unreachable: _iter refuses a step of 0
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
    // Eight zero bytes at a time, then byte by byte.
    uint64_t word;
    while (q + 8 <= q_end && (memcpy(&word, mask + q, 8), word == 0)) q += 8;
    while (q < q_end && mask[q] == 0) q++;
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

PyObject* next_inkernel(RowObject* self) {
  int64_t nb = self->nrowsinbuf, step = self->step;
  if (nb <= 0) return zero_division();
  self->next_index = sat_add(self->cur_nrow, step);
  for (;;) {
    if (self->next_index >= self->stop) return self->vtab->_finish_riterator(self);
    if (self->next_index >= self->read_end) {
      self->read_end = window_of(self->read_end, self->next_index, nb);
      self->bufvalid = std::min(sat_sub(self->stop, self->read_end), nb);
      self->bufrow = self->next_bufpos - step;
      int64_t got;
      if (!read_records(self, self->next_index, nb, self->iobuf, &got)) return nullptr;
      if (got < 0) return ax::raise_exc(PyExc_OverflowError, "can't convert negative value to hsize_t");
      // Nothing at next_index: the table ends before it, and so does the iteration.
      if (got == 0) return self->vtab->_finish_riterator(self);
      self->read_end = sat_add(self->read_end, got);
      self->maskpos = -step;
      ax::Ref view(PySequence_GetSlice(self->iobuf, 0, (Py_ssize_t)got));
      if (!view) return nullptr;
      PyObject* bytes = evaluate_condition(self, view.get(), got);
      if (!bytes) return nullptr;
      put(self->mask, bytes);
      self->mask_data = PyArray_BYTES((PyArrayObject*)self->mask);
      ax::Ref np(ax::global("np"));
      ax::Ref any(np ? PyObject_CallMethod(np.get(), "any", "O", self->mask) : nullptr);
      if (!any) return nullptr;
      int hit = PyObject_IsTrue(any.get());
      if (hit < 0) return nullptr;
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
  if (self->bufrow >= 0 && self->bufrow < self->nrowsinbuf) {
    ax::Ref rec(PySequence_GetItem(self->iobuf, (Py_ssize_t)self->bufrow));
    ax::Ref all(rec ? PySlice_New(nullptr, nullptr, nullptr) : nullptr);
    if (!all || PyObject_SetItem(self->wrec, all.get(), rec.get()) < 0) return nullptr;
  }
  if (self->seq_caching) {
    ax::Ref table(get_table(self));
    ax::Ref cache(table ? getattr(table.get(), "_seqcache") : nullptr);
    if (!cache) return nullptr;
    if (!recency_api.ObjectCacheType || !PyObject_TypeCheck(cache.get(), recency_api.ObjectCacheType))
      return ax::raise_exc(PyExc_TypeError, "Cannot convert %s to arborix.recency.ObjectCache",
                           Py_TYPE(cache.get())->tp_name);
    auto* oc = (ObjectCacheObject*)cache.get();
    auto* vt = (ObjectCacheVtab*)oc->base.vtab;
    Py_ssize_t n = PyList_Size(self->seq_list);
    vt->setitem_(oc, self->seq_key, self->seq_list, 8 * (int64_t)n);
    if (PyErr_Occurred()) return nullptr;
  }
  self->iterating = 0;
  self->seq_caching = 0;
  put(self->seq_list, Py_NewRef(Py_None));
  put(self->seq_key, Py_NewRef(Py_None));
  if (self->nupdated > 0) {
    ax::Ref r(PyObject_CallMethod((PyObject*)self, "_flush_mod_rows", nullptr));
    if (!r) return nullptr;
  }
  PyObject* mc = PySet_New(nullptr);
  if (!mc) return nullptr;
  put(self->modified_cols, mc);
  PyErr_SetNone(PyExc_StopIteration);
  return nullptr;
}

PyObject* row_next(PyObject* o) {
  auto* self = (RowObject*)o;
  if (!self->iterating) return nullptr;
  PyObject* r;
  if (self->use_chunkmap)
    r = self->vtab->__next__indexed(self);
  else if (self->coords != Py_None)
    r = self->vtab->__next__coords(self);
  else if (self->has_condition)
    r = self->vtab->__next__inkernel(self);
  else
    r = self->vtab->__next__general(self);
  return r;
}

bool iter_int(PyObject* o, int64_t* out) {
  if (PyFloat_Check(o)) {
    ax::Ref i(PyNumber_Long(o));
    return i && ax::to_int64(i.get(), out);
  }
  if (!PyIndex_Check(o) && !PyLong_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return false;
  }
  return ax::to_int64(o, out);
}

PyObject* row_iter_py(PyObject* o, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"start", "stop", "step", "coords", "chunkmap", nullptr};
  PyObject *ostart = nullptr, *ostop = nullptr, *ostep = nullptr, *coords = Py_None, *chunkmap = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "|OOOOO:_iter", (char**)kwlist, &ostart, &ostop, &ostep, &coords,
                                   &chunkmap))
    return nullptr;
  int64_t start = 0, stop = 0, step = 1;
  if ((ostart && !iter_int(ostart, &start)) || (ostop && !iter_int(ostop, &stop)) ||
      (ostep && !iter_int(ostep, &step)))
    return nullptr;
  // A step of 0 would never move the cursor.
  if (step == 0) return ax::raise_exc(PyExc_ValueError, "the step of an iteration must not be zero");
  auto* self = (RowObject*)o;
  ax::Ref r(self->vtab->_init_loop(self, start, stop, step, coords, chunkmap));
  if (!r) return nullptr;
  // Condition iteration walks forwards only; any other step would never end.
  if (self->has_condition && !self->use_chunkmap && coords == Py_None && step < 0)
    return ax::raise_exc(PyExc_ValueError, "a condition needs a positive step");
  return PyObject_GetIter(o);
}

// --- column reads ----------------------------------------------------------------------------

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

PyObject* fill_col(PyObject* o, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"result", "start", "stop", "step", "field", nullptr};
  PyObject *result, *ostart, *ostop, *ostep, *field;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:_fill_col", (char**)kwlist, &result, &ostart, &ostop, &ostep,
                                   &field))
    return nullptr;
  int64_t start, stop, step;
  if (!ax::to_int64(ostart, &start) || !ax::to_int64(ostop, &stop) || !ax::to_int64(ostep, &step)) return nullptr;
  auto* self = (RowObject*)o;
  int64_t nb = self->nrowsinbuf;
  // Every window must advance, or the call would never end.
  if (nb <= 0 && step != 0) return ax::raise_exc(PyExc_ValueError, "nrowsinbuf must be at least 1");
  // The column's view: the buffer is refilled in place, so one view serves every window.
  ax::Ref src(source_of(self, field));
  if (!src) return nullptr;
  if (!PyArray_Check(src.get()))
    return ax::raise_exc(PyExc_TypeError, "Cannot convert %s to numpy.ndarray", Py_TYPE(src.get())->tp_name);
  // result is checked before anything is read: one element per selected row and cell item.
  int64_t nsel = fill_count(start, stop, step);
  uint64_t per_row = nb > 0 ? (uint64_t)PyArray_SIZE((PyArrayObject*)src.get()) / (uint64_t)nb : 1, items = 0;
  if (!ax::mul_u64((uint64_t)nsel, per_row, &items))
    return ax::raise_exc(PyExc_ValueError, "result cannot hold %lld selected rows", (long long)nsel);
  if (!ax::checked_buffer(result, {.name = "result", .write = true, .items = items, .exact = nsel > 0}))
    return nullptr;
  ax::Ref r(self->vtab->_init_loop(self, start, stop, step, Py_None, Py_None));
  if (!r) return nullptr;
  start = self->start, stop = self->stop, step = self->step;
  int64_t got;
  if (step > 0 && start < stop) {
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
      if (!read_records(self, i, nb, self->iobuf, &got)) return nullptr;
      inrowsread = sat_add(inrowsread, got);
      if (count > 0 && assign_rows(result, startr, count, src.get(), istartb, step, i, got) < 0) return nullptr;
      istartb = mod_of(istartb, count, step, nb);
      inext = sat_add(inext, step);
      startr += count;
      i = sat_add(i, nb);
    }
  } else if (step < 0) {
    // Windows end at start, start - nb, ...; each selected row is taken from the window of
    // that grid that holds it, and windows without one are never read.
    int64_t total = fill_count(start, stop, step), k = 0;
    while (k < total) {
      int64_t row = clamp64((wide)start + (wide)k * step);
      int64_t top = clamp64((wide)start - ((wide)start - row) / nb * nb);
      int64_t first = std::max<int64_t>(0, top - nb + 1);
      int64_t count = std::min(clamp64(((wide)row - first) / -(wide)step + 1), total - k);
      if (!read_records(self, first, nb, self->iobuf, &got)) return nullptr;
      if (assign_rows(result, k, count, src.get(), row - first, step, first, got) < 0) return nullptr;
      k += count;
    }
  }
  self->iterating = 0;
  self->seq_caching = 0;
  put(self->seq_list, Py_NewRef(Py_None));
  put(self->seq_key, Py_NewRef(Py_None));
  Py_RETURN_NONE;
}

// --- appends and updates ---------------------------------------------------------------------

PyObject* readonly_error() {
  PyErr_SetString(PyExc_OSError, "Attempt to write over a file opened in read-only mode");
  return nullptr;
}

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
  if (self->iterating)
    return ax::raise_exc(PyExc_NotImplementedError,
                         "You cannot append rows when in middle of a table iterator. If what you want is to "
                         "update records, use Row.update() instead.");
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
  if (self->unsaved_nrows <= 0) Py_RETURN_NONE;
  ax::Ref table(get_table(self));
  ax::Ref r(table ? PyObject_CallMethod(table.get(), "_save_buffered_rows", "OL", self->iobuf,
                                        (long long)self->unsaved_nrows)
                  : nullptr);
  if (!r) return nullptr;
  self->unsaved_nrows = 0;
  Py_RETURN_NONE;
}

PyObject* get_unsaved_nrows(PyObject* o, PyObject*) { return PyLong_FromLongLong(((RowObject*)o)->unsaved_nrows); }

PyObject* row_update(PyObject* o, PyObject*) {
  auto* self = (RowObject*)o;
  if (self->readonly) return readonly_error();
  if (!self->iterating)
    return ax::raise_exc(PyExc_NotImplementedError,
                         "You are only allowed to update rows through the Row.update() method if you are in "
                         "the middle of a table iterator.");
  if (self->bufrow < 0 || self->bufrow >= self->nrowsinbuf)
    return ax::raise_exc(PyExc_IndexError, "the Row is not positioned on a record");
  if (self->update_coords == Py_None || self->iobufcpy == Py_None) {
    // Both staging arrays are made before either is kept.
    ax::Ref np(ax::global("np"));
    ax::Ref st(np ? ax::global("SizeType") : nullptr);
    ax::Ref empty(st ? getattr(np.get(), "empty") : nullptr);
    ax::Ref args(empty ? PyTuple_New(0) : nullptr);
    ax::Ref kw(args ? Py_BuildValue("{s:L,s:O}", "shape", (long long)self->nrowsinbuf, "dtype", st.get()) : nullptr);
    ax::Ref uc(kw ? PyObject_Call(empty.get(), args.get(), kw.get()) : nullptr);
    ax::Ref cp(uc ? PyObject_CallMethod(self->iobuf, "copy", nullptr) : nullptr);
    if (!cp) return nullptr;
    // Staged records are copied in as raw bytes at the buffer's stride.
    if (!ax::checked_buffer(cp.get(), {.name = "the copy of the row buffer", .write = true, .itemsize = self->rowsize,
                                       .raw = true, .items = (uint64_t)self->nrowsinbuf, .exact = true}))
      return nullptr;
    put(self->update_coords, uc.release());
    put(self->iobufcpy, cp.release());
  }
  ax::Ref idx(PyLong_FromLongLong(self->nupdated));
  ax::Ref val(idx ? PyLong_FromLongLong(self->cur_nrow) : nullptr);
  if (!val || PyObject_SetItem(self->update_coords, idx.get(), val.get()) < 0) return nullptr;
  if (self->nupdated < 0 || self->nupdated >= self->nrowsinbuf)
    return ax::raise_exc(PyExc_IndexError, "the update buffer is full");
  memcpy(record(self->iobufcpy, self->nupdated, self->row_stride), record(self->iobuf, self->bufrow, self->row_stride),
         (size_t)self->rowsize);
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
  ax::Ref table(get_table(self));
  if (!table) return nullptr;
  ax::Ref r(PyObject_CallMethod(table.get(), "_update_elements", "LOO", (long long)self->nupdated,
                                self->update_coords, self->iobufcpy));
  if (!r) return nullptr;
  self->nupdated = 0;
  ax::Ref d(PyObject_CallMethod(table.get(), "_mark_columns_as_dirty", "O", self->modified_cols));
  if (!d) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kPickleFields[] = "self.coords_buf_data,self.mask_data,self.selected_rows_data";

PyMethodDef row_methods[] = {
    {"_iter", (PyCFunction)(void (*)())row_iter_py, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_fill_col", (PyCFunction)(void (*)())fill_col, METH_VARARGS | METH_KEYWORDS,
     "Read a field from a table on disk and put the result in result"},
    {"append", row_append, METH_NOARGS, "Add a new row of data to the end of the dataset."},
    {"_flush_buffered_rows", flush_buffered_rows, METH_NOARGS, nullptr},
    {"_get_unsaved_nrows", get_unsaved_nrows, METH_NOARGS, nullptr},
    {"update", row_update, METH_NOARGS, "Change the data of the current row in the dataset."},
    {"_flush_mod_rows", flush_mod_rows, METH_NOARGS, "Flush any modified row."},
    {"fetch_all_fields", fetch_all_fields, METH_NOARGS, "Retrieve all the fields in the current row."},
    {"__reduce__", ax::refuse_pickle<kPickleFields>, METH_NOARGS, nullptr},
    {"__setstate__", ax::refuse_pickle<kPickleFields>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef row_getset[] = {
    {"nrow", get_nrow, nullptr, "The current row number.", nullptr},
    {"table", get_table_prop, nullptr, "The table this row belongs to.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMappingMethods row_mapping = {nullptr, row_getitem, row_setitem};
PySequenceMethods row_sequence = [] {
  PySequenceMethods s{};
  s.sq_item = row_sq_item;
  s.sq_contains = row_contains;
  return s;
}();

}  // namespace

PyTypeObject RowType = [] {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "arborix.rowengine.Row";
  t.tp_basicsize = sizeof(RowObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "Table row iterator and field accessor.";
  t.tp_new = row_new;
  t.tp_dealloc = row_dealloc;
  t.tp_traverse = row_traverse;
  t.tp_clear = row_clear;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = row_next;
  t.tp_str = row_str;
  t.tp_repr = row_str;
  t.tp_as_mapping = &row_mapping;
  t.tp_as_sequence = &row_sequence;
  t.tp_methods = row_methods;
  t.tp_getset = row_getset;
  return t;
}();

// Help texts of Row's special methods, set on their wrappers once the class is ready.
int document_row_specials() {
  static const struct {
    const char* name;
    const char* doc;
  } docs[] = {
      {"__iter__", "Iterator that traverses all the data in the Table"},
      {"__next__", "next() method for __iter__() that is called on each iteration"},
      {"__str__", "Represent the record as an string"},
      {"__repr__", "Represent the record as an string"},
      {"__contains__", "A true value is returned if item is found in current row, false otherwise."},
      {"__getitem__",
       "Get the row field specified by the key.\n\nThe key can be a string (the name of the field), an "
       "integer (the position of the field) or a slice (the range of field positions). When key is a "
       "slice, the returned value is a tuple containing the values of the specified fields."},
      {"__setitem__",
       "Set the key row field to the specified value.\n\nDifferently from its __getitem__() counterpart, "
       "in this case key can only be a string (the name of the field)."},
  };
  static wrapperbase bases[sizeof docs / sizeof docs[0]];
  for (size_t i = 0; i < sizeof docs / sizeof docs[0]; i++) {
    PyObject* d = PyDict_GetItemString(RowType.tp_dict, docs[i].name);
    if (!d || !PyObject_TypeCheck(d, &PyWrapperDescr_Type)) continue;
    auto* w = (PyWrapperDescrObject*)d;
    bases[i] = *w->d_base;
    bases[i].doc = docs[i].doc;
    w->d_base = &bases[i];
  }
  return 0;
}

[[maybe_unused]] static const int row_slots_set = [] {
  row_vtab._new_buffer = new_buffer;
  row_vtab._init_loop = init_loop;
  row_vtab.__next__indexed = next_indexed;
  row_vtab.__next__coords = next_coords;
  row_vtab.__next__inkernel = next_inkernel;
  row_vtab.__next__general = next_general;
  row_vtab._finish_riterator = finish_riterator;
  return 0;
}();

}  // namespace rowengine
