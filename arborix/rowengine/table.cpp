// Table: creation, opening and description, appends, updates, removal, reads and the
// conversion of time columns between their stored and in-memory forms.
#include <algorithm>
#include <cstring>
#include <vector>

#include "H5ATTR.h"
#include "buffer.hpp"
#include "complib.hpp"
#include "convert.hpp"
#include "filters.h"
#include "h5handle.hpp"
#include "pickling.hpp"
#include "rowengine.hpp"
#include "utils.h"

namespace rowengine {
namespace {

TableObject* T(PyObject* o) { return (TableObject*)o; }
TableVtab* vt(TableObject* t) { return (TableVtab*)t->base.vtab; }

PyObject* getattr(PyObject* o, const char* name) { return PyObject_GetAttrString(o, name); }

int setattr(PyObject* o, const char* name, PyObject* v) { return PyObject_SetAttrString(o, name, v); }

// An attribute read through a conversion; false with an error set.
template <class V, class Conv>
bool attr_as(PyObject* o, const char* name, V* out, Conv conv) {
  ax::Ref v(getattr(o, name));
  return v && conv(v.get(), out);
}

// Names and texts go to HDF5 as UTF-8; a None from encode() is reported as a missing value.
ax::Ref encode(PyObject* o) { return ax::encode_utf8(o, ax::NoneResult::Missing); }

// Size of one record of the memory type, the layout of every record buffer; 0 with an error
// set when the table has none yet.
size_t mem_rowsize(TableObject* self) {
  size_t n = 0;
  if (self->base.type_id >= 0) {
    ax::QuietErrors quiet;
    n = H5Tget_size(self->base.type_id);
  }
  if (n == 0) PyErr_SetString(PyExc_ValueError, "the table has no record type: it is neither created nor opened");
  return n;
}

// A record array whose first `rows` records the helpers read (or, with `write`, fill): one
// C-contiguous block of records of `rowsize` bytes, without Python objects. Borrowed.
PyArrayObject* records_arg(PyObject* o, const char* name, size_t rowsize, uint64_t rows, bool write) {
  ax::BufSpec want{name};
  want.write = write;
  want.itemsize = (Py_ssize_t)rowsize;
  want.raw = true;
  want.items = rows;
  return ax::checked_buffer(o, want);
}

// The same in the memory record layout of the table.
PyArrayObject* records_arg(TableObject* t, PyObject* o, const char* name, uint64_t rows, bool write) {
  size_t rowsize = mem_rowsize(t);
  return rowsize ? records_arg(o, name, rowsize, rows, write) : nullptr;
}

// _v_file.filename as the file system's bytes (its encoding with surrogate escapes), as
// the file was opened.
ax::Ref filename_of(PyObject* self) {
  ax::Ref file(getattr(self, "_v_file"));
  if (!file) return {};
  ax::Ref name(getattr(file.get(), "filename"));
  if (!name) return {};
  if (!PyUnicode_Check(name.get())) return encode(name.get());
  ax::Ref sys(ax::global("sys"));
  return sys ? ax::encode_fsname(name.get(), sys.get()) : ax::Ref();
}

// _v_file.params["ARBORDEX_SYS_ATTRS"] as a truth value; -1 with an error set.
int sys_attrs(PyObject* self) {
  ax::Ref file(getattr(self, "_v_file"));
  ax::Ref params(file ? getattr(file.get(), "params") : nullptr);
  if (!params) return -1;
  ax::Ref key(PyUnicode_FromString("ARBORDEX_SYS_ATTRS"));
  ax::Ref v(key ? PyObject_GetItem(params.get(), key.get()) : nullptr);
  return v ? PyObject_IsTrue(v.get()) : -1;
}

// Writes NROWS = nrows; 0, -1 when HDF5 refused, -2 with a Python error.
int write_nrows(PyObject* self) {
  hsize_t nrows;
  if (!attr_as(self, "nrows", &nrows, ax::to_hsize)) return -2;
  ax::Ref i64(ax::global("H5T_STD_I64"));
  hid_t type;
  if (!i64 || !ax::to_hid(i64.get(), &type)) return -2;
  return H5ATTRset_attribute(T(self)->base.dataset_id, "NROWS", type, 0, nullptr, &nrows) < 0 ? -1 : 0;
}

int set_true(PyObject* self, const char* name) { return setattr(self, name, Py_True); }

int clean_addrs(PyObject* self) {
  ax::Ref r(PyObject_CallMethod(self, "_clean_chunk_addrs", nullptr));
  return r ? 0 : -1;
}

// ---- creation ------------------------------------------------------------------------------

PyObject* create_table(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"title", "complib", "obversion", nullptr};
  PyObject *title, *complib, *obversion;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:_create_table", (char**)kwlist, &title, &complib,
                                   &obversion))
    return nullptr;
  TableObject* t = T(self);
  ax::Ref etitle(encode(title));
  if (!etitle) return nullptr;
  ax::Ref ecomplib(encode(complib));
  if (!ecomplib) return nullptr;
  ax::Ref eversion(encode(obversion));
  if (!eversion) return nullptr;
  ax::Ref ename(encode(t->base.base.name));
  if (!ename) return nullptr;

  ax::Ref desc(getattr(self, "description"));
  ax::Ref byteorder(desc ? getattr(self, "byteorder") : nullptr);
  ax::Ref cnt(byteorder ? ax::global("create_nested_type") : nullptr);
  if (!cnt) return nullptr;
  {
    ax::Ref r(PyObject_CallFunctionObjArgs(cnt.get(), desc.get(), byteorder.get(), nullptr));
    if (!r || !ax::to_hid(r.get(), &t->base.disk_type_id)) return nullptr;
  }
  ax::Ref sys(ax::global("sys"));
  ax::Ref native(sys ? getattr(sys.get(), "byteorder") : nullptr);
  if (!native) return nullptr;
  {
    ax::Ref r(PyObject_CallFunctionObjArgs(cnt.get(), desc.get(), native.get(), nullptr));
    if (!r || !ax::to_hid(r.get(), &t->base.type_id)) return nullptr;
  }
  size_t stored_size = H5Tget_size(t->base.disk_type_id);

  ax::Ref wdflts(getattr(self, "_v_wdflts"));
  if (!wdflts) return nullptr;
  ax::Ref recarr(getattr(self, "_v_recarray"));
  if (!recarr) return nullptr;
  if ((wdflts.get() != Py_None && !ax::ndarray_arg(wdflts.get(), "_v_wdflts")) ||
      (recarr.get() != Py_None && !ax::ndarray_arg(recarr.get(), "_v_recarray")))
    return nullptr;

  // Flags: the direct chunk paths need the stored layout in memory and a Blosc2 compressor
  // that runs (at level 0 the pipeline holds none).
  ax::Ref filters(getattr(self, "filters"));
  if (!filters) return nullptr;
  int complevel;
  if (!attr_as(filters.get(), "complevel", &complevel, ax::to_int32)) return nullptr;
  bool write_flag = false;
  if (complevel != 0) {
    int same = PyObject_RichCompareBool(byteorder.get(), native.get(), Py_EQ);
    if (same < 0) return nullptr;
    if (same) {
      ax::Ref f32(getattr(filters.get(), "fletcher32"));
      int on = f32 ? PyObject_IsTrue(f32.get()) : -1;
      if (on < 0) return nullptr;
      if (!on) {
        ax::Ref lib(getattr(filters.get(), "complib"));
        if (!lib) return nullptr;
        if (lib.get() != Py_None) {
          ax::Ref r(PyObject_CallMethod(lib.get(), "startswith", "s", "blosc2"));
          int yes = r ? PyObject_IsTrue(r.get()) : -1;
          if (yes < 0) return nullptr;
          write_flag = yes;
        }
      }
    }
  }
  bool read_flag = false;
  if (write_flag) {
    ax::Ref platform(ax::global("platform"));
    ax::Ref sysname(platform ? PyObject_CallMethod(platform.get(), "system", nullptr) : nullptr);
    ax::Ref lower(sysname ? PyObject_CallMethod(sysname.get(), "lower", nullptr) : nullptr);
    if (!lower) return nullptr;
    int win = PyUnicode_Check(lower.get()) ? PyUnicode_CompareWithASCIIString(lower.get(), "windows") == 0 : 0;
    if (!win) {
      read_flag = true;
    } else {
      ax::Ref file(getattr(self, "_v_file"));
      ax::Ref mode(file ? getattr(file.get(), "mode") : nullptr);
      if (!mode) return nullptr;
      ax::Ref r(PyUnicode_FromString("r"));
      int eq = PyObject_RichCompareBool(mode.get(), r.get(), Py_EQ);
      if (eq < 0) return nullptr;
      read_flag = eq;
    }
  }
  t->blosc2_support_write = write_flag;
  t->blosc2_support_read = read_flag;

  ax::Ref classid(getattr(self, "_c_classid"));
  ax::Ref eclass(classid ? encode(classid.get()) : ax::Ref());
  if (!eclass) return nullptr;

  hsize_t blocksize;
  {
    ax::Ref os(ax::global("os"));
    ax::Ref environ(os ? getattr(os.get(), "environ") : nullptr);
    ax::Ref v(environ ? PyObject_CallMethod(environ.get(), "get", "ss", "AX_DEFAULT_B2_BLOCKSIZE", "0") : nullptr);
    ax::Ref n(v ? PyNumber_Long(v.get()) : nullptr);
    if (!n || !ax::to_hsize(n.get(), &blocksize)) return nullptr;
  }
  hsize_t nrows, chunklen;
  int shuffle, fletcher32;
  bool track;
  if (!attr_as(self, "nrows", &nrows, ax::to_hsize)) return nullptr;
  {
    ax::Ref cs(getattr(self, "chunkshape"));
    ax::Ref c0(cs ? PySequence_GetItem(cs.get(), 0) : nullptr);
    if (!c0 || !ax::to_hsize(c0.get(), &chunklen)) return nullptr;
  }
  if (!attr_as(filters.get(), "shuffle_bitshuffle", &shuffle, ax::to_int32) ||
      !attr_as(filters.get(), "fletcher32", &fletcher32, ax::to_int32) ||
      !attr_as(self, "_want_track_times", &track, ax::to_bool))
    return nullptr;

  if (!ax::check_compressor(PyBytes_AS_STRING(ecomplib.get()), complevel)) return nullptr;

  // Both are in the stored layout: the fill record and the initial rows.
  const void* fill = nullptr;
  if (wdflts.get() != Py_None) {
    PyArrayObject* a = records_arg(wdflts.get(), "_v_wdflts", stored_size, 1, false);
    if (!a) return nullptr;
    fill = PyArray_DATA(a);
  }
  const void* data = nullptr;
  if (recarr.get() != Py_None) {
    PyArrayObject* a = records_arg(recarr.get(), "_v_recarray", stored_size, nrows, false);
    if (!a) return nullptr;
    data = PyArray_DATA(a);
  }

  t->base.dataset_id = H5TBOmake_table(t->base.base.parent_id, PyBytes_AS_STRING(ename.get()),
                                       PyBytes_AS_STRING(eversion.get()), t->base.disk_type_id, nrows,
                                       chunklen, blocksize, fill, complevel,
                                       PyBytes_AS_STRING(ecomplib.get()), shuffle, fletcher32, track,
                                       t->blosc2_support_write, data);
  if (t->base.dataset_id < 0) return ax::raise_h5("Problems creating the table");

  int want = sys_attrs(self);
  if (want < 0) return nullptr;
  if (want) {
    hid_t d = t->base.dataset_id;
    struct {
      const char* attr;
      PyObject* value;
    } texts[] = {{"CLASS", eclass.get()}, {"VERSION", eversion.get()}, {"TITLE", etitle.get()}};
    for (auto& x : texts)
      if (H5ATTRset_attribute_string(d, x.attr, PyBytes_AS_STRING(x.value), PyBytes_GET_SIZE(x.value), 1) < 0)
        return ax::raise_h5("Can't set attribute '%s' in table:\n %S.", x.attr, t->base.base.name);
    int rc = write_nrows(self);
    if (rc == -2) return nullptr;
    if (rc < 0) return ax::raise_h5("Can't set attribute '%s' in table:\n %S.", "NROWS", t->base.base.name);
    ax::Ref names(getattr(desc.get(), "_v_names"));
    ax::Ref seq(names ? PySequence_Fast(names.get(), "_v_names must be a sequence") : nullptr);
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
      char attr[128];
      snprintf(attr, sizeof attr, "FIELD_%zd_NAME", i);
      ax::Ref e(encode(PySequence_Fast_GET_ITEM(seq.get(), i)));
      if (!e) return nullptr;
      if (H5ATTRset_attribute_string(d, attr, PyBytes_AS_STRING(e.get()), PyBytes_GET_SIZE(e.get()), 1) < 0)
        return ax::raise_h5("Can't set attribute '%s' in table:\n %S.", attr, t->base.base.name);
    }
  }
  if (set_true(self, "_chunked") < 0) return nullptr;
  size_t typesize, cshape;
  {
    ax::Ref itemsize(getattr(desc.get(), "_v_itemsize"));
    if (!itemsize || !ax::to_size(itemsize.get(), &typesize)) return nullptr;
    cshape = (size_t)chunklen;
  }
  if (typesize > INT32_MAX) return ax::raise_exc(PyExc_OverflowError, "record size too large");
  t->chunk_op.typesize = (int32_t)typesize;
  t->chunk_op.chunkshape = cshape;
  t->chunk_op.addrs = nullptr;
  return ax::from_hid(t->base.dataset_id);
}

// ---- opening and description ------------------------------------------------------------------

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
    auto [offset, m] = order[p];
    // The bytes up to the next member (or the record's end): the member's place in memory.
    const size_t room = (p + 1 < (int)order.size() ? order[p + 1].first : record_size) - offset;
    char* cname = H5Tget_member_name(stored, (unsigned)m);
    if (!cname) return ax::raise_h5("Problems reading a member name");
    ax::Ref name(cstr_to_pystr(cname));
    ax::TypeH mtype(H5Tget_member_type(stored, (unsigned)m));
    if (!name) {
      H5free_memory(cname);
      return nullptr;
    }
    ax::TypeH memtype;
    long long msize = 0;
    if (H5Tget_class(mtype.get()) == H5T_COMPOUND && !is_complex(mtype.get())) {
      ax::Ref sub(join_path(path, name.get()));
      memtype = ax::TypeH(H5Tcreate(H5T_COMPOUND, H5Tget_size(mtype.get())));
      ax::Ref r(sub ? vt(self)->get_nested_type(self, mtype.get(), memtype.get(), sub.get(), order_list)
                    : nullptr);
      if (!r) {
        H5free_memory(cname);
        return nullptr;
      }
      PyObject* subdesc = PyTuple_GET_ITEM(r.get(), 0);
      msize = PyLong_AsLongLong(PyTuple_GET_ITEM(r.get(), 1));
      ax::Ref pos(PyLong_FromLong(p)), off(PyLong_FromSize_t(offset));
      if (PyDict_SetItem(desc.get(), name.get(), subdesc) < 0 || !pos || !off ||
          PyDict_SetItemString(subdesc, "_v_pos", pos.get()) < 0 ||
          PyDict_SetItemString(subdesc, "_v_offset", off.get()) < 0) {
        H5free_memory(cname);
        return nullptr;
      }
    } else {
      memtype = ax::TypeH(get_native_type(mtype.get()));
      ax::Ref col;
      if (memtype.ok()) {
        ax::Ref afh(ax::global("atom_from_hdf5_type"));
        ax::Ref id(ax::from_hid(memtype.get()));
        ax::Ref atom(afh && id ? PyObject_CallOneArg(afh.get(), id.get()) : nullptr);
        ax::Ref colcls(atom ? ax::global("Col") : nullptr);
        ax::Ref from_atom(colcls ? getattr(colcls.get(), "from_atom") : nullptr);
        ax::Ref a(from_atom ? PyTuple_Pack(1, atom.get()) : nullptr);
        ax::Ref k(a ? Py_BuildValue("{s:i,s:n}", "pos", p, "_offset", (Py_ssize_t)offset) : nullptr);
        if (k) col = ax::Ref(PyObject_Call(from_atom.get(), a.get(), k.get()));
      } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, "no native type for this column");
      }
      if (!col) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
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
        H5free_memory(cname);
        return nullptr;
      }
      msize = (long long)H5Tget_size(memtype.get());
      if (PyDict_SetItem(desc.get(), name.get(), col.get()) < 0 ||
          note_order(col.get(), mtype.get(), order_list) < 0) {
        H5free_memory(cname);
        return nullptr;
      }
    }
    // A member left out of the memory type would shift every column after it: a native
    // type wider than the member's place (a 3-byte integer read as 4 bytes, say) is refused.
    size_t wide = H5Tget_size(memtype.get());
    herr_t placed = -1;
    if (wide <= room) {
      ax::QuietErrors quiet;
      placed = H5Tinsert(memory, cname, offset, memtype.get());
    }
    if (placed < 0) {
      PyErr_Format(PyExc_TypeError,
                   "table ``%S``, column ``%s``: its type in memory takes %zu bytes, where the stored record has %zu "
                   "for it",
                   self->base.base.name, cname, wide, room);
      H5free_memory(cname);
      return nullptr;
    }
    native_size += msize;
    H5free_memory(cname);
  }
  if (PyUnicode_GetLength(path) == 0) {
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
    if (!v || setattr((PyObject*)self, "byteorder", v.get()) < 0) return nullptr;
  }
  return Py_BuildValue("(OL)", desc.get(), native_size);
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

PyObject* get_info(PyObject* self, PyObject*) {
  TableObject* t = T(self);
  ax::Ref ename(encode(t->base.base.name));
  if (!ename) return nullptr;
  {
    ax::QuietErrors quiet;
    t->base.dataset_id = H5Dopen2(t->base.base.parent_id, PyBytes_AS_STRING(ename.get()), H5P_DEFAULT);
  }
  if (t->base.dataset_id < 0) {
    ax::Ref parent(getattr(self, "_v_parent"));
    ax::Ref ppath(parent ? getattr(parent.get(), "_v_pathname") : nullptr);
    if (!ppath) return nullptr;
    return ax::raise_h5("Non-existing node ``%S`` under ``%S``", t->base.base.name, ppath.get());
  }
  t->base.disk_type_id = H5Dget_type(t->base.dataset_id);
  if (t->base.disk_type_id < 0 || H5Tget_class(t->base.disk_type_id) != H5T_COMPOUND)
    return not_a_table(self, "");
  hsize_t n = 0;
  {
    ax::SpaceH space(H5Dget_space(t->base.dataset_id));
    hsize_t dims[H5S_MAX_RANK] = {};
    int rank = space ? H5Sget_simple_extent_dims(space.get(), dims, nullptr) : -1;
    if (rank < 0) return ax::raise_h5("Problems getting the table's dataspace");
    // Rows are the one dimension of a table: another shape has no row count to read by.
    if (rank != 1) return not_a_table(self, rank == 0 ? " (it is a scalar)" : " (its rank is not 1)");
    n = dims[0];
  }
  ax::Ref size_type(ax::global("SizeType"));
  if (!size_type) return nullptr;
  {
    ax::Ref v(PyLong_FromUnsignedLongLong(n));
    ax::Ref nrows(v ? PyObject_CallOneArg(size_type.get(), v.get()) : nullptr);
    if (!nrows || setattr(self, "nrows", nrows.get()) < 0) return nullptr;
  }
  hsize_t chunklen = 0;
  {
    ax::PlistH dcpl(H5Dget_create_plist(t->base.dataset_id));
    bool chunked = dcpl && H5Pget_layout(dcpl.get()) == H5D_CHUNKED;
    if (chunked && H5Pget_chunk(dcpl.get(), 1, &chunklen) < 0) chunklen = 0;
    ax::Ref flag(PyLong_FromLong(chunked ? 1 : 0));
    if (!flag || setattr(self, "_chunked", flag.get()) < 0) return nullptr;
  }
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
  if (PyLong_AsLongLong(PyTuple_GET_ITEM(r.get(), 1)) < (long long)typesize) {
    ax::Ref v(PyLong_FromSize_t(typesize));
    if (!v || PyDict_SetItemString(desc, "_v_itemsize", v.get()) < 0) return nullptr;
  }
  if (typesize > INT32_MAX) return ax::raise_exc(PyExc_OverflowError, "record size too large");
  t->chunk_op = {(int32_t)typesize, chunklen, nullptr};
  ax::Ref v(PyLong_FromUnsignedLongLong(chunklen));
  ax::Ref cl(v ? PyObject_CallOneArg(size_type.get(), v.get()) : nullptr);
  if (!cl) return nullptr;
  return Py_BuildValue("(NOO)", ax::from_hid(t->base.dataset_id), desc, cl.get());
}

// ---- time columns ----------------------------------------------------------------------------

PyObject* convert_time64_(TableObject*, PyArrayObject* column, hsize_t nrecords, int sense) {
  npy_intp n = PyArray_NDIM(column) > 0 ? PyArray_DIM(column, 0) : 0;
  if (n == 0) return ax::raise_exc(PyExc_ZeroDivisionError, "integer division or modulo by zero");
  // The words are rewritten in place, one record after the other: the view must be
  // writeable, of 8-byte raw values, packed within each record.
  ax::BufSpec want{"column"};
  want.write = true;
  want.itemsize = 8;
  want.raw = true;
  want.layout = ax::Layout::StridedRows;
  if (!ax::checked_buffer((PyObject*)column, want)) return nullptr;
  // The words of the first nrecords records only, and never past the view.
  if (nrecords > (hsize_t)n) nrecords = (hsize_t)n;
  npy_intp k = PyArray_SIZE(column) / n;
  npy_intp stride = PyArray_STRIDE(column, 0);
  conv_float64_timeval32(PyArray_DATA(column), 0, (size_t)stride, (int64_t)nrecords, (uint64_t)k, sense);
  Py_RETURN_NONE;
}

PyObject* convert_types_native(TableObject* self, PyArrayObject* recarr, hsize_t nrecords, int sense) {
  PyObject* s = (PyObject*)self;
  ax::Ref gnf(ax::global("get_nested_field"));
  if (!gnf) return nullptr;
  if (sense == 1) {
    ax::Ref paths(getattr(s, "colpathnames"));
    ax::Ref coltypes(paths ? getattr(s, "coltypes") : nullptr);
    ax::Ref coldescrs(coltypes ? getattr(s, "coldescrs") : nullptr);
    ax::Ref it(coldescrs ? PyObject_GetIter(paths.get()) : nullptr);
    if (!it) return nullptr;
    while (PyObject* raw = PyIter_Next(it.get())) {
      ax::Ref path(raw);
      ax::Ref ct(PyObject_GetItem(coltypes.get(), path.get()));
      if (!ct) return nullptr;
      if (!PyUnicode_Check(ct.get()) || (PyUnicode_CompareWithASCIIString(ct.get(), "time32") != 0 &&
                                         PyUnicode_CompareWithASCIIString(ct.get(), "time64") != 0))
        continue;
      ax::Ref d(PyObject_GetItem(coldescrs.get(), path.get()));
      if (!d) return nullptr;
      ax::Ref bo(PyObject_GetAttrString(d.get(), "_byteorder"));
      if (!bo) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        continue;
      }
      ax::Ref plat(ax::global("platform_byteorder"));
      if (!plat) return nullptr;
      int eq = PyObject_RichCompareBool(bo.get(), plat.get(), Py_EQ);
      if (eq < 0) return nullptr;
      if (eq) continue;
      ax::Ref col(PyObject_CallFunctionObjArgs(gnf.get(), (PyObject*)recarr, path.get(), nullptr));
      ax::Ref r(col ? PyObject_CallMethod(col.get(), "byteswap", "O", Py_True) : nullptr);
      if (!r) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  ax::Ref names(getattr(s, "_time64colnames"));
  ax::Ref it(names ? PyObject_GetIter(names.get()) : nullptr);
  if (!it) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    ax::Ref path(raw);
    ax::Ref col(PyObject_CallFunctionObjArgs(gnf.get(), (PyObject*)recarr, path.get(), nullptr));
    if (!col || !ax::ndarray_arg(col.get(), "column")) return nullptr;
    ax::Ref r(vt(self)->_convert_time64_(self, (PyArrayObject*)col.get(), nrecords, sense));
    if (!r) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* convert_types_py(PyObject* self, PyObject* args, PyObject* kw);

// Through the internal table: a Python redefinition of _convert_types wins.
PyObject* convert_types_slot(TableObject* self, PyArrayObject* recarr, hsize_t nrecords, int sense) {
  PyTypeObject* tp = Py_TYPE(self);
  if (tp->tp_dictoffset != 0 || (tp->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_IS_ABSTRACT))) {
    ax::Ref m(PyObject_GetAttrString((PyObject*)self, "_convert_types"));
    if (!m) return nullptr;
    if (!(PyCFunction_Check(m.get()) &&
          PyCFunction_GET_FUNCTION(m.get()) == (PyCFunction)(void (*)())convert_types_py))
      return PyObject_CallFunction(m.get(), "OKi", (PyObject*)recarr, (unsigned long long)nrecords, sense);
  }
  return convert_types_native(self, recarr, nrecords, sense);
}

PyObject* convert_types_py(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"recarr", "nrecords", "sense", nullptr};
  PyObject *recarr, *nrec;
  int sense;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOi:_convert_types", (char**)kwlist, &recarr, &nrec, &sense))
    return nullptr;
  hsize_t n;
  if (!ax::ndarray_arg(recarr, "recarr") || !ax::to_hsize(nrec, &n)) return nullptr;
  return convert_types_native(T(self), (PyArrayObject*)recarr, n, sense);
}

// Time columns keep their stored byte order in the memory record type, so HDF5 does not
// reorder them: before a write, the first n records of those stored in the other order than
// the host's are swapped here, after _convert_types has packed them in host order.
int time_columns_to_stored_order(TableObject* self, PyArrayObject* recarr, hsize_t n) {
  PyObject* s = (PyObject*)self;
  ax::Ref paths(getattr(s, "colpathnames"));
  ax::Ref coltypes(paths ? getattr(s, "coltypes") : nullptr);
  ax::Ref coldescrs(coltypes ? getattr(s, "coldescrs") : nullptr);
  ax::Ref it(coldescrs ? PyObject_GetIter(paths.get()) : nullptr);
  if (!it) return -1;
  while (PyObject* raw = PyIter_Next(it.get())) {
    ax::Ref path(raw);
    ax::Ref ct(PyObject_GetItem(coltypes.get(), path.get()));
    if (!ct) return -1;
    if (!PyUnicode_Check(ct.get()) || (PyUnicode_CompareWithASCIIString(ct.get(), "time32") != 0 &&
                                       PyUnicode_CompareWithASCIIString(ct.get(), "time64") != 0))
      continue;
    ax::Ref d(PyObject_GetItem(coldescrs.get(), path.get()));
    if (!d) return -1;
    ax::Ref bo(PyObject_GetAttrString(d.get(), "_byteorder"));
    if (!bo) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      continue;  // a table made here stores its time members in the host's order
    }
    ax::Ref plat(ax::global("platform_byteorder"));
    if (!plat) return -1;
    int eq = PyObject_RichCompareBool(bo.get(), plat.get(), Py_EQ);
    if (eq < 0) return -1;
    if (eq) continue;
    ax::Ref gnf(ax::global("get_nested_field"));
    ax::Ref col(gnf ? PyObject_CallFunctionObjArgs(gnf.get(), (PyObject*)recarr, path.get(), nullptr) : nullptr);
    ax::Ref head(col ? PySequence_GetSlice(col.get(), 0, (Py_ssize_t)std::min<hsize_t>(n, PY_SSIZE_T_MAX)) : nullptr);
    ax::Ref r(head ? PyObject_CallMethod(head.get(), "byteswap", "O", Py_True) : nullptr);
    if (!r) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Puts the first n records of a record array into their stored form before a write: the
// conversion of _convert_types (a redefinition honoured), then the stored byte order.
int to_stored_form(TableObject* t, PyArrayObject* recarr, hsize_t n) {
  ax::Ref r(vt(t)->_convert_types(t, recarr, n, 0));
  if (!r) return -1;
  return time_columns_to_stored_order(t, recarr, n);
}

// ---- appends, updates, removal ---------------------------------------------------------------

PyObject* open_append(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"recarr", nullptr};
  PyObject* recarr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_open_append", (char**)kwlist, &recarr)) return nullptr;
  // Kept for _append_records, which reads its records at this address: they must be
  // records of the table, in one block (how many is known only there).
  if (recarr != Py_None && !records_arg(T(self), recarr, "recarr", 0, false)) return nullptr;
  if (setattr(self, "_v_recarray", recarr) < 0) return nullptr;
  T(self)->wbuf = recarr == Py_None ? nullptr : PyArray_DATA((PyArrayObject*)recarr);
  Py_RETURN_NONE;
}

PyObject* append_records(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"nrecords", nullptr};
  PyObject* nrec;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "O:_append_records", (char**)kwlist, &nrec)) return nullptr;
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
  if (to_stored_form(t, kept, n) < 0) return nullptr;
  ax::Ref nrows(getattr(self, "nrows"));
  hsize_t first;
  if (!nrows || !ax::to_hsize(nrows.get(), &first)) return nullptr;
  int rc;
  {
    hbool_t flag = t->blosc2_support_write;
    hid_t d = t->base.dataset_id, ty = t->base.type_id;
    void* buf = t->wbuf;
    ax::NoGil nogil;
    rc = H5TBOappend_records(flag, d, ty, first, n, buf);
  }
  if (rc < 0) return ax::raise_h5("Problems appending the records.");
  ax::Ref add(PyLong_FromUnsignedLongLong(n));
  ax::Ref sum(add ? PyNumber_Add(nrows.get(), add.get()) : nullptr);
  if (!sum || setattr(self, "nrows", sum.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* close_append(PyObject* self, PyObject*) {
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

PyObject* update_records(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"start", "stop", "step", "recarr", nullptr};
  PyObject *ostart, *ostop, *ostep, *recarr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:_update_records", (char**)kwlist, &ostart, &ostop, &ostep,
                                   &recarr))
    return nullptr;
  hsize_t start, stop, step;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop) || !ax::to_hsize(ostep, &step) ||
      !ax::ndarray_arg(recarr, "recarr"))
    return nullptr;
  if (step == 0 && start < stop) return ax::raise_exc(PyExc_ValueError, "step size may not be 0.");
  TableObject* t = T(self);
  Py_ssize_t len = PyObject_Length(recarr);
  if (len < 0) return nullptr;
  hsize_t n = std::min<hsize_t>((hsize_t)len, start < stop ? get_len_of_range(start, stop, step) : 0);
  PyArrayObject* rows = records_arg(t, recarr, "recarr", n, false);
  if (!rows || to_stored_form(t, rows, n) < 0) return nullptr;
  int rc;
  {
    hbool_t flag = step == 1 ? t->blosc2_support_write : 0;
    hid_t d = t->base.dataset_id, ty = t->base.type_id;
    void* data = PyArray_DATA(rows);
    ax::NoGil nogil;
    rc = H5TBOwrite_records(flag, d, ty, start, n, step, data);
  }
  if (rc < 0) return ax::raise_h5("Problems updating the records.");
  if (set_true(self, "_dirtycache") < 0 || clean_addrs(self) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* update_elements(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"nrecords", "coords", "recarr", nullptr};
  PyObject *onrec, *coords, *recarr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:_update_elements", (char**)kwlist, &onrec, &coords, &recarr))
    return nullptr;
  hsize_t n;
  if (!ax::to_hsize(onrec, &n)) return nullptr;
  TableObject* t = T(self);
  ax::BufSpec want{"coords"};
  want.items = n;
  ax::Ref rownums(ax::row_numbers(coords, want));
  if (!rownums) return nullptr;
  PyArrayObject* rows = records_arg(t, recarr, "recarr", n, false);
  if (!rows || to_stored_form(t, rows, n) < 0) return nullptr;
  int rc;
  {
    hid_t d = t->base.dataset_id, ty = t->base.type_id;
    auto* c = (const hsize_t*)PyArray_DATA((PyArrayObject*)rownums.get());
    void* data = PyArray_DATA(rows);
    ax::NoGil nogil;
    rc = H5TBOwrite_elements(d, ty, n, c, data);
  }
  if (rc < 0) return ax::raise_h5("Problems updating the records.");
  if (set_true(self, "_dirtycache") < 0 || clean_addrs(self) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The object's own _remove_rows(start, stop, 1) as an hsize_t; false with an error set.
bool remove_one_call(PyObject* self, hsize_t start, hsize_t stop, hsize_t* out) {
  ax::Ref r(PyObject_CallMethod(self, "_remove_rows", "KKi", (unsigned long long)start,
                                (unsigned long long)stop, 1));
  return r && ax::to_hsize(r.get(), out);
}

PyObject* remove_rows(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"start", "stop", "step", nullptr};
  PyObject *ostart, *ostop, *ostep;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:_remove_rows", (char**)kwlist, &ostart, &ostop, &ostep))
    return nullptr;
  hsize_t start, stop;
  int64_t step;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(ostop, &stop) || !ax::to_int64(ostep, &step))
    return nullptr;
  TableObject* t = T(self);
  ax::Ref fname(filename_of(self));
  if (!fname) return nullptr;
  if (step == 0) return ax::raise_exc(PyExc_ValueError, "step size may not be 0.");
  // The whole range is checked before any row moves: the removal goes one row at a time for
  // steps other than 1, and a row past the end, or a step that does not land on stop, would
  // remove other rows than asked (or none) after some are gone.
  hsize_t total;
  if (!attr_as(self, "nrows", &total, ax::to_hsize)) return nullptr;
  if (step > 0 ? (stop < start || stop > total) : (start < stop || start > total || (start != stop && start == total)))
    return ax::raise_exc(PyExc_ValueError, "cannot remove rows %llu to %llu with step %lld from a table of %llu rows",
                         (unsigned long long)start, (unsigned long long)stop, (long long)step,
                         (unsigned long long)total);
  if (step > 1 && (stop - start) % (hsize_t)step != 0)
    return ax::raise_exc(PyExc_ValueError,
                         "cannot remove rows %llu to %llu with step %lld: the range is not a whole number of steps",
                         (unsigned long long)start, (unsigned long long)stop, (long long)step);
  if (step < 0 && start == stop) return PyLong_FromLong(0);
  if (step == -1) {
    hsize_t n;
    if (!remove_one_call(self, stop + 1, start + 1, &n)) return nullptr;
    return PyLong_FromUnsignedLongLong(n);
  }
  if (step == 1) {
    size_t rowsize;
    hsize_t block;
    if (!attr_as(self, "rowsize", &rowsize, ax::to_size) || !attr_as(self, "nrows", &total, ax::to_hsize) ||
        !attr_as(self, "nrowsinbuf", &block, ax::to_hsize))
      return nullptr;
    // Rows move byte for byte in the stored type, whose size is what rowsize must be.
    if (rowsize != H5Tget_size(t->base.disk_type_id) || block == 0)
      return ax::raise_exc(PyExc_ValueError, "rowsize and nrowsinbuf do not fit the table");
    hsize_t count = stop - start;
    if (H5TBOdelete_records(PyBytes_AS_STRING(fname.get()), t->blosc2_support_read, t->base.dataset_id,
                            t->base.disk_type_id, total, rowsize, t->chunk_op, start, count, block) < 0)
      return ax::raise_h5("Problems deleting records.");
    ax::Ref nrows(getattr(self, "nrows"));
    ax::Ref sub(PyLong_FromUnsignedLongLong(count));
    ax::Ref left(nrows && sub ? PyNumber_Subtract(nrows.get(), sub.get()) : nullptr);
    if (!left || setattr(self, "nrows", left.get()) < 0) return nullptr;
    int want = sys_attrs(self);
    if (want < 0) return nullptr;
    if (want && write_nrows(self) == -2) return nullptr;  // HDF5's refusal is ignored
    if (set_true(self, "_dirtycache") < 0 || clean_addrs(self) < 0) return nullptr;
    return PyLong_FromUnsignedLongLong(count);
  }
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

PyObject* clean_chunk_addrs_py(PyObject* self, PyObject*) {
  clean_chunk_addrs(&T(self)->chunk_op);
  Py_RETURN_NONE;
}

// ---- reads --------------------------------------------------------------------------------

int maybe_fill_addrs(PyObject* self) {
  TableObject* t = T(self);
  if (!t->blosc2_support_read) return 0;
  ax::Ref nrows(getattr(self, "nrows"));
  ax::Ref cs(nrows ? getattr(self, "chunkshape") : nullptr);
  ax::Ref c0(cs ? PySequence_GetItem(cs.get(), 0) : nullptr);
  ax::Ref q(c0 ? PyNumber_TrueDivide(nrows.get(), c0.get()) : nullptr);
  ax::Ref math(q ? ax::global("math") : nullptr);
  ax::Ref ceil(math ? PyObject_CallMethod(math.get(), "ceil", "O", q.get()) : nullptr);
  hsize_t nchunks;
  if (!ceil || !ax::to_hsize(ceil.get(), &nchunks)) return -1;
  fill_chunk_addrs(t->base.dataset_id, nchunks, &t->chunk_op);
  return 0;
}

PyObject* read_records(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"start", "nrecords", "recarr", nullptr};
  PyObject *ostart, *onrec, *recarr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO:_read_records", (char**)kwlist, &ostart, &onrec, &recarr))
    return nullptr;
  hsize_t start, n;
  if (!ax::to_hsize(ostart, &start) || !ax::to_hsize(onrec, &n) || !ax::ndarray_arg(recarr, "recarr"))
    return nullptr;
  TableObject* t = T(self);
  ax::Ref fname(filename_of(self));
  if (!fname || maybe_fill_addrs(self) < 0) return nullptr;
  ax::Ref nrows(getattr(self, "nrows"));
  hsize_t total;
  if (!nrows || !ax::to_hsize(nrows.get(), &total)) return nullptr;
  if (start + n > total) {
    if (start > total) return ax::raise_exc(PyExc_OverflowError, "can't convert negative value to hsize_t");
    n = total - start;
  }
  PyArrayObject* rows = records_arg(t, recarr, "recarr", n, true);
  if (!rows) return nullptr;
  int rc;
  {
    const char* name = PyBytes_AS_STRING(fname.get());
    hbool_t flag = t->blosc2_support_read;
    hid_t d = t->base.dataset_id, ty = t->base.type_id;
    chunk_op_rec op = t->chunk_op;
    void* data = PyArray_DATA(rows);
    ax::NoGil nogil;
    rc = H5TBOread_records(name, flag, d, ty, start, n, op, data);
  }
  if (rc < 0) return ax::raise_h5("Problems reading records.");
  ax::Ref r(vt(t)->_convert_types(t, rows, n, 1));
  if (!r) return nullptr;
  return PyLong_FromUnsignedLongLong(n);
}

PyObject* read_elements(PyObject* self, PyObject* args, PyObject* kw) {
  static const char* kwlist[] = {"coords", "recarr", nullptr};
  PyObject *coords, *recarr;
  if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:_read_elements", (char**)kwlist, &coords, &recarr)) return nullptr;
  TableObject* t = T(self);
  ax::Ref rownums(ax::row_numbers(coords, ax::BufSpec{"coords"}));
  if (!rownums) return nullptr;
  hsize_t n = (hsize_t)PyArray_SIZE((PyArrayObject*)rownums.get());
  PyArrayObject* rows = records_arg(t, recarr, "recarr", n, true);
  if (!rows) return nullptr;
  int rc;
  {
    hid_t d = t->base.dataset_id, ty = t->base.type_id;
    auto* c = (const hsize_t*)PyArray_DATA((PyArrayObject*)rownums.get());
    void* data = PyArray_DATA(rows);
    ax::NoGil nogil;
    rc = H5TBOread_elements(d, ty, n, c, data);
  }
  if (rc < 0) return ax::raise_h5("Problems reading records.");
  ax::Ref r(vt(t)->_convert_types(t, rows, n, 1));
  if (!r) return nullptr;
  return PyLong_FromUnsignedLongLong(n);
}

int64_t read_chunk(TableObject* t, hsize_t chunk_index, PyArrayObject* buffer, int64_t buffer_row) {
  PyObject* self = (PyObject*)t;
  ax::Ref fname(filename_of(self));
  if (!fname || maybe_fill_addrs(self) < 0) return 0;
  ax::Ref cache(getattr(self, "_chunkcache"));
  if (!cache) return 0;
  if (!PyObject_TypeCheck(cache.get(), recency_api.NumCacheType)) {
    PyErr_Format(PyExc_TypeError, "_chunkcache must be a NumCache, not %.200s", Py_TYPE(cache.get())->tp_name);
    return 0;
  }
  auto* nc = (NumCacheObject*)cache.get();
  auto* cvt = (NumCacheVtab*)nc->base.vtab;
  hsize_t width = (hsize_t)nc->slot_width;
  hsize_t first, count = width;
  if (__builtin_mul_overflow(chunk_index, width, &first)) {
    PyErr_Format(PyExc_OverflowError, "chunk %llu starts beyond any row", (unsigned long long)chunk_index);
    return 0;
  }
  ax::Ref nrows(getattr(self, "nrows"));
  hsize_t total;
  if (!nrows || !ax::to_hsize(nrows.get(), &total)) return 0;
  if (first + width > total) {
    if (first > total) {
      PyErr_SetString(PyExc_OverflowError, "can't convert negative value to hsize_t");
      return 0;
    }
    count = total - first;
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
  int64_t slot = cvt->getslot_(nc, (int64_t)chunk_index);
  if (slot < 0 && PyErr_Occurred()) return 0;
  if (slot >= 0) {
    ax::Ref r(cvt->getitem_(nc, slot, dest, 0));
    if (!r) return 0;
  } else {
    int rc;
    {
      const char* name = PyBytes_AS_STRING(fname.get());
      hbool_t flag = t->blosc2_support_read;
      hid_t d = t->base.dataset_id, ty = t->base.type_id;
      chunk_op_rec op = t->chunk_op;
      ax::NoGil nogil;
      rc = H5TBOread_records(name, flag, d, ty, first, count, op, dest);
    }
    if (rc < 0) {
      ax::raise_h5("Problems reading chunk records.");
      return 0;
    }
    cvt->setitem_(nc, (int64_t)chunk_index, dest, 0);
    if (PyErr_Occurred()) return 0;
  }
  return (int64_t)count;
}

constexpr char kPickleFields[] = "self.chunk_op,self.dims,self.wbuf";

}  // namespace

PyMethodDef table_methods[] = {
    {"_create_table", (PyCFunction)(void (*)())create_table, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_get_info", get_info, METH_NOARGS, "Get info from a table on disk."},
    {"_convert_types", (PyCFunction)(void (*)())convert_types_py, METH_VARARGS | METH_KEYWORDS,
     "Converts columns in 'recarr' between NumPy and HDF5 formats.\n\n"
     "NumPy to HDF5 conversion is performed when 'sense' is 0.  Otherwise, HDF5\n"
     "to NumPy conversion is performed.  The conversion is done in place,\n"
     "i.e. 'recarr' is modified."},
    {"_open_append", (PyCFunction)(void (*)())open_append, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_append_records", (PyCFunction)(void (*)())append_records, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_close_append", close_append, METH_NOARGS, nullptr},
    {"_update_records", (PyCFunction)(void (*)())update_records, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_update_elements", (PyCFunction)(void (*)())update_elements, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_read_records", (PyCFunction)(void (*)())read_records, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_read_elements", (PyCFunction)(void (*)())read_elements, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_remove_rows", (PyCFunction)(void (*)())remove_rows, METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_clean_chunk_addrs", clean_chunk_addrs_py, METH_NOARGS, nullptr},
    {"__reduce__", ax::refuse_pickle<kPickleFields>, METH_NOARGS, nullptr},
    {"__setstate__", ax::refuse_pickle<kPickleFields>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyTypeObject TableType = [] {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "arborix.rowengine.Table";
  t.tp_basicsize = sizeof(TableObject);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_methods = table_methods;
  return t;
}();

// The slots of Table's own internal methods (Leaf's two are copied at start-up).
[[maybe_unused]] static const int table_slots_set = [] {
  table_vtab.get_nested_type = get_nested_type;
  table_vtab._convert_time64_ = convert_time64_;
  table_vtab._convert_types = convert_types_slot;
  table_vtab._read_chunk = read_chunk;
  return 0;
}();

}  // namespace rowengine
