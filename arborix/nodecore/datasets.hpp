// Steps that Array and VLArray take alike when they create or open their dataset: the
// settings read from the Python object, the system attributes, the types and the atom.
#pragma once
#include "internal.hpp"
#include "tracked_driver.h"

namespace nodecore {

// How a caller's NumPy array holds the elements of a transfer's type: an element with a
// shape (an HDF5 array type) is `per_item` values of `value_size` bytes, the array's trailing
// dimensions; any other element is one value.
struct ValueLayout {
  size_t item_size = 0;   // bytes of one element
  size_t value_size = 0;  // bytes of one of its values
  uint64_t per_item = 1;  // values per element
};
// The layout of `type_id`; false with HDF5ExtError set when HDF5 cannot tell its sizes.
bool value_layout(hid_t type_id, ValueLayout* out);

// Attribute `attr` of `obj` as an int (the system's conversion messages).
bool attr_int32(PyObject* obj, const char* attr, int* out);

// The class name used in messages.
ax::Ref class_name(PyObject* self);

// The title and the node's name of a creation, encoded as UTF-8 bytes.
bool encode_title_name(PyObject* title, LeafObject* self, ax::Ref* enc_title, ax::Ref* enc_name);

// atom_to_hdf5_type(atom, byteorder) as an identifier (negative for an atom without one).
bool hdf5_type_of(PyObject* atom, PyObject* byteorder, hid_t* out);

// The filter settings the makers take, read in the order the Python layer expects.
struct FilterArgs {
  ax::Ref complib, version, classid;  // UTF-8 bytes
  int extdim = -1, complevel = 0, shuffle = 0, fletcher32 = 0;
  bool track_times = true;
};
// `filters.complib` (an empty name when false), then `_v_version` and `_c_classid`.
bool read_names(PyObject* self, PyObject* filters, FilterArgs* f);
// `filters.complevel`, `shuffle_bitshuffle`, `fletcher32`, then `self._want_track_times`;
// refuses a compressor its library does not know (read_names first).
bool read_levels(PyObject* self, PyObject* filters, FilterArgs* f);

// The last step of a create, once the dataset is made: the system attributes CLASS, VERSION
// and TITLE, and EXTDIM when `extdim` is 0 or more, when the file asks for them
// (`_v_file.params["ARBORDEX_SYS_ATTRS"]`, asked with no lock held; HDF5's refusals of them
// are not tested: they are labels), then the node's types, taken by `take_types` (HDF5 work
// only); the node's lock is held for both. A creation is whole or leaves nothing: when a write
// to the file failed since `watch` began (before the dataset was made; the write is kept for
// the next flush), the dataset is unmade and "Problems creating the <class>." raised. When
// the types cannot be had, HDF5ExtError `types_failed` is raised once the lock is given back
// (`take_types` raises nothing of the module's: it may set an interpreter error of its own,
// which is kept).
bool finish_created(PyObject* self, ax::WriteWatch& watch, hid_t dataset_id, const FilterArgs& f,
                    const ax::Ref& title, int cset, int extdim, bool (*take_types)(PyObject* self),
                    const char* types_failed);

// A maker made `dataset_id` as `name` under `parent_id` while a write to the file failed
// (kept for the next flush): a creation that fails leaves nothing of itself, so the dataset
// is closed and its name removed. -1, HDF5's error stack keeping the failure's account.
hid_t unmake_dataset(hid_t parent_id, const char* name, hid_t dataset_id);

// Opens the node's dataset under its parent and keeps it in `dataset_id`, with its stored
// and memory types (take_type_ids), holding the node's lock for that HDF5 work only; false
// with "Non-existing node ..." raised when there is none.
bool open_dataset(LeafObject* self);

// Closes a dataset, first dropping what the direct reads keep of it, and once it is closed
// the types kept with it (close_types_with): every close of a dataset goes through here.
herr_t close_dataset(hid_t dataset_id);

// A leaf whose close could not write its data keeps its dataset open, and its types for the
// reads that may follow: they are closed with the dataset, whoever closes it (the file, at
// its close). Types given again for the same dataset replace those given before.
void close_types_with(hid_t dataset_id, std::initializer_list<hid_t> types);

// Sets the stored and memory types from the slot _get_type_ids (which runs no Python code).
bool take_type_ids(LeafObject* self);

// The extent of the dataset as its objects show it now (extents.cpp): HDF5's, without rows a
// failed append left past its end (pending_extents.h); a null dataspace as one dimension of
// length 0. Another object of the dataset may have grown or cut it since this one looked: taken
// with the node's lock held wherever a transfer depends on it. False, with no error set, when
// HDF5 cannot tell, or tells another rank than `rank`. `give_back`: the node's lock is held
// alone, and rows a failed append left are given back now; a read, which may share the lock
// with other reads, only leaves them out.
bool extent_now(hid_t dataset_id, int rank, hsize_t* dims, bool give_back);

// The refresh of what an object shows of its dataset (`_g_refresh(seen)`): *count gets the
// count of changes of the dataset now (changes.hpp), and *still whether it is `seen`, the
// count the object last took its extent at (None: none taken yet). False with an error set.
bool seen_still(PyObject* self, PyObject* seen, uint64_t* count, bool* still);

// `_g_refresh(seen)` of a dataset's object: (count, value) of the dataset now when its count
// of changes is no longer `seen` (None: take it anyway), else None. `take()` reads what the
// object shows, with its read lock held (HDF5 work only; false for a read that fails); an
// object not open (not yet, or no longer) shows what it knew last. `value()` makes it a new
// Python reference once the lock is given back.
template <class Take, class Value>
PyObject* refresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Take take, Value value) {
  PyObject* seen;
  if (!ax::parse_args("_g_refresh", args, nargs, kwnames, {"seen"}, 1, &seen)) return nullptr;
  uint64_t count;
  bool still;
  if (!seen_still(self, seen, &count, &still)) return nullptr;
  if (still) Py_RETURN_NONE;
  {
    ax::ObjectLock lock(self, ax::ObjectLock::kRead);
    if (!lock) return nullptr;
    ax::QuietErrors quiet;
    if (((LeafObject*)self)->dataset_id <= 0 || !take()) Py_RETURN_NONE;
  }
  ax::Ref v(value());
  return v ? Py_BuildValue("(KO)", (unsigned long long)count, v.get()) : nullptr;
}

// HDF5ExtError "<what> ``name`` is shorter than this object counted: <now> along dimension
// <dim> now, not <counted> ...", without HDF5's error stack (HDF5 was not asked): a transfer
// within what the object counted reaches past what the dataset holds now. Returns nullptr.
PyObject* raise_shorter(const char* what, PyObject* name, int dim, hsize_t now, hsize_t counted);

// atom_from_hdf5_type(type_id) (new reference, or null with an error set).
ax::Ref atom_from_type(hid_t type_id);

// Whether the atom holds the elements of the memory type `mem` as reads move them into
// arrays of its dtype: never a sequence (HDF5 would write the descriptors of data it
// allocates), Python objects only for references when `references` (the reference loader
// fills those), else laid out as the dtype. TypeError when not.
bool atom_holds_elements(LeafObject* self, PyObject* atom, hid_t mem, bool references);

// self.byteorder = correct_byteorder(atom.type, byteorder).
bool set_byteorder(PyObject* self, PyObject* atom, PyObject* byteorder);

}  // namespace nodecore
