// Mapping between HDF5 types, atoms and NumPy dtypes.
#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "args.hpp"
#include "buffer.hpp"
#include "convert.hpp"
#include "h5handle.hpp"
#include "natives.hpp"
#include "toolbelt.hpp"
#include "typemap.hpp"
#include "utils.h"

namespace toolbelt {

namespace {

int add(PyObject* d, PyObject* key, PyObject* value) {
  ax::Ref k(key), v(value);
  if (!k || !v) return -1;
  return PyDict_SetItem(d, k.get(), v.get());
}

}  // namespace

int build_lookup_tables(PyObject* m) {
  PyObject* g = PyModule_GetDict(m);
  // Atom type name to the HDF5 type of the platform's byte order (bound just before).
  ax::Ref axtypes(PyDict_New());
  if (!axtypes) return -1;
  const char* std_types[][2] = {
      {"int8", "H5T_STD_I8"},     {"uint8", "H5T_STD_U8"},    {"int16", "H5T_STD_I16"},
      {"uint16", "H5T_STD_U16"},  {"int32", "H5T_STD_I32"},   {"uint32", "H5T_STD_U32"},
      {"int64", "H5T_STD_I64"},   {"uint64", "H5T_STD_U64"},  {"float32", "H5T_IEEE_F32"},
      {"float64", "H5T_IEEE_F64"}};
  for (auto& t : std_types) {
    PyObject* id = PyDict_GetItemString(g, t[1]);
    if (!id) return ax::fail(PyExc_RuntimeError, "%s is not bound yet", t[1]);
    if (PyDict_SetItemString(axtypes.get(), t[0], id) < 0) return -1;
  }
  // Both extended names share the platform's long double.
  ax::Ref ldouble(ax::from_hid(H5T_NATIVE_LDOUBLE));
  if (!ldouble || PyDict_SetItemString(axtypes.get(), "float96", ldouble.get()) < 0 ||
      PyDict_SetItemString(axtypes.get(), "float128", ldouble.get()) < 0)
    return -1;
  for (auto [name, global] : {std::pair{"time32", "H5T_UNIX_D32"}, {"time64", "H5T_UNIX_D64"}}) {
    PyObject* id = PyDict_GetItemString(g, global);
    if (!id) return ax::fail(PyExc_RuntimeError, "%s is not bound yet", global);
    if (PyDict_SetItemString(axtypes.get(), name, id) < 0) return -1;
  }

  ax::Ref special(Py_BuildValue("[ssss]", "complex", "string", "enum", "bool"));
  if (!special) return -1;

  ax::Ref prefixes(PyDict_New());
  if (!prefixes) return -1;
  const char* kinds[][2] = {{"S", "string"}, {"b", "bool"},    {"i", "int"},  {"u", "uint"},
                            {"f", "float"},  {"c", "complex"}, {"t", "time"}, {"e", "enum"}};
  for (auto& k : kinds)
    if (add(prefixes.get(), PyUnicode_FromString(k[0]), PyUnicode_FromString(k[1])) < 0) return -1;

  ax::Ref classes(PyDict_New());
  if (!classes) return -1;
  const std::pair<int, const char*> names[] = {
      {H5T_NO_CLASS, "H5T_NO_CLASS"}, {H5T_INTEGER, "H5T_INTEGER"},     {H5T_FLOAT, "H5T_FLOAT"},
      {H5T_TIME, "H5T_TIME"},         {H5T_STRING, "H5T_STRING"},       {H5T_BITFIELD, "H5T_BITFIELD"},
      {H5T_OPAQUE, "H5T_OPAQUE"},     {H5T_COMPOUND, "H5T_COMPOUND"},   {H5T_REFERENCE, "H5T_REFERENCE"},
      {H5T_ENUM, "H5T_ENUM"},         {H5T_VLEN, "H5T_VLEN"},           {H5T_ARRAY, "H5T_ARRAY"}};
  for (auto& [code, name] : names)
    if (add(classes.get(), PyLong_FromLong(code), PyUnicode_FromString(name)) < 0) return -1;

  // The second names are aliases of the same objects.
  const std::pair<const char*, PyObject*> tables[] = {
      {"axtype_to_hdf5", axtypes.get()},
      {"ax_special_kinds", special.get()},
      {"npext_prefixes_to_axkinds", prefixes.get()},
      {"hdf5_class_to_string", classes.get()},
      {"AXTypeToHDF5", axtypes.get()},
      {"AXSpecialKinds", special.get()},
      {"NPExtPrefixesToAXKinds", prefixes.get()},
      {"HDF5ClassToString", classes.get()}};
  for (auto& [name, obj] : tables)
    if (PyDict_SetItemString(g, name, obj) < 0) return -1;
  return 0;
}

// --- shared helpers ------------------------------------------------------------------------

PyObject* call_global(const char* name, PyObject* args, PyObject* kwargs) {
  ax::Ref fn(ax::global(name));
  if (!fn) return nullptr;
  return PyObject_Call(fn.get(), args, kwargs);
}

bool call_global_hid(const char* name, PyObject* args, hid_t* out) {
  ax::Ref res(call_global(name, args, nullptr));
  return res && ax::to_hid(res.get(), out);
}

ax::Ref member_name(hid_t type_id, int i, const char* failure) {
  char* cname = H5Tget_member_name(type_id, (unsigned)i);
  if (!cname) return ax::Ref(ax::raise_h5("%s", failure));
  ax::Ref name(cstr_to_pystr(cname));
  H5free_memory(cname);
  return name;
}

namespace {

// --- HDF5 types to type strings, atoms and nested descriptions --------------------------

PyObject* sized(char prefix, size_t size) {
  char buf[32];
  snprintf(buf, sizeof buf, "%c%zu", prefix, size);
  return PyUnicode_FromString(buf);
}

// Whether `type_id` is of class `cls` or holds a type of it at any depth: in a member of a
// compound, or as the base of an array or a sequence.
bool holds_class(hid_t type_id, H5T_class_t cls) {
  H5T_class_t own = H5Tget_class(type_id);
  if (own == cls) return true;
  if (own == H5T_COMPOUND) {
    int n = H5Tget_nmembers(type_id);
    for (int i = 0; i < n; i++) {
      ax::TypeH member(H5Tget_member_type(type_id, (unsigned)i));
      if (member && holds_class(member.get(), cls)) return true;
    }
    return false;
  }
  if (own != H5T_ARRAY && own != H5T_VLEN) return false;
  ax::TypeH base(H5Tget_super(type_id));
  return base && holds_class(base.get(), cls);
}

// The module-level hdf5_to_np_ext_type(base, pure_numpy_types) of a base type.
PyObject* ext_type_of_base(hid_t base, bool pure) {
  ax::Ref args(Py_BuildValue("(LO)", (long long)base, pure ? Py_True : Py_False));
  if (!args) return nullptr;
  return call_global("hdf5_to_np_ext_type", args.get(), nullptr);
}

// The record dtype `dtype` (built from a compound's nested description) laid out as the
// compound is stored: a description knows its members' offsets but not the bytes after the
// last member, which each stored record has too (aligned records, C structs). Without them
// the dtype would describe records shorter than those HDF5 reads, at any nesting level.
PyObject* stored_layout(PyObject* dtype, hid_t type_id) {
  // Whatever else the Python layer's description gives is handed on as it is.
  if (!PyArray_DescrCheck(dtype)) return Py_NewRef(dtype);
  ax::Ref names(PyObject_GetAttrString(dtype, "names"));
  if (!names) return nullptr;
  if (names.get() == Py_None || !PyTuple_Check(names.get())) return Py_NewRef(dtype);
  ax::Ref fields(PyObject_GetAttrString(dtype, "fields"));
  ax::Ref oitemsize(fields ? PyObject_GetAttrString(dtype, "itemsize") : nullptr);
  size_t itemsize;
  if (!oitemsize || !ax::to_size(oitemsize.get(), &itemsize)) return nullptr;
  const size_t stored = H5Tget_size(type_id);
  bool changed = stored > itemsize;
  Py_ssize_t n = PyTuple_GET_SIZE(names.get());
  ax::Ref formats(PyList_New(n)), offsets(PyList_New(n));
  if (!formats || !offsets) return nullptr;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* name = PyTuple_GET_ITEM(names.get(), i);
    ax::Ref field(PyObject_GetItem(fields.get(), name));  // (dtype, offset)
    ax::Ref fdtype(field ? PySequence_GetItem(field.get(), 0) : nullptr);
    ax::Ref foffset(fdtype ? PySequence_GetItem(field.get(), 1) : nullptr);
    if (!foffset) return nullptr;
    ax::Ref format = fdtype;
    ax::Ref bname(ax::encode_utf8(name));
    if (!bname) return nullptr;
    int index = H5Tget_member_index(type_id, PyBytes_AS_STRING(bname.get()));
    ax::TypeH mtype(index >= 0 ? H5Tget_member_type(type_id, (unsigned)index) : -1);
    if (mtype && H5Tget_class(mtype.get()) == H5T_COMPOUND && !is_complex(mtype.get())) {
      format = ax::Ref(stored_layout(fdtype.get(), mtype.get()));
      if (!format) return nullptr;
      changed = changed || format.get() != fdtype.get();
    }
    PyList_SET_ITEM(formats.get(), i, format.release());
    PyList_SET_ITEM(offsets.get(), i, foffset.release());
  }
  if (!changed) return Py_NewRef(dtype);
  ax::Ref layout(Py_BuildValue("{sOsOsOsn}", "names", names.get(), "formats", formats.get(), "offsets",
                             offsets.get(), "itemsize", (Py_ssize_t)std::max(stored, itemsize)));
  ax::Ref np(layout ? ax::global("np") : nullptr);
  return np ? PyObject_CallMethod(np.get(), "dtype", "O", layout.get()) : nullptr;
}

// The type string of a compound: a complex number's, or (outside atoms) the record dtype
// of its nested description, as the compound is laid out. Null with the error set.
PyObject* compound_type_string(hid_t type_id, bool atom, PyObject* axparams) {
  if (is_complex(type_id)) return sized('c', H5Tget_size(type_id));
  if (atom) return unsupported_class(H5T_COMPOUND);
  // A record dtype holds references as Python objects, which only the reference loader fills:
  // a record read whole would get the stored bytes in their place.
  if (holds_class(type_id, H5T_REFERENCE)) return unsupported_class(H5T_REFERENCE);
  ax::Ref targs(Py_BuildValue("(L)", (long long)type_id));
  ax::Ref nested(targs ? call_global("hdf5_to_np_nested_type", targs.get(), nullptr) : nullptr);
  if (!nested) return nullptr;
  ax::Ref dargs(PyTuple_Pack(1, nested.get()));
  ax::Ref dkw(Py_BuildValue("{sO}", "axparams", axparams));
  if (!dargs || !dkw) return nullptr;
  ax::Ref desc(call_global("Description", dargs.get(), dkw.get()));
  ax::Ref dtype(desc ? PyObject_GetAttrString(desc.get(), "_v_dtype") : nullptr);
  return dtype ? stored_layout(dtype.get(), type_id) : nullptr;
}

// An HDF5 array type: its base's type string and its own dimensions as the shape, followed
// by the base's own dimensions when the base is an array too (each element holds a whole
// inner array: dropping its shape would describe elements smaller than those stored).
bool array_type_string(hid_t type_id, bool pure, ax::Ref* stype, ax::Ref* shape) {
  ax::TypeH base(H5Tget_super(type_id));
  ax::Ref inner(ext_type_of_base(base.get(), pure));
  if (!inner) return false;
  *stype = ax::Ref(PySequence_GetItem(inner.get(), 0));
  if (!*stype) return false;
  ax::Ref inner_shape;
  if (H5Tget_class(base.get()) == H5T_ARRAY) {
    inner_shape = ax::Ref(PySequence_GetItem(inner.get(), 1));
    if (!inner_shape) return false;
    if (!PyTuple_Check(inner_shape.get())) {
      PyErr_SetString(PyExc_TypeError, "expected a tuple as the shape of an array type");
      return false;
    }
  }
  int rank = H5Tget_array_ndims(type_id);
  if (rank < 0) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
    return false;
  }
  hsize_t dims[H5S_MAX_RANK];
  if (rank > H5S_MAX_RANK || H5Tget_array_dims2(type_id, dims) < 0) {
    ax::raise_h5("failed to get dimensions of HDF5 array type");
    return false;
  }
  ax::Ref own(PyTuple_New(rank));
  if (!own) return false;
  // Full 64-bit dimensions: a dimension above 2**31 must not come back negative.
  for (int d = 0; d < rank; d++) {
    PyObject* v = ax::from_hsize(dims[d]);
    if (!v) return false;
    PyTuple_SET_ITEM(own.get(), d, v);
  }
  *shape = inner_shape ? ax::Ref(PySequence_Concat(own.get(), inner_shape.get())) : std::move(own);
  return (bool)*shape;
}

PyObject* py_hdf5_to_np_ext_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4] = {nullptr, Py_True, Py_False, Py_None};
  if (!ax::parse_args("hdf5_to_np_ext_type", args, nargs, kwnames,
                      {"type_id", "pure_numpy_types", "atom", "axparams"}, 1, a))
    return nullptr;
  hid_t type_id;
  bool pure, atom;
  if (!ax::to_hid(a[0], &type_id) || !ax::to_bool(a[1], &pure) || !ax::to_bool(a[2], &atom)) return nullptr;
  PyObject* axparams = a[3];

  ax::Ref shape(PyTuple_New(0));
  if (!shape) return nullptr;
  int cls = H5Tget_class(type_id);
  size_t size = H5Tget_size(type_id);
  ax::Ref stype;
  switch (cls) {
    case H5T_INTEGER:
      stype = ax::Ref(sized(H5Tget_sign(type_id) > 0 ? 'i' : 'u', size));
      break;
    case H5T_FLOAT:
      stype = ax::Ref(sized('f', size));
      break;
    case H5T_TIME:
      if (pure) return unsupported_class(cls);
      stype = ax::Ref(sized('t', size));
      break;
    case H5T_STRING:
      if (H5Tis_variable_str(type_id) != 0)
        return ax::raise_exc(PyExc_TypeError, "variable length strings are not supported yet");
      stype = ax::Ref(sized('S', size));
      break;
    case H5T_BITFIELD:
      stype = ax::Ref(PyUnicode_FromString("b1"));
      break;
    case H5T_COMPOUND:
      stype = ax::Ref(compound_type_string(type_id, atom, axparams));
      break;
    case H5T_REFERENCE:
      if (!atom || H5Tequal(type_id, H5T_STD_REF_OBJ) <= 0) return unsupported_class(cls);
      stype = ax::Ref(PyUnicode_FromString("_ref_"));
      break;
    case H5T_ENUM:
      if (pure) return unsupported_class(cls);
      stype = ax::Ref(PyUnicode_FromString("e"));
      break;
    case H5T_VLEN: {
      if (pure) return unsupported_class(cls);
      // A sequence's elements are its base's; a sequence among them would come as the
      // descriptors HDF5 allocates for it, not as numbers.
      ax::TypeH base(H5Tget_super(type_id));
      if (base && holds_class(base.get(), H5T_VLEN)) return unsupported_class(H5T_VLEN);
      return ext_type_of_base(base.get(), pure);
    }
    case H5T_ARRAY: {
      ax::TypeH base(H5Tget_super(type_id));
      if (base && holds_class(base.get(), H5T_VLEN)) return unsupported_class(H5T_VLEN);
      if (!array_type_string(type_id, pure, &stype, &shape)) return nullptr;
      break;
    }
    default:  // opaque, or a class HDF5 cannot report
      return unsupported_class(cls);
  }
  if (!stype) return nullptr;
  return PyTuple_Pack(2, stype.get(), shape.get());
}

PyObject* py_atom_from_hdf5_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2] = {nullptr, Py_False};
  if (!ax::parse_args("atom_from_hdf5_type", args, nargs, kwnames, {"type_id", "pure_numpy_types"}, 1, a))
    return nullptr;
  PyObject *otype = a[0], *opure = a[1];
  hid_t type_id;
  if (!ax::to_hid(otype, &type_id)) return nullptr;
  ax::Ref targs(Py_BuildValue("(L)", (long long)type_id));
  ax::Ref tkw(Py_BuildValue("{sOsO}", "pure_numpy_types", opure, "atom", Py_True));
  if (!targs || !tkw) return nullptr;
  ax::Ref res(call_global("hdf5_to_np_ext_type", targs.get(), tkw.get()));
  if (!res) return nullptr;
  if (!PySequence_Check(res.get()) || PySequence_Size(res.get()) != 2) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_ValueError, "expected a (type, shape) pair from hdf5_to_np_ext_type");
    return nullptr;
  }
  ax::Ref stype(PySequence_GetItem(res.get(), 0));
  ax::Ref shape(stype ? PySequence_GetItem(res.get(), 1) : nullptr);
  if (!shape) return nullptr;
  // An array of records has no atom: the record dtype comes back in place of a type string.
  if (!PyUnicode_Check(stype.get())) return unsupported_class(H5T_COMPOUND);
  ax::Ref skw(Py_BuildValue("{sO}", "shape", shape.get()));
  if (!skw) return nullptr;

  if (PyUnicode_CompareWithASCIIString(stype.get(), "_ref_") == 0) {
    ax::Ref none(PyTuple_New(0));
    return none ? call_global("ReferenceAtom", none.get(), skw.get()) : nullptr;
  }
  if (PyUnicode_CompareWithASCIIString(stype.get(), "e") == 0) {
    ax::Ref enum_pair(call_global("load_enum", targs.get(), nullptr));
    ax::Ref enum_ref, nptype_ref;
    if (!enum_pair || !ax::unpack_pair(enum_pair.get(), &enum_ref, &nptype_ref)) return nullptr;
    PyObject *enumobj = enum_ref.get(), *nptype = nptype_ref.get();
    ax::Ref it(PyObject_GetIter(enumobj));
    if (!it) return nullptr;
    ax::Ref first(PyIter_Next(it.get()));
    if (!first) {
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
      return nullptr;
    }
    ax::Ref dflt(PySequence_GetItem(first.get(), 0));
    if (!dflt) return nullptr;
    ax::Ref atom_cls(ax::global("Atom"));
    if (!atom_cls) return nullptr;
    ax::Ref base(PyObject_CallMethod(atom_cls.get(), "from_dtype", "O", nptype));
    if (!base) return nullptr;
    ax::Ref eargs(PyTuple_Pack(3, enumobj, dflt.get(), base.get()));
    return eargs ? call_global("EnumAtom", eargs.get(), skw.get()) : nullptr;
  }
  ax::Ref prefixes(ax::global("npext_prefixes_to_axkinds"));
  if (!prefixes) return nullptr;
  ax::Ref first(PyUnicode_Substring(stype.get(), 0, 1));
  ax::Ref rest(PyUnicode_Substring(stype.get(), 1, PY_SSIZE_T_MAX));
  if (!first || !rest) return nullptr;
  ax::Ref kind(PyObject_GetItem(prefixes.get(), first.get()));
  if (!kind) return nullptr;
  ax::Ref itemsize(PyLong_FromUnicodeObject(rest.get(), 10));
  if (!itemsize) return nullptr;
  ax::Ref atom_cls(ax::global("Atom"));
  if (!atom_cls) return nullptr;
  ax::Ref from_kind(PyObject_GetAttrString(atom_cls.get(), "from_kind"));
  ax::Ref kargs(PyTuple_Pack(2, kind.get(), itemsize.get()));
  if (!from_kind || !kargs) return nullptr;
  return PyObject_Call(from_kind.get(), kargs.get(), skw.get());
}

PyObject* py_hdf5_to_np_nested_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* otype;
  if (!ax::parse_args("hdf5_to_np_nested_type", args, nargs, kwnames, {"type_id"}, 1, &otype)) return nullptr;
  hid_t type_id;
  if (!ax::to_hid(otype, &type_id)) return nullptr;
  ax::Ref desc(PyDict_New());
  if (!desc) return nullptr;
  int n = H5Tget_nmembers(type_id);
  for (int i = 0; i < n; i++) {
    ax::Ref name = member_name(type_id, i, "failed to get member name of HDF5 compound type");
    if (!name) return nullptr;
    ax::TypeH mtype(H5Tget_member_type(type_id, (unsigned)i));
    size_t offset = H5Tget_member_offset(type_id, (unsigned)i);
    ax::Ref pos(PyLong_FromLong(i)), off(PyLong_FromSize_t(offset));
    ax::Ref targs(Py_BuildValue("(L)", (long long)mtype.get()));
    if (!pos || !off || !targs) return nullptr;
    ax::Ref entry;
    if (H5Tget_class(mtype.get()) == H5T_COMPOUND && !is_complex(mtype.get())) {
      entry = ax::Ref(call_global("hdf5_to_np_nested_type", targs.get(), nullptr));
      if (!entry) return nullptr;
      if (PyObject_SetItem(entry.get(), ax::Ref(PyUnicode_FromString("_v_pos")).get(), pos.get()) < 0 ||
          PyObject_SetItem(entry.get(), ax::Ref(PyUnicode_FromString("_v_offset")).get(), off.get()) < 0)
        return nullptr;
    } else {
      ax::Ref akw(Py_BuildValue("{sO}", "pure_numpy_types", Py_True));
      if (!akw) return nullptr;
      ax::Ref atom(call_global("atom_from_hdf5_type", targs.get(), akw.get()));
      if (!atom) return nullptr;
      ax::Ref col_cls(ax::global("Col"));
      if (!col_cls) return nullptr;
      ax::Ref from_atom(PyObject_GetAttrString(col_cls.get(), "from_atom"));
      ax::Ref cargs(PyTuple_Pack(1, atom.get()));
      ax::Ref ckw(Py_BuildValue("{sOsO}", "pos", pos.get(), "_offset", off.get()));
      if (!from_atom || !cargs || !ckw) return nullptr;
      entry = ax::Ref(PyObject_Call(from_atom.get(), cargs.get(), ckw.get()));
      if (!entry) return nullptr;
    }
    if (PyDict_SetItem(desc.get(), name.get(), entry.get()) < 0) return nullptr;
  }
  return desc.release();
}

// --- atoms and descriptions to HDF5 types -------------------------------------------------

// The byte-order argument as UTF-8 bytes: a str, else TypeError (None fails on its missing
// encode, as the callers expect).
ax::Ref byteorder_bytes(PyObject* byteorder) {
  if (!ax::typed_arg(byteorder, "byteorder", {.type = &PyUnicode_Type, .or_none = true})) return {};
  return ax::encode_utf8(byteorder);
}

// Whether an attribute value is a str equal to an ASCII text (never an error).
int attr_is(PyObject* value, const char* text) {
  return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// The HDF5 type of one of the special kinds (complex, string, bool, enum) for an atom.
// False with the error set; *known false, and no type, for a special kind no branch knows.
bool special_kind_type(PyObject* atom, PyObject* type, PyObject* kind, PyObject* byteorder, const char* order,
                       ax::TypeH* base, bool* known) {
  if (attr_is(type, "complex64")) {
    base->reset(create_ieee_complex64(order));
  } else if (attr_is(type, "complex128")) {
    base->reset(create_ieee_complex128(order));
  } else if (attr_is(type, "complex192")) {
    base->reset(create_ieee_complex192(order));
  } else if (attr_is(type, "complex256")) {
    base->reset(create_ieee_complex256(order));
  } else if (attr_is(kind, "string")) {
    ax::Ref oitemsize(PyObject_GetAttrString(atom, "itemsize"));
    size_t itemsize;
    if (!oitemsize || !ax::to_size(oitemsize.get(), &itemsize)) return false;
    base->reset(H5Tcopy(H5T_C_S1));
    if (*base && H5Tset_size(base->get(), itemsize) < 0) {
      ax::raise_h5("failed to set the size of HDF5 string type to %zu", itemsize);
      return false;
    }
  } else if (attr_is(kind, "bool")) {
    ax::Ref b8(ax::global("H5T_STD_B8"));
    hid_t id;
    if (!b8 || !ax::to_hid(b8.get(), &id)) return false;
    base->reset(H5Tcopy(id));
  } else if (attr_is(kind, "enum")) {
    ax::Ref eargs(PyTuple_Pack(2, atom, byteorder));
    hid_t id;
    if (!eargs || !call_global_hid("enum_to_hdf5", eargs.get(), &id)) return false;
    base->reset(id);
  } else {
    *known = false;
  }
  return true;
}

// The HDF5 type of an atom's element, before its shape: a plain type from the lookup table
// (in the order asked, times excepted), a half float, or a special kind.
bool element_type(PyObject* atom, PyObject* byteorder, const char* order, ax::TypeH* base, bool* known) {
  ax::Ref type(PyObject_GetAttrString(atom, "type"));
  ax::Ref kind(type ? PyObject_GetAttrString(atom, "kind") : nullptr);
  ax::Ref table(kind ? ax::global("axtype_to_hdf5") : nullptr);
  if (!table) return false;
  PyObject* plain = PyDict_Check(table.get()) ? PyDict_GetItemWithError(table.get(), type.get()) : nullptr;
  if (!plain && PyErr_Occurred()) return false;
  if (plain) {
    hid_t id;
    if (!ax::to_hid(plain, &id)) return false;
    base->reset(H5Tcopy(id));
    // Times keep the platform's order whatever is asked.
    if (!attr_is(kind.get(), "time")) set_order(base->get(), order);
    return true;
  }
  if (attr_is(type.get(), "float16")) {
    base->reset(create_ieee_float16(order));
    return true;
  }
  ax::Ref special(ax::global("ax_special_kinds"));
  if (!special) return false;
  int is_special = PySequence_Contains(special.get(), kind.get());
  if (is_special < 0) return false;
  if (!is_special) {
    ax::Ref text(PyObject_Str(atom));
    const char* c = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (c) PyErr_Format(PyExc_TypeError, "Invalid type for atom %s", c);
    return false;
  }
  return special_kind_type(atom, type.get(), kind.get(), byteorder, order, base, known);
}

// The element type as given for a scalar atom, else an HDF5 array type of the atom's shape
// over it (the element type is then closed).
PyObject* shaped_type(PyObject* atom, ax::TypeH& base) {
  ax::Ref shape(PyObject_GetAttrString(atom, "shape"));
  if (!shape) return nullptr;
  ax::Ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  int scalar = PyObject_RichCompareBool(shape.get(), empty.get(), Py_EQ);
  if (scalar < 0) return nullptr;
  if (scalar) return ax::from_hid(base.release());
  Py_ssize_t rank = PyObject_Length(shape.get());
  if (rank < 0) return nullptr;
  hsize_t* dims = malloc_dims(shape.get());
  if (!dims && PyErr_Occurred()) return nullptr;
  if (!dims) return ax::from_hid(base.release());
  // HDF5 does not check that the array's size in bytes fits: it would wrap around.
  size_t total = base ? H5Tget_size(base.get()) : 0;
  for (Py_ssize_t d = 0; d < rank; d++)
    if (__builtin_mul_overflow(total, dims[d], &total)) {
      free(dims);
      PyErr_Format(PyExc_OverflowError,
                   "the shape %R of the atom is too large: its size in bytes does not fit in size_t", shape.get());
      return nullptr;
    }
  hid_t arr = H5Tarray_create2(base.get(), (unsigned)rank, dims);
  free(dims);
  base.reset(arr);  // negative when HDF5 refuses the shape; the callers test it
  return ax::from_hid(arr >= 0 ? base.release() : arr);
}

PyObject* py_atom_to_hdf5_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("atom_to_hdf5_type", args, nargs, kwnames, {"atom", "byteorder"}, 2, a)) return nullptr;
  PyObject *atom = a[0], *byteorder = a[1];
  ax::Ref bo(byteorder_bytes(byteorder));
  if (!bo) return nullptr;
  ax::TypeH base;
  bool known = true;
  if (!element_type(atom, byteorder, PyBytes_AS_STRING(bo.get()), &base, &known)) return nullptr;
  if (!known) return ax::from_hid(-1);
  return shaped_type(atom, base);
}

PyObject* py_create_nested_type(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("create_nested_type", args, nargs, kwnames, {"desc", "byteorder"}, 2, a)) return nullptr;
  PyObject *desc = a[0], *byteorder = a[1];
  ax::Ref oitemsize(PyObject_GetAttrString(desc, "_v_itemsize"));
  size_t itemsize;
  if (!oitemsize || !ax::to_size(oitemsize.get(), &itemsize)) return nullptr;
  ax::TypeH compound(H5Tcreate(H5T_COMPOUND, itemsize));
  if (!compound) return ax::from_hid(-1);

  ax::Ref names(PyObject_GetAttrString(desc, "_v_names"));
  ax::Ref colobjects(names ? PyObject_GetAttrString(desc, "_v_colobjects") : nullptr);
  ax::Ref offsets(colobjects ? PyObject_GetAttrString(desc, "_v_offsets") : nullptr);
  ax::Ref description(offsets ? ax::global("Description") : nullptr);
  if (!description) return nullptr;
  size_t offset = 0;
  int has_offsets = PyObject_IsTrue(offsets.get());
  if (has_offsets < 0) return nullptr;
  if (has_offsets) {
    ax::Ref first(PySequence_GetItem(offsets.get(), 0));
    if (!first || !ax::to_size(first.get(), &offset)) return nullptr;
  }
  ax::Ref it(PyObject_GetIter(names.get()));
  if (!it) return nullptr;
  for (Py_ssize_t i = 0;; i++) {
    ax::Ref name(PyIter_Next(it.get()));
    if (!name) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    ax::Ref member(PyObject_GetItem(colobjects.get(), name.get()));
    if (!member) return nullptr;
    int nested = PyObject_IsInstance(member.get(), description.get());
    if (nested < 0) return nullptr;
    ax::Ref margs(PyTuple_Pack(2, member.get(), byteorder));
    hid_t mid;
    if (!margs || !call_global_hid(nested ? "create_nested_type" : "atom_to_hdf5_type", margs.get(), &mid))
      return nullptr;
    ax::TypeH mtype(mid);
    ax::Ref bname(ax::encode_utf8(name.get()));
    if (!bname) return nullptr;
    const char* cname = PyBytes_AS_STRING(bname.get());
    // A member that cannot be built or placed fails the whole type: a record with a
    // column silently missing would store the other columns in the wrong place.
    if (!mtype)
      return ax::raise_h5("failed to build the HDF5 type of compound member ``%s``", cname);
    has_offsets = PyObject_IsTrue(offsets.get());
    if (has_offsets < 0) return nullptr;
    if (has_offsets) {
      ax::Ref o(PySequence_GetItem(offsets.get(), i));
      if (!o || !ax::to_size(o.get(), &offset)) return nullptr;
    }
    if (H5Tinsert(compound.get(), cname, offset, mtype.get()) < 0)
      return ax::raise_h5("failed to insert member ``%s`` into HDF5 compound type", cname);
    has_offsets = PyObject_IsTrue(offsets.get());
    if (has_offsets < 0) return nullptr;
    if (!has_offsets) {
      ax::Ref dtype(PyObject_GetAttrString(desc, "_v_dtype"));
      ax::Ref mdtype(dtype ? PyObject_GetItem(dtype.get(), name.get()) : nullptr);
      ax::Ref msize(mdtype ? PyObject_GetAttrString(mdtype.get(), "itemsize") : nullptr);
      size_t step;
      if (!msize || !ax::to_size(msize.get(), &step)) return nullptr;
      offset += step;
    }
  }
  return ax::from_hid(compound.release());
}

}  // namespace

PyMethodDef type_functions[] = {
    {"atom_to_hdf5_type", AX_KW(py_atom_to_hdf5_type),
     "atom_to_hdf5_type(atom, byteorder)\n--\n\nA new HDF5 type storing the atom; the caller "
     "closes it."},
    {"hdf5_to_np_nested_type", AX_KW(py_hdf5_to_np_nested_type),
     "hdf5_to_np_nested_type(type_id)\n--\n\nNested description dictionary of a compound type."},
    {"hdf5_to_np_ext_type", AX_KW(py_hdf5_to_np_ext_type),
     "hdf5_to_np_ext_type(type_id, pure_numpy_types=True, atom=False, axparams=None)\n--\n\n"
     "(type string, shape) of an HDF5 type."},
    {"atom_from_hdf5_type", AX_KW(py_atom_from_hdf5_type),
     "atom_from_hdf5_type(type_id, pure_numpy_types=False)\n--\n\nThe atom of an HDF5 type."},
    {"create_nested_type", AX_KW(py_create_nested_type),
     "create_nested_type(desc, byteorder)\n--\n\nA new HDF5 compound type for a description; "
     "the caller closes it."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace toolbelt
