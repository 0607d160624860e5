// Table: a Leaf of nodecore holding one table dataset. The pieces its method files share,
// then its allocation, its method table and its setup. The methods themselves are in the
// files of their concept (see table.hpp).
#include "table.hpp"

#include <vector>

#include "H5ARRAY-opt.h"
#include "H5ATTR.h"
#include "pickling.hpp"
#include "changes.hpp"

namespace rowengine {

size_t mem_rowsize(TableObject* self) {
  size_t n = 0;
  if (self->base.type_id >= 0) {
    ax::QuietErrors quiet;
    n = H5Tget_size(self->base.type_id);
  }
  if (n == 0) PyErr_SetString(PyExc_ValueError, "the table has no record type: it is neither created nor opened");
  return n;
}

PyArrayObject* records_arg(PyObject* o, const char* name, size_t rowsize, uint64_t rows, bool write) {
  ax::BufSpec want{name};
  want.write = write;
  want.itemsize = (Py_ssize_t)rowsize;
  want.raw = true;
  want.items = rows;
  return ax::checked_buffer(o, want);
}

PyArrayObject* records_arg(TableObject* t, PyObject* o, const char* name, uint64_t rows, bool write) {
  size_t rowsize = mem_rowsize(t);
  return rowsize ? records_arg(o, name, rowsize, rows, write) : nullptr;
}

ax::Ref filename_of(PyObject* self) {
  ax::Ref file(getattr(self, AX_NAME("_v_file")));
  if (!file) return {};
  ax::Ref name(getattr(file.get(), AX_NAME("filename")));
  if (!name) return {};
  if (!PyUnicode_Check(name.get())) return encode(name.get());
  ax::Ref sys(ax::global("sys"));
  return sys ? ax::encode_fsname(name.get(), sys.get()) : ax::Ref();
}

int sys_attrs(PyObject* self) {
  ax::Ref v(ax::file_param(self, "ARBORDEX_SYS_ATTRS"));
  return v ? PyObject_IsTrue(v.get()) : -1;
}

int write_nrows(PyObject* self) {
  hsize_t nrows;
  if (!attr_as(self, "nrows", &nrows, ax::to_hsize)) return -2;
  ax::Ref i64(ax::global("H5T_STD_I64"));
  hid_t type;
  if (!i64 || !ax::to_hid(i64.get(), &type)) return -2;
  TableLock lock(self);
  if (!lock) return -2;
  // Written in place, after the rows: a write failing meanwhile is kept for the next flush,
  // and must not fail (nor undo) a call whose rows are stored.
  hid_t d = T(self)->base.dataset_id;
  if (H5ATTRupdate_scalar(d, "NROWS", type, &nrows) >= 0) return 0;
  return H5ATTRset_attribute(d, "NROWS", type, 0, nullptr, &nrows) < 0 ? -1 : 0;
}

bool rows_stored(TableObject* self, hsize_t* out) {
  ax::QuietErrors quiet;
  ax::SpaceH space(H5Dget_space(self->base.dataset_id));
  return space && H5Sget_simple_extent_ndims(space.get()) == 1 && H5Sget_simple_extent_dims(space.get(), out, nullptr) >= 0;
}

int clean_addrs(PyObject* self) {
  ax::Ref r(PyObject_CallMethod(self, "_clean_chunk_addrs", nullptr));
  return r ? 0 : -1;
}

namespace {

void table_dealloc(PyObject* o) { ax::finalize_then_base(o, table_dealloc, nodecore_api.LeafType); }

// What failed writes left in the table's dataset settled (settle_table) under its lock:
// true, or false with HDF5ExtError `message` (formatted with the table's path) set. Leaf's
// close, flush and truncation settle only the extents nodecore keeps: a table's are kept by
// this module (pending_extents.h, H5TBOsettle_removal).
bool settled(PyObject* self, const char* message) {
  TableLock lock(self);
  if (!lock) return false;
  if (settle_table(self)) return true;
  lock.release();
  ax::Ref path(getattr(self, AX_NAME("_v_pathname")));
  if (path) ax::raise_h5(message, path.get());
  return false;
}

// Leaf's close, after what failed writes left in the table's dataset is settled and what
// this module's direct reads keep of the dataset (they keep their own: see
// read_records_blosc2) is forgotten. What cannot be settled stays with the stored dataset,
// for another object of it: the table closes all the same, and the close raises, unless
// only other objects wrote to the file (theirs to report: tracked_driver.h).
PyObject* table_g_close(PyObject* self, PyObject*) {
  hid_t d = T(self)->base.dataset_id;
  bool unsettled = false;
  // Only the last reference writes (see Leaf's close).
  if (d >= 0 && H5Iis_valid(d) > 0 && H5Iget_ref(d) == 1) {
    TableLock lock(self);
    if (!lock) return nullptr;
    unsettled = !settle_table(self);
    if (unsettled && ax_writes_owed(d) == AX_OWED_ELSEWHERE) {
      H5Eclear2(H5E_DEFAULT);
      unsettled = false;
    }
  }
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  if (unsettled) {
    ax::Ref path(getattr(self, AX_NAME("_v_pathname")));
    if (!path) return nullptr;
    ax::raise_h5("Problems closing ``%S``: its data could not be written", path.get());
    PyErr_Fetch(&type, &value, &tb);
  }
  if (d >= 0) forget_dataset(d);
  ax::Ref close(getattr((PyObject*)nodecore_api.LeafType, AX_NAME("_g_close")));
  ax::Ref closed(close ? PyObject_CallOneArg(close.get(), self) : nullptr);
  if (!unsettled) return closed.release();
  PyErr_Clear();  // the failure to settle is the one raised
  PyErr_Restore(type, value, tb);
  return nullptr;
}

// Leaf's flush, after what failed writes left in the table's dataset is settled: the rows a
// removal moved are back before the file holds them.
PyObject* table_g_flush(PyObject* self, PyObject*) {
  if (T(self)->base.dataset_id >= 0 && !settled(self, "Problems flushing ``%S``")) return nullptr;
  ax::Ref flush(getattr((PyObject*)nodecore_api.LeafType, AX_NAME("_g_flush")));
  return flush ? PyObject_CallOneArg(flush.get(), self) : nullptr;
}

// Leaf's truncation, after what failed writes left in the table's dataset is settled: a table
// grown by it gets fill values there, never those rows.
PyObject* table_g_truncate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (T(self)->base.dataset_id >= 0 && !settled(self, "Problems truncating the leaf: %S")) return nullptr;
  ax::Ref truncate(getattr((PyObject*)nodecore_api.LeafType, AX_NAME("_g_truncate")));
  if (!truncate) return nullptr;
  std::vector<PyObject*> all{self};
  all.insert(all.end(), args, args + nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
  ax::Ref r(PyObject_Vectorcall(truncate.get(), all.data(), (size_t)nargs + 1, kwnames));
  // Counted after Leaf's truncation, which gives the lock back before it sets nrows: a read
  // meanwhile sees the new extent under the old count, and is dropped at the next look.
  // Whether it failed or not: a failure may come after the extent changed.
  ax::note_write(self, T(self)->base.dataset_id);
  return r.release();
}

constexpr char kPickleFields[] = "self.chunk_op,self.dims,self.wbuf";

PyMethodDef table_methods[] = {
    {"_create_table", AX_KW(table_create_table), nullptr},
    {"_get_info", AX_NOARGS(table_get_info), "Get info from a table on disk."},
    {"_convert_types", AX_KW(table_convert_types),
     "Converts columns in 'recarr' between NumPy and HDF5 formats.\n\n"
     "NumPy to HDF5 conversion is performed when 'sense' is 0.  Otherwise, HDF5\n"
     "to NumPy conversion is performed.  The conversion is done in place,\n"
     "i.e. 'recarr' is modified."},
    {"_open_append", AX_KW(table_open_append), nullptr},
    {"_append_records", AX_KW(table_append_records), nullptr},
    {"_close_append", AX_NOARGS(table_close_append), nullptr},
    {"_update_records", AX_KW(table_update_records), nullptr},
    {"_update_elements", AX_KW(table_update_elements), nullptr},
    {"_read_records", AX_KW(table_read_records), nullptr},
    {"_read_rows", AX_KW(table_read_rows),
     "The rows from 'start' up to 'stop' (None: to the end) of the table as it is when the read runs, "
     "those there are, in a new record array of 'dtype' (the table's rows in memory)."},
    {"_read_elements", AX_KW(table_read_elements), nullptr},
    {"_remove_rows", AX_KW(table_remove_rows), nullptr},
    {"_clean_chunk_addrs", AX_NOARGS(table_clean_chunk_addrs), nullptr},
    {"_follow_stored", AX_NOARGS(table_follow_stored),
     "Drops what the object keeps of its dataset when another object (or this one) changed it since, "
     "and sets nrows to the rows it holds. Returns the dataset's count of changes that what the object "
     "keeps now holds at, or None when it keeps nothing."},
    {"_g_close", AX_NOARGS(table_g_close), nullptr},
    {"_g_flush", AX_NOARGS(table_g_flush), nullptr},
    {"_g_truncate", AX_KW(table_g_truncate), nullptr},
    {"__reduce__", AX_NOARGS(ax::refuse_pickle<kPickleFields>), nullptr},
    {"__setstate__", AX_O(ax::refuse_pickle<kPickleFields>), nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Leaf's two slots are copied in by setup_table, once Leaf is imported.
TableVtab table_vtab = {{}, get_nested_type, convert_time64_, convert_types_slot, read_chunk};

PyObject* table_new(PyTypeObject* t, PyObject* a, PyObject* k) {
  PyObject* o = nodecore_api.LeafType->tp_new(t, a, k);
  if (o) {
    ((LeafObject*)o)->vtab = &table_vtab.base;
    T(o)->seen_changes = ax::kNoCount;  // nothing kept yet is good
  }
  return o;
}

}  // namespace

PyTypeObject TableType;

int setup_table(PyObject* module) {
  table_vtab.base = *nodecore_api.leaf_vtab;
  PyTypeObject* leaf = nodecore_api.LeafType;
  return ax::add_class(module, &TableType,
                       {.name = "arborix.rowengine.Table",
                        .size = sizeof(TableObject),
                        .base = leaf,
                        .new_ = table_new,
                        .dealloc = table_dealloc,
                        .traverse = leaf->tp_traverse,
                        .clear = leaf->tp_clear,
                        .methods = table_methods},
                       &table_vtab);
}

}  // namespace rowengine
