// The block size Blosc2 picks for a chunk, and the B2ND block shape grown towards it.
#include <cstdio>

#include "blosc2_adapter.hpp"

using namespace ax::blosc2;

extern "C" {

int32_t compute_blosc2_blocksize(int32_t chunksize, int32_t typesize, int32_t clevel, int32_t compcode) {
  blosc2_cparams cp = make_cparams(compcode < 0 ? (uint8_t)BLOSC_BLOSCLZ : (uint8_t)compcode, (uint8_t)clevel,
                                   typesize, BLOSC_SHUFFLE, 0);
  // Only the header of an all-zero chunk is built: it records the block size Blosc2 chose.
  uint8_t header[BLOSC_EXTENDED_HEADER_LENGTH];
  if (blosc2_chunk_zeros(cp, chunksize, header, (int32_t)sizeof header) < 0) {
    AX_BLOSC_TRACE("error", "Failed to create zeroed chunk for blocksize computation");
    return -1;
  }
  int32_t blocksize = -1;
  if (blosc2_cbuffer_sizes(header, nullptr, nullptr, &blocksize) < 0) {
    AX_BLOSC_TRACE("error", "Failed to get chunk sizes for blocksize computation");
    return -1;
  }
  return blocksize;
}

// Starts each dimension at 2, or 1 where the chunk's extent is 1, then passes repeatedly from the
// last dimension to the first, growing a dimension whenever the item count stays within the
// target, and stops after a pass that changes nothing. For example, typesize 4, blocksize 64
// (target 16) and chunkshape {10,3} go {2,2} to {2,3} (n 6) to {4,3} (n 12); doubling again would
// pass 16, so 48 bytes are returned.
int32_t compute_b2nd_block_shape(size_t blocksize, size_t typesize, int rank, const int32_t* chunkshape,
                                 int32_t* blockshape) {
  uint64_t target = typesize ? (uint64_t)blocksize / typesize : 0;
  uint64_t n = 1;
  for (int i = 0; i < rank; i++) {
    blockshape[i] = chunkshape[i] != 1 ? 2 : 1;
    n *= (uint64_t)blockshape[i];
  }
  // The starting shape is kept even when it already holds more items than the target.
  if (n > target)
    AX_BLOSC_TRACE("info", "Target block size is too small (%lu items), raising to %lu items",
                   (unsigned long)target, (unsigned long)n);
  while (n < target) {
    bool changed = false;
    for (int i = rank - 1; i >= 0; i--) {
      int64_t b = blockshape[i];
      int64_t c = chunkshape[i];
      if (c >= 2 * b) {
        // Doubling only when n is at most half the target keeps n within the target.
        if (n <= target / 2) {
          blockshape[i] = (int32_t)(2 * b);
          n *= 2;
          changed = true;
        }
      } else if (b < c) {
        // Less than double the block remains, so the dimension jumps to the chunk's full extent,
        // which is kept only when the new count still fits.
        uint64_t m;
        if (mul_u64(n / (uint64_t)b, (uint64_t)c, &m) && m <= target) {
          blockshape[i] = (int32_t)c;
          n = m;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  return (int32_t)((uint32_t)typesize * (uint32_t)n);
}

}  // extern "C"
