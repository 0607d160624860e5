// Table's private pieces, shared by its files: the class itself (table.cpp), creation
// (table_create.cpp), opening and description (table_open.cpp), appends, updates and removal
// (table_write.cpp), reads (table_read.cpp) and time columns (table_time.cpp).
#pragma once
#include <optional>

#include "args.hpp"
#include "buffer.hpp"
#include "changes.hpp"
#include "convert.hpp"
#include "h5handle.hpp"
#include "pending_extents.h"
#include "rowengine.hpp"

namespace rowengine {

inline TableObject* T(PyObject* o) { return (TableObject*)o; }
inline TableVtab* vt(TableObject* t) { return (TableVtab*)t->base.vtab; }

inline int setattr(PyObject* o, const char* name, PyObject* v) { return PyObject_SetAttrString(o, name, v); }
inline int set_true(PyObject* self, const char* name) { return setattr(self, name, Py_True); }

// Names and texts go to HDF5 as UTF-8; a None from encode() is reported as a missing value.
inline ax::Ref encode(PyObject* o) { return ax::encode_utf8(o, ax::NoneResult::Missing); }

// Size of one record of the memory type, the layout of every record buffer; 0 with an error
// set when the table has none yet.
size_t mem_rowsize(TableObject* self);

// A record array whose first `rows` records the helpers read (or, with `write`, fill): one
// C-contiguous block of records of `rowsize` bytes, without Python objects. Borrowed.
PyArrayObject* records_arg(PyObject* o, const char* name, size_t rowsize, uint64_t rows, bool write);
// The same in the memory record layout of the table.
PyArrayObject* records_arg(TableObject* t, PyObject* o, const char* name, uint64_t rows, bool write);

// _v_file.filename as the file system's bytes (its encoding with surrogate escapes), as
// the file was opened.
ax::Ref filename_of(PyObject* self);
// _v_file.params["ARBORDEX_SYS_ATTRS"] as a truth value; -1 with an error set.
int sys_attrs(PyObject* self);
// Writes NROWS = nrows (the table's lock held for HDF5's part only), in place when it is
// there: a write to the file failing meanwhile is kept for the next flush and fails nothing
// (the rows it counts are stored). 0, -1 when HDF5 refused, -2 with a Python error.
int write_nrows(PyObject* self);
// The rows the table dataset holds now (its extent), asked with the table's lock held; false
// when HDF5 cannot tell (a closed table), with no error set.
bool rows_stored(TableObject* self, hsize_t* out);
// Whether what the object keeps of its dataset was kept at change count `changes` (changes.hpp).
inline bool kept_at(const TableObject* t, uint64_t changes) {
  return changes != ax::kNoCount && changes == t->seen_changes;
}
// What the dataset is now, as the table's lock shows it: its change count (changes.hpp)
// and, when known, the rows it holds (without those a failed append left past its end).
struct Stored {
  uint64_t changes;
  hsize_t rows;
  bool rows_known;
  bool asked;  // the rows were asked of HDF5, not taken as those noted at the same count
};
// Called with the table's lock held. The rows are asked of HDF5 when the count moved since
// they were noted, or with `ask`.
Stored see_stored(TableObject* self, bool ask = false);
// Takes the table's lock for a read, held beside other reads, once no removal that could not
// put its rows back is kept for the table: that one is finished first with the lock held
// alone, since its rows move. False with the error set (`what` the read's message).
bool lock_for_read(PyObject* self, std::optional<TableLock>& lock, const char* what);
// Brings what the object keeps of its dataset in line with `seen`, with no lock held: the
// chunks and keyed rows it kept are dropped when the count moved since, and nrows is set to
// the rows the dataset holds. False with an error set.
bool adopt_stored(PyObject* self, const Stored& seen);
// Both, for what is about to depend on the row count: *seen (when given) receives what was
// seen. False with an error set.
bool follow_stored(PyObject* self, Stored* seen = nullptr);

// The bytes of the records an update writes, when not whole records: one byte per byte of
// each record (nonzero where the update changes it), and the table's change count before the
// records were read (changes.hpp). While the count is still that, the rest of each
// record is what the table holds, and the records are written whole.
struct ChangedBytes {
  const char* masks;
  uint64_t read_at;
};
// Rows at the row numbers `coords` set from the first n records of `recarr` (all their bytes,
// or with `only` those it marks); None, or null with an error set.
PyObject* update_elements(TableObject* t, hsize_t n, PyObject* coords, PyObject* recarr, const ChangedBytes* only);

// The object's own _clean_chunk_addrs(), so that an override is the one called.
int clean_addrs(PyObject* self);
// What failed writes left in the table's dataset, given back with the table's lock held:
// - settle_removal: the rows of a removal that could not put back the rows it had moved
//   (H5TBOsettle_removal), before any other transfer of the table's rows;
// - settle_table: that, then the rows past the end that a failed append could not give back
//   at once (a lasting write failure: shrinking needs a chunk written), which are no part of
//   the table (pending_extents.h); before an append, a removal or a truncation, at the
//   opening, the flush and the close.
// True, or false (HDF5's error stack tells why, no error set).
bool settle_removal(PyObject* self);
bool settle_table(PyObject* self);

// Internal methods, the slots of Table's table after Leaf's two.
PyObject* get_nested_type(TableObject* self, hid_t stored, hid_t memory, PyObject* path, PyObject* order_list);
PyObject* convert_time64_(TableObject* self, PyArrayObject* column, hsize_t nrecords, int sense);
PyObject* convert_types_slot(TableObject* self, PyArrayObject* recarr, hsize_t nrecords, int sense);
int64_t read_chunk(TableObject* t, hsize_t chunk_index, PyArrayObject* buffer, int64_t buffer_row);

// Puts the first n records of a record array into their stored form before a write: the
// conversion of _convert_types (a redefinition honoured), then the stored byte order.
ax::Ref to_stored_form(TableObject* t, PyArrayObject* recarr, hsize_t n);

// Python-visible methods, listed in Table's method table (table.cpp), each in the file of
// its concept.
PyObject* table_create_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_get_info(PyObject* self, PyObject*);
PyObject* table_convert_types(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_open_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_append_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_close_append(PyObject* self, PyObject*);
PyObject* table_update_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_update_elements(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_read_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_read_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_read_elements(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_remove_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* table_clean_chunk_addrs(PyObject* self, PyObject*);
PyObject* table_follow_stored(PyObject* self, PyObject*);

}  // namespace rowengine
