// Array dataset helpers and the row readers of index arrays.
#include "H5ARRAY.h"

#include <cstdio>
#include <cstring>

#include "h5handle.hpp"
#include "unwritten.h"
#include "utils.h"

namespace {

using Dims = hsize_t[H5S_MAX_RANK];

constexpr const char kPastEnd[] = "Asking for a range of rows exceeding the available ones!.";

bool rank_ok(int rank) { return rank >= 0 && rank <= H5S_MAX_RANK; }

// Opens the dataset's space for a hyperslab read and gives its rank (1 to H5S_MAX_RANK):
// true when the caller goes on. A scalar dataset is read whole instead; then, as on any
// failure, the result is false and rc holds what the reader returns.
bool start_read(hid_t dataset_id, hid_t type_id, void* data, ax::SpaceH& space, int* rank, herr_t* rc) {
  *rc = -1;
  space.reset(H5Dget_space(dataset_id));
  if (!space) return false;
  *rank = H5Sget_simple_extent_ndims(space.get());
  if (*rank == 0) {
    *rc = ax_read_dataset(dataset_id, type_id, H5S_ALL, H5S_ALL, data) < 0 ? -1 : 0;
    return false;
  }
  return *rank >= 1 && *rank <= H5S_MAX_RANK;
}

// True when the space has the rank the caller's offset and count arrays were built for:
// HDF5 reads as many elements of those arrays as the space has dimensions.
bool has_rank(hid_t space, int rank) { return H5Sget_simple_extent_ndims(space) == rank; }

// Closes what a row reader opened without reporting, then fails.
herr_t quiet_fail(ax::SpaceH& a, ax::SpaceH& b) {
  ax::KeepErrors keep;  // the failure's own account, for the caller's exception
  ax::QuietErrors quiet;
  a.reset();
  b.reset();
  return -1;
}

// Selection (irow, start) count (1, stop - start) on the dataset's space, read into mem.
herr_t read_row_segment(hid_t dataset_id, hid_t mem_space, ax::SpaceH& space, hid_t type_id,
                        hsize_t irow, hsize_t start, hsize_t stop, void* data) {
  if (stop < start) return -1;
  space.reset(H5Dget_space(dataset_id));
  if (!space || !has_rank(space.get(), 2)) return -1;
  hsize_t offset[2] = {irow, start};
  hsize_t stride[2] = {1, 1};
  hsize_t count[2] = {1, stop - start};
  if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, offset, stride, count, nullptr) < 0) return -1;
  if (ax_read_dataset(dataset_id, type_id, mem_space, space.get(), data) < 0) return -1;
  return 0;
}

}  // namespace

extern "C" {

herr_t H5ARRAYappend_records(hid_t dataset_id, hid_t type_id, int rank, hsize_t* dims_orig,
                             const hsize_t* dims_new, int extdim, const void* data) {
  if (rank < 1 || rank > H5S_MAX_RANK || extdim < 0 || extdim >= rank) return -1;
  {
    // The new extent is read for every dimension of the dataset.
    ax::SpaceH current(H5Dget_space(dataset_id));
    if (!current || !has_rank(current.get(), rank)) return -1;
  }
  Dims dims, start;
  for (int i = 0; i < rank; i++) {
    dims[i] = dims_orig[i];
    start[i] = 0;
  }
  // A sum that wraps would shrink the dataset.
  if (__builtin_add_overflow(dims[extdim], dims_new[extdim], &dims[extdim])) return -1;
  start[extdim] = dims_orig[extdim];
  if (ax::set_extent(dataset_id, dims) < 0) return -1;
  ax::SpaceH mem(H5Screate_simple(rank, dims_new, nullptr));
  if (!mem) return -1;
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (!space) return -1;
  if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, dims_new, nullptr) < 0)
    return -1;
  if (H5Dwrite(dataset_id, type_id, mem.get(), space.get(), H5P_DEFAULT, data) < 0) return -1;
  dims_orig[extdim] += dims_new[extdim];
  if (!mem.reset() || !space.reset()) return -1;
  return 0;
}

herr_t H5ARRAYwrite_records(hid_t dataset_id, hid_t type_id, int rank, const hsize_t* start,
                            const hsize_t* step, const hsize_t* count, const void* data) {
  if (!rank_ok(rank)) return -3;
  ax::SpaceH mem(rank > 0 ? H5Screate_simple(rank, count, nullptr) : H5Screate(H5S_SCALAR));
  if (!mem) return -3;
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (!space) return -4;
  if (rank > 0 && !has_rank(space.get(), rank)) return -5;
  if (rank > 0 &&
      H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, step, count, nullptr) < 0)
    return -5;
  if (H5Dwrite(dataset_id, type_id, mem.get(), space.get(), H5P_DEFAULT, data) < 0) return -6;
  if (!mem.reset()) return -7;
  if (!space.reset()) return -8;
  return 0;
}

herr_t H5ARRAYread(hid_t dataset_id, hid_t type_id, hsize_t start, hsize_t nrows, hsize_t step,
                   int extdim, void* data) {
  ax::SpaceH space;
  int rank = 0;
  herr_t rc;
  if (!start_read(dataset_id, type_id, data, space, &rank, &rc)) return rc;
  int maindim = extdim > 0 ? extdim : 0;
  if (maindim >= rank) return -1;
  Dims dims, offset, stride, count;
  if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) return -1;
  // Written as a subtraction so that huge start or nrows values cannot wrap around.
  if (start > dims[maindim] || nrows > dims[maindim] - start) {
    std::printf("%s\n", kPastEnd);
    std::fflush(stdout);
    return -1;
  }
  for (int i = 0; i < rank; i++) {
    offset[i] = 0;
    stride[i] = 1;
    count[i] = dims[i];
  }
  offset[maindim] = start;
  stride[maindim] = step;
  count[maindim] = nrows;
  if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, offset, stride, count, nullptr) < 0)
    return -1;
  ax::SpaceH mem(H5Screate_simple(rank, count, nullptr));
  if (!mem) return -1;
  if (ax_read_dataset(dataset_id, type_id, mem.get(), space.get(), data) < 0) return -1;
  if (!mem.reset() || !space.reset()) return -1;
  return 0;
}

herr_t H5ARRAYreadIndex(hid_t dataset_id, hid_t type_id, int notequal, const hsize_t* start,
                        const hsize_t* stop, const hsize_t* step, void* data) {
  ax::SpaceH space;
  int rank = 0;
  herr_t rc;
  if (!start_read(dataset_id, type_id, data, space, &rank, &rc)) return rc;
  // The complement selection addresses rows and columns: two dimensions only.
  if (notequal && rank != 2) return -1;
  Dims dims, count;
  if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) return -1;
  for (int i = 0; i < rank; i++) {
    count[i] = get_len_of_range(start[i], stop[i], step[i]);
    if (dims[i] < stop[i]) {
      std::printf("%s\n", kPastEnd);
      std::fflush(stdout);
      return -1;
    }
  }
  if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, step, count, nullptr) < 0)
    return -1;
  ax::SpaceH mem;
  if (notequal) {
    hsize_t offset[2] = {start[0], 0};
    hsize_t block_count[2] = {count[0], dims[1]};
    if (H5Sselect_hyperslab(space.get(), H5S_SELECT_NOTA, offset, step, block_count, nullptr) < 0)
      return -1;
    hsize_t mem_dims[2] = {1, dims[1] - count[1]};
    mem.reset(H5Screate_simple(2, mem_dims, nullptr));
  } else {
    mem.reset(H5Screate_simple(rank, count, nullptr));
  }
  if (!mem) return -1;
  if (ax_read_dataset(dataset_id, type_id, mem.get(), space.get(), data) < 0) return -1;
  if (!mem.reset() || !space.reset()) return -1;
  return 0;
}

herr_t H5ARRAYreadSlice(hid_t dataset_id, hid_t type_id, const hsize_t* start,
                        const hsize_t* stop, const hsize_t* step, void* data) {
  return H5ARRAYreadIndex(dataset_id, type_id, 0, start, stop, step, data);
}

herr_t H5ARRAYget_ndims(hid_t dataset_id, int* rank) {
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (!space) return -1;
  *rank = H5Sget_simple_extent_ndims(space.get());
  if (*rank < 0) return -1;
  if (!space.reset()) return -1;
  return 0;
}

herr_t H5ARRAYget_info(hid_t dataset_id, hid_t type_id, hsize_t* dims, hsize_t* maxdims,
                       H5T_class_t* super_class_id, char* byteorder) {
  *super_class_id = H5Tget_class(type_id);
  {
    ax::SpaceH space(H5Dget_space(dataset_id));
    if (!space) return -1;
    if (H5Sget_simple_extent_dims(space.get(), dims, maxdims) < 0) return -1;
    if (!space.reset()) return -1;
  }
  switch (*super_class_id) {
    case H5T_INTEGER:
    case H5T_FLOAT:
    case H5T_TIME:
    case H5T_BITFIELD:
    case H5T_COMPOUND:
    case H5T_ENUM:
    case H5T_ARRAY:
      get_order(type_id, byteorder);
      break;
    default:
      std::strcpy(byteorder, "irrelevant");
  }
  return 0;
}

herr_t H5ARRAYget_chunkshape(hid_t dataset_id, int rank, hsize_t* dims_chunk) {
  if (!rank_ok(rank)) return -1;
  ax::PlistH plist(H5Dget_create_plist(dataset_id));
  if (!plist) return -1;
  if (H5Pget_layout(plist.get()) != H5D_CHUNKED) return -1;
  int chunk_rank = H5Pget_chunk(plist.get(), rank, dims_chunk);
  if (chunk_rank < 0) return -1;
  // Chunks of another rank than the dataset's come only from a damaged description, which
  // HDF5 would then read (or loop over) by the wrong shape.
  if (chunk_rank != rank) return -2;
  if (!plist.reset()) return -1;
  return 0;
}

herr_t H5ARRAYget_fill_value(hid_t dataset_id, hid_t type_id, int* status, void* value) {
  ax::PlistH plist(H5Dget_create_plist(dataset_id));
  if (!plist) return -1;
  H5D_fill_value_t st;
  if (H5Pfill_value_defined(plist.get(), &st) < 0) return -1;
  *status = st;
  if (st == H5D_FILL_VALUE_USER_DEFINED && H5Pget_fill_value(plist.get(), type_id, value) < 0)
    return -1;
  if (!plist.reset()) return -1;
  return 0;
}

herr_t H5ARRAYOread_readSlice(hid_t dataset_id, hid_t type_id, hsize_t irow, hsize_t start,
                              hsize_t stop, void* data) {
  ax::SpaceH mem, space;
  if (stop < start) return -1;
  hsize_t mem_dims[2] = {1, stop - start};
  mem.reset(H5Screate_simple(2, mem_dims, nullptr));
  if (!mem) return quiet_fail(mem, space);
  if (read_row_segment(dataset_id, mem.get(), space, type_id, irow, start, stop, data) < 0)
    return quiet_fail(mem, space);
  if (!mem.reset() || !space.reset()) return quiet_fail(mem, space);
  return 0;
}

herr_t H5ARRAYOinit_readSlice(hid_t dataset_id, hid_t* mem_space_id, hsize_t count) {
  ax::SpaceH space(H5Dget_space(dataset_id)), mem;
  if (!space) return quiet_fail(space, mem);
  hsize_t mem_dims[2] = {1, count};
  mem.reset(H5Screate_simple(2, mem_dims, nullptr));
  // The caller's slot tells a failed creation by its negative value.
  *mem_space_id = mem.get();
  if (!mem) return quiet_fail(space, mem);
  if (!space.reset()) {
    // Never leave the caller an identifier that is closed here.
    *mem_space_id = -1;
    return quiet_fail(space, mem);
  }
  *mem_space_id = mem.release();
  return 0;
}

herr_t H5ARRAYOread_readSortedSlice(hid_t dataset_id, hid_t mem_space_id, hid_t type_id,
                                    hsize_t irow, hsize_t start, hsize_t stop, void* data) {
  ax::SpaceH space, none;
  // Only a dataspace of the caller's own bounds the write: 0 (all) would lay the row out
  // where it lies in the whole dataset, far past a row buffer.
  if (H5Iget_type(mem_space_id) != H5I_DATASPACE) return -1;
  if (read_row_segment(dataset_id, mem_space_id, space, type_id, irow, start, stop, data) < 0)
    return quiet_fail(space, none);
  if (!space.reset()) return quiet_fail(space, none);
  return 0;
}

herr_t H5ARRAYOread_readBoundsSlice(hid_t dataset_id, hid_t mem_space_id, hid_t type_id,
                                    hsize_t irow, hsize_t start, hsize_t stop, void* data) {
  return H5ARRAYOread_readSortedSlice(dataset_id, mem_space_id, type_id, irow, start, stop, data);
}

herr_t H5ARRAYOreadSliceLR(hid_t dataset_id, hid_t type_id, hsize_t start, hsize_t stop,
                           void* data) {
  ax::SpaceH space, mem;
  if (stop < start) return -1;
  space.reset(H5Dget_space(dataset_id));
  if (!space || !has_rank(space.get(), 1)) return quiet_fail(space, mem);
  hsize_t count = stop - start, stride = 1;
  if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &start, &stride, &count, nullptr) < 0)
    return quiet_fail(space, mem);
  mem.reset(H5Screate_simple(1, &count, nullptr));
  if (!mem) return quiet_fail(space, mem);
  if (ax_read_dataset(dataset_id, type_id, mem.get(), space.get(), data) < 0)
    return quiet_fail(space, mem);
  if (!mem.reset() || !space.reset()) return quiet_fail(space, mem);
  return 0;
}

}  // extern "C"
