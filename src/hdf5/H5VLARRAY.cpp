// Helpers for datasets of variable-length rows. Each row crosses HDF5 as one hvl_t whose
// pointer is the caller's buffer; HDF5 copies the data during the write.
#include "H5VLARRAY.h"

#include <cstring>

#include "h5handle.hpp"
#include "heap_ids.h"
#include "utils.h"

namespace {

// Writes {nobjects, data} as row `row` of a one-dimensional dataset. HDF5 gives back the
// object that the row's stored heap id names first, a new row's too (whatever its chunk held
// there: a chunk written raw may hold any bytes past the extent), so that id is judged.
int write_row(hid_t dataset_id, hid_t type_id, hsize_t row, int nobjects, const void* data) {
  // A negative count would reach HDF5 as a huge length and make it read past the buffer.
  if (nobjects < 0 || (nobjects > 0 && data == nullptr)) return -1;
  hsize_t one = 1;
  ax::SpaceH mem(H5Screate_simple(1, &one, nullptr));
  if (!mem) return -1;
  ax::SpaceH file(H5Dget_space(dataset_id));
  if (!file) return -1;
  hsize_t offset = row;
  if (H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &offset, nullptr, &one, nullptr) < 0)
    return -1;
  unsigned char old[16] = {};  // the row's stored heap id (none: zeros)
  if (ax_heap_ids_giving_back(dataset_id, file.get(), old, sizeof old) < 0) return -1;
  hvl_t rec;
  rec.len = (size_t)nobjects;
  rec.p = const_cast<void*>(nobjects > 0 ? data : nullptr);
  const bool written = H5Dwrite(dataset_id, type_id, mem.get(), file.get(), H5P_DEFAULT, &rec) >= 0;
  // What HDF5 made and gave back in its cache, told the driver, a failed write's too.
  ax_heap_ids_written(dataset_id, file.get(), old);
  if (!written) return -1;
  // The dataset's dataspace first, then the memory one.
  if (!file.reset()) return -1;
  if (!mem.reset()) return -1;
  return 1;
}

}  // namespace

extern "C" int H5VLARRAYappend_records(hid_t dataset_id, hid_t type_id, int nobjects,
                                       hsize_t nrecords, const void* data) {
  if (nobjects < 0 || (nobjects > 0 && data == nullptr)) return -1;
  hsize_t size = nrecords + 1;
  if (size == 0 || ax::set_extent(dataset_id, &size) < 0) return -1;
  return write_row(dataset_id, type_id, nrecords, nobjects, data);
}

extern "C" int H5VLARRAYmodify_records(hid_t dataset_id, hid_t type_id, hsize_t nrow,
                                       int nobjects, const void* data) {
  return write_row(dataset_id, type_id, nrow, nobjects, data);
}

extern "C" herr_t H5VLARRAYget_info(hid_t dataset_id, hid_t type_id, hsize_t* nrecords,
                                    char* byteorder) {
  // Anything but a sequence type (an array type has a base too) is not a row type.
  if (H5Tget_class(type_id) != H5T_VLEN) return -1;
  {
    ax::SpaceH space(H5Dget_space(dataset_id));
    if (!space) return -1;
    // Only one-dimensional datasets are rows; a file from elsewhere may hold more dimensions,
    // which would not fit the one-element output.
    if (H5Sget_simple_extent_ndims(space.get()) != 1) return -1;
    hsize_t dims[1] = {0};
    if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) return -1;
    *nrecords = dims[0];
    if (!space.reset()) return -1;
  }

  ax::TypeH base(H5Tget_super(type_id));
  if (!base) return -1;
  H5T_class_t cls = H5Tget_class(base.get());
  if (cls == H5T_ARRAY) {
    // Rows of shaped atoms: the order is that of the array's element (one level down).
    ax::TypeH inner(H5Tget_super(base.get()));
    if (!inner) return -1;
    if (!base.reset(inner.release())) return -1;
    cls = H5Tget_class(base.get());
  }
  switch (cls) {
    case H5T_INTEGER:
    case H5T_FLOAT:
    case H5T_TIME:
    case H5T_BITFIELD:
    case H5T_COMPOUND:
      get_order(base.get(), byteorder);
      break;
    case H5T_NO_CLASS:
      return -1;
    default:
      strcpy(byteorder, "irrelevant");
      break;
  }
  return base.reset() ? 0 : -1;
}
