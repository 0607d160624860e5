// Table reads: rows by range or by row numbers into the caller's record array, converted to
// their in-memory form, and whole chunks through the table's chunk cache for the chunk-map
// iteration of Row. Each releases the interpreter lock around its one HDF5 transfer.
#include <algorithm>

#include "complib.hpp"
#include "changes.hpp"
#include "table.hpp"

namespace rowengine {
namespace {


// The direct chunk reads need the chunk addresses of the rows the table holds now. Nothing
// is filled (the readers look each chunk up), so no lock is taken for it.
int maybe_fill_addrs(PyObject* self) {
  TableObject* t = T(self);
  if (!t->blosc2_support_read) return 0;
  ax::Ref nrows(getattr(self, AX_NAME("nrows")));
  ax::Ref cs(nrows ? getattr(self, AX_NAME("chunkshape")) : nullptr);
  ax::Ref c0(cs ? PySequence_GetItem(cs.get(), 0) : nullptr);
  if (!c0) return -1;
  hsize_t nchunks;
  // Plain integers below 2**53: the ceiling of their quotient in integers is the one the
  // floats below give.
  if (PyLong_CheckExact(nrows.get()) && PyLong_CheckExact(c0.get())) {
    int over_n = 0, over_c = 0;
    long long n = PyLong_AsLongLongAndOverflow(nrows.get(), &over_n);
    long long c = PyLong_AsLongLongAndOverflow(c0.get(), &over_c);
    if (!over_n && !over_c && n >= 0 && c > 0 && n < (1LL << 53) && c < (1LL << 53)) {
      fill_chunk_addrs(t->base.dataset_id, (hsize_t)(n / c + (n % c != 0)), &t->chunk_op);
      return 0;
    }
    if (PyErr_Occurred()) return -1;
  }
  ax::Ref q(PyNumber_TrueDivide(nrows.get(), c0.get()));
  ax::Ref math(q ? ax::global("math") : nullptr);
  ax::Ref ceil(math ? PyObject_CallMethod(math.get(), "ceil", "O", q.get()) : nullptr);
  if (!ceil || !ax::to_hsize(ceil.get(), &nchunks)) return -1;
  fill_chunk_addrs(t->base.dataset_id, nchunks, &t->chunk_op);
  return 0;
}

}  // namespace

namespace {

// The rows of a read by range: from `start`, `asked` of them at most, of the table as it is
// while the read holds its lock, so that the count it reads by and its rows are one state. The
// rows land where land(n) says for n rows (null: the lock is given back, and MemoryError raised
// unless land set an error).
// The object's count `nrows` stands for the rows when HDF5 cannot tell them. With
// `refuse_past`, a start past the rows held and past those counted as well is refused, as the
// count the caller was given allows; otherwise such a read has no rows. False with an error
// set; else *rc is the transfer's result, *n the rows read, *seen what the lock showed.
template <class Land>
bool read_range(PyObject* self, hsize_t start, hsize_t asked, bool refuse_past, Land land, int* rc, hsize_t* n,
                Stored* seen) {
  TableObject* t = T(self);
  ax::Ref fname(filename_of(self));
  if (!fname || maybe_fill_addrs(self) < 0) return false;
  ax::Ref nrows(getattr(self, AX_NAME("nrows")));
  hsize_t counted;
  if (!nrows || !ax::to_hsize(nrows.get(), &counted)) return false;
  // The rows are those the dataset holds while the read runs, whatever this object counted
  // (another object, or another thread, may have removed or added rows since): a range past
  // its end reads the rows there are, none when it starts past them.
  std::optional<TableLock> lock;
  if (!lock_for_read(self, lock, "Problems reading records.")) return false;
  // The rows noted at the current count, and once more asked of HDF5 should the read fail (a
  // change no count saw must not fail a read of the rows there are).
  for (bool ask = false;; ask = true) {
    *seen = see_stored(t, ask);
    const hsize_t held = seen->rows_known ? seen->rows : counted;
    if (refuse_past && start > held && start > counted) {
      lock->release();
      ax::raise_exc(PyExc_OverflowError, "can't convert negative value to hsize_t");
      return false;
    }
    *n = start < held ? std::min(asked, held - start) : 0;
    *rc = 0;
    void* data = land(*n);
    if (!data) {
      lock->release();
      ax::out_of_memory();
      return false;
    }
    if (*n > 0) {
      const char* name = PyBytes_AS_STRING(fname.get());
      hbool_t flag = t->blosc2_support_read;
      hid_t d = t->base.dataset_id, ty = t->base.type_id;
      chunk_op_rec op = t->chunk_op;
      hsize_t first = start, count = *n;
      ax::NoGil nogil;
      *rc = H5TBOread_records(name, flag, d, ty, first, count, op, data);
    }
    if (*rc >= 0 || seen->asked) break;
    ax::KeepErrors keep;  // the failure's account, should it stand
    hsize_t stored;
    if (!rows_stored(t, &stored) || stored >= start + *n) break;
  }
  return true;
}

}  // namespace

PyObject* table_read_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_read_records", args, nargs, kwnames, {"start", "nrecords", "recarr"}, 3, a)) return nullptr;
  PyObject* recarr = a[2];
  hsize_t start, asked, n = 0;
  if (!ax::to_hsize(a[0], &start) || !ax::to_hsize(a[1], &asked) || !ax::ndarray_arg(recarr, "recarr")) return nullptr;
  TableObject* t = T(self);
  PyArrayObject* rows = nullptr;
  auto land = [&](hsize_t k) -> void* {
    rows = records_arg(t, recarr, "recarr", k, true);
    return rows ? PyArray_DATA(rows) : nullptr;
  };
  int rc;
  Stored seen;
  if (!read_range(self, start, asked, true, land, &rc, &n, &seen)) return nullptr;
  if (rc < 0) return ax::raise_transfer_failure(t->base.dataset_id, "Problems reading records.");
  if (!adopt_stored(self, seen)) return nullptr;
  ax::Ref r(vt(t)->_convert_types(t, rows, n, 1));
  if (!r) return nullptr;
  return PyLong_FromUnsignedLongLong(n);
}

PyObject* table_read_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_read_rows", args, nargs, kwnames, {"start", "stop", "dtype"}, 3, a)) return nullptr;
  hsize_t start, stop = (hsize_t)-1, n = 0;
  if (!ax::to_hsize(a[0], &start) || (a[1] != Py_None && !ax::to_hsize(a[1], &stop))) return nullptr;
  if (!PyArray_DescrCheck(a[2]))
    return ax::raise_exc(PyExc_TypeError, "dtype must be a numpy.dtype, not %.200s", Py_TYPE(a[2])->tp_name);
  TableObject* t = T(self);
  const size_t rowsize = mem_rowsize(t);
  if (!rowsize) return nullptr;
  // The rows land in memory of the read's own, sized once the lock shows them.
  ax::ArrayBytes mem;
  auto land = [&](hsize_t k) -> void* {
    if (k > (hsize_t)NPY_MAX_INTP || k > SIZE_MAX / rowsize) return nullptr;
    return mem.make((size_t)k * rowsize) ? mem.data() : nullptr;
  };
  int rc;
  Stored seen;
  if (!read_range(self, start, stop > start ? stop - start : 0, false, land, &rc, &n, &seen)) return nullptr;
  if (rc < 0) return ax::raise_transfer_failure(t->base.dataset_id, "Problems reading records.");
  Py_INCREF(a[2]);  // stolen
  const npy_intp dims[1] = {(npy_intp)n};
  ax::Ref out(mem.array((PyArray_Descr*)a[2], 1, dims));
  if (!out || !records_arg(t, out.get(), "dtype", n, true) || !adopt_stored(self, seen)) return nullptr;
  // A conversion of no rows would refuse them.
  if (n > 0) {
    ax::Ref r(vt(t)->_convert_types(t, (PyArrayObject*)out.get(), n, 1));
    if (!r) return nullptr;
  }
  return out.release();
}

PyObject* table_read_elements(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("_read_elements", args, nargs, kwnames, {"coords", "recarr"}, 2, a)) return nullptr;
  PyObject *coords = a[0], *recarr = a[1];
  TableObject* t = T(self);
  ax::Ref rownums(ax::row_numbers(coords, ax::BufSpec{"coords"}));
  if (!rownums) return nullptr;
  hsize_t n = (hsize_t)PyArray_SIZE((PyArrayObject*)rownums.get());
  PyArrayObject* rows = records_arg(t, recarr, "recarr", n, true);
  if (!rows) return nullptr;
  int rc;
  {
    std::optional<TableLock> lock;
    if (!lock_for_read(self, lock, "Problems reading records.")) return nullptr;
    hid_t d = t->base.dataset_id, ty = t->base.type_id;
    auto* c = (const hsize_t*)PyArray_DATA((PyArrayObject*)rownums.get());
    void* data = PyArray_DATA(rows);
    ax::NoGil nogil;
    rc = H5TBOread_elements(d, ty, n, c, data);
  }
  if (rc < 0) return ax::raise_transfer_failure(t->base.dataset_id, "Problems reading records.");
  ax::Ref r(vt(t)->_convert_types(t, rows, n, 1));
  if (!r) return nullptr;
  return PyLong_FromUnsignedLongLong(n);
}

int64_t read_chunk(TableObject* t, hsize_t chunk_index, PyArrayObject* buffer, int64_t buffer_row) {
  PyObject* self = (PyObject*)t;
  ax::Ref fname(filename_of(self));
  if (!fname || maybe_fill_addrs(self) < 0) return 0;
  // The chunks kept are those of the dataset at the count noted when they were kept: when
  // another object (or this one) changed it since, they are dropped before any is looked up.
  if (!follow_stored(self)) return 0;
  ax::Ref cache(getattr(self, "_chunkcache"));
  if (!cache) return 0;
  if (!PyObject_TypeCheck(cache.get(), recency_api.NumCacheType)) {
    PyErr_Format(PyExc_TypeError, "_chunkcache must be a NumCache, not %.200s", Py_TYPE(cache.get())->tp_name);
    return 0;
  }
  auto* nc = (NumCacheObject*)cache.get();
  auto* cvt = (NumCacheVtab*)nc->base.vtab;
  hsize_t width = (hsize_t)nc->slot_width;
  hsize_t first;
  if (__builtin_mul_overflow(chunk_index, width, &first)) {
    PyErr_Format(PyExc_OverflowError, "chunk %llu starts beyond any row", (unsigned long long)chunk_index);
    return 0;
  }
  // The cache copies whole slots: the buffer needs room for slot_width rows from buffer_row,
  // and its rows must be the cache's rows, which must be the table's.
  size_t rowsize = mem_rowsize(t);
  if (!rowsize) return 0;
  if ((size_t)nc->itemsize != rowsize) {
    PyErr_Format(PyExc_ValueError, "the chunk cache holds rows of %lld bytes, the table's have %zu",
                 (long long)nc->itemsize, rowsize);
    return 0;
  }
  uint64_t need;
  if (buffer_row < 0 || __builtin_add_overflow((uint64_t)buffer_row, (uint64_t)width, &need)) {
    PyErr_Format(PyExc_ValueError, "buffer row %lld is no row of a buffer", (long long)buffer_row);
    return 0;
  }
  if (!records_arg((PyObject*)buffer, "buffer", rowsize, need, true)) return 0;
  auto* dest = (char*)PyArray_DATA(buffer) + buffer_row * nc->itemsize;
  // The rows of the chunk the dataset holds: none past its end.
  auto rows_in = [&](hsize_t total) { return first < total ? std::min(width, total - first) : 0; };
  int64_t slot = cvt->getslot_(nc, (int64_t)chunk_index);
  if (slot < 0 && PyErr_Occurred()) return 0;
  if (slot >= 0) {
    // Kept at the count just found current, with the rows the dataset held then.
    ax::Ref r(cvt->getitem_(nc, slot, dest, 0));
    if (!r) return 0;
    return (int64_t)rows_in(t->seen_rows);
  }
  hsize_t counted;  // what the object counted, when HDF5 cannot tell the rows
  if (!attr_as(self, "nrows", &counted, ax::to_hsize)) return 0;
  int rc = 0;
  hsize_t count;
  Stored seen;
  {
    std::optional<TableLock> lock;
    if (!lock_for_read(self, lock, "Problems reading chunk records.")) return 0;
    seen = see_stored(t);
    const hsize_t held = seen.rows_known ? seen.rows : counted;
    // A chunk past the rows the object counted as well is refused, as the count it was given
    // allows; one past the rows the dataset holds has none of them.
    if (first > held && first > counted) {
      lock->release();
      PyErr_SetString(PyExc_OverflowError, "can't convert negative value to hsize_t");
      return 0;
    }
    count = rows_in(held);
    if (count > 0) {
      const char* name = PyBytes_AS_STRING(fname.get());
      hbool_t flag = t->blosc2_support_read;
      hid_t d = t->base.dataset_id, ty = t->base.type_id;
      chunk_op_rec op = t->chunk_op;
      ax::NoGil nogil;
      rc = H5TBOread_records(name, flag, d, ty, first, count, op, dest);
    }
  }
  if (rc < 0) {
    ax::raise_transfer_failure(t->base.dataset_id, "Problems reading chunk records.");
    return 0;
  }
  if (kept_at(t, seen.changes)) {
    // Read at the count the cache stands for: kept.
    if (count > 0) cvt->setitem_(nc, (int64_t)chunk_index, dest, 0);
    if (PyErr_Occurred()) return 0;
  } else if (!adopt_stored(self, seen)) {
    return 0;  // read at a count the cache does not stand for: the cache follows, the rows are not kept
  }
  return (int64_t)count;
}

}  // namespace rowengine
