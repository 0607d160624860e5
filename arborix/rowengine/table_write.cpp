// Table writes: appends (_open_append, _append_records, _close_append), updates by range and
// step or by row numbers, removal of rows, and the release of the chunk address array. The
// records of the caller's array are put into their stored form before each write.
#include <new>
#include <algorithm>

#include <memory>

#include "complib.hpp"
#include "changes.hpp"
#include "table.hpp"
#include "tracked_driver.h"
#include "utils.h"

namespace rowengine {

bool settle_removal(PyObject* self) { return H5TBOsettle_removal(T(self)->base.dataset_id, nullptr) != 0; }

// The removal first: its copy past the end lies where a kept extent would cut.
bool settle_table(PyObject* self) {
  return settle_removal(self) && ax_settle_pending_extent(T(self)->base.dataset_id, nullptr) != 0;
}

PyObject* table_open_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* recarr;
  if (!ax::parse_args("_open_append", args, nargs, kwnames, {"recarr"}, 1, &recarr)) return nullptr;
  // Kept for _append_records, which reads its records at this address: they must be
  // records of the table, in one block (how many is known only there).
  if (recarr != Py_None && !records_arg(T(self), recarr, "recarr", 0, false)) return nullptr;
  if (setattr(self, "_v_recarray", recarr) < 0) return nullptr;
  T(self)->wbuf = recarr == Py_None ? nullptr : PyArray_DATA((PyArrayObject*)recarr);
  Py_RETURN_NONE;
}

PyObject* table_append_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* nrec;
  if (!ax::parse_args("_append_records", args, nargs, kwnames, {"nrecords"}, 1, &nrec)) return nullptr;
  hsize_t n;
  if (!ax::to_hsize(nrec, &n)) return nullptr;
  TableObject* t = T(self);
  if (clean_addrs(self) < 0) return nullptr;
  ax::Ref recarr(getattr(self, "_v_recarray"));
  if (!recarr) return nullptr;
  if (recarr.get() == Py_None) return ax::raise_exc(PyExc_TypeError, "no record array to append");
  // The kept array must be the one _open_append saw, and hold the rows asked for.
  PyArrayObject* kept = records_arg(t, recarr.get(), "_v_recarray", n, false);
  if (!kept) return nullptr;
  if (PyArray_DATA(kept) != t->wbuf) return ax::raise_exc(PyExc_ValueError, "_v_recarray changed since _open_append");
  ax::Ref stored = to_stored_form(t, kept, n);
  if (!stored) return nullptr;
  ax::Ref nrows(getattr(self, "nrows"));
  hsize_t counted;
  if (!nrows || !ax::to_hsize(nrows.get(), &counted)) return nullptr;
  // The rows go after the last one the table holds, and count once. The row count was read
  // with no lock held (the caller's code may run), and another thread's append or removal
  // may have changed the rows since: the dataset's extent tells, once rows a failed append
  // left past it are given back.
  TableLock lock(self);
  if (!lock) return nullptr;
  // A write that fails is kept by the file driver, which tells HDF5 it was done: the call
  // learns of it here, and raises with the rows it added given back.
  ax::WriteWatch watch;
  if (!settle_table(self)) {
    lock.release();
    return ax::raise_transfer_failure(t->base.dataset_id, "Problems appending the records.");
  }
  hsize_t first = counted;
  rows_stored(t, &first);
  hid_t d = t->base.dataset_id;
  int rc;
  {
    hbool_t flag = t->blosc2_support_write;
    hid_t ty = t->base.type_id;
    void* buf = PyArray_DATA((PyArrayObject*)stored.get());
    ax::NoGil nogil;
    rc = H5TBOappend_records(flag, d, ty, first, n, buf);
  }
  ax::note_write(self, d);  // failed or not: a failed append may have grown the dataset
  if (watch.failed() || rc < 0) {
    // The table keeps the rows it had: the extent the failed write added would show rows that
    // were never written once the file is opened again. When it cannot be given back now,
    // the next append, removal, truncation or close does it (settle_table).
    ax_give_back_extent(d, 1, &first);
    lock.release();
    return ax::raise_transfer_failure(d, "Problems appending the records.");
  }
  lock.release();  // setting nrows may run the caller's code
  // nrows + the rows added, computed on the Python objects (from the rows found, when another
  // thread changed them since nrows was read).
  ax::Ref add(first >= counted ? PyLong_FromUnsignedLongLong(first - counted + n)
                               : PyLong_FromLongLong((long long)n - (long long)(counted - first)));
  ax::Ref sum(add ? PyNumber_Add(nrows.get(), add.get()) : nullptr);
  if (!sum || setattr(self, "nrows", sum.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* table_close_append(PyObject* self, PyObject*) {
  int want = sys_attrs(self);
  if (want < 0) return nullptr;
  if (want) {
    int rc = write_nrows(self);
    if (rc == -2) return nullptr;
    if (rc < 0) return ax::raise_h5("Problems setting the NROWS attribute.");
  }
  if (set_true(self, "_dirtycache") < 0 || clean_addrs(self) < 0 || setattr(self, "_v_recarray", Py_None) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

PyObject* table_update_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!ax::parse_args("_update_records", args, nargs, kwnames, {"start", "stop", "step", "recarr"}, 4, a))
    return nullptr;
  PyObject* recarr = a[3];
  hsize_t start, stop, step;
  if (!ax::to_hsize(a[0], &start) || !ax::to_hsize(a[1], &stop) || !ax::to_hsize(a[2], &step) ||
      !ax::ndarray_arg(recarr, "recarr"))
    return nullptr;
  if (step == 0 && start < stop) return ax::raise_exc(PyExc_ValueError, "step size may not be 0.");
  TableObject* t = T(self);
  Py_ssize_t len = PyObject_Length(recarr);
  if (len < 0) return nullptr;
  hsize_t n = std::min<hsize_t>((hsize_t)len, start < stop ? get_len_of_range(start, stop, step) : 0);
  PyArrayObject* rows = records_arg(t, recarr, "recarr", n, false);
  ax::Ref stored = rows ? to_stored_form(t, rows, n) : ax::Ref();
  if (!stored) return nullptr;
  int rc;
  {
    TableLock lock(self);
    if (!lock) return nullptr;
    // A write that fails is kept by the file driver, which tells HDF5 it was done: each row
    // then holds its new value (the retry is the same), and the call raises.
    ax::WriteWatch watch;
    hid_t d = t->base.dataset_id, ty = t->base.type_id;
    void* data = PyArray_DATA((PyArrayObject*)stored.get());
    if (!settle_removal(self)) {
      lock.release();
      return ax::raise_transfer_failure(d, "Problems updating the records.");
    }
    {
      ax::NoGil nogil;
      rc = H5TBOwrite_records(0, d, ty, start, n, step, data);
    }
    ax::note_write(self, d);
    if (watch.failed()) rc = -1;
  }
  if (rc < 0) return ax::raise_transfer_failure(t->base.dataset_id, "Problems updating the records.");
  if (set_true(self, "_dirtycache") < 0 || clean_addrs(self) < 0) return nullptr;
  Py_RETURN_NONE;
}

namespace {

// Sets, in each of n stored records read into `current`, the bytes `only` marks from the same
// record of `stored`: what the update changes, over what the table holds now.
void put_changed_bytes(char* current, const char* stored, const char* masks, hsize_t n, size_t rowsize) {
  for (hsize_t i = 0; i < n * rowsize; i++)
    if (masks[i]) current[i] = stored[i];
}

}  // namespace

PyObject* update_elements(TableObject* t, hsize_t n, PyObject* coords, PyObject* recarr, const ChangedBytes* only) {
  PyObject* self = (PyObject*)t;
  ax::BufSpec want{"coords"};
  want.items = n;
  ax::Ref rownums(ax::row_numbers(coords, want));
  if (!rownums) return nullptr;
  PyArrayObject* rows = records_arg(t, recarr, "recarr", n, false);
  ax::Ref stored = rows ? to_stored_form(t, rows, n) : ax::Ref();
  if (!stored) return nullptr;
  const size_t rowsize = mem_rowsize(t);
  std::unique_ptr<char[]> current;  // the records as stored, when read again
  int rc;
  {
    TableLock lock(self);
    if (!lock) return nullptr;
    ax::WriteWatch watch;  // as in _update_records
    hid_t d = t->base.dataset_id, ty = t->base.type_id;
    auto* c = (const hsize_t*)PyArray_DATA((PyArrayObject*)rownums.get());
    void* data = PyArray_DATA((PyArrayObject*)stored.get());
    if (!settle_removal(self)) {
      lock.release();
      return ax::raise_transfer_failure(d, "Problems updating the records.");
    }
    // Records read before another object (or this one) changed the table hold what it held
    // then in the bytes the update leaves: those are read again, and only the others written.
    const bool again = only && ax::change_count(self) != only->read_at;
    if (again) {
      current.reset(new (std::nothrow) char[n * rowsize]);
      if (!current) {
        lock.release();
        return PyErr_NoMemory();
      }
    }
    {
      ax::NoGil nogil;
      rc = again ? H5TBOread_elements(d, ty, n, c, current.get()) : 0;
      if (again && rc >= 0) {
        put_changed_bytes(current.get(), (const char*)data, only->masks, n, rowsize);
        data = current.get();
      }
      if (rc >= 0) rc = H5TBOwrite_elements(d, ty, n, c, data);
    }
    ax::note_write(self, d);
    if (watch.failed()) rc = -1;
  }
  if (rc < 0) return ax::raise_transfer_failure(t->base.dataset_id, "Problems updating the records.");
  if (set_true(self, "_dirtycache") < 0 || clean_addrs(self) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* table_update_elements(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_update_elements", args, nargs, kwnames, {"nrecords", "coords", "recarr"}, 3, a))
    return nullptr;
  hsize_t n;
  if (!ax::to_hsize(a[0], &n)) return nullptr;
  return update_elements(T(self), n, a[1], a[2], nullptr);
}

namespace {

// The whole range is checked before any row moves: the removal goes one row at a time for
// steps other than 1, and a row past the end, or a step that does not land on stop, would
// remove other rows than asked (or none) after some are gone.
bool check_removal(PyObject* self, hsize_t start, hsize_t stop, int64_t step) {
  hsize_t total;
  if (!attr_as(self, "nrows", &total, ax::to_hsize)) return false;
  if (step > 0 ? (stop < start || stop > total) : (start < stop || start > total || (start != stop && start == total))) {
    ax::raise_exc(PyExc_ValueError, "cannot remove rows %llu to %llu with step %lld from a table of %llu rows",
                  (unsigned long long)start, (unsigned long long)stop, (long long)step, (unsigned long long)total);
    return false;
  }
  if (step > 1 && (stop - start) % (hsize_t)step != 0) {
    ax::raise_exc(PyExc_ValueError,
                  "cannot remove rows %llu to %llu with step %lld: the range is not a whole number of steps",
                  (unsigned long long)start, (unsigned long long)stop, (long long)step);
    return false;
  }
  return true;
}

// The object's own _remove_rows(start, stop, 1) as an hsize_t; false with an error set.
bool remove_one_call(PyObject* self, hsize_t start, hsize_t stop, hsize_t* out) {
  ax::Ref r(PyObject_CallMethod(self, "_remove_rows", "KKi", (unsigned long long)start,
                                (unsigned long long)stop, 1));
  return r && ax::to_hsize(r.get(), out);
}

// Rows start to stop - 1 moved out in one pass over the rows after them.
PyObject* remove_block(PyObject* self, const char* fname, hsize_t start, hsize_t stop) {
  TableObject* t = T(self);
  const hsize_t count = stop - start;
  size_t rowsize;
  hsize_t total, block;
  if (!attr_as(self, "rowsize", &rowsize, ax::to_size) || !attr_as(self, "nrows", &total, ax::to_hsize) ||
      !attr_as(self, "nrowsinbuf", &block, ax::to_hsize))
    return nullptr;
  {
    // The rows moved are those the table holds now: the row count was read with no lock
    // held (the caller's code may run), and another thread may have changed the rows since.
    TableLock lock(self);
    if (!lock) return nullptr;
    // Rows move byte for byte in the stored type, whose size is what rowsize must be.
    if (!mem_rowsize(t)) return nullptr;  // closed, or never created or opened
    if (rowsize != H5Tget_size(t->base.disk_type_id) || block == 0)
      return ax::raise_exc(PyExc_ValueError, "rowsize and nrowsinbuf do not fit the table");
    if (!settle_table(self)) {
      lock.release();
      return ax::raise_transfer_failure(t->base.dataset_id, "Problems deleting records.");
    }
    rows_stored(t, &total);
    if (stop > total)
      return ax::raise_exc(PyExc_ValueError, "cannot remove rows %llu to %llu with step %lld from a table of %llu rows",
                           (unsigned long long)start, (unsigned long long)stop, 1LL, (unsigned long long)total);
    // A removal that fails (HDF5 refused a transfer, or a write failed and the file driver
    // kept it) leaves the rows as they were. The copy it made past the table's end may stay
    // when shrinking the dataset back failed: those rows go as a failed append's do. When the
    // rows it had moved could not all be put back yet, the next call on the dataset puts them
    // back first (settle_table), and the table's rows are those it had meanwhile.
    int rc = H5TBOdelete_records(fname, t->blosc2_support_read, t->base.dataset_id, t->base.disk_type_id, total,
                                 rowsize, t->chunk_op, start, count, block);
    ax::note_write(self, t->base.dataset_id);  // failed or not: a failed removal may have moved rows
    if (rc < 0) {
      if (rc != -2) ax_give_back_extent(t->base.dataset_id, 1, &total);
      lock.release();
      return ax::raise_transfer_failure(t->base.dataset_id,
                                        rc == -2 ? "Problems deleting records: the rows moved before the failure "
                                                   "could not be put back."
                                                 : "Problems deleting records.");
    }
  }
  // The rows left are counted from those the dataset held, not from what the object counted.
  ax::Ref size_type(ax::global("SizeType"));
  ax::Ref v(size_type ? PyLong_FromUnsignedLongLong(total - count) : nullptr);
  ax::Ref left(v ? PyObject_CallOneArg(size_type.get(), v.get()) : nullptr);
  if (!left || setattr(self, "nrows", left.get()) < 0) return nullptr;
  int want = sys_attrs(self);
  if (want < 0) return nullptr;
  if (want && write_nrows(self) == -2) return nullptr;  // HDF5's refusal is ignored
  if (set_true(self, "_dirtycache") < 0 || clean_addrs(self) < 0) return nullptr;
  return PyLong_FromUnsignedLongLong(count);
}

// Any other step: one row at a time through the object's own _remove_rows.
PyObject* remove_each(PyObject* self, hsize_t start, hsize_t stop, int64_t step) {
  hsize_t removed = 0;
  if (step > 1) {
    // Highest first, so that the positions still to come do not move.
    hsize_t k = (stop - start) / (hsize_t)step;
    for (hsize_t j = k; j-- > 0;) {
      hsize_t i = start + j * (hsize_t)step, n;
      if (!remove_one_call(self, i, i + 1, &n)) return nullptr;
      removed += n;
    }
  } else {
    hsize_t s = (hsize_t)(-step);
    for (hsize_t i = start; i > stop;) {
      hsize_t n;
      if (!remove_one_call(self, i, i + 1, &n)) return nullptr;
      removed += n;
      if (i < s) break;
      i -= s;
    }
  }
  return PyLong_FromUnsignedLongLong(removed);
}

}  // namespace

PyObject* table_remove_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_remove_rows", args, nargs, kwnames, {"start", "stop", "step"}, 3, a)) return nullptr;
  hsize_t start, stop;
  int64_t step;
  if (!ax::to_hsize(a[0], &start) || !ax::to_hsize(a[1], &stop) || !ax::to_int64(a[2], &step)) return nullptr;
  ax::Ref fname(filename_of(self));
  if (!fname) return nullptr;
  if (step == 0) return ax::raise_exc(PyExc_ValueError, "step size may not be 0.");
  if (!check_removal(self, start, stop, step)) return nullptr;
  if (step < 0 && start == stop) return PyLong_FromLong(0);
  if (step == -1) {
    hsize_t n;
    if (!remove_one_call(self, stop + 1, start + 1, &n)) return nullptr;
    return PyLong_FromUnsignedLongLong(n);
  }
  if (step == 1) return remove_block(self, PyBytes_AS_STRING(fname.get()), start, stop);
  return remove_each(self, start, stop, step);
}

PyObject* table_clean_chunk_addrs(PyObject* self, PyObject*) {
  TableLock lock(self);  // not while a read uses them
  if (!lock) return nullptr;
  clean_chunk_addrs(&T(self)->chunk_op);
  Py_RETURN_NONE;
}

}  // namespace rowengine
