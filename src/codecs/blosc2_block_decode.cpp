// Decoding the blocks of a B2ND chunk that meet a box, one at a time, into their places in
// an array.
#include <algorithm>

#include "blosc2_adapter.hpp"

using ax::blosc2::kB2ndMaxDim;

extern "C" {

int ax_b2nd_decode_box(blosc2_context* dctx, const uint8_t* chunk, int32_t cbytes, const ax_b2nd_blocks* g,
                       const int64_t* lo, const int64_t* hi, uint8_t* blockbuf, void* dst, const int64_t* dst_shape,
                       const int64_t* dst_origin, int (*fetch)(void* arg, int64_t n), void* arg) {
  const int rank = g->ndim;
  if (rank < 1 || rank > kB2ndMaxDim || ax_blosc2_chunk_delta_coded(chunk)) return 0;
  // The blocks met, in row-major order.
  int64_t first[kB2ndMaxDim], count[kB2ndMaxDim], idx[kB2ndMaxDim] = {};
  int64_t total = 1;
  for (int i = 0; i < rank; i++) {
    if (lo[i] >= hi[i]) return 1;  // an empty box
    first[i] = lo[i] / g->block[i];
    count[i] = (hi[i] - 1) / g->block[i] - first[i] + 1;
    total *= count[i];
  }
  // The last block of a chunk that is not padded to whole blocks (a plain Blosc2 chunk) holds
  // only the bytes left.
  const int64_t nbytes = ax_chunk_le32(chunk + BLOSC2_CHUNK_NBYTES);
  const int64_t unit = g->block_units > 0 ? g->blocksize / g->block_units : 0;
  if (unit <= 0 || g->blocksize % unit != 0) return 0;
  for (int64_t n = 0; n < total; n++) {
    int64_t bindex = 0, src_start[kB2ndMaxDim], src_stop[kB2ndMaxDim], dst_start[kB2ndMaxDim];
    for (int i = 0; i < rank; i++) {
      int64_t b = first[i] + idx[i];
      bindex = bindex * g->nblocks[i] + b;
      int64_t origin = b * g->block[i];
      int64_t a = std::max(lo[i], origin), z = std::min(hi[i], origin + g->block[i]);
      src_start[i] = a - origin;
      src_stop[i] = z - origin;
      dst_start[i] = a - dst_origin[i];
    }
    const int64_t bbytes = std::min<int64_t>(g->blocksize, nbytes - bindex * g->blocksize);
    if (bbytes <= 0 || bbytes % unit != 0) return 0;
    // A whole block of a one-dimensional box decodes straight into its place.
    const bool straight = rank == 1 && src_start[0] == 0 && src_stop[0] * g->itemsize == bbytes;
    uint8_t* out = straight ? static_cast<uint8_t*>(dst) + dst_start[0] * g->itemsize : blockbuf;
    if ((fetch && fetch(arg, n) != 0) ||
        blosc2_getitem_ctx(dctx, chunk, cbytes, (int)(bindex * g->block_units), (int)(bbytes / unit), out,
                           (int32_t)bbytes) != bbytes ||
        (!straight && b2nd_copy_buffer2((int8_t)rank, g->itemsize, blockbuf, g->block, src_start, src_stop, dst,
                                        dst_shape, dst_start) != BLOSC2_ERROR_SUCCESS))
      return 0;
    for (int i = rank - 1; i >= 0; i--) {
      if (++idx[i] < count[i]) break;
      idx[i] = 0;
    }
  }
  return 1;
}

}  // extern "C"
