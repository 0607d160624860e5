// The Blosc compressors as the bindings report them: a compressor that its Blosc library
// does not know is refused when a dataset is created, with the names the library knows,
// instead of reaching the filter as the code -1; a transfer that fails over a pipeline no
// read can use says so. Beside the filters whose lookups they ask; header only, for the
// modules that link them (they raise through the shared error path).
#pragma once
#include <cstring>

#include "file_changes.h"
#include "filters.h"
#include "h5handle.hpp"
#include "pyglue.hpp"

namespace ax {

// `complib` is the encoded compression library name; at level 0 no compressor runs, so the
// name is not looked at. False with ValueError set when the name is refused.
inline bool check_compressor(const char* complib, int complevel) {
  const char* accepted = nullptr;
  if (complevel == 0 || ax_complib_codec(complib, &accepted) != -1) return true;
  const char* colon = strchr(complib, ':');
  Ref family(PyUnicode_DecodeUTF8(complib, colon - complib, "replace"));
  if (family)
    PyErr_Format(PyExc_ValueError, "unknown compressor '%s' in the compression library '%s'; %U knows: %s",
                 colon + 1, complib, family.get(), accepted);
  return false;
}

// HDF5ExtError `what` of a failed transfer of a dataset's data, with the reason when the file
// changed under this process (file_changes.h), when a global heap collection of it is damaged
// (tracked_driver.h) or a value it stores is not one HDF5 knows (ax::known_enum), or when a
// Blosc filter refused a chunk for its length and the dataset's pipeline packs values before
// it (its chunks then decode shorter than the dataset's, which the filter alone cannot tell
// from damage). The reason is asked of the dataset when the
// failure is taken, with the dataset's lock held where one is; the error is raised
// afterwards, with no lock held.
class TransferFailure {
 public:
  explicit TransferFailure(hid_t dataset_id)
      : changed_(ax_file_changed(dataset_id) != 0),
        damaged_(!changed_ && ax_damaged_heap_recorded() != 0),
        stored_(!changed_ && !damaged_ && recorded_damage(damage_, sizeof damage_)),
        packing_(changed_ || damaged_ || stored_ ? nullptr : ax_packing_before_blosc(dataset_id)) {}
  // Always null.
  PyObject* raise(const char* what) const {
    if (changed_) return raise_h5("%s (the file was cut short or overwritten by another process while open)", what);
    if (damaged_) return raise_h5("%s (%s)", what, AX_DAMAGED_HEAP_TEXT);
    if (stored_) return raise_h5("%s (%s)", what, damage_);
    if (!packing_) return raise_h5("%s", what);
    return raise_h5("%s (the dataset's pipeline runs %s, which is not supported)", what, packing_);
  }

 private:
  bool changed_, damaged_;
  char damage_[160];
  bool stored_;
  const char* packing_;
};

inline PyObject* raise_transfer_failure(hid_t dataset_id, const char* what) {
  return TransferFailure(dataset_id).raise(what);
}
// The same for a call that holds the dataset's lock in `lock`, given back before the raise.
inline PyObject* raise_transfer_failure(ObjectLock& lock, hid_t dataset_id, const char* what) {
  TransferFailure why(dataset_id);
  lock.release();
  return why.raise(what);
}

}  // namespace ax
