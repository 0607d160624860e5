// Enumerated types: HDF5 enum types to and from the Python layer's Enum and enum atoms.
#include <hdf5.h>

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

// Walks down through variable-length and array levels to the enum they hold and returns a new
// native copy of it, which the caller must close. For example, an array of variable-length
// sequences of an enum descends twice before the copy is made. Any other class ends the walk with
// a TypeError.
hid_t type_enum(hid_t h5type) {
  H5T_class_t cls = H5Tget_class(h5type);
  if (cls < 0) return ax::fail_h5("failed to get class of HDF5 type");
  if (cls == H5T_VLEN || cls == H5T_ARRAY) {
    // The super type is closed when this handle goes out of scope, after the deeper call has made
    // its own copy.
    ax::TypeH base(H5Tget_super(h5type));
    return type_enum(base.get());
  }
  if (cls == H5T_ENUM) return H5Tget_native_type(h5type, H5T_DIR_DEFAULT);
  return ax::fail(PyExc_TypeError, "enumerated values can not be stored using the given type");
}

// Parses the single argument h5type and returns the new type id as a Python integer; closing that
// id is then the caller's job.
PyObject* py_get_type_enum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* otype;
  hid_t h5type;
  if (!ax::parse_args("get_type_enum", args, nargs, kwnames, {"h5type"}, 1, &otype) || !ax::to_hid(otype, &h5type))
    return nullptr;
  hid_t id = type_enum(h5type);
  // type_enum signals failure with a negative id together with a set Python error.
  if (id < 0 && PyErr_Occurred()) return nullptr;
  return ax::from_hid(id);
}

// Builds an Enum from an HDF5 enum type. The atom for the enum's base type gives the dtype. A
// one-element array of that dtype is scratch space for each member's value, and each value is
// copied out into a dict from name to scalar, which is passed to Enum.
PyObject* py_enum_from_hdf5(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  hid_t stored_id;
  if (!ax::parse_args("enum_from_hdf5", args, nargs, kwnames, {"enumId", "byteorder"}, 2, a) ||
      !ax::to_hid(a[0], &stored_id) || !ax::typed_arg(a[1], "byteorder", {.type = &PyUnicode_Type, .or_none = true}))
    return nullptr;
  // Member values are read in the platform's order whatever order the type was stored in,
  // so that they compare equal to the data read in memory (native) form.
  ax::TypeH native(H5Tget_native_type(stored_id, H5T_DIR_DEFAULT));
  // If no native copy can be made, the stored type is read as it is.
  hid_t enum_id = native ? native.get() : stored_id;

  ax::Ref atom;
  {
    // This handle lives only in this block, so the base type is closed as soon as the atom is
    // built; the atom gets the id as an integer.
    ax::TypeH base(H5Tget_super(enum_id));
    ax::Ref bargs(Py_BuildValue("(L)", (long long)base.get()));
    if (!bargs) return nullptr;
    atom = ax::Ref(call_global("atom_from_hdf5_type", bargs.get(), nullptr));
    if (!atom) return nullptr;
  }
  ax::Ref kind(PyObject_GetAttrString(atom.get(), "kind"));
  if (!kind) return nullptr;
  // Only an atom whose kind is the string int or uint passes; floats and every other kind raise
  // NotImplementedError.
  if (!PyUnicode_Check(kind.get()) || (PyUnicode_CompareWithASCIIString(kind.get(), "int") != 0 &&
                                       PyUnicode_CompareWithASCIIString(kind.get(), "uint") != 0))
    return ax::raise_exc(PyExc_NotImplementedError,
                         "sorry, only integer concrete values are supported at this moment");
  ax::Ref dtype(PyObject_GetAttrString(atom.get(), "dtype"));
  // Each step runs only if the one before it succeeded, so one check afterwards covers the whole
  // chain. The call comes to np.array((0,), dtype=dtype): a one-dimensional array with a single
  // element.
  ax::Ref np(dtype ? ax::global("np") : nullptr);
  ax::Ref zero(Py_BuildValue("(i)", 0));
  ax::Ref aargs(zero ? PyTuple_Pack(1, zero.get()) : nullptr);
  ax::Ref akw(dtype ? Py_BuildValue("{sO}", "dtype", dtype.get()) : nullptr);
  ax::Ref array_fn(np ? PyObject_GetAttrString(np.get(), "array") : nullptr);
  if (!array_fn || !aargs || !akw) return nullptr;
  ax::Ref buf(PyObject_Call(array_fn.get(), aargs.get(), akw.get()));
  if (!buf) return nullptr;
  // HDF5 writes each member's value here, in the enum type's size.
  ax::BufSpec want{"the array of a concrete value"};
  want.write = true;
  want.raw = true;
  // The scratch element is checked against the enum type's size, because H5Tget_member_value
  // writes exactly that many bytes into it.
  want.bytes = H5Tget_size(enum_id);
  PyArrayObject* valbuf = ax::checked_buffer(buf.get(), want);
  if (!valbuf) return nullptr;
  void* value = PyArray_DATA(valbuf);

  // A negative count is an HDF5 failure; zero members leave the dict empty and Enum is called with
  // it.
  int n = H5Tget_nmembers(enum_id);
  if (n < 0) return ax::raise_h5("failed to get element count of HDF5 enumerated type");
  ax::Ref members(PyDict_New());
  if (!members) return nullptr;
  for (int i = 0; i < n; i++) {
    ax::Ref name = member_name(enum_id, i, "failed to get element name from HDF5 enumerated type");
    if (!name) return nullptr;
    // Each member's value overwrites the same single element of the scratch array.
    if (H5Tget_member_value(enum_id, (unsigned)i, value) < 0)
      return ax::raise_h5("failed to get element value from HDF5 enumerated type");
    // The copy matters because the next pass overwrites the bytes the scalar would otherwise read.
    ax::Ref scalar(PySequence_GetItem(buf.get(), 0));  // a new scalar, not a view
    // A repeated name replaces the earlier entry, since the dict keeps the last value set for a
    // key.
    if (!scalar || PyDict_SetItem(members.get(), name.get(), scalar.get()) < 0) return nullptr;
  }
  ax::Ref eargs(PyTuple_Pack(1, members.get()));
  ax::Ref enumobj(eargs ? call_global("Enum", eargs.get(), nullptr) : nullptr);
  if (!enumobj) return nullptr;
  return PyTuple_Pack(2, enumobj.get(), dtype.get());
}

// Reaches get_type_enum and enum_from_hdf5 through module globals. The first finds the enum inside
// type_id; the second converts it, given type_id's byte order as text. The enum type is closed
// before returning on every path.
PyObject* py_load_enum(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* otype;
  hid_t type_id;
  if (!ax::parse_args("load_enum", args, nargs, kwnames, {"type_id"}, 1, &otype) || !ax::to_hid(otype, &type_id))
    return nullptr;
  ax::Ref targs(Py_BuildValue("(L)", (long long)type_id));
  hid_t enum_id;
  if (!targs || !call_global_hid("get_type_enum", targs.get(), &enum_id)) return nullptr;
  ax::TypeH enum_type(enum_id);
  char order[AX_BYTEORDER_LEN];
  // get_order fills the fixed-size buffer with the stored type's byte order as a C string.
  get_order(type_id, order);
  ax::Ref text(cstr_to_pystr(order));
  ax::Ref result;
  if (text) {
    ax::Ref eargs(Py_BuildValue("(LO)", (long long)enum_id, text.get()));
    if (eargs) result = ax::Ref(call_global("enum_from_hdf5", eargs.get(), nullptr));
  }
  if (!enum_type.reset()) {
    // A failed close replaces the result, or the exception in flight.
    PyErr_Clear();
    return ax::raise_h5("failed to close HDF5 enumerated type");
  }
  return result.release();
}

// The enum atom's names, default index and concrete values, checked before anything is
// created: the values are read straight from the array's memory, one per name.
struct EnumMembers {
  // names is a sequence, values a one-dimensional ndarray and defname the default's name; count is
  // len(names) and defindex is the position of defname in names.
  ax::Ref names, values, defname;
  Py_ssize_t count = 0, defindex = 0;
};

// Fills m and checks that the values fit the names. Example: names ['a', 'b', 'c'], an int32
// values array [1, 2, 3] against an int32 base dtype, and defname 'b' give count 3 and defindex 1.
// More values than names pass these checks.
bool read_members(PyObject* enum_atom, PyObject* base_dtype, EnumMembers* m) {
  m->names = ax::Ref(PyObject_GetAttrString(enum_atom, "_names"));
  if (!m->names) return false;
  m->values = ax::Ref(PyObject_GetAttrString(enum_atom, "_values"));
  if (!m->values) return false;
  if (!ax::ndarray_arg(m->values.get(), "_values")) return false;
  m->defname = ax::Ref(PyObject_GetAttrString(enum_atom, "_defname"));
  if (!m->defname) return false;
  m->count = PyObject_Length(m->names.get());
  if (m->count < 0) return false;
  auto* values = (PyArrayObject*)m->values.get();
  if (PyArray_NDIM(values) != 1) {
    PyErr_Format(PyExc_ValueError, "the concrete values of an enumerated atom must be one-dimensional, not of %d dimensions",
                 PyArray_NDIM(values));
    return false;
  }
  if (!PyArray_DescrCheck(base_dtype)) {
    PyErr_SetString(PyExc_TypeError, "the dtype of an enumerated atom has no base dtype");
    return false;
  }
  auto* base = (PyArray_Descr*)base_dtype;
  PyArray_Descr* vd = PyArray_DESCR(values);
  // Kind and element size must match, but byte order need not; values_in_order converts it
  // afterwards.
  if (vd->kind != base->kind || PyDataType_ELSIZE(vd) != PyDataType_ELSIZE(base) ||
      PyDataType_HASSUBARRAY(vd) || PyDataType_HASFIELDS(vd)) {
    ax::Ref vs(PyObject_Str((PyObject*)vd)), bs(PyObject_Str(base_dtype));
    if (vs && bs)
      PyErr_Format(PyExc_TypeError, "the concrete values of an enumerated atom are of dtype %U, not of its base dtype %U",
                   vs.get(), bs.get());
    return false;
  }
  // Three names with only two values, for instance, stop here.
  if (PyArray_DIM(values, 0) < m->count) {
    PyErr_Format(PyExc_ValueError, "an enumerated atom has %zd names but only %zd concrete values",
                 m->count, (Py_ssize_t)PyArray_DIM(values, 0));
    return false;
  }
  // names.index raises when defname is not among the names, and that error reaches the caller.
  ax::Ref idx(PyObject_CallMethod(m->names.get(), "index", "O", m->defname.get()));
  return idx && ax::to_ssize(idx.get(), &m->defindex);
}

// The concrete values as contiguous bytes in the HDF5 base type's byte order, so that a
// member's value matches the data later written through the same type.
ax::Ref values_in_order(PyObject* values, PyObject* base_dtype, H5T_order_t order) {
  // Any order other than big or little endian maps to native ('=').
  const char* code = order == H5T_ORDER_BE ? ">" : order == H5T_ORDER_LE ? "<" : "=";
  ax::Ref target(PyObject_CallMethod(base_dtype, "newbyteorder", "s", code));
  if (!target) return {};
  return ax::Ref(PyObject_CallMethod(values, "astype", "O", target.get()));
}

// Builds a new HDF5 enum type from an enum atom. The atom's base dtype becomes an HDF5 base type
// in the requested byte order, and the values are converted to that order. The members are then
// inserted with the default first, and the caller owns the returned id.
PyObject* py_enum_to_hdf5(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!ax::parse_args("enum_to_hdf5", args, nargs, kwnames, {"enum_atom", "byteorder"}, 2, a)) return nullptr;
  PyObject *enum_atom = a[0], *byteorder = a[1];
  if (!ax::typed_arg(byteorder, "byteorder", {.type = &PyUnicode_Type})) return nullptr;
  ax::Ref dtype(PyObject_GetAttrString(enum_atom, "dtype"));
  ax::Ref base_dtype(dtype ? PyObject_GetAttrString(dtype.get(), "base") : nullptr);
  if (!base_dtype) return nullptr;
  EnumMembers m;
  if (!read_members(enum_atom, base_dtype.get(), &m)) return nullptr;

  ax::Ref atom_cls(ax::global("Atom"));
  if (!atom_cls) return nullptr;
  // Atom.from_dtype and then atom_to_hdf5_type turn the base dtype into an HDF5 type id in the
  // requested byte order.
  ax::Ref base_atom(PyObject_CallMethod(atom_cls.get(), "from_dtype", "O", base_dtype.get()));
  ax::Ref bargs(base_atom ? PyTuple_Pack(2, base_atom.get(), byteorder) : nullptr);
  hid_t base_id;
  if (!bargs || !call_global_hid("atom_to_hdf5_type", bargs.get(), &base_id)) return nullptr;
  ax::TypeH base(base_id);
  // Size and order are read while the base type is still open; the enum type holds its own copy of
  // the base, so the base can be closed right after creation.
  size_t base_size = H5Tget_size(base_id);
  H5T_order_t order = H5Tget_order(base_id);

  ax::TypeH enum_type(H5Tenum_create(base_id));
  // Whether creation succeeded is recorded before the base is closed, so a failed close is
  // reported in preference to a failed creation.
  bool created = enum_type.ok();
  if (!base.reset()) {
    if (created) PyErr_Clear();
    enum_type.release();  // left open, as the failed close of its base leaves things
    return ax::raise_h5("failed to close HDF5 base type");
  }
  if (!created) return ax::raise_h5("failed to create HDF5 enumerated type");

  // Closes the enum type on the failure paths below. A failed close replaces the pending error;
  // otherwise nullptr passes the existing error on.
  auto close_and_fail = [&]() -> PyObject* {
    if (!enum_type.reset()) {
      PyErr_Clear();
      return ax::raise_h5("failed to close HDF5 enumerated type");
    }
    return nullptr;
  };
  ax::Ref ordered(values_in_order(m.values.get(), base_dtype.get(), order));
  if (!ordered) return close_and_fail();
  // Member j's value is read at j * base_size.
  ax::BufSpec want{"the concrete values in the stored byte order"};
  want.itemsize = (Py_ssize_t)base_size;
  // checked_buffer is asked for count items of base_size bytes each, so the converted values must
  // have the base type's item size; three int16 values make six bytes.
  want.items = (uint64_t)m.count;
  PyArrayObject* arr = ax::checked_buffer(ordered.get(), want);
  if (!arr) return close_and_fail();
  const char* data = PyArray_BYTES(arr);
  // The default member goes first: read back, the first member is the default.
  for (Py_ssize_t k = -1; k < m.count; k++) {
    // k = -1 picks the default; after that each index is taken in order except the default's. With
    // count 3 and defindex 1 the insertion order is 1, 0, 2.
    Py_ssize_t j = k < 0 ? m.defindex : k;
    if (k >= 0 && k == m.defindex) continue;
    ax::Ref name(PySequence_GetItem(m.names.get(), j));
    ax::Ref bname(name ? ax::encode_utf8(name.get()) : ax::Ref());
    if (!bname) return close_and_fail();
    // HDF5 refuses a name or value already present in the type, so duplicates among the atom's
    // members fail here.
    if (H5Tenum_insert(enum_type.get(), PyBytes_AS_STRING(bname.get()), data + j * base_size) < 0) {
      ax::raise_h5("failed to insert value into HDF5 enumerated type");
      return close_and_fail();
    }
  }
  return ax::from_hid(enum_type.release());
}

}  // namespace

// The text after each signature and -- follows Python's text-signature convention, which inspect
// reads for the parameters; the null entry ends the table.
PyMethodDef enum_functions[] = {
    {"get_type_enum", AX_KW(py_get_type_enum),
     "get_type_enum(h5type)\n--\n\nA new native enum type found in h5type (through array and "
     "variable-length levels); the caller closes it."},
    {"enum_from_hdf5", AX_KW(py_enum_from_hdf5),
     "enum_from_hdf5(enumId, byteorder)\n--\n\n(Enum, dtype of the concrete values) of an HDF5 "
     "enum type."},
    {"enum_to_hdf5", AX_KW(py_enum_to_hdf5),
     "enum_to_hdf5(enum_atom, byteorder)\n--\n\nA new HDF5 enum type for an enum atom; the caller "
     "closes it."},
    {"load_enum", AX_KW(py_load_enum),
     "load_enum(type_id)\n--\n\n(Enum, dtype of the concrete values) of the enum held in a stored "
     "type."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace toolbelt
