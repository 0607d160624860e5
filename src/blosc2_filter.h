// HDF5 filter 32026 "blosc2" and the Blosc2 block geometry it uses. Plain functions: no
// interpreter objects, failures are reported on HDF5's error stack and by the result.
// Usable without blosc2.h, so it can sit beside blosc.h.
#pragma once
#include <hdf5.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AX_BLOSC2_API __attribute__((visibility("default")))
#define FILTER_BLOSC2 32026

// Registers the filter with HDF5 and hands out malloc'ed copies of the Blosc2 version and
// date this adapter was built against (when both pointers are given). Always 1.
AX_BLOSC2_API int register_blosc2(char** version, char** date);

// HDF5's set-local callback: completes the client values at dataset creation. 1 or -1.
AX_BLOSC2_API herr_t blosc2_set_local(hid_t dcpl, hid_t type, hid_t space);

// HDF5's filter callback: one chunk to or from a Blosc2 or B2ND frame.
AX_BLOSC2_API size_t blosc2_filter_function(unsigned flags, size_t cd_nelmts, const unsigned cd_values[],
                                            size_t nbytes, size_t* buf_size, void** buf);

// Block size (bytes) that Blosc2 picks for such a chunk, or -1. A negative compressor code
// stands for BloscLZ.
AX_BLOSC2_API int32_t compute_blosc2_blocksize(int32_t chunksize, int32_t typesize, int32_t clevel,
                                               int32_t compcode);

// Grows a B2ND block shape (rank entries written to blockshape) towards blocksize bytes,
// last dimension first; returns its size in bytes.
AX_BLOSC2_API int32_t compute_b2nd_block_shape(size_t blocksize, size_t typesize, int rank,
                                               const int32_t* chunkshape, int32_t* blockshape);

// Blosc2's process-wide start; repeated calls do nothing. Never undone.
AX_BLOSC2_API void blosc2_filter_init(void);

#ifdef __cplusplus
}
#endif
