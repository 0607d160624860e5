// Opening a table: _get_info opens the stored dataset, checks it is a table and builds its
// description and memory record type through get_nested_type.
#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "layout.hpp"
#include "changes.hpp"
#include "table.hpp"
#include "utils.h"

namespace rowengine {
namespace {

PyObject* join_path(PyObject* prefix, PyObject* name) {
  if (PyUnicode_GetLength(prefix) == 0) return Py_NewRef(name);
  return PyUnicode_FromFormat("%U/%U", prefix, name);
}

// Byte-order text of a leaf column appended to order_list, by its kind.
int note_order(PyObject* col, hid_t member_type, PyObject* order_list) {
  ax::Ref kind(getattr(col, "kind"));
  if (!kind) return -1;
  if (PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "time") == 0) {
    int order = H5Tget_order(member_type);
    ax::Ref code(PyLong_FromLong(order));
    if (!code || setattr(col, "_byteorder", code.get()) < 0) return -1;
    ax::Ref text(PyUnicode_FromString(order == 0 ? "little" : "big"));
    return text ? PyList_Append(order_list, text.get()) : -1;
  }
  for (const char* k : {"int", "uint", "float", "complex", "enum"}) {
    if (PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), k) == 0) {
      char buf[AX_BYTEORDER_LEN];
      get_order(member_type, buf);
      if (strcmp(buf, "little") == 0 || strcmp(buf, "big") == 0) {
        ax::Ref text(PyUnicode_FromString(buf));
        return text ? PyList_Append(order_list, text.get()) : -1;
      }
      return 0;
    }
  }
  return 0;
}

struct H5Free {
  void operator()(char* p) const { H5free_memory(p); }
};

// One member of a stored compound, as the description is built.
struct Member {
  std::unique_ptr<char, H5Free> cname;  // its name as HDF5 gives it
  ax::Ref name;                         // the same as str
  ax::TypeH type;                       // its stored type
  int pos = 0;                          // its position among the members by offset
  size_t offset = 0;
  size_t room = 0;  // bytes up to the next member (or the record's end): its place in memory
};

// A nested compound member: its own description under path/name, with _v_pos and _v_offset,
// and its memory type built the same way.
bool describe_nested(TableObject* self, const Member& m, PyObject* path, PyObject* order_list, PyObject* desc,
                     ax::TypeH* memtype, long long* msize) {
  ax::Ref sub(join_path(path, m.name.get()));
  *memtype = ax::TypeH(H5Tcreate(H5T_COMPOUND, H5Tget_size(m.type.get())));
  ax::Ref r(sub ? vt(self)->get_nested_type(self, m.type.get(), memtype->get(), sub.get(), order_list) : nullptr);
  if (!r) return false;
  PyObject* subdesc = PyTuple_GET_ITEM(r.get(), 0);
  int64_t size;
  if (!ax::to_int64(PyTuple_GET_ITEM(r.get(), 1), &size)) return false;
  *msize = size;
  ax::Ref pos(PyLong_FromLong(m.pos)), off(PyLong_FromSize_t(m.offset));
  return PyDict_SetItem(desc, m.name.get(), subdesc) >= 0 && pos && off &&
         PyDict_SetItemString(subdesc, "_v_pos", pos.get()) >= 0 &&
         PyDict_SetItemString(subdesc, "_v_offset", off.get()) >= 0;
}

// A TypeError of the column mapping, told again with the table and the column it concerns.
void column_type_error(TableObject* self, const char* cname) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  ax::Ref v(value), ty(type), tr(tb);
  ax::Ref eargs(value ? PyObject_GetAttrString(value, "args") : nullptr);
  PyObject* first = eargs && PyTuple_Check(eargs.get()) && PyTuple_GET_SIZE(eargs.get()) > 0
                        ? PyTuple_GET_ITEM(eargs.get(), 0)
                        : Py_None;
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "table ``%S``, column ``%s``: %S", self->base.base.name, cname, first);
}

// Whether the column's values lie in a record as HDF5 writes the member in memory: a read
// puts the member's bytes where the record dtype keeps the column. TypeError when not.
bool column_fits(TableObject* self, const Member& m, PyObject* col, hid_t memtype) {
  ax::Ref dtype(getattr(col, "dtype"));
  if (!dtype) return false;
  auto* d = PyArray_DescrCheck(dtype.get()) ? (PyArray_Descr*)dtype.get() : nullptr;
  if (d && ax::same_layout(d, memtype)) return true;
  if (d && PyDataType_REFCHK(d))
    PyErr_Format(PyExc_TypeError, "table ``%S``, column ``%s``: its column holds Python objects, which HDF5 does not read",
                 self->base.base.name, m.cname.get());
  else
    PyErr_Format(PyExc_TypeError, "table ``%S``, column ``%s``: its type in memory takes %zu bytes, its column's values %zd",
                 self->base.base.name, m.cname.get(), H5Tget_size(memtype), d ? (Py_ssize_t)PyDataType_ELSIZE(d) : -1);
  return false;
}

// A column member: its native type, atom and column descriptor (Col.from_atom), and its
// byte order noted.
bool describe_column(TableObject* self, const Member& m, PyObject* order_list, PyObject* desc, ax::TypeH* memtype,
                     long long* msize) {
  // A sequence would come as the descriptor of data HDF5 allocates (and nothing frees), a
  // reference as raw bytes where its column keeps a Python object: neither is a column.
  H5T_class_t cls = H5Tget_class(m.type.get());
  if (cls == H5T_VLEN || cls == H5T_REFERENCE) {
    ax::unsupported_class(cls);
    if (PyErr_ExceptionMatches(PyExc_TypeError)) column_type_error(self, m.cname.get());
    return false;
  }
  *memtype = ax::TypeH(get_native_type(m.type.get()));
  ax::Ref col;
  if (memtype->ok()) {
    ax::Ref afh(ax::global("atom_from_hdf5_type"));
    ax::Ref id(ax::from_hid(memtype->get()));
    ax::Ref atom(afh && id ? PyObject_CallOneArg(afh.get(), id.get()) : nullptr);
    ax::Ref colcls(atom ? ax::global("Col") : nullptr);
    ax::Ref from_atom(colcls ? getattr(colcls.get(), "from_atom") : nullptr);
    ax::Ref a(from_atom ? PyTuple_Pack(1, atom.get()) : nullptr);
    ax::Ref k(a ? Py_BuildValue("{s:i,s:n}", "pos", m.pos, "_offset", (Py_ssize_t)m.offset) : nullptr);
    if (k) col = ax::Ref(PyObject_Call(from_atom.get(), a.get(), k.get()));
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_TypeError, "no native type for this column");
  }
  if (!col) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) column_type_error(self, m.cname.get());
    return false;
  }
  if (!column_fits(self, m, col.get(), memtype->get())) return false;
  *msize = (long long)H5Tget_size(memtype->get());
  return PyDict_SetItem(desc, m.name.get(), col.get()) >= 0 && note_order(col.get(), m.type.get(), order_list) >= 0;
}

// A member left out of the memory type would shift every column after it: a native type
// wider than the member's place (a 3-byte integer read as 4 bytes, say) is refused.
bool place_member(TableObject* self, hid_t memory, const Member& m, hid_t memtype) {
  size_t wide = H5Tget_size(memtype);
  herr_t placed = -1;
  if (wide <= m.room) {
    ax::QuietErrors quiet;
    placed = H5Tinsert(memory, m.cname.get(), m.offset, memtype);
  }
  if (placed >= 0) return true;
  PyErr_Format(PyExc_TypeError,
               "table ``%S``, column ``%s``: its type in memory takes %zu bytes, where the stored record has %zu "
               "for it",
               self->base.base.name, m.cname.get(), wide, m.room);
  return false;
}

// The table's byteorder: that of all its columns, "mixed", or "irrelevant" without any.
int set_byteorder(PyObject* self, PyObject* order_list) {
  const char* bo = "irrelevant";
  Py_ssize_t k = PyList_GET_SIZE(order_list);
  if (k > 0) {
    bool all_little = true, all_big = true;
    for (Py_ssize_t i = 0; i < k; i++) {
      PyObject* s = PyList_GET_ITEM(order_list, i);
      all_little &= PyUnicode_CompareWithASCIIString(s, "little") == 0;
      all_big &= PyUnicode_CompareWithASCIIString(s, "big") == 0;
    }
    bo = all_little ? "little" : all_big ? "big" : "mixed";
  }
  ax::Ref v(PyUnicode_FromString(bo));
  return v ? setattr(self, "byteorder", v.get()) : -1;
}

// ValueError "Node ``path`` is not a Table object", with `why` after it.
PyObject* not_a_table(PyObject* self, const char* why) {
  ax::Ref parent(getattr(self, "_v_parent"));
  ax::Ref leaves(parent ? getattr(parent.get(), "_v_leaves") : nullptr);
  ax::Ref node(leaves ? PyObject_GetItem(leaves.get(), T(self)->base.base.name) : nullptr);
  ax::Ref path(node ? getattr(node.get(), "_v_pathname") : nullptr);
  if (!path) return nullptr;
  return ax::raise_exc(PyExc_ValueError, "Node ``%S`` is not a Table object%s", path.get(), why);
}

// Opens the dataset named by the node under its parent; false with HDF5ExtError set.
bool open_dataset(PyObject* self) {
  TableObject* t = T(self);
  ax::Ref ename(ax::encode_name(t->base.base.name, ax::NoneResult::Missing));
  if (!ename) return false;
  {
    ax::QuietErrors quiet;
    t->base.dataset_id = H5Dopen2(t->base.base.parent_id, PyBytes_AS_STRING(ename.get()), H5P_DEFAULT);
  }
  if (t->base.dataset_id >= 0) return true;
  ax::Ref parent(getattr(self, "_v_parent"));
  ax::Ref ppath(parent ? getattr(parent.get(), "_v_pathname") : nullptr);
  if (ppath) ax::raise_h5("Non-existing node ``%S`` under ``%S``", t->base.base.name, ppath.get());
  return false;
}

// The stored type must be a compound of rows along one dimension: nrows is set from it.
bool check_table_shape(PyObject* self) {
  TableObject* t = T(self);
  t->base.disk_type_id = H5Dget_type(t->base.dataset_id);
  if (t->base.disk_type_id < 0 || H5Tget_class(t->base.disk_type_id) != H5T_COMPOUND) {
    not_a_table(self, "");
    return false;
  }
  hsize_t n = 0;
  {
    // Read with no append of the table under way.
    TableLock lock(self);
    if (!lock) return false;
    ax::SpaceH space(H5Dget_space(t->base.dataset_id));
    hsize_t dims[H5S_MAX_RANK] = {};
    int rank = space ? H5Sget_simple_extent_dims(space.get(), dims, nullptr) : -1;
    if (rank < 0) {
      lock.release();
      ax::raise_h5("Problems getting the table's dataspace");
      return false;
    }
    // Rows are the one dimension of a table: another shape has no row count to read by.
    if (rank != 1) {
      lock.release();
      not_a_table(self, rank == 0 ? " (it is a scalar)" : " (its rank is not 1)");
      return false;
    }
    // Shown without the copy past the end that a removal which could not put its rows back
    // keeps, nor the rows a failed append left past the end: given back first when they can be.
    n = dims[0];
    if (!H5TBOsettle_removal(t->base.dataset_id, &n) || !ax_settle_pending_extent(t->base.dataset_id, &n))
      H5Eclear2(H5E_DEFAULT);
    // Nothing is kept of the dataset yet: what is kept from now on is kept at its count now.
    t->seen_changes = ax::change_count(self);
    t->seen_rows = n;
  }
  ax::Ref size_type(ax::global("SizeType"));
  ax::Ref v(size_type ? PyLong_FromUnsignedLongLong(n) : nullptr);
  ax::Ref nrows(v ? PyObject_CallOneArg(size_type.get(), v.get()) : nullptr);
  return nrows && setattr(self, "nrows", nrows.get()) >= 0;
}

// Chunk length of a chunked dataset (0 for another layout); _chunked tells which.
bool read_layout(PyObject* self, hsize_t* chunklen) {
  *chunklen = 0;
  ax::PlistH dcpl(H5Dget_create_plist(T(self)->base.dataset_id));
  bool chunked = dcpl && H5Pget_layout(dcpl.get()) == H5D_CHUNKED;
  if (chunked && H5Pget_chunk(dcpl.get(), 1, chunklen) < 0) *chunklen = 0;
  ax::Ref flag(PyLong_FromLong(chunked ? 1 : 0));
  return flag && setattr(self, "_chunked", flag.get()) >= 0;
}

}  // namespace

PyObject* get_nested_type(TableObject* self, hid_t stored, hid_t memory, PyObject* path, PyObject* order_list) {
  ax::Ref desc(PyDict_New());
  if (!desc) return nullptr;
  int n = H5Tget_nmembers(stored);
  std::vector<std::pair<size_t, int>> order;
  for (int i = 0; i < n; i++) order.emplace_back(H5Tget_member_offset(stored, (unsigned)i), i);
  std::sort(order.begin(), order.end());
  const size_t record_size = H5Tget_size(stored);
  long long native_size = 0;
  for (int p = 0; p < (int)order.size(); p++) {
    Member m;
    int index;
    std::tie(m.offset, index) = order[p];
    m.pos = p;
    m.room = (p + 1 < (int)order.size() ? order[p + 1].first : record_size) - m.offset;
    m.cname.reset(H5Tget_member_name(stored, (unsigned)index));
    if (!m.cname) return ax::raise_h5("Problems reading a member name");
    m.name = ax::Ref(cstr_to_pystr(m.cname.get()));
    m.type = ax::TypeH(H5Tget_member_type(stored, (unsigned)index));
    if (!m.name) return nullptr;
    ax::TypeH memtype;
    long long msize = 0;
    bool nested = H5Tget_class(m.type.get()) == H5T_COMPOUND && !is_complex(m.type.get());
    if (!(nested ? describe_nested(self, m, path, order_list, desc.get(), &memtype, &msize)
                 : describe_column(self, m, order_list, desc.get(), &memtype, &msize)) ||
        !place_member(self, memory, m, memtype.get()))
      return nullptr;
    native_size += msize;
  }
  if (PyUnicode_GetLength(path) == 0 && set_byteorder((PyObject*)self, order_list) < 0) return nullptr;
  return Py_BuildValue("(OL)", desc.get(), native_size);
}

PyObject* table_get_info(PyObject* self, PyObject*) {
  TableObject* t = T(self);
  hsize_t chunklen;
  if (!open_dataset(self) || !check_table_shape(self) || !read_layout(self, &chunklen)) return nullptr;
  size_t typesize = H5Tget_size(t->base.disk_type_id);
  t->base.type_id = H5Tcreate(H5T_COMPOUND, typesize);
  if (t->base.type_id < 0) return ax::raise_h5("Problems creating the table's memory type");
  ax::Ref empty(PyUnicode_FromString(""));
  ax::Ref orders(PyList_New(0));
  if (!empty || !orders) return nullptr;
  ax::Ref r(vt(t)->get_nested_type(t, t->base.disk_type_id, t->base.type_id, empty.get(), orders.get()));
  if (!r) return nullptr;
  PyObject* desc = PyTuple_GET_ITEM(r.get(), 0);
  if (PyDict_GET_SIZE(desc) == 0) return ax::raise_h5("Problems getting desciption for table %S", t->base.base.name);
  int64_t native_size;
  if (!ax::to_int64(PyTuple_GET_ITEM(r.get(), 1), &native_size)) return nullptr;
  if (native_size < (int64_t)typesize) {
    ax::Ref v(PyLong_FromSize_t(typesize));
    if (!v || PyDict_SetItemString(desc, "_v_itemsize", v.get()) < 0) return nullptr;
  }
  if (typesize > INT32_MAX) return ax::raise_exc(PyExc_OverflowError, "record size too large");
  t->chunk_op = {(int32_t)typesize, chunklen, nullptr};
  ax::Ref size_type(ax::global("SizeType"));
  ax::Ref v(size_type ? PyLong_FromUnsignedLongLong(chunklen) : nullptr);
  ax::Ref cl(v ? PyObject_CallOneArg(size_type.get(), v.get()) : nullptr);
  if (!cl) return nullptr;
  return Py_BuildValue("(NOO)", ax::from_hid(t->base.dataset_id), desc, cl.get());
}

}  // namespace rowengine
