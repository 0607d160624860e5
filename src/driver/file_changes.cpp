// Files changed under this process's reads: see file_changes.h.
#include "file_changes.h"

#include <cstring>

#include "dataset_facts.hpp"
#include "h5handle.hpp"
#include "tracked_driver.h"

namespace {

// Whether the file of obj_id is open read-only through the sec2 driver and now shorter than
// the end of HDF5's allocations in it.
bool cut_short(hid_t obj_id) {
  auto d = ax::direct::open_dataset(obj_id);
  return d && ax::direct::cut_short(d->file());
}

herr_t find_record(unsigned, const H5E_error2_t* e, void* found) {
  if (e->min_num == H5E_TRUNCATED && e->desc && strcmp(e->desc, AX_CUT_SHORT_TEXT) == 0) *static_cast<bool*>(found) = true;
  return 0;
}

}  // namespace

extern "C" {

herr_t ax_check_file(hid_t obj_id) {
  if (!cut_short(obj_id)) return 0;
  ax_push_cut_short("ax_check_file", __LINE__);
  return -1;
}

int ax_cut_short_recorded(void) {
  bool found = false;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_record, &found);  // leaves the stack as it is
  return found ? 1 : 0;
}

int ax_file_changed(hid_t obj_id) {
  if (ax_cut_short_recorded()) return 1;
  // The look-up of the dataset clears the error stack, hence its copy.
  ax::KeepErrors keep;  // the account of a failure that the caller is about to report
  return cut_short(obj_id) ? 1 : 0;
}

}  // extern "C"
