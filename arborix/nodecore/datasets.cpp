// Steps shared by the dataset classes.
#include "datasets.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "H5ARRAY-opt.h"
#include "H5ATTR.h"
#include "complib.hpp"
#include "fixups.hpp"
#include "layout.hpp"

namespace nodecore {

// Gets the element size from the type itself, then for an array type walks down every nested array
// to the scalar beneath. For example, an array of 3 by 4 doubles gives 96 bytes of element, 8
// bytes of value and 12 values per element; a plain double gives 8, 8 and 1.
bool value_layout(hid_t type_id, ValueLayout* out) {
  size_t size = H5Tget_size(type_id), value = size;
  // The value is the scalar under every level of array (an array of arrays included).
  if (size != 0 && H5Tget_class(type_id) == H5T_ARRAY) {
    ax::TypeH base(H5Tget_super(type_id));
    while (base && H5Tget_class(base.get()) == H5T_ARRAY) base.reset(H5Tget_super(base.get()));
    value = base ? H5Tget_size(base.get()) : 0;
  }
  // A zero size, a base type that could not be had (value 0) or a value size that does not divide
  // the element size is refused rather than giving a wrong per_item.
  if (value == 0 || size % value != 0) {
    ax::raise_h5("Problems getting the element size of the dataset.");
    return false;
  }
  *out = ValueLayout{size, value, size / value};
  return true;
}

// False when the attribute is missing or does not convert; the interpreter error from either step
// stays set.
bool attr_int32(PyObject* obj, const char* attr, int* out) {
  ax::Ref v(PyObject_GetAttrString(obj, attr));
  return v && ax::to_int32(v.get(), out);
}

ax::Ref class_name(PyObject* self) {
  return ax::Ref(PyObject_GetAttrString((PyObject*)Py_TYPE(self), "__name__"));
}

bool encode_title_name(PyObject* title, LeafObject* self, ax::Ref* enc_title, ax::Ref* enc_name) {
  *enc_title = ax::encode_utf8(title);
  if (!*enc_title) return false;
  *enc_name = ax::encode_name(self->base.name);
  return (bool)*enc_name;
}

// A missing global or a failing call leaves `id` null, so the result is false with that error
// kept.
bool hdf5_type_of(PyObject* atom, PyObject* byteorder, hid_t* out) {
  ax::Ref to_h5(ax::global("atom_to_hdf5_type"));
  ax::Ref id(to_h5 ? PyObject_CallFunctionObjArgs(to_h5.get(), atom, byteorder, nullptr) : nullptr);
  return id && ax::to_hid(id.get(), out);
}

namespace {

// `obj.attr` encoded as UTF-8 bytes.
ax::Ref encoded_attr(PyObject* obj, const char* attr) {
  ax::Ref v(PyObject_GetAttrString(obj, attr));
  return v ? ax::encode_utf8(v.get()) : ax::Ref();
}

// The system attributes CLASS, VERSION and TITLE, and EXTDIM when `extdim` is 0 or more,
// when `sys_attrs`.
void put_system_attrs(hid_t dataset_id, const FilterArgs& f, const ax::Ref& title, int cset, int extdim,
                      bool sys_attrs) {
  // The three strings must be bytes objects: read_names fills CLASS and VERSION that way, and the
  // caller encodes the title.
  if (sys_attrs) {
    const struct {
      const char* name;
      const ax::Ref& value;
    } attrs[] = {{"CLASS", f.classid}, {"VERSION", f.version}, {"TITLE", title}};
    for (auto& a : attrs)
      H5ATTRset_attribute_string(dataset_id, a.name, PyBytes_AS_STRING(a.value.get()),
                                 (hsize_t)PyBytes_GET_SIZE(a.value.get()), cset);
    // Copied into an int32_t because the attribute is written through a pointer; the default of -1
    // in FilterArgs means no EXTDIM.
    int32_t value = extdim;
    if (extdim >= 0) H5ATTRset_attribute(dataset_id, "EXTDIM", H5T_NATIVE_INT, 0, nullptr, &value);
  }
}

}  // namespace

bool finish_created(PyObject* self, ax::WriteWatch& watch, hid_t dataset_id, const FilterArgs& f,
                    const ax::Ref& title, int cset, int extdim, bool (*take_types)(PyObject* self),
                    const char* types_failed) {
  // Asked before the lock is taken; a missing answer or a failing truth test (-1) both end the
  // call with false.
  ax::Ref want = ax::file_param(self, "ARBORDEX_SYS_ATTRS");
  int sys_attrs = want ? PyObject_IsTrue(want.get()) : -1;
  if (sys_attrs < 0) return false;
  LeafObject* l = (LeafObject*)self;
  ax::Ref name = ax::encode_name(l->base.name);
  if (!name) return false;
  bool taken = false, failed;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kNest);
    if (!lock) return false;
    ax_note_writes(dataset_id);
    put_system_attrs(dataset_id, f, title, cset, extdim, sys_attrs != 0);
    // Tested after the attributes are written, so a write failure during them also unmakes the
    // dataset.
    failed = watch.failed();
    // The node keeps -1, not the closed identifier.
    if (failed)
      l->dataset_id = unmake_dataset(l->base.parent_id, PyBytes_AS_STRING(name.get()), dataset_id);
    else
      taken = take_types(self);
  }
  if (failed) {
    ax::Ref cls = class_name(self);
    if (cls) ax::raise_h5("Problems creating the %U.", cls.get());
    return false;
  }
  // Only when take_types left no error of its own is the caller's message raised.
  if (!taken && !PyErr_Occurred()) ax::raise_h5("%s", types_failed);
  return taken;
}

// The failure that caused the unmake stays on HDF5's error stack; the close and the link deletion
// add nothing to it, and their own failures are ignored.
hid_t unmake_dataset(hid_t parent_id, const char* name, hid_t dataset_id) {
  ax::KeepErrors keep;
  ax::QuietErrors quiet;
  close_dataset(dataset_id);
  H5Ldelete(parent_id, name, H5P_DEFAULT);
  return -1;
}

bool read_names(PyObject* self, PyObject* filters, FilterArgs* f) {
  ax::Ref complib(PyObject_GetAttrString(filters, "complib"));
  if (!complib) return false;
  int truth = PyObject_IsTrue(complib.get());
  if (truth < 0) return false;
  // None, an empty name or any other false value becomes an empty name, so encoding always
  // receives text.
  if (!truth) complib = ax::Ref(PyUnicode_FromString(""));
  f->complib = complib ? ax::encode_utf8(complib.get()) : ax::Ref();
  if (!f->complib) return false;
  f->version = encoded_attr(self, "_v_version");
  if (!f->version) return false;
  f->classid = encoded_attr(self, "_c_classid");
  return (bool)f->classid;
}

// Needs f->complib already encoded by read_names, since check_compressor reads its bytes.
bool read_levels(PyObject* self, PyObject* filters, FilterArgs* f) {
  if (!attr_int32(filters, "complevel", &f->complevel) ||
      !attr_int32(filters, "shuffle_bitshuffle", &f->shuffle) ||
      !attr_int32(filters, "fletcher32", &f->fletcher32))
    return false;
  ax::Ref track(PyObject_GetAttrString(self, "_want_track_times"));
  return track && ax::to_bool(track.get(), &f->track_times) &&
         ax::check_compressor(PyBytes_AS_STRING(f->complib.get()), f->complevel);
}

bool open_dataset(LeafObject* self) {
  ax::Ref enc_name = ax::encode_name(self->base.name);
  if (!enc_name) return false;
  {
    ax::ObjectLock lock((PyObject*)self, ax::ObjectLock::kNest);
    if (!lock) return false;
    // Opened with the lock held; on failure the lock is released at the end of this block, before
    // the attribute lookups that follow can run Python code.
    hid_t dataset_id = H5Dopen2(self->base.parent_id, PyBytes_AS_STRING(enc_name.get()), H5P_DEFAULT);
    if (dataset_id >= 0) {
      self->dataset_id = dataset_id;
      // Returns with the lock still held, so the types are taken in the same HDF5 step as the
      // open.
      return take_type_ids(self);
    }
  }
  ax::Ref parent(PyObject_GetAttrString((PyObject*)self, "_v_parent"));
  ax::Ref path(parent ? PyObject_GetAttrString(parent.get(), "_v_pathname") : nullptr);
  // When the parent or its path cannot be read, that lookup's error is left instead of this
  // message.
  if (path) ax::raise_h5("Non-existing node ``%S`` under ``%S``", self->base.name, path.get());
  return false;
}

namespace {

// The types of leaves whose close could not write their data, by the dataset that stayed
// open: closed with it.
struct HeldTypes {
  std::mutex mu;
  // Keyed by the dataset identifier; each vector holds only non-negative type identifiers.
  std::map<hid_t, std::vector<hid_t>> by_dataset;
};

HeldTypes& held_types() {
  static auto* held = new HeldTypes;  // outlives every thread that may close a dataset
  return *held;
}

}  // namespace

// Negative identifiers are dropped: {5, -1} stores only 5, and an empty list still replaces an
// earlier entry.
void close_types_with(hid_t dataset_id, std::initializer_list<hid_t> types) {
  std::vector<hid_t> open;
  for (hid_t t : types)
    if (t >= 0) open.push_back(t);
  HeldTypes& held = held_types();
  std::lock_guard<std::mutex> hold(held.mu);
  held.by_dataset[dataset_id] = std::move(open);
}

herr_t close_dataset(hid_t dataset_id) {
  // The direct reads' record of the dataset is dropped before the identifier is closed.
  forget_dataset(dataset_id);
  const herr_t rc = H5Dclose(dataset_id);
  HeldTypes& held = held_types();
  {
    std::lock_guard<std::mutex> hold(held.mu);
    // Datasets with no held types return here after one short lock.
    if (held.by_dataset.count(dataset_id) == 0) return rc;
  }
  // The lock is released for this check; while the identifier is still valid, the types stay in
  // the map for the last close.
  if (H5Iis_valid(dataset_id) > 0) return rc;  // another holder keeps it open
  std::vector<hid_t> types;
  {
    std::lock_guard<std::mutex> hold(held.mu);
    auto it = held.by_dataset.find(dataset_id);
    // Looked up again, because another thread may have taken the entry between the two locks.
    if (it == held.by_dataset.end()) return rc;
    types = std::move(it->second);
    held.by_dataset.erase(it);
  }
  // The leaf may have closed them itself since (HDF5 never hands an identifier out again).
  ax::KeepErrors keep;
  ax::QuietErrors quiet;
  for (hid_t t : types)
    if (H5Iis_valid(t) > 0) H5Tclose(t);
  return rc;
}

// The slot's result may be any sequence; it is turned into a tuple and must have exactly two
// items.
bool take_type_ids(LeafObject* self) {
  ax::Ref ids(self->vtab->_get_type_ids(self));
  if (!ids) return false;
  ax::Ref seq(PySequence_Tuple(ids.get()));
  if (!seq) return false;
  if (PyTuple_GET_SIZE(seq.get()) != 2) {
    PyErr_SetString(PyExc_ValueError, "_get_type_ids must return two type identifiers");
    return false;
  }
  hid_t d, m;
  if (!ax::to_hid(PyTuple_GET_ITEM(seq.get(), 0), &d) || !ax::to_hid(PyTuple_GET_ITEM(seq.get(), 1), &m))
    return false;
  // Both fields are set only after both identifiers have converted, so a failure leaves the old
  // pair.
  self->disk_type_id = d;
  self->type_id = m;
  return true;
}

ax::Ref atom_from_type(hid_t type_id) {
  ax::Ref from_h5(ax::global("atom_from_hdf5_type"));
  ax::Ref tid(from_h5 ? ax::from_hid(type_id) : nullptr);
  // Null when the global is missing or the identifier cannot be turned into a Python object.
  return tid ? ax::Ref(PyObject_CallOneArg(from_h5.get(), tid.get())) : ax::Ref();
}

bool atom_holds_elements(LeafObject* self, PyObject* atom, hid_t mem, bool references) {
  // Refused first: no atom can take variable-length elements.
  if (H5Tget_class(mem) == H5T_VLEN) {
    ax::unsupported_class(H5T_VLEN);
    return false;
  }
  AtomKinds kinds;
  if (atom_kinds(atom, &kinds) < 0) return false;
  // An object-reference memory type is accepted only for a reference atom and only when
  // `references` is set.
  if (kinds.reference && references && H5Tequal(mem, H5T_STD_REF_OBJ) > 0) return true;
  ax::Ref dtype(PyObject_GetAttrString(atom, "dtype"));
  if (!dtype) return false;
  // A dtype that is not a NumPy descriptor gives no layout to compare, and the message reports -1
  // for its size.
  auto* d = PyArray_DescrCheck(dtype.get()) ? (PyArray_Descr*)dtype.get() : nullptr;
  if (d && ax::same_layout(d, mem)) return true;
  // A dtype that holds Python objects gets its own message; any other mismatch reports both sizes.
  if (d && PyDataType_REFCHK(d))
    ax::raise_exc(PyExc_TypeError, "the atom of ``%S`` holds Python objects, which HDF5 does not read", self->base.name);
  else
    ax::raise_exc(PyExc_TypeError, "the elements of ``%S`` take %zu bytes in memory, its atom's values %zd",
                  self->base.name, H5Tget_size(mem), d ? (Py_ssize_t)PyDataType_ELSIZE(d) : (Py_ssize_t)-1);
  return false;
}

bool set_byteorder(PyObject* self, PyObject* atom, PyObject* byteorder) {
  ax::Ref atype(PyObject_GetAttrString(atom, "type"));
  ax::Ref correct(ax::global("correct_byteorder"));
  // Both the atom's type and the global are needed before the call is made.
  if (!atype || !correct) return false;
  ax::Ref corrected(PyObject_CallFunctionObjArgs(correct.get(), atype.get(), byteorder, nullptr));
  return corrected && PyObject_SetAttrString(self, "byteorder", corrected.get()) == 0;
}

}  // namespace nodecore
