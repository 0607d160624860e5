// rowengine: Table (a Leaf of nodecore holding one table dataset) and its internal method
// table, shared by the files of the module.
#pragma once
#include <hdf5.h>

#include "H5TB-opt.h"
#include "nodecore/nodecore.hpp"
#include "recency/recency.hpp"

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
  void* wbuf;              // data of the record array being appended (borrowed)
  chunk_op_rec chunk_op;
  hbool_t blosc2_support_read;
  hbool_t blosc2_support_write;
};

namespace rowengine {

extern PyTypeObject TableType;
extern TableVtab table_vtab;
// The classes of nodecore and recency this module is built against (imported at start-up).
extern nodecore::Api nodecore_api;
extern recency::Api recency_api;
extern PyObject* (*cstr_to_pystr)(const char*);
extern hid_t (*get_native_type)(hid_t);
extern PyMethodDef table_methods[];

}  // namespace rowengine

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
// record and the state of the iteration in progress.
struct RowObject {
  PyObject_HEAD
  RowVtab* vtab;
  int64_t row_stride, bufrow, unsaved_nrows, nupdated, start, abs_step, stop, step, next_index,
      cur_nrow, bufvalid, nrowsinbuf, nrows, read_end, chunksize, chunks_per_buf, nchunks,
      next_bufpos, nselected, maskpos;
  int32_t nenumcols, iterating, rowsize, seq_caching, has_condition, use_chunkmap, readonly,
      is_chunked, range_filter;
  int64_t seq_limit;
  PyObject *coords_buf, *mask, *selected_rows, *chunkmap;
  char *coords_buf_data, *selected_rows_data, *chunkmap_data, *mask_data;
  PyObject *dtype, *iobuf, *iobufcpy, *wrec, *wreccpy, *wrec_fields, *iobuf_fields, *coords,
      *condition, *condition_args, *condition_kwargs, *update_coords, *colenums,
      *iobuf_field_cache, *wrec_field_cache, *seq_list, *file_obj, *pathname, *modified_cols,
      *seq_key;
};

namespace rowengine {
extern PyTypeObject RowType;
extern RowVtab row_vtab;
// Gives Row's special methods their help texts (after the class is ready).
int document_row_specials();
}  // namespace rowengine
