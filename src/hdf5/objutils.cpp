// Object, link and file utilities that need no interpreter objects.
#include <algorithm>
#include <cstdio>

#include "h5handle.hpp"
#include "utils.h"

namespace {

herr_t note_failed_write(unsigned, const H5E_error2_t* e, void* found) {
  if (e->min_num == H5E_WRITEERROR || e->min_num == H5E_CANTFLUSH) *(bool*)found = true;
  return 0;
}

// Whether an error stack tells of data that could not be written.
bool tells_of_failed_write(hid_t errors) {
  bool found = false;
  return H5Ewalk2(errors, H5E_WALK_DOWNWARD, note_failed_write, &found) < 0 || found;
}

// Bytes of one element of `type` as a dataset of a file with addresses of `addr_size` bytes
// stores it. HDF5 hands out a dataset's type laid out for memory, where a variable-length
// sequence is a length and a pointer and a variable-length string a pointer alone, while the
// file holds a length and a global heap ID (an address and an index) for either; a compound
// grows or shrinks by what its members do. 0 when HDF5 cannot tell.
size_t stored_size(hid_t type, size_t addr_size) {
  H5T_class_t cls = H5Tget_class(type);
  if (cls == H5T_VLEN || (cls == H5T_STRING && H5Tis_variable_str(type) > 0)) return 4 + addr_size + 4;
  size_t size = H5Tget_size(type);
  if (cls == H5T_ARRAY) {
    ax::TypeH base(H5Tget_super(type));
    size_t mem = base ? H5Tget_size(base.get()) : 0;
    size_t disk = mem ? stored_size(base.get(), addr_size) : 0;
    return disk ? size / mem * disk : 0;
  }
  if (cls == H5T_COMPOUND) {
    int n = H5Tget_nmembers(type);
    if (n < 0) return 0;
    for (int i = 0; i < n; i++) {
      ax::TypeH member(H5Tget_member_type(type, (unsigned)i));
      size_t mem = member ? H5Tget_size(member.get()) : 0;
      size_t disk = mem ? stored_size(member.get(), addr_size) : 0;
      if (disk == 0) return 0;
      size = size - mem + disk;
    }
  }
  return size;
}

}  // namespace

extern "C" {

herr_t set_cache_size(hid_t file_id, size_t cache_size) {
  H5AC_cache_config_t config;
  config.version = H5AC__CURR_CACHE_CONFIG_VERSION;
  // Writing back a configuration that was never read would install garbage.
  herr_t rc = H5Fget_mdc_config(file_id, &config);
  if (rc < 0) return rc;
  config.set_initial_size = 1;
  config.initial_size = cache_size;
  return H5Fset_mdc_config(file_id, &config);
}

int get_objinfo(hid_t loc_id, const char* name) {
  H5G_stat_t status;
  herr_t rc;
  {
    ax::QuietErrors quiet;
    rc = H5Gget_objinfo(loc_id, name, 0, &status);
  }
  return rc < 0 ? -2 : (int)status.type;
}

int get_linkinfo(hid_t loc_id, const char* name) {
  ax_linkinfo_t info;
  herr_t rc;
  {
    ax::QuietErrors quiet;
#if H5_VERSION_GE(1, 12, 0)
    rc = H5Lget_info1(loc_id, name, &info, H5P_DEFAULT);
#else
    rc = H5Lget_info(loc_id, name, &info, H5P_DEFAULT);
#endif
  }
  return rc < 0 ? -2 : (int)info.type;
}

H5T_class_t getHDF5ClassID(hid_t loc_id, const char* name, H5D_layout_t* layout, hid_t* type_id,
                           hid_t* dataset_id) {
  *type_id = -1;
  *dataset_id = -1;
  ax::DsetH dset(H5Dopen2(loc_id, name, H5P_DEFAULT));
  if (!dset) return H5T_NO_CLASS;
  ax::TypeH type(H5Dget_type(dset.get()));
  if (!type) return H5T_NO_CLASS;
  H5T_class_t cls = H5Tget_class(type.get());
  if (cls == H5T_NO_CLASS) return H5T_NO_CLASS;
  ax::PlistH plist(H5Dget_create_plist(dset.get()));
  if (!plist) return H5T_NO_CLASS;
  H5D_layout_t lay = H5Pget_layout(plist.get());
  if (lay < 0) return H5T_NO_CLASS;
  *layout = lay;
  *type_id = type.release();
  *dataset_id = dset.release();
  return cls;
}

hsize_t get_len_of_range(hsize_t lo, hsize_t hi, hsize_t step) {
  if (lo >= hi || step == 0) return 0;
  return (hi - lo - 1) / step + 1;
}

int truncate_dset(hid_t dataset_id, int maindim, hsize_t size) {
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (!space) return -1;
  int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0 || rank > H5S_MAX_RANK) return -1;
  if (rank == 0) {
    std::printf("A scalar Array cannot be truncated!.\n");
    std::fflush(stdout);
    return -1;
  }
  if (maindim < 0 || maindim >= rank) return -1;
  hsize_t dims[H5S_MAX_RANK], old[H5S_MAX_RANK];
  if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) return -1;
  std::copy(dims, dims + rank, old);
  dims[maindim] = size;
  if (ax::set_extent(dataset_id, dims) < 0) {
    // A shrink that failed (the chunk at the new end could not be written) may have changed
    // the extent HDF5 shows only: the dataset is given back its length.
    ax::KeepErrors keep;
    ax::restore_extent(dataset_id, old, dims);
    return -1;
  }
  if (!space.reset()) return -1;
  return 0;
}

int64_t unfiltered_chunk_bytes(hid_t dataset_id, unsigned filter_mask) {
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl) return -1;
  int nfilters = H5Pget_nfilters(dcpl.get());
  if (nfilters < 0) return -1;
  // Bit i set: filter i did not run.
  const uint64_t all = nfilters >= 32 ? UINT32_MAX : (1ull << nfilters) - 1;
  if ((filter_mask & all) != all) return 0;
  hsize_t chunk[H5S_MAX_RANK];
  int rank = H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk);
  if (rank <= 0) return -1;
  ax::FileH file(H5Iget_file_id(dataset_id));
  ax::PlistH fcpl(file ? H5Fget_create_plist(file.get()) : -1);
  size_t addr_size = 0;
  if (!fcpl || H5Pget_sizes(fcpl.get(), &addr_size, nullptr) < 0) return -1;
  ax::TypeH stored(H5Dget_type(dataset_id));
  size_t size = stored ? stored_size(stored.get(), addr_size) : 0;
  if (size == 0) return -1;
  uint64_t bytes = size;
  for (int i = 0; i < rank; i++)
    if (__builtin_mul_overflow(bytes, (uint64_t)chunk[i], &bytes)) return -1;
  return bytes > (uint64_t)INT64_MAX ? -1 : (int64_t)bytes;
}

int write_cached_chunks(hid_t dataset_id) {
  // Asking where the first stored chunk lies makes HDF5 write every cached chunk out first,
  // stopping at the first that fails, and the walk stops at that chunk however many there
  // are. (A full flush tries every chunk, and HDF5 loses each chunk whose write failed once:
  // a later write of it stores the bytes but never enters them in the chunk index.)
  hid_t errors = -1;
  bool asked = false;
  {
    ax::QuietErrors quiet;
    ax::SpaceH space(H5Dget_space(dataset_id));
    hsize_t offset[H5S_MAX_RANK];
    unsigned mask = 0;
    haddr_t addr;
    hsize_t size;
    if (space) {
      if (H5Dget_chunk_info(dataset_id, space.get(), 0, offset, &mask, &addr, &size) >= 0) return 0;
      asked = true;
    }
    errors = H5Eget_current_stack();  // HDF5's account of the failure, kept for the caller
  }
  int layout;
  {
    ax::QuietErrors quiet;
    ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
    layout = dcpl ? (int)H5Pget_layout(dcpl.get()) : -1;
  }
  // The chunks are written out before the index is read: a query that failed without a
  // failed write (an index that cannot be read) left nothing unwritten, and a dataset of
  // another layout had nothing to do. Neither leaves an error behind.
  int rc = -1;
  if (layout >= 0 && layout != H5D_CHUNKED)
    rc = 1;
  else if (asked && errors >= 0 && !tells_of_failed_write(errors))
    rc = 0;
  if (errors >= 0) {
    if (rc < 0)
      H5Eset_current_stack(errors);
    else
      H5Eclose_stack(errors);
  }
  return rc;
}

herr_t ax_H5Pset_fapl_direct(hid_t, size_t, size_t, size_t) { return -1; }
herr_t ax_H5Pset_fapl_windows(hid_t) { return -1; }

}  // extern "C"
