// HDF5 filter 32026: every chunk is stored as a one-chunk Blosc2 frame or, when the chunk has
// 2 to 8 dimensions and its bytes are exactly one chunk of elements, as a B2ND frame that
// keeps the chunk's shape (so slices can later be read without the whole pipeline).
//
// Here: the filter's callbacks, which HDF5 calls. Writing frames is in blosc2_frame_write.cpp
// (and, after a thread's first frame, in blosc2_frame_kit.cpp), reading them in
// blosc2_frame_read.cpp, their checks in blosc2_frame_checks.cpp, the
// decoding of blocks in blosc2_block_decode.cpp, the kept decoding contexts in
// blosc2_scratch.cpp and the block geometry in blosc2_geometry.cpp.
#include "blosc2_filter.h"

#include <climits>
#include <mutex>

#include "blosc2_adapter.hpp"

using namespace ax::blosc2;

extern "C" {

void blosc2_filter_init(void) {
  static std::once_flag once;
  std::call_once(once, [] { blosc2_init(); });
}

int register_blosc2(char** version, char** date) {
  H5Z_class2_t cls = {H5Z_CLASS_T_VERS, (H5Z_filter_t)FILTER_BLOSC2, 1, 1, "blosc2", nullptr,
                      (H5Z_set_local_func_t)blosc2_set_local, (H5Z_func_t)blosc2_filter_function};
  if (ax_filter_register(&cls, BLOSC2_VERSION_STRING, BLOSC2_VERSION_DATE, version, date) < 0)
    AX_FILTER_PUSH("register_blosc2", H5E_CANTREGISTER, "Can't register Blosc2 filter");
  return 1;
}

herr_t blosc2_set_local(hid_t dcpl, hid_t type, hid_t) {
  ax_filter_local local;
  int rc = ax_filter_read_local(dcpl, type, FILTER_BLOSC2, kMaxValues, &local);
  if (rc == -2) AX_FILTER_PUSH("blosc2_set_local", H5E_CALLBACK, "Chunk rank exceeds HDF5 limit");
  if (rc < 0) return -1;
  unsigned* values = local.values;
  size_t n = local.nvalues;
  int rank = local.rank;
  values[0] = 1;
  values[2] = (unsigned)local.basesize;
  values[3] = local.chunk_bytes;
  if (rank >= 2 && rank <= kB2ndMaxDim) {
    if (n <= 4) {
      values[4] = 5;
      values[5] = 1;
      values[6] = 0;
    } else if (n == 5) {
      values[5] = 1;
      values[6] = 0;
    } else if (n == 6) {
      values[6] = 0;
    }
    values[7] = (unsigned)rank;
    for (int i = 0; i < rank; i++) values[8 + i] = (unsigned)local.chunk[i];
    n = 8 + (size_t)rank;
  } else if (rank > kB2ndMaxDim) {
    AX_BLOSC_TRACE("warning", "Chunk rank %d exceeds B2ND build limit %d, using plain Blosc2 instead", rank,
                   kB2ndMaxDim);
  }
  if (H5Pmodify_filter(dcpl, FILTER_BLOSC2, local.flags, n, values) < 0) return -1;
  return 1;
}

size_t blosc2_filter_function(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                              size_t* buf_size, void** buf) {
  if (cd_nelmts < 4) {
    AX_FAIL("Too few filter parameters for B2ND: %d", (int)cd_nelmts);
    return 0;
  }
  ChunkGeometry g;
  if (cd_nelmts >= 8) {
    int rank = (int)cd_values[7];
    if (rank < 2) {
      AX_FAIL("Chunk rank %d (filter value) is too small for B2ND", rank);
      return 0;
    }
    if (rank > kB2ndMaxDim) {
      AX_FAIL("Chunk rank %d (filter value) exceeds B2ND build limit %d", rank, kB2ndMaxDim);
      return 0;
    }
    if (cd_nelmts < 8 + (size_t)rank) {
      AX_FAIL("Too few dimensions for B2ND in filter values (%d/%d)", (int)(cd_nelmts - 8), rank);
      return 0;
    }
    g.rank = rank;
    uint64_t size = cd_values[2];
    bool fits = true;
    for (int i = 0; i < rank; i++) {
      g.shape[i] = (int32_t)cd_values[8 + i];
      // An extent outside Blosc2's signed range cannot describe a B2ND chunk.
      fits = fits && cd_values[8 + i] >= 1 && cd_values[8 + i] <= (unsigned)INT32_MAX &&
             mul_u64(size, cd_values[8 + i], &size);
    }
    g.data_size = fits ? size : 0;
  }
  blosc2_filter_init();
  if (flags & H5Z_FLAG_REVERSE) return decompress(cd_values, g, nbytes, buf_size, buf);
  return compress(cd_nelmts, cd_values, g, nbytes, buf_size, buf);
}

}  // extern "C"
