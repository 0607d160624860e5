// AttributeSet: the mapping between Python and NumPy values and HDF5 attributes, both ways.
// Values without a native HDF5 form are stored as protocol-0 pickles; reading hands stored
// strings back as they are and never unpickles.
//
// Each method holds the node's lock for its HDF5 work alone, and runs none of the caller's
// code under it: a write converts (or pickles) the value first and stores it under the lock; a read
// takes the attribute's type, shape and value under the lock, in one go (so they are those
// of one write), and makes the Python value after. A value's pickling, a caller's conversion
// or a warning hook may itself use other nodes, or this one from another thread.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "H5ATTR.h"
#include "complib.hpp"
#include "layout.hpp"
#include "lifecycle.hpp"
#include "tracked_driver.h"
#include "utils.h"

namespace nodecore {
namespace {

AttributeSetObject* S(PyObject* o) { return (AttributeSetObject*)o; }

ax::Ref call_method(PyObject* o, const char* name, const char* fmt = nullptr, PyObject* arg = nullptr) {
  return ax::Ref(fmt ? PyObject_CallMethod(o, name, fmt, arg) : PyObject_CallMethod(o, name, nullptr));
}

// Builds "<a><str(x)><b><str(y)><c>" and raises it as HDF5ExtError.
PyObject* raise_named(const char* a, PyObject* x, const char* b, PyObject* y, const char* c) {
  ax::Ref xs(PyObject_Str(x)), ys(PyObject_Str(y));
  if (!xs || !ys) return nullptr;
  return ax::raise_h5("%s%U%s%U%s", a, xs.get(), b, ys.get(), c);
}

PyObject* attrset_g_new(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* node;
  if (!ax::parse_args("_g_new", args, nargs, kwnames, {"node"}, 1, &node)) return nullptr;
  ax::Ref name(PyObject_GetAttrString(node, "_v_name"));
  if (!name) return nullptr;
  Py_SETREF(S(self)->name, name.release());
  Py_RETURN_NONE;
}

PyObject* attrset_g_list_attr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* node;
  if (!ax::parse_args("_g_list_attr", args, nargs, kwnames, {"node"}, 1, &node)) return nullptr;
  hid_t id;
  if (!get_hid_attr(node, "_v_objectid", &id)) return nullptr;
  ax::ObjectLock lock(node, ax::ObjectLock::kRead);
  if (!lock) return nullptr;
  return Aiterate(id);
}

PyObject* attrset_g_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("_g_remove", args, nargs, kwnames, {"node", "attrname"}, 2, a)) return nullptr;
  PyObject *node = a[0], *attrname = a[1];
  ax::Ref enc = ax::encode_name(attrname);
  if (!enc) return nullptr;
  hid_t id;
  if (!get_hid_attr(node, "_v_objectid", &id)) return nullptr;
  herr_t rc;
  {
    ax::ObjectLock lock(node, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    ax_note_writes(id);
    rc = H5ATTRremove_attribute(id, PyBytes_AS_STRING(enc.get()));
  }
  if (rc < 0)
    return raise_named("Attribute '", attrname, "' exists in node '", S(self)->name, "', but cannot be deleted.");
  Py_RETURN_NONE;
}

// ---- writing ----------------------------------------------------------------------------

PyObject* raise_set_failure(PyObject* self, PyObject* name) {
  ax::Ref node(PyObject_GetAttrString(self, "_v_node"));
  if (!node) return nullptr;
  return raise_named("Can't set attribute '", name, "' in node:\n ", node.get(), ".");
}

// Stored type for a native array value; `value` may be replaced (records follow the
// description's offsets). Returns the type (owned by the caller) or -1.
hid_t stored_type_for(PyObject* node, ax::Ref& value, char kind) {
  ax::Ref dtype(PyObject_GetAttrString(value.get(), "dtype"));
  ax::Ref byteorders(ax::global("byteorders"));
  if (!dtype || !byteorders) return -1;
  ax::Ref type_obj;
  if (kind == 'V') {
    ax::Ref descr_from_dtype(ax::global("descr_from_dtype"));
    ax::Ref params = ax::file_params(node);
    if (!descr_from_dtype || !params) return -1;
    ax::Ref args(PyTuple_Pack(1, dtype.get()));
    ax::Ref kw(Py_BuildValue("{sO}", "axparams", params.get()));
    ax::Ref res(args && kw ? PyObject_Call(descr_from_dtype.get(), args.get(), kw.get()) : nullptr);
    if (!res) return -1;
    PyObject *descr, *rabyteorder;
    ax::Ref seq(PySequence_Fast(res.get(), "cannot unpack non-iterable object"));
    if (!seq) return -1;
    if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd", PySequence_Fast_GET_SIZE(seq.get()));
      return -1;
    }
    descr = PySequence_Fast_GET_ITEM(seq.get(), 0);
    rabyteorder = PySequence_Fast_GET_ITEM(seq.get(), 1);
    ax::Ref order(PyObject_GetItem(byteorders.get(), rabyteorder));
    ax::Ref cnt(ax::global("create_nested_type"));
    if (!order || !cnt) return -1;
    type_obj = ax::Ref(PyObject_CallFunctionObjArgs(cnt.get(), descr, order.get(), nullptr));
    if (!type_obj) return -1;
    hid_t t;
    if (!ax::to_hid(type_obj.get(), &t)) return -1;
    ax::TypeH nested(t);  // ours from here: closed if the records do not convert
    ax::Ref vdtype(PyObject_GetAttrString(descr, "_v_dtype"));
    // The records are written with the stored type itself, so their fields must be in its
    // byte order: a big-endian type filled with native bytes stored other numbers.
    const char* swap_to = !PyUnicode_Check(order.get())                                 ? nullptr
                          : PyUnicode_CompareWithASCIIString(order.get(), "big") == 0    ? ">"
                          : PyUnicode_CompareWithASCIIString(order.get(), "little") == 0 ? "<"
                                                                                          : nullptr;
    if (vdtype && swap_to && PyArray_DescrCheck(vdtype.get()))
      vdtype = ax::Ref(PyObject_CallMethod(vdtype.get(), "newbyteorder", "s", swap_to));
    ax::Ref cast(vdtype ? PyObject_CallMethod(value.get(), "astype", "O", vdtype.get()) : nullptr);
    if (!cast) return -1;
    value = std::move(cast);
    return nested.release();
  } else {
    ax::Ref atom_cls(ax::global("Atom"));
    ax::Ref base(PyObject_GetAttrString(dtype.get(), "base"));
    ax::Ref bo(PyObject_GetAttrString(dtype.get(), "byteorder"));
    if (!atom_cls || !base || !bo) return -1;
    ax::Ref atom(PyObject_CallMethod(atom_cls.get(), "from_dtype", "O", base.get()));
    ax::Ref order(atom ? PyObject_GetItem(byteorders.get(), bo.get()) : nullptr);
    ax::Ref a2h(ax::global("atom_to_hdf5_type"));
    if (!order || !a2h) return -1;
    type_obj = ax::Ref(PyObject_CallFunctionObjArgs(a2h.get(), atom.get(), order.get(), nullptr));
    if (!type_obj) return -1;
  }
  hid_t t;
  if (!ax::to_hid(type_obj.get(), &t)) return -1;
  return t;
}

// What a write stores, made from the caller's value before the node's lock is taken: a
// native array with its stored type, or the bytes of a string (a pickle for values with no
// native form).
struct StoredValue {
  ax::Ref value;  // the array whose data is written, or the bytes
  ax::TypeH type;
  std::vector<hsize_t> dims;
  int cset = 0;

  bool is_array() const { return type.ok(); }

  // Writes it as attribute `name` of `obj_id`; negative on failure.
  herr_t store(hid_t obj_id, const char* name) const {
    if (is_array()) {
      PyArrayObject* arr = (PyArrayObject*)value.get();
      return H5ATTRset_attribute(obj_id, name, type.get(), dims.size(), dims.empty() ? nullptr : dims.data(),
                                 PyArray_DATA(arr));
    }
    return H5ATTRset_attribute_string(obj_id, name, PyBytes_AS_STRING(value.get()),
                                      (hsize_t)PyBytes_GET_SIZE(value.get()), cset);
  }
};

// The caller's value as it is stored. False with an error set, or with none when the stored
// type could not be made, which is reported as a failure to set the attribute.
bool take_value(PyObject* node, PyObject* value_in, const char* cname, StoredValue* out) {
  ax::Ref np(ax::global("np"));
  if (!np) return false;
  ax::Ref value = ax::Ref::borrow(value_in);

  // NumPy scalars go the way of 0-d arrays.
  ax::Ref generic(PyObject_GetAttrString(np.get(), "generic"));
  if (!generic) return false;
  int is_scalar = PyObject_IsInstance(value.get(), generic.get());
  if (is_scalar < 0) return false;
  if (is_scalar) {
    value = ax::Ref(PyObject_CallMethod(np.get(), "array", "O", value.get()));
    if (!value) return false;
  }

  char kind = 0;
  if (PyArray_Check(value.get())) kind = PyArray_DESCR((PyArrayObject*)value.get())->kind;
  if (kind && strchr("VSbiufc", kind)) {
    value = call_method(value.get(), "copy");
    if (!value) return false;
    hid_t type_id = stored_type_for(node, value, kind);
    if (type_id < 0 && PyErr_Occurred()) return false;
    out->type.reset(type_id);
    if (!PyArray_Check(value.get())) {
      ax::raise_exc(PyExc_TypeError, "record conversion gave no array");
      return false;
    }
    PyArrayObject* arr = (PyArrayObject*)value.get();
    // HDF5 reads one stored element per array element from the buffer: sizes must agree.
    if (out->type.ok() && H5Tget_size(out->type.get()) != (size_t)PyArray_ITEMSIZE(arr)) {
      ax::raise_exc(PyExc_ValueError, "the HDF5 type of attribute '%s' takes %zu bytes per element, the value %zd",
                    cname, H5Tget_size(out->type.get()), (Py_ssize_t)PyArray_ITEMSIZE(arr));
      return false;
    }
    if (!out->type.ok()) return false;
    for (int i = 0; i < PyArray_NDIM(arr); i++) out->dims.push_back((hsize_t)PyArray_DIM(arr, i));
    out->value = std::move(value);
    return true;
  }

  ax::Ref raw;
  if (kind == 'U' && PyArray_NDIM((PyArrayObject*)value.get()) == 0) {
    ax::Ref empty(PyTuple_New(0));
    ax::Ref item(empty ? PyObject_GetItem(value.get(), empty.get()) : nullptr);
    raw = ax::Ref(item ? PyObject_CallMethod(item.get(), "encode", "s", "utf-8") : nullptr);
    out->cset = H5T_CSET_UTF8;
  } else {
    ax::Ref pickle(ax::global("pickle"));
    raw = ax::Ref(pickle ? PyObject_CallMethod(pickle.get(), "dumps", "Oi", value.get(), 0) : nullptr);
    out->cset = default_cset;
  }
  if (!raw) return false;
  if (!PyBytes_Check(raw.get())) {
    ax::raise_exc(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(raw.get())->tp_name);
    return false;
  }
  out->value = std::move(raw);
  return true;
}

PyObject* attrset_g_setattr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!ax::parse_args("_g_setattr", args, nargs, kwnames, {"node", "name", "value"}, 3, a)) return nullptr;
  PyObject *node = a[0], *name = a[1], *value_in = a[2];
  ax::Ref enc = ax::encode_name(name);
  if (!enc) return nullptr;
  const char* cname = PyBytes_AS_STRING(enc.get());
  hid_t obj_id;
  if (!get_hid_attr(node, "_v_objectid", &obj_id)) return nullptr;
  // Outlives the lock: dropping the converted value may run a finaliser of the caller's.
  StoredValue stored;
  if (!take_value(node, value_in, cname, &stored)) return PyErr_Occurred() ? nullptr : raise_set_failure(self, name);
  herr_t rc;
  {
    ax::ObjectLock lock(node, ax::ObjectLock::kNest);
    if (!lock) return nullptr;
    ax_note_writes(obj_id);
    rc = stored.store(obj_id, cname);
  }
  if (rc < 0) return raise_set_failure(self, name);
  Py_RETURN_NONE;
}

// ---- reading ----------------------------------------------------------------------------

// A copy of `t` with every number in the host's byte order and format and the same layout
// (sizes, member offsets), so HDF5 converts the stored bytes into the native dtype read into.
hid_t native_layout(hid_t t) {
  H5T_order_t host = H5Tget_order(H5T_NATIVE_INT);
  switch (H5Tget_class(t)) {
    case H5T_FLOAT: {
      // The dtype holds the host's float of that size, whose format may differ from the
      // stored one (a 16-byte IEEE quad against x86's extended long double).
      size_t size = H5Tget_size(t);
      if (size == 2) return create_ieee_float16(nullptr);  // NumPy's half (bfloat16 differs)
      if (size == sizeof(float)) return H5Tcopy(H5T_NATIVE_FLOAT);
      if (size == sizeof(double)) return H5Tcopy(H5T_NATIVE_DOUBLE);
      if (size == sizeof(long double)) return H5Tcopy(H5T_NATIVE_LDOUBLE);
    }
      [[fallthrough]];
    case H5T_INTEGER:
    case H5T_BITFIELD: {
      ax::TypeH c(H5Tcopy(t));
      if (!c) return -1;
      H5T_order_t o = H5Tget_order(c.get());
      if ((o == H5T_ORDER_LE || o == H5T_ORDER_BE) && o != host && H5Tset_order(c.get(), host) < 0) return -1;
      // An integer with fewer significant bits than its size (or not at bit 0) is read as
      // the plain integer of that size: the dtype holds whole values, so HDF5 must move
      // and sign-extend the stored bits, not copy them as they lie.
      if (H5Tget_class(t) == H5T_INTEGER &&
          (H5Tset_offset(c.get(), 0) < 0 || H5Tset_precision(c.get(), 8 * H5Tget_size(t)) < 0))
        return -1;
      return c.release();
    }
    case H5T_COMPOUND: {
      int n = H5Tget_nmembers(t);
      if (n < 0) return -1;
      ax::TypeH c(H5Tcreate(H5T_COMPOUND, H5Tget_size(t)));
      if (!c) return -1;
      for (int i = 0; i < n; i++) {
        char* mname = H5Tget_member_name(t, (unsigned)i);
        ax::TypeH mt(H5Tget_member_type(t, (unsigned)i));
        ax::TypeH nm(mt ? native_layout(mt.get()) : -1);
        herr_t rc = (mname && nm) ? H5Tinsert(c.get(), mname, H5Tget_member_offset(t, (unsigned)i), nm.get()) : -1;
        if (mname) H5free_memory(mname);
        if (rc < 0) return -1;
      }
      return c.release();
    }
    case H5T_ARRAY: {
      int nd = H5Tget_array_ndims(t);
      if (nd < 0 || nd > H5S_MAX_RANK) return -1;
      hsize_t dims[H5S_MAX_RANK];
      if (H5Tget_array_dims2(t, dims) < 0) return -1;
      ax::TypeH base(H5Tget_super(t));
      ax::TypeH nb(base ? native_layout(base.get()) : -1);
      return nb ? H5Tarray_create2(nb.get(), (unsigned)nd, dims) : -1;
    }
    default:
      return H5Tcopy(t);
  }
}

// numpy.dtype for a rank-0 number, or None when NumPy has no such type.
PyObject* get_dtype_scalar(hid_t type_id, H5T_class_t cls, size_t itemsize) {
  char code[32];
  if (cls == H5T_BITFIELD)
    snprintf(code, sizeof code, "b1");
  else if (cls == H5T_INTEGER)
    snprintf(code, sizeof code, "%c%zu", H5Tget_sign(type_id) > 0 ? 'i' : 'u', itemsize);
  else
    snprintf(code, sizeof code, "f%zu", itemsize);
  ax::Ref np(ax::global("np"));
  ax::Ref dt(np ? PyObject_CallMethod(np.get(), "dtype", "s", code) : nullptr);
  if (!dt && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return dt.release();
}

PyObject* unsupported(PyObject* self, PyObject* attrname, H5T_class_t cls) {
  ax::Ref warnings(ax::global("warnings"));
  ax::Ref category(ax::global("DataTypeWarning"));
  ax::Ref an(PyObject_Str(attrname)), nn(PyObject_Str(S(self)->name));
  if (!warnings || !category || !an || !nn) return nullptr;
  ax::Ref msg(PyUnicode_FromFormat("Unsupported type for attribute '%U' in node '%U'. Offending HDF5 class: %d",
                                   an.get(), nn.get(), (int)cls));
  ax::Ref r(msg ? PyObject_CallMethod(warnings.get(), "warn", "OO", msg.get(), category.get()) : nullptr);
  if (!r) return nullptr;
  ax::Ref lst(PyObject_GetAttrString(self, "_v_unimplemented"));
  ax::Ref r2(lst ? PyObject_CallMethod(lst.get(), "append", "O", attrname) : nullptr);
  if (!r2) return nullptr;
  Py_RETURN_NONE;
}

// 1 when the attribute's dataspace is null (it holds no element at all), 0 when not, -1
// when HDF5 cannot tell.
int null_space(hid_t obj_id, const char* name) {
  ax::AttrH attr(H5Aopen_by_name(obj_id, ".", name, H5P_DEFAULT, H5P_DEFAULT));
  if (!attr) return -1;
  ax::SpaceH space(H5Aget_space(attr.get()));
  if (!space) return -1;
  H5S_class_t cls = H5Sget_simple_extent_type(space.get());
  return cls == H5S_NO_CLASS ? -1 : cls == H5S_NULL;
}

// The strings of an array of variable-length strings, as HDF5 gave them.
struct VlenStrings {
  char** items = nullptr;
  hssize_t n = -1;  // negative: not read
  int cset = 0;
  VlenStrings() = default;
  VlenStrings(const VlenStrings&) = delete;
  VlenStrings& operator=(const VlenStrings&) = delete;
  ~VlenStrings() {
    for (hssize_t i = 0; i < n; i++) free(items[i]);
    if (n >= 0) free(items);
  }
};

// An attribute as one read finds it, taken from HDF5 in one go under the node's lock: its
// stored type and shape and its value (a string's text, the strings of an array of them, or
// the bytes of its elements in the memory form read into). Python values are made from it
// once the lock is given back; a step that failed here fails there, where it used to.
struct FoundAttr {
  ax::TypeH type;
  H5T_class_t cls = H5T_NO_CLASS;
  size_t type_size = 0;
  int rank = 0;
  // A scalar string.
  std::unique_ptr<char, ax::FreeDeleter> text;
  hssize_t text_len = -1;
  int text_cset = 0;
  int empty = -1;  // null dataspace (nothing to read): 1, else 0; -1 when HDF5 could not tell
  bool has_dims = false;
  hsize_t dims[H5S_MAX_RANK] = {};
  ax::ErrorStack dims_errors;
  VlenStrings strings;
  ax::ErrorStack strings_errors;
  ax::TypeH mem;  // the memory form read into
  std::unique_ptr<char, ax::FreeDeleter> bytes;
  uint64_t nbytes = 0;
  bool read = false;
  ax::ErrorStack read_errors;
  // Why the text or strings could not be read, when the file is damaged.
  char damage[256] = "";

  // False when not even the type is known (HDF5's account of it on the stack).
  bool gather(hid_t obj_id, const char* name) {
    hid_t tid = -1;
    if (H5ATTRget_type_ndims(obj_id, name, &tid, &cls, &type_size, &rank) < 0) return false;
    type.reset(tid);
    if (cls == H5T_STRING && rank == 0) {
      char* data = nullptr;
      text_cset = default_cset;
      text_len = H5ATTRget_attribute_string(obj_id, name, &data, &text_cset);
      if (text_len < 0) ax::file_damage_recorded(damage, sizeof damage);
      text.reset(data);
      return true;
    }
    empty = null_space(obj_id, name);
    if (empty < 0) return true;
    if (rank == 0) {
      has_dims = true;  // a scalar has none to read
    } else if (rank > 0 && rank <= H5S_MAX_RANK) {
      has_dims = H5ATTRget_dims(obj_id, name, dims) >= 0;
      if (!has_dims) dims_errors.take();
    }
    if (cls == H5T_STRING && H5Tis_variable_str(type.get()) > 0 && has_dims) {
      strings.cset = default_cset;
      strings.n = H5ATTRget_attribute_vlen_string_array(obj_id, name, &strings.items, &strings.cset);
      if (strings.n < 0) {
        ax::file_damage_recorded(damage, sizeof damage);
        strings_errors.take();
      }
    }
    mem.reset(native_layout(type.get()));
    if (!mem) {
      read_errors.take();
      return true;
    }
    if (empty == 0 && !ax::holds_pointers(mem.get())) {
      read = read_value(obj_id, name);
      if (!read) read_errors.take();
    }
    return true;
  }

  // The whole value, which HDF5 writes over the attribute's whole dataspace.
  bool read_value(hid_t obj_id, const char* name) {
    ax::AttrH attr(H5Aopen_by_name(obj_id, ".", name, H5P_DEFAULT, H5P_DEFAULT));
    ax::SpaceH space(attr ? H5Aget_space(attr.get()) : -1);
    hssize_t n = space ? H5Sget_simple_extent_npoints(space.get()) : -1;
    if (n < 0 || !ax::mul_u64((uint64_t)n, H5Tget_size(mem.get()), &nbytes) || nbytes > (uint64_t)PY_SSIZE_T_MAX)
      return false;
    bytes.reset((char*)malloc(nbytes ? (size_t)nbytes : 1));
    return bytes && H5Aread(attr.get(), mem.get(), bytes.get()) >= 0;
  }
};

// One attribute being read: where it is and what was found of it.
struct AttrRead {
  PyObject* self;
  PyObject* node;
  PyObject* attrname;
  FoundAttr& found;
  PyObject* nodename() const { return S(self)->name; }
};

// HDF5ExtError for text that could not be read, with the damage found in the file's heap.
PyObject* cannot_read(const AttrRead& r) {
  const char* damage = r.found.damage;
  const std::string end = *damage ? std::string(". (") + damage + ")" : std::string(".");
  return raise_named("Can't read attribute ", r.attrname, " in node ", r.nodename(), end.c_str());
}

PyObject* read_string_scalar(const AttrRead& r) {
  const FoundAttr& f = r.found;
  if (f.text_len < 0) return cannot_read(r);
  // An unwritten variable-length string has no buffer: it reads as empty.
  const char* data = f.text.get();
  return string_attr_value(data ? data : "", data ? (Py_ssize_t)f.text_len : 0, f.text_cset);
}

PyObject* read_vlen_strings(const AttrRead& r, PyObject* shape) {
  VlenStrings& v = r.found.strings;
  if (v.n < 0) {
    r.found.strings_errors.put_back();
    return cannot_read(r);
  }
  ax::Ref lst(PyList_New(0));
  if (!lst) return nullptr;
  for (hssize_t i = 0; i < v.n; i++) {
    // An element never written has no text at all.
    const char* s = v.items[i] ? v.items[i] : "";
    ax::Ref item(v.cset == H5T_CSET_UTF8 ? str_from(s, (Py_ssize_t)strlen(s)) : PyBytes_FromString(s));
    if (!item || PyList_Append(lst.get(), item.get()) < 0) return nullptr;
  }
  ax::Ref np(ax::global("np"));
  ax::Ref arr(np ? PyObject_CallMethod(np.get(), "array", "Os", lst.get(), "O8") : nullptr);
  if (!arr || PyObject_SetAttrString(arr.get(), "shape", shape) < 0) return nullptr;
  return arr.release();
}

// How the value is read: 1 when into a new array of *dtype and *shape; 0 when *result
// already holds what the read gives (the rows of variable-length strings, or None after the
// unsupported-type warning); -1 on error.
int value_type(const AttrRead& r, PyObject* np, ax::Ref* dtype, ax::Ref* shape, ax::Ref* result) {
  FoundAttr& f = r.found;
  if (f.rank == 0 && (f.cls == H5T_INTEGER || f.cls == H5T_FLOAT || f.cls == H5T_BITFIELD)) {
    *dtype = ax::Ref(get_dtype_scalar(f.type.get(), f.cls, f.type_size));
    if (!*dtype) return -1;
    if (dtype->get() == Py_None) {
      *result = ax::Ref(unsupported(r.self, r.attrname, f.cls));
      return *result ? 0 : -1;
    }
    *shape = ax::Ref(PyTuple_New(0));
    return *shape ? 1 : -1;
  }
  if (f.rank < 0 || f.rank > H5S_MAX_RANK) {
    *result = ax::Ref(unsupported(r.self, r.attrname, f.cls));
    return *result ? 0 : -1;
  }
  if (!f.has_dims) {
    f.dims_errors.put_back();
    raise_named("Can't get dims info on attribute ", r.attrname, " in node ", r.nodename(), ".");
    return -1;
  }
  *shape = ax::Ref(getshape(f.rank, f.dims));
  ax::Ref params = *shape ? ax::file_params(r.node) : ax::Ref();
  ax::Ref h2np(params ? ax::global("hdf5_to_np_ext_type") : nullptr);
  ax::Ref res;
  if (h2np) {
    ax::Ref a(Py_BuildValue("(L)", (long long)f.type.get()));
    ax::Ref k(Py_BuildValue("{sOsO}", "pure_numpy_types", Py_True, "axparams", params.get()));
    res = ax::Ref(a && k ? PyObject_Call(h2np.get(), a.get(), k.get()) : nullptr);
  }
  if (res) {
    if (!PyTuple_Check(res.get()) || PyTuple_GET_SIZE(res.get()) != 2) {
      PyErr_SetString(PyExc_TypeError, "hdf5_to_np_ext_type must return a pair");
      return -1;
    }
    PyObject *stype = PyTuple_GET_ITEM(res.get(), 0), *sshape = PyTuple_GET_ITEM(res.get(), 1);
    int has_shape = PyObject_IsTrue(sshape);
    if (has_shape < 0) return -1;
    *dtype = ax::Ref(has_shape ? PyObject_CallMethod(np, "dtype", "((OO))", stype, sshape)
                               : PyObject_CallMethod(np, "dtype", "O", stype));
  }
  if (*dtype) return 1;
  // Any step above failing with TypeError means NumPy has no type for the attribute.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
  PyErr_Clear();
  if (f.cls == H5T_STRING && H5Tis_variable_str(f.type.get()) > 0)
    *result = ax::Ref(read_vlen_strings(r, shape->get()));
  else
    *result = ax::Ref(unsupported(r.self, r.attrname, f.cls));
  return *result ? 0 : -1;
}

PyObject* cannot_get(const AttrRead& r) {
  r.found.read_errors.put_back();
  return raise_named("Attribute ", r.attrname, " exists in node ", r.nodename(), ", but can't get it.");
}

// The value in a new array of `dtype` and `shape` (a null dataspace gives an empty
// one-dimensional array and reads nothing); a scalar comes back as its one element. The
// bytes read fill it only when they are exactly its bytes, laid out as HDF5 wrote them.
PyObject* value_array(const AttrRead& r, PyObject* np, PyObject* dtype, ax::Ref shape) {
  FoundAttr& f = r.found;
  if (!f.mem) return cannot_get(r);
  // The buffer must be laid out as HDF5 writes each element, and hold no Python objects
  // (HDF5 would write raw bytes where their pointers are): else NumPy has no type for it.
  if (!PyArray_DescrCheck(dtype) || !ax::same_layout((PyArray_Descr*)dtype, f.mem.get()))
    return unsupported(r.self, r.attrname, f.cls);
  const bool empty = f.empty != 0;
  if (empty) {
    shape = ax::Ref(Py_BuildValue("(i)", 0));
    if (!shape) return nullptr;
  }
  ax::Ref kwargs(Py_BuildValue("{sOsO}", "dtype", dtype, "shape", shape.get()));
  ax::Ref empty_fn(PyObject_GetAttrString(np, "empty"));
  ax::Ref noargs(PyTuple_New(0));
  if (!kwargs || !empty_fn || !noargs) return nullptr;
  ax::Ref ndvalue(PyObject_Call(empty_fn.get(), noargs.get(), kwargs.get()));
  if (!ndvalue) return nullptr;
  if (!PyArray_Check(ndvalue.get())) return ax::raise_exc(PyExc_TypeError, "numpy.empty gave no array");
  if (empty) return ndvalue.release();
  PyArrayObject* arr = (PyArrayObject*)ndvalue.get();
  if (!f.read || f.nbytes != (uint64_t)PyArray_NBYTES(arr) || !PyArray_IS_C_CONTIGUOUS(arr)) return cannot_get(r);
  memcpy(PyArray_DATA(arr), f.bytes.get(), (size_t)f.nbytes);
  f.bytes.reset();
  if (f.rank > 0) return ndvalue.release();
  return PyObject_GetItem(ndvalue.get(), noargs.get());
}

PyObject* attrset_g_getattr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("_g_getattr", args, nargs, kwnames, {"node", "attrname"}, 2, a)) return nullptr;
  PyObject *node = a[0], *attrname = a[1];
  ax::Ref enc = ax::encode_name(attrname);
  if (!enc) return nullptr;
  hid_t obj_id;
  if (!get_hid_attr(node, "_v_objectid", &obj_id)) return nullptr;
  FoundAttr found;
  bool typed;
  {
    ax::ObjectLock lock(node, ax::ObjectLock::kRead);
    if (!lock) return nullptr;
    typed = found.gather(obj_id, PyBytes_AS_STRING(enc.get()));
  }
  AttrRead r{.self = self, .node = node, .attrname = attrname, .found = found};
  if (!typed) return raise_named("Can't get type info on attribute ", attrname, " in node ", r.nodename(), ".");
  if (found.cls == H5T_STRING && found.rank == 0) return read_string_scalar(r);

  // A null dataspace holds no value, not even one of a scalar: it reads as an empty array of
  // the attribute's type, and nothing is read.
  if (found.empty < 0)
    return raise_named("Can't get dims info on attribute ", attrname, " in node ", r.nodename(), ".");
  ax::Ref np(ax::global("np"));
  if (!np) return nullptr;
  ax::Ref dtype, shape, result;
  int how = value_type(r, np.get(), &dtype, &shape, &result);
  if (how < 0) return nullptr;
  if (how == 0) return result.release();
  return value_array(r, np.get(), dtype.get(), std::move(shape));
}

PyMethodDef attributeset_methods[] = {
    {"_g_new", AX_KW(attrset_g_new), nullptr},
    {"_g_list_attr", AX_KW(attrset_g_list_attr), nullptr},
    {"_g_setattr", AX_KW(attrset_g_setattr), "Save Python or NumPy objects as HDF5 attributes."},
    {"_g_getattr", AX_KW(attrset_g_getattr), "Get HDF5 attributes and retrieve them as NumPy objects."},
    {"_g_remove", AX_KW(attrset_g_remove), nullptr},
    {nullptr, nullptr, 0, nullptr}};

void attrset_dealloc(PyObject* o) {
  if (ax::finalizer_resurrected(o, attrset_dealloc)) return;
  PyObject_GC_UnTrack(o);
  Py_CLEAR(((AttributeSetObject*)o)->name);
  Py_TYPE(o)->tp_free(o);
}

constexpr PickleField kAttrSetFields[] = {{false, offsetof(AttributeSetObject, name)}};
constexpr PickleSpec kAttrSetPickle{kAttrSetFields, 1, true};

}  // namespace

PyTypeObject AttributeSetType;

int setup_attributeset(PyObject* module) {
  if (ax::add_class(module, &AttributeSetType,
                    {.name = "arborix.nodecore.AttributeSet",
                     .size = sizeof(AttributeSetObject),
                     .new_ = named_new<AttributeSetObject>,
                     .dealloc = attrset_dealloc,
                     .traverse = name_traverse<AttributeSetObject>,
                     .clear = name_clear<AttributeSetObject>,
                     .methods = attributeset_methods}) < 0)
    return -1;
  return install_pickling(&AttributeSetType, pickling_methods<kAttrSetPickle>);
}

}  // namespace nodecore
