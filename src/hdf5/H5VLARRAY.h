// Helpers for datasets of variable-length rows: one-dimensional, extendable datasets whose
// element is a variable-length sequence over the row's base type. Plain functions: they take
// HDF5 identifiers and raw buffers, never raise and touch no interpreter object.
#pragma once
#include <hdf5.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Grows the dataset to nrecords + 1 rows and writes the row {nobjects, data} at nrecords.
// 1 on success, -1 on failure (the dataset may then already be one row longer). HDF5 gives
// back the object a heap id its chunk holds at the new row names (bytes a chunk written raw
// left past the extent), which must be sound first (heap_ids.h).
AX_EXPORT int H5VLARRAYappend_records(hid_t dataset_id, hid_t type_id, int nobjects,
                                      hsize_t nrecords, const void* data);

// Replaces row nrow by {nobjects, data}; the row count does not change. 1 or -1. HDF5 gives
// back the stored object of the old value through its heap id, which must be sound first
// (heap_ids.h): a damaged file fails the write.
AX_EXPORT int H5VLARRAYmodify_records(hid_t dataset_id, hid_t type_id, hsize_t nrow,
                                      int nobjects, const void* data);

// Row count of the dataset and the byte order of the rows' base type ("little", "big",
// "irrelevant"; the buffer holds at least 12 bytes). 0 or -1.
AX_EXPORT herr_t H5VLARRAYget_info(hid_t dataset_id, hid_t type_id, hsize_t* nrecords,
                                   char* byteorder);

#ifdef __cplusplus
}
#endif
