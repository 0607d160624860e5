// What a Table object keeps of its dataset (the chunks kept for chunk-map queries, the row
// numbers of keyed queries, its row count nrows) follows the dataset, whichever object of it
// (through any File) changes it: the dataset's change count and extent are seen under the
// table's lock, and what was kept at another count is dropped with no lock held (dropping it
// and setting nrows run the caller's code).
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

bool adopt_stored(PyObject* self, const Stored& seen) {
  TableObject* t = T(self);
  const bool same_count = kept_at(t, seen.changes);
  if (same_count && seen.rows_known && seen.rows == t->seen_rows) return true;  // nothing new
  if (!same_count) {
    ax::Ref r(call_method(self, AX_NAME("_forget_sequences")));
    if (!r) return false;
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
  if (!follow_stored(self)) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace rowengine
