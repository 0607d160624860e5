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
extern PyTypeObject* leaf_t;
extern PyTypeObject* numcache_t;
extern PyObject* (*cstr_to_pystr)(const char*);
extern hid_t (*get_native_type)(hid_t);
extern PyMethodDef table_methods[];

}  // namespace rowengine
