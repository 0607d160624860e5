// Reading a chunk back out of the frame the filter stored, a B2ND or a plain Blosc2 frame,
// every size the frame and its chunk record checked against what the dataset's chunks are.
#include <algorithm>
#include <climits>
#include <cstring>

#include "blosc2_adapter.hpp"

namespace ax::blosc2 {

namespace {

// What a chunk of this dataset must be. What its header records: the item size (a header
// counts items wider than 255 bytes as single bytes) and, for the chunks of a B2ND array,
// the padded chunk's bytes and a block's bytes. Where it lies in a frame of one stored
// chunk: right after the frame's header. 0 or null: not known. Blosc2 decodes by the
// header alone and finds a chunk by the frame's index, so a damaged size or index would
// give other bytes than were stored, without any error.
struct ChunkSizes {
  uint64_t unit = 0;
  uint64_t nbytes = 0;
  uint64_t blocksize = 0;
  const uint8_t* place = nullptr;
};

// Where the chunk of a one-chunk frame that stores it lies (see ChunkSizes), or null. A
// frame whose chunk is one repeated value keeps it only in its index.
const uint8_t* single_chunk_place(const blosc2_schunk* sc, const uint8_t* frame, size_t frame_len) {
  const uint8_t* chunk = nullptr;
  int32_t cbytes = 0;
  if (sc->nchunks != 1 || !ax_blosc2_frame_single_chunk(frame, frame_len, &chunk, &cbytes)) return nullptr;
  return chunk;
}

uint64_t header_unit(uint64_t typesize) { return typesize > BLOSC_MAX_TYPESIZE ? 1 : typesize; }

// A chunk that Blosc2 hands out of a frame without a copy must lie within the stored bytes
// (frame_len of them at `frame`): its offset and length come from the file.
bool chunk_usable(const uint8_t* chunk, int cbytes, bool copied, const uint8_t* frame, size_t frame_len,
                  const ChunkSizes& want) {
  if (!copied && (chunk < frame || (size_t)(chunk - frame) > frame_len || cbytes < 0 ||
                  (size_t)cbytes > frame_len - (size_t)(chunk - frame)))
    return false;
  if (ax_blosc2_chunk_usable(chunk, cbytes) == 0) return false;
  if (want.place && (copied || chunk != want.place)) return false;
  return (want.unit == 0 || chunk[BLOSC2_CHUNK_TYPESIZE] == want.unit) &&
         (want.nbytes == 0 || ax_chunk_le32(chunk + BLOSC2_CHUNK_NBYTES) == want.nbytes) &&
         (want.blocksize == 0 || ax_chunk_le32(chunk + BLOSC2_CHUNK_BLOCKSIZE) == want.blocksize);
}

// Every chunk of a super-chunk passes chunk_usable.
bool chunks_usable(blosc2_schunk* sc, const uint8_t* frame, size_t frame_len, const ChunkSizes& want) {
  for (int64_t i = 0; i < sc->nchunks; i++) {
    uint8_t* chunk = nullptr;
    bool owned = false;
    int cbytes = blosc2_schunk_get_chunk(sc, i, &chunk, &owned);
    bool ok = cbytes > 0 && chunk_usable(chunk, cbytes, owned, frame, frame_len, want);
    if (owned) free(chunk);
    if (!ok) return false;
  }
  return true;
}

// Decodes the one chunk of a B2ND frame that covers its whole array straight into `out`
// (out_size bytes, the array's row-major items): in one go when its blocks are already in
// row-major order, else one block at a time, each copied into place while it is still in
// cache. No padded copy of the chunk is made. `sizes`: what the caller already required of
// the chunk. True when done; false when the frame is not laid out so (B2ND then extracts it
// as it would any other).
bool decode_whole_chunk(blosc2_schunk* sc, const ax_b2nd_meta& m, const uint8_t* frame, size_t frame_len,
                        const ChunkSizes& sizes, uint8_t* out, size_t out_size) {
  if (sc->nchunks != 1 || out_size == 0) return false;
  ax_b2nd_blocks g{};
  g.ndim = m.ndim;
  g.itemsize = sc->typesize;
  int64_t lo[kB2ndMaxDim] = {};
  for (int i = 0; i < m.ndim; i++) {
    if (m.chunkshape[i] != m.shape[i]) return false;
    g.shape[i] = m.shape[i];
    g.block[i] = m.blockshape[i];
    g.nblocks[i] = (g.shape[i] + g.block[i] - 1) / g.block[i];
  }
  uint8_t* chunk = nullptr;
  bool owned = false;
  int cbytes = blosc2_schunk_get_chunk(sc, 0, &chunk, &owned);
  int32_t nbytes = 0;
  uint64_t padded = 0, block_bytes = 0;
  bool ok = cbytes > 0 && chunk_usable(chunk, cbytes, owned, frame, frame_len, sizes) &&
            blosc2_cbuffer_sizes(chunk, &nbytes, nullptr, &g.blocksize) >= 0 &&
            mul_u64(m.padded_items, (uint64_t)g.itemsize, &padded) && padded == (uint64_t)nbytes &&
            mul_u64(m.block_items, (uint64_t)g.itemsize, &block_bytes) && block_bytes == (uint64_t)g.blocksize &&
            g.blocksize > 0 && g.blocksize % chunk[BLOSC2_CHUNK_TYPESIZE] == 0;
  if (!ok) {
    if (owned) free(chunk);
    return false;
  }
  g.block_units = g.blocksize / chunk[BLOSC2_CHUNK_TYPESIZE];
  const bool direct = blocks_are_rows(m.ndim, m.chunkshape, m.blockshape) && padded == out_size;
  AxBlosc2Scratch scratch(g.blocksize, direct ? 0 : (size_t)g.blocksize);
  ok = (bool)scratch;
  if (ok && direct)
    ok = blosc2_decompress_ctx(scratch.dctx(), chunk, cbytes, out, (int32_t)out_size) == (int)out_size;
  else if (ok)
    ok = ax_b2nd_decode_box(scratch.dctx(), chunk, cbytes, &g, lo, g.shape, scratch.buf(), out, g.shape, lo, nullptr,
                            nullptr) != 0;
  if (owned) free(chunk);
  return ok;
}

size_t decompress_b2nd(const unsigned cd[], const ChunkGeometry& g, blosc2_schunk* sc, size_t nbytes,
                       size_t* buf_size, void** buf) {
  if (g.rank < 0)
    AX_BLOSC_TRACE("warning",
                   "Auxiliary Blosc2 filter values contain no chunk rank/shape, some checks on B2ND arrays "
                   "will be disabled");
  auto fail_sc = [&]() -> size_t {
    blosc2_schunk_free(sc);
    return 0;
  };
  int idx = blosc2_meta_exists(sc, "b2nd");
  if (idx < 0) idx = blosc2_meta_exists(sc, "caterva");
  const blosc2_metalayer* meta = idx >= 0 ? sc->metalayers[idx] : nullptr;
  ax_b2nd_meta m;
  if (!meta || !meta->content || meta->content_len < 0 ||
      !ax_b2nd_read_meta(meta->content, (size_t)meta->content_len, &m)) {
    AX_FAIL("Cannot create B2ND array from super-chunk");
    return fail_sc();
  }
  // Frames of items wider than 255 bytes written without the real item size say 1, and
  // their blocks then hold more bytes than the blocks of 1-byte items: the filter's type
  // size is the one their blocks are made of.
  uint64_t block_bytes = 0;
  if (sc->typesize == 1 && cd[2] > BLOSC_MAX_TYPESIZE && cd[2] <= (unsigned)INT32_MAX &&
      mul_u64(cd[2], m.block_items, &block_bytes) && sc->blocksize > 0 && (uint64_t)sc->blocksize == block_bytes)
    sc->typesize = (int32_t)cd[2];
  // Blosc2 allocates a whole padded chunk per chunk.
  uint64_t padded_bytes = 0;
  if (sc->typesize <= 0 || !mul_u64(m.padded_items, (uint64_t)sc->typesize, &padded_bytes) ||
      padded_bytes == 0 || padded_bytes > (uint64_t)BLOSC2_MAX_BUFFERSIZE) {
    AX_FAIL("Cannot create B2ND array from super-chunk");
    return fail_sc();
  }
  // The array is checked against the filter values and the chunk buffer on its metadata,
  // before Blosc2 builds anything from it.
  if (g.rank >= 0 && m.ndim != g.rank) {
    AX_FAIL("B2ND array rank (%hhd) != filter rank (%d)", (signed char)m.ndim, g.rank);
    return fail_sc();
  }
  uint64_t items = 1;
  uint64_t nchunks = 1;
  bool fits = true;
  for (int i = 0; i < m.ndim; i++) {
    if (g.rank >= 0 && m.shape[i] != g.shape[i]) {
      AX_FAIL("B2ND array shape[%d] (%ld) != filter chunkshape[%d] (%d)", i, (long)m.shape[i], i, g.shape[i]);
      return fail_sc();
    }
    fits = fits && mul_u64(items, (uint64_t)m.shape[i], &items) &&
           mul_u64(nchunks, (uint64_t)((m.shape[i] + m.chunkshape[i] - 1) / m.chunkshape[i]), &nchunks);
  }
  // The frame's items must be the chunk's: bytes of items of another size would be decoded
  // as if they were the chunk's own.
  if (sc->typesize <= 0 || (uint64_t)sc->typesize != cd[2]) {
    AX_FAIL("Cannot decompress B2ND array into buffer");
    return fail_sc();
  }
  // Blosc2 sizes its chunk index from the frame's own count: it must be the array's.
  ChunkSizes sizes;
  sizes.unit = header_unit((uint64_t)sc->typesize);
  sizes.nbytes = padded_bytes;
  fits = fits && mul_u64(m.block_items, (uint64_t)sc->typesize, &sizes.blocksize);
  sizes.place = single_chunk_place(sc, (const uint8_t*)*buf, nbytes);
  if (!fits || (uint64_t)sc->nchunks != nchunks || !chunks_usable(sc, (const uint8_t*)*buf, nbytes, sizes)) {
    AX_FAIL("Cannot create B2ND array from super-chunk");
    return fail_sc();
  }
  // The bytes written are the frame's own element size times its element count: exactly
  // the chunk, or HDF5 would take bytes the frame never held.
  uint64_t written = 0;
  size_t out_size = cd[3];
  if (!mul_u64(items, (uint64_t)sc->typesize, &written) || written != out_size) {
    AX_FAIL("Cannot decompress B2ND array into buffer");
    return fail_sc();
  }
  b2nd_array_t* array = nullptr;
  if (b2nd_from_schunk(sc, &array) < 0 || !array) {
    AX_FAIL("Cannot create B2ND array from super-chunk");
    return fail_sc();
  }
  // From here on the array owns the super-chunk.
  bool same = array->ndim == m.ndim;
  for (int i = 0; same && i < m.ndim; i++) same = array->shape[i] == m.shape[i];
  if (!same) {
    AX_FAIL("Cannot create B2ND array from super-chunk");
    b2nd_free(array);
    return 0;
  }
  int64_t start[B2ND_MAX_DIM] = {0};
  int64_t stop[B2ND_MAX_DIM];
  for (int i = 0; i < m.ndim; i++) stop[i] = m.shape[i];
  void* out = malloc(out_size ? out_size : 1);
  if (!out) {
    AX_FAIL("Cannot allocate decompression buffer");
    b2nd_free(array);
    return 0;
  }
  int rc = decode_whole_chunk(sc, m, (const uint8_t*)*buf, nbytes, sizes, (uint8_t*)out, out_size)
               ? 0
               : b2nd_get_slice_cbuffer(array, start, stop, out, stop, (int64_t)out_size);
  b2nd_free(array);
  if (rc < 0) {
    free(out);
    AX_FAIL("Cannot decompress B2ND array into buffer");
    return 0;
  }
  return hand_over(out, out_size, (size_t)written, buf_size, buf);
}

size_t decompress_frame(const unsigned cd[], blosc2_schunk* sc, size_t nbytes, size_t* buf_size, void** buf) {
  uint8_t* chunk = nullptr;
  bool chunk_owned = false;
  blosc2_context* dctx = nullptr;
  void* out = nullptr;
  int n = 0;
  int32_t out_size = 0;
  // A frame of this filter holds exactly one chunk; the count comes from the file.
  int32_t blocksize = 0;
  int cbytes = sc->nchunks == 1 ? blosc2_schunk_get_chunk(sc, 0, &chunk, &chunk_owned) : -1;
  ChunkSizes sizes;
  sizes.unit = header_unit(cd[2]);
  sizes.place = single_chunk_place(sc, (const uint8_t*)*buf, nbytes);
  if (cbytes < BLOSC_MIN_HEADER_LENGTH || !chunk_usable(chunk, cbytes, chunk_owned, (const uint8_t*)*buf, nbytes, sizes) ||
      blosc2_cbuffer_sizes(chunk, &out_size, nullptr, &blocksize) < 0 || out_size < 0) {
    AX_FAIL("Cannot get chunk from super-chunk");
  } else if (!ax_filter_chunk_length((unsigned long long)out_size, cd[3])) {
    AX_FAIL(AX_FILTER_LENGTH_REFUSAL, "Cannot decompress chunk into buffer", (unsigned long long)out_size, cd[3],
            "Blosc2");
  } else if (!(out = malloc(out_size ? (size_t)out_size : 1))) {
    AX_FAIL("Cannot allocate decompression buffer");
  } else {
    {
      // The thread's kept context first; only when that fails, one with the frame's
      // super-chunk attached, as Blosc2 would decode it on its own.
      AxBlosc2Scratch scratch(blocksize, 0);
      n = scratch ? blosc2_decompress_ctx(scratch.dctx(), chunk, cbytes, out, out_size) : -1;
    }
    if (n <= 0 || n != out_size) {
      blosc2_dparams dp = BLOSC2_DPARAMS_DEFAULTS;
      dp.schunk = sc;
      dctx = blosc2_create_dctx(dp);
      n = dctx ? blosc2_decompress_ctx(dctx, chunk, cbytes, out, out_size) : -1;
    }
    if (n <= 0 || n != out_size) {
      AX_FAIL("Cannot decompress chunk into buffer");
      n = 0;
    }
  }
  // Everything that reads HDF5's buffer goes before the buffer is handed back.
  if (dctx) blosc2_free_ctx(dctx);
  if (chunk_owned) free(chunk);
  blosc2_schunk_free(sc);
  if (n <= 0) {
    free(out);
    return 0;
  }
  return hand_over(out, (size_t)out_size, (size_t)n, buf_size, buf);
}

}  // namespace

size_t decompress(const unsigned cd[], const ChunkGeometry& g, size_t nbytes, size_t* buf_size, void** buf) {
  // Opened in place; the super-chunk must never free HDF5's buffer.
  blosc2_schunk* sc = nbytes <= (size_t)INT64_MAX
      ? blosc2_schunk_from_buffer((uint8_t*)*buf, (int64_t)nbytes, false)
      : nullptr;
  if (!sc) {
    AX_FAIL("Cannot get super-chunk from buffer");
    return 0;
  }
  blosc2_schunk_avoid_cframe_free(sc, true);
  if (blosc2_meta_exists(sc, "b2nd") >= 0 || blosc2_meta_exists(sc, "caterva") >= 0)
    return decompress_b2nd(cd, g, sc, nbytes, buf_size, buf);
  return decompress_frame(cd, sc, nbytes, buf_size, buf);
}

}  // namespace ax::blosc2
