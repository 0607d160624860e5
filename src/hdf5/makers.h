// Makers of the array datasets: each builds the creation property list (time tracking,
// chunking, fill value, maximum shape, filter pipeline), creates the dataset, optionally
// writes its first data and returns the open dataset, or -1. Plain functions: no
// interpreter objects; the caller keeps every array and text it passes.
#pragma once
#include <hdf5.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Chunked (or, without chunk shape, plain) homogeneous array. For "blosc2" a block size of 0
// asks Blosc2 for one suited to the chunk.
AX_EXPORT hid_t H5ARRAYOmake(hid_t loc_id, const char* name, const char* obversion, int rank,
                             const hsize_t* dims, int extdim, hid_t type_id, const hsize_t* dims_chunk,
                             int blocksize, const void* fill_data, int compress, const char* complib,
                             int shuffle, int fletcher32, hbool_t track_times, const void* data);

// Plain homogeneous array (the same without a Blosc2 block size).
AX_EXPORT hid_t H5ARRAYmake(hid_t loc_id, const char* name, const char* obversion, int rank,
                            const hsize_t* dims, int extdim, hid_t type_id, const hsize_t* dims_chunk,
                            const void* fill_data, int compress, const char* complib, int shuffle,
                            int fletcher32, hbool_t track_times, const void* data);

// Array of variable-length rows of atoms (atom rank and shape over type_id), chunked by
// rows_per_chunk; with data, one row holding one atom is written.
AX_EXPORT hid_t H5VLARRAYmake(hid_t loc_id, const char* name, const char* obversion, int rank,
                              const hsize_t* dims, hid_t type_id, hsize_t rows_per_chunk, const void* unused,
                              int compress, const char* complib, int shuffle, int fletcher32,
                              hbool_t track_times, const void* data);

#ifdef __cplusplus
}
#endif
