// What a Table object keeps of its dataset (the chunks kept for chunk-map queries, the row
// numbers of keyed queries, its row count nrows) follows the dataset, whichever object of it
// (through any File) changes it: the dataset's change count and extent are seen under the
// table's lock, and what was kept at another count is dropped with no lock held (setting
// nrows, and releasing what the caches held, may run the caller's code). What this module
// stored in the table's caches it drops itself; what the Python layer keeps beside them is
// the Python layer's to drop, by the count _follow_stored returns.
#include "changes.hpp"
#include "complib.hpp"
#include "H5TB-opt.h"
#include "table.hpp"

namespace rowengine {

Stored see_stored(TableObject* self, bool ask) {
  Stored s{ax::change_count((PyObject*)self), 0, false, false};
  // Every change of the dataset in this process is counted: while the count is the one noted,
  // the rows noted with it are the rows the dataset holds.
  if (!ask && kept_at(self, s.changes)) {
    s.rows = self->seen_rows;
    s.rows_known = true;
    return s;
  }
  s.asked = true;
  hsize_t n;
  if (rows_stored(self, &n)) {
    // Rows a failed append left past the end are no part of the table (a read, which may
    // share the table's lock, leaves them for the next write to give back).
    ax_pending_extent(self->base.dataset_id, &n);
    s.rows = n;
    s.rows_known = true;
  }
  return s;
}

namespace {

// The table's cache attribute `name`, when it is a cache of `type`; None when the attribute
// is missing or holds something else (a table that never asked for chunk-map queries, or
// keyed ones, has nothing of this module's there). Null with an error set.
ax::Ref cache_of(PyObject* self, PyObject* name, PyTypeObject* type) {
  ax::Ref c(getattr(self, name));
  if (!c) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return c;
    PyErr_Clear();
  }
  return c && PyObject_TypeCheck(c.get(), type) ? c : ax::Ref::borrow(Py_None);
}

// Empties what this module stored in the table's caches: the chunks read for chunk-map
// queries (_chunkcache) and the rows keyed queries selected (_seqcache). In place: the caches
// are the Python layer's objects, which it may hold elsewhere too.
bool drop_kept(PyObject* self) {
  ax::Ref chunks(cache_of(self, AX_NAME("_chunkcache"), recency_api.NumCacheType));
  if (!chunks) return false;
  if (chunks.get() != Py_None && !numcache_forget((NumCacheObject*)chunks.get())) return false;
  ax::Ref seqs(cache_of(self, AX_NAME("_seqcache"), recency_api.ObjectCacheType));
  if (!seqs) return false;
  if (seqs.get() == Py_None) return true;
  auto* oc = (ObjectCacheObject*)seqs.get();
  return ax::Ref(objectcache_vtab_of(oc)->clearcache_(oc)).get() != nullptr;
}

}  // namespace

bool adopt_stored(PyObject* self, const Stored& seen) {
  TableObject* t = T(self);
  const bool same_count = kept_at(t, seen.changes);
  if (same_count && seen.rows_known && seen.rows == t->seen_rows) return true;  // nothing new
  if (!same_count) {
    // Nothing kept is good while it is dropped: a chunk another thread reads meanwhile is not
    // kept, whatever count it was read at.
    t->seen_changes = ax::kNoCount;
    if (!drop_kept(self)) return false;
  }
  // The row count only while nothing changed since it was seen: another thread's write sets
  // its own. Set, not compared: the Python layer's nrows may itself follow what is stored.
  if (seen.rows_known && ax::change_count(self) == seen.changes) {
    ax::Ref size_type(ax::global("SizeType"));
    ax::Ref v(size_type ? PyLong_FromUnsignedLongLong(seen.rows) : nullptr);
    ax::Ref n(v ? PyObject_CallOneArg(size_type.get(), v.get()) : nullptr);
    if (!n || PyObject_SetAttr(self, AX_NAME("nrows"), n.get()) < 0) return false;
  }
  // Noted once what was kept at another count is gone. Another thread may have noted a later
  // count meanwhile: noting this one makes the next look drop what was kept, never keep it.
  // A count is noted with the rows it saw: without them, nothing kept is good.
  t->seen_changes = seen.rows_known ? seen.changes : ax::kNoCount;
  if (seen.rows_known) t->seen_rows = seen.rows;
  return true;
}

// Takes the table's lock for a read, held beside other reads, once no removal that could not
// put its rows back is kept for the table: that one is finished first with the lock held
// alone, since its rows move. False with the error set (`what` the read's message).
bool lock_for_read(PyObject* self, std::optional<TableLock>& lock, const char* what) {
  const hid_t d = T(self)->base.dataset_id;
  for (;;) {
    lock.emplace(self, ax::ObjectLock::kRead);
    if (!*lock) return false;
    if (!H5TBOremoval_kept(d)) return true;
    lock.reset();
    TableLock alone(self);
    if (!alone) return false;
    if (!settle_removal(self)) {
      alone.release();
      ax::raise_transfer_failure(d, what);
      return false;
    }
  }
}

bool follow_stored(PyObject* self, Stored* out) {
  Stored seen;
  // While the count is the one noted, what the object keeps is good: no lock is needed to
  // tell.
  TableObject* t = T(self);
  seen.changes = ax::change_count(self);
  if (kept_at(t, seen.changes)) {
    seen.rows = t->seen_rows;
    seen.rows_known = true;
    seen.asked = false;
    if (out) *out = seen;
    return true;
  }
  {
    std::optional<TableLock> lock;
    if (!lock_for_read(self, lock, "Problems reading records.")) return false;
    seen = see_stored(T(self));
  }
  if (out) *out = seen;
  return adopt_stored(self, seen);
}

PyObject* table_follow_stored(PyObject* self, PyObject*) {
  Stored seen;
  if (!follow_stored(self, &seen)) return nullptr;
  // The count what the object keeps now holds at: what the Python layer keeps of an older one
  // is for it to drop.
  if (seen.changes == ax::kNoCount || !seen.rows_known) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(seen.changes);
}

}  // namespace rowengine
