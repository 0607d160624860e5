// HDF5 filter 32001 "blosc" over c-blosc 1.x. Plain functions: no interpreter objects,
// failures are reported on HDF5's error stack and by the result. Usable without blosc.h,
// so it can sit beside blosc2.h.
#pragma once
#include <hdf5.h>
#include <stddef.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FILTER_BLOSC 32001

// Registers the filter with HDF5 and hands out malloc'ed copies of the Blosc version and
// date this adapter was built against (when both pointers are given). Always 1.
AX_EXPORT int register_blosc(char** version, char** date);

// HDF5's set-local callback: completes the client values at dataset creation. 1 or -1.
AX_EXPORT herr_t blosc_set_local(hid_t dcpl, hid_t type, hid_t space);

// HDF5's filter callback: one chunk to or from a single Blosc buffer.
AX_EXPORT size_t blosc_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                              size_t* buf_size, void** buf);

#ifdef __cplusplus
}
#endif
