// rowengine: Table (a Leaf of nodecore holding one table dataset) and Row (its record
// cursor), their layouts and internal method tables, and what the module's files share.
#pragma once
#include <hdf5.h>

#include "H5TB-opt.h"
#include "nodecore/nodecore.hpp"
#include "recency/recency.hpp"
#include "toolbelt/natives.hpp"

struct TableObject;
// Internal methods of Table, in slot order after Leaf's two.
struct TableVtab {
  LeafVtab base;
  // (description dict, native size) of a stored compound, filling memory_type_id.
  PyObject* (*get_nested_type)(TableObject* self, hid_t stored_type_id, hid_t memory_type_id,
                               PyObject* column_path, PyObject* order_list);
  PyObject* (*_convert_time64_)(TableObject* self, PyArrayObject* column, hsize_t nrecords, int sense);
  // Honours a redefinition of _convert_types in a Python subclass.
  PyObject* (*_convert_types)(TableObject* self, PyArrayObject* recarr, hsize_t nrecords, int sense);
  // Rows of one chunk through the table's chunk cache; 0 with an error set on failure.
  int64_t (*_read_chunk)(TableObject* self, hsize_t chunk_index, PyArrayObject* buffer, int64_t buffer_row);
};

struct TableObject {
  LeafObject base;
  void* wbuf;                    // data of the record array being appended (borrowed)
  chunk_op_rec chunk_op;         // record size and chunk length handed to the chunk readers
  hbool_t blosc2_support_read;   // reads may take the direct Blosc2 chunk path
  hbool_t blosc2_support_write;  // appends and step-1 updates may take it
  uint64_t seen_changes;         // the dataset's change count when what the object keeps of it
                                 // (chunks, keyed rows, nrows) was last found good (table_follow.cpp)
  hsize_t seen_rows;             // the rows the dataset showed then
};

struct RowObject;
// Internal methods of Row, in slot order.
struct RowVtab {
  PyObject* (*_new_buffer)(RowObject* self, PyObject* table);
  PyObject* (*_init_loop)(RowObject* self, int64_t start, int64_t stop, int64_t step, PyObject* coords,
                          PyObject* chunkmap);
  PyObject* (*__next__indexed)(RowObject* self);
  PyObject* (*__next__coords)(RowObject* self);
  PyObject* (*__next__inkernel)(RowObject* self);
  PyObject* (*__next__general)(RowObject* self);
  // Always null, with StopIteration or another exception set.
  PyObject* (*_finish_riterator)(RowObject* self);
};

// The record cursor of a table: an I/O buffer of nrowsinbuf records, a one-record write
// record and the state of the iteration in progress. Positions, counts and steps are
// signed; the object fields hold None, never null, from construction on, and each raw
// pointer borrows the data of the array field of the same name.
struct RowObject {
  PyObject_HEAD
  RowVtab* vtab;                // the class's internal method table
  int64_t row_stride;           // bytes from one record of iobuf to the next
  int64_t bufrow;               // the current record's index in iobuf
  int64_t unsaved_nrows;        // records appended into iobuf, not yet handed to the table
  int64_t nupdated;             // records staged by update() in iobufcpy, not yet written
  int64_t start;                // first row (or coordinate position) of the iteration
  int64_t abs_step;             // |step|, for coordinate iteration
  int64_t stop;                 // end of the iteration (exclusive going up)
  int64_t step;                 // step of the iteration
  int64_t next_index;           // next candidate: a row, a coordinate position, or one past
                                // the last row handed out (chunk-map iteration)
  int64_t cur_nrow;             // row number of the current record (Row.nrow)
  int64_t bufvalid;             // records of the buffer before stop; -1 going down
  int64_t nrowsinbuf;           // records per I/O buffer
  int64_t nrows;                // the table's row count, as last read
  int64_t read_end;             // end (exclusive) of what the buffers read so far cover
  int64_t chunksize;            // rows per chunk of the table
  int64_t chunks_per_buf;       // nrowsinbuf // chunksize
  int64_t nchunks;              // chunks the map covers among the table's (chunk-map iteration)
  int64_t next_bufpos;          // buffer position of the next record after a refill
  int64_t nselected;            // selected records at the front of iobuf (chunk-map iteration)
  int64_t maskpos;              // the current record's index in mask (condition iteration)
  int32_t nenumcols;            // enumerated columns of the table (len(colenums))
  int32_t iterating;            // 1 while an iteration is in progress
  int32_t rowsize;              // bytes per record (dtype.itemsize)
  int32_t seq_caching;          // 1 while this iteration's rows are collected in seq_list
  int32_t has_condition;        // 1 when a condition drives the iteration
  int32_t use_chunkmap;         // 1 when a chunk map drives the iteration
  int32_t readonly;             // 1 when the table's file was opened with mode "r"
  int32_t is_chunked;           // 1 when the table dataset is chunked
  int32_t range_filter;         // 1 when chunk-map rows are also filtered by start, stop, step
  int32_t ntime64;              // time64 columns of the table: the entries of time64_spans
  int32_t busy;                 // threads holding or waiting for the cursor's lock (row.hpp)
  int32_t held_for;             // what the thread holding the lock does with it (HeldFor)
  uint32_t staged_in;           // the fork generation (process_locks.h) the staged rows are of
  int64_t seq_limit;            // most rows seq_list may collect (ITERSEQ_MAX_ELEMENTS)
  uint64_t loop_changes;        // the table's change count as the iteration started: the rows it
                                // collects for the sequence cache are kept only while it holds
  uint64_t read_changes;        // the table's change count before iobuf was last filled
  uint64_t staged_changes;      // the count the staged records were read at (ax::kNoCount: at several)
  int64_t assigned_row;         // cur_nrow and bufrow of the record whose assigned bytes `assigned`
  int64_t assigned_bufrow;      // marks
  PyObject* coords_buf;         // row numbers loaded into iobuf (coordinate, chunk-map iteration)
  PyObject* mask;               // the condition's one byte per buffered record
  PyObject* selected_rows;      // int64 row numbers selected in the buffer (chunk-map iteration)
  PyObject* chunkmap;           // one byte per chunk: the chunk holds candidate rows
  char* coords_buf_data;        // data of coords_buf
  char* selected_rows_data;     // data of selected_rows
  char* chunkmap_data;          // data of chunkmap
  char* mask_data;              // data of mask
  PyObject* dtype;              // the table's record dtype
  PyObject* iobuf;              // the I/O buffer: nrowsinbuf records, never replaced
  PyObject* iobufcpy;           // staging copy of iobuf for records recorded by update()
  PyObject* wrec;               // the write record (one record)
  PyObject* wreccpy;            // the default record, copied into wrec after each append
  PyObject* wrec_fields;        // column name -> view of that column of wrec
  PyObject* iobuf_fields;       // column position and name -> view of that column of iobuf
  PyObject* coords;             // the coordinate sequence of a coordinate iteration, or None
  PyObject* condition;          // the condition of the table's condition triple
  PyObject* condition_args;     // its positional arguments
  PyObject* condition_kwargs;   // its keyword arguments (a mapping)
  PyObject* update_coords;      // row numbers of the records staged by update()
  PyObject* colenums;           // the table's enumerated columns: name -> enum
  PyObject* iobuf_field_cache;  // field views into iobuf for item access while iterating
  PyObject* wrec_field_cache;   // field views into wrec for item access outside one
  PyObject* seq_list;           // row numbers collected for the sequence cache, or None
  PyObject* file_obj;           // the table's Python file object
  PyObject* pathname;           // the table's path in the file
  PyObject* modified_cols;      // keys assigned through the Row since the last iteration ended
  PyObject* seq_key;            // key of this iteration's rows in the sequence cache, or None
  PyObject* time64_paths;       // tuple of the paths of the table's time64 columns
  PyObject* time64_spans;       // bytes: per time64 column, an int64 pair (byte offset in a
                                // record, values per record)
  PyObject* assigned;           // uint8 per byte of a record: 1 where a key assigned while
                                // iterating lies, for the record at assigned_row
  PyObject* update_masks;       // the same for each record staged by update(), beside iobufcpy
};

namespace rowengine {

// The classes of nodecore and recency this module is built against (imported at start-up).
extern nodecore::Api nodecore_api;
extern recency::Api recency_api;
// toolbelt's native functions, bound once at start-up.
extern toolbelt::natives::cstr_to_pystr_t cstr_to_pystr;
extern toolbelt::natives::get_native_type_t get_native_type;

extern PyTypeObject TableType, RowType;

inline PyObject* getattr(PyObject* o, const char* name) { return PyObject_GetAttrString(o, name); }
// The table's lock, around each transfer of its rows together with what the transfer reads
// or changes of the table (its extent, the chunk addresses the direct reads use): one
// transfer at a time that changes a stored table (every Table object of it, through any
// File, shares the lock), reads (kRead) beside one another, and a close waits for the ones
// running. Taken after any cursor's lock; none of the caller's code runs under it (the Python
// attributes, `nrows` among them, are read before it and set after it).
class TableLock {
 public:
  explicit TableLock(PyObject* table, ax::ObjectLock::Reentry how = ax::ObjectLock::kNest) : lock_(table, how) {}
  // False when the wait was ended (a signal's handler raised, or it would close a cycle),
  // with the error set: nothing may be done then.
  explicit operator bool() const { return (bool)lock_; }
  // Gives the lock back before the scope ends (before an error is raised, say).
  void release() { lock_.release(); }

 private:
  ax::ObjectLock lock_;
};

// The same by a name from AX_NAME: what the hot paths look up, found in the interpreter's
// attribute cache.
using ax::getattr;

// o.<name>(args...) for a name from AX_NAME: new reference, or null with an error set.
template <class... A>
PyObject* call_method(PyObject* o, PyObject* name, A... args) {
  if (!name) return nullptr;
  PyObject* argv[] = {o, args...};
  return PyObject_VectorcallMethod(name, argv, 1 + sizeof...(A), nullptr);
}

// An attribute read through a conversion; false with an error set.
template <class V, class Conv>
bool attr_as(PyObject* o, const char* name, V* out, Conv conv) {
  ax::Ref v(getattr(o, name));
  return v && conv(v.get(), out);
}

// Each class file ends with the description of its class and the step that creates it and
// publishes it with its internal method table; the start-up calls them in this order, Table's
// after nodecore's Leaf is imported.
int setup_table(PyObject* module);
int setup_row(PyObject* module);

}  // namespace rowengine
