// HDF5 filter 32026: every chunk is stored as a one-chunk Blosc2 frame or, when the chunk has
// 2 to 8 dimensions and its bytes are exactly one chunk of elements, as a B2ND frame that
// keeps the chunk's shape (so slices can later be read without the whole pipeline).
#include "blosc2_filter.h"

#include <b2nd.h>
#include <blosc2.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "filters.h"

namespace {

constexpr char kSource[] = "src/blosc2_filter.cpp";
constexpr int kB2ndMaxDim = AX_B2ND_MAX_DIM;
static_assert(kB2ndMaxDim <= B2ND_MAX_DIM, "B2ND build limit below the file format's rank limit");
constexpr int kMaxValues = 8 + kB2ndMaxDim;
static_assert(kMaxValues <= AX_FILTER_MAX_VALUES);

#define AX_FAIL(...) AX_FILTER_PUSH("blosc2_filter", H5E_CALLBACK, __VA_ARGS__)

// A name for a compressor code even when the library knows none.
const char* codec_name(int code) {
  const char* name = nullptr;
  blosc2_compcode_to_compname(code, &name);
  return name ? name : "unknown";
}

blosc2_cparams make_cparams(uint8_t compcode, uint8_t clevel, int32_t typesize, uint8_t shuffle,
                            int32_t blocksize) {
  blosc2_cparams cp;
  memset(&cp, 0, sizeof cp);
  cp.compcode = compcode;
  cp.clevel = clevel;
  cp.typesize = typesize;
  cp.nthreads = 1;
  cp.blocksize = blocksize;
  cp.splitmode = BLOSC_FORWARD_COMPAT_SPLIT;
  cp.filters[BLOSC2_MAX_FILTERS - 1] = shuffle;
  return cp;
}

// Hands a frame over to HDF5 in place of its buffer.
size_t hand_over(void* out, size_t out_size, size_t result, size_t* buf_size, void** buf) {
  free(*buf);
  *buf = out;
  *buf_size = out_size;
  return result;
}

// Shape of the chunk as the client values give it (positions 7 onwards).
struct ChunkGeometry {
  int rank = -1;                      // -1: the values carry no shape
  int32_t shape[kB2ndMaxDim] = {};
  uint64_t data_size = 0;             // type size x elements; 0 when it does not fit 64 bits
};

bool mul_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// A chunk's header keeps the item size in one byte, so Blosc2 compresses wider items as
// bytes and its frame's header then says 1: an array rebuilt from that frame takes 1-byte
// items, whose blocks no longer match the stored ones. The frame must name the real size.
bool record_typesize(uint8_t* frame, int64_t len, int32_t typesize) {
  if (typesize <= BLOSC_MAX_TYPESIZE) return true;
  if (len < AX_FRAME_TYPESIZE + 5 || frame[AX_FRAME_TYPESIZE] != 0xd2) return false;
  for (int i = 0; i < 4; i++) frame[AX_FRAME_TYPESIZE + 1 + i] = (uint8_t)((uint32_t)typesize >> (24 - 8 * i));
  return true;
}

size_t compress_b2nd(const unsigned cd[], const ChunkGeometry& g, blosc2_cparams cp, size_t nbytes,
                     size_t* buf_size, void** buf) {
  int32_t typesize = cp.typesize;
  int32_t target = cp.blocksize;
  if (target == 0) {
    target = compute_blosc2_blocksize((int32_t)cd[3], typesize, cp.clevel, cp.compcode);
    if (target < 0) {
      AX_FAIL("Failed to compute suggested blocksize");
      return 0;
    }
  }
  int32_t blockshape[kB2ndMaxDim];
  int64_t shape[kB2ndMaxDim];
  for (int i = 0; i < g.rank; i++) shape[i] = g.shape[i];
  cp.blocksize = compute_b2nd_block_shape((size_t)target, (size_t)typesize, g.rank, g.shape, blockshape);
  blosc2_storage storage = {false, nullptr, &cp, nullptr, nullptr};
  char dtype[32];
  snprintf(dtype, sizeof dtype, "|V%zd", (ssize_t)typesize);
  b2nd_context_t* ctx = cp.blocksize > 0
      ? b2nd_create_ctx(&storage, (int8_t)g.rank, shape, g.shape, blockshape, dtype, DTYPE_NUMPY_FORMAT, nullptr, 0)
      : nullptr;
  if (!ctx) {
    AX_FAIL("Cannot create B2ND context");
    return 0;
  }
  b2nd_array_t* array = nullptr;
  uint8_t* frame = nullptr;
  int64_t frame_len = 0;
  bool owned = false;
  size_t result = 0;
  // A failed step fails the whole call: HDF5 then stores the chunk unfiltered, never an
  // empty or partial frame.
  if (b2nd_from_cbuffer(ctx, &array, *buf, (int64_t)nbytes) < 0) {
    AX_FAIL("Cannot compress buffer into B2ND array");
  } else if (b2nd_to_cframe(array, &frame, &frame_len, &owned) < 0 || !owned || frame_len <= 0 ||
             !record_typesize(frame, frame_len, typesize)) {
    if (owned) free(frame);
    AX_FAIL("Cannot convert B2ND array to buffer");
  } else {
    result = hand_over(frame, (size_t)frame_len, (size_t)frame_len, buf_size, buf);
  }
  if (array) b2nd_free(array);
  b2nd_free_ctx(ctx);
  return result;
}

size_t compress_frame(blosc2_cparams cp, size_t nbytes, size_t* buf_size, void** buf) {
  blosc2_storage storage = {false, nullptr, &cp, nullptr, nullptr};
  blosc2_schunk* sc = blosc2_schunk_new(&storage);
  if (!sc) {
    AX_FAIL("Cannot create a super-chunk");
    return 0;
  }
  size_t result = 0;
  uint8_t* frame = nullptr;
  bool owned = false;
  if (nbytes > (size_t)BLOSC2_MAX_BUFFERSIZE ||
      blosc2_schunk_append_buffer(sc, *buf, (int32_t)nbytes) < 0) {
    AX_FAIL("Cannot append buffer to super-chunk");
  } else {
    int64_t len = blosc2_schunk_to_buffer(sc, &frame, &owned);
    if (len <= 0 || !owned) {
      if (len >= 0 && owned) free(frame);
      AX_FAIL("Cannot convert super-chunk to buffer");
    } else {
      result = hand_over(frame, (size_t)len, (size_t)len, buf_size, buf);
    }
  }
  blosc2_schunk_free(sc);
  return result;
}

size_t compress(size_t cd_nelmts, const unsigned cd[], const ChunkGeometry& g, size_t nbytes,
                size_t* buf_size, void** buf) {
  if (cd_nelmts < 6) {
    AX_FAIL("Too few filter parameters for Blosc2 compression: %d", (int)cd_nelmts);
    return 0;
  }
  unsigned compcode = cd_nelmts >= 7 ? cd[6] : 0;
  if (cd_nelmts >= 7) {
    const char* name = nullptr;
    if (compcode > 255 || blosc2_compcode_to_compname((int)compcode, &name) < 0) {
      AX_FAIL("this Blosc2 library does not have support for the '%s' compressor, but only for: %s",
              name ? name : codec_name((int)compcode), blosc2_list_compressors());
      return 0;
    }
  }
  // 0 and values that do not fit Blosc2's signed field both mean: let Blosc2 choose.
  int32_t blocksize = cd[1] > (unsigned)INT32_MAX ? 0 : (int32_t)cd[1];
  // Blosc2 divides by the item size: a pipeline without a usable one is damaged.
  if (cd[2] == 0 || cd[2] > (unsigned)INT32_MAX) {
    AX_FAIL("Blosc2 compression error: the filter values give an item size of %u", cd[2]);
    return 0;
  }
  int32_t typesize = (int32_t)cd[2];
  blosc2_cparams cp = make_cparams((uint8_t)compcode, (uint8_t)cd[4], typesize, (uint8_t)cd[5], blocksize);
  if (g.rank >= 2) {
    // Another filter before this one (a checksum) changes the length: then the bytes are
    // no longer a chunk of elements and only a plain frame fits.
    if (typesize > 0 && nbytes > 0 && g.data_size == nbytes)
      return compress_b2nd(cd, g, cp, nbytes, buf_size, buf);
    AX_BLOSC_TRACE("info",
                   "Filter input size %lu does not match chunk data size %lu (e.g. Fletcher32 checksum "
                   "added before compression step), using plain Blosc2 instead of B2ND",
                   (unsigned long)nbytes, (unsigned long)g.data_size);
  }
  return compress_frame(cp, nbytes, buf_size, buf);
}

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

// Whether the blocks of a chunk lie in it exactly as its items do in row-major order: the
// blocks are one item thick in every dimension before one, that one is cut into whole
// blocks, and those after it are never cut. Then the decoded chunk is the array itself.
bool blocks_are_rows(const ax_b2nd_meta& m) {
  int i = 0;
  while (i < m.ndim && m.blockshape[i] == 1) i++;
  if (i < m.ndim && m.chunkshape[i] % m.blockshape[i] != 0) return false;
  for (int j = i + 1; j < m.ndim; j++)
    if (m.blockshape[j] != m.chunkshape[j]) return false;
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
  const bool direct = blocks_are_rows(m) && padded == out_size;
  AxBlosc2Scratch scratch(g.blocksize, direct ? 0 : (size_t)g.blocksize);
  ok = (bool)scratch;
  if (ok && direct)
    ok = blosc2_decompress_ctx(scratch.dctx(), chunk, cbytes, out, (int32_t)out_size) == (int)out_size;
  else if (ok)
    ok = ax_b2nd_decode_box(scratch.dctx(), chunk, cbytes, &g, lo, g.shape, scratch.buf(), out, g.shape, lo) != 0;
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

// The thread's own scratch set (see ax_blosc2_scratch_take).
constexpr size_t kKeptMax = (size_t)8 << 20;  // blocks and buffers kept up to this size

struct KeptScratch {
  blosc2_context* dctx = nullptr;
  uint8_t* buf = nullptr;
  size_t len = 0;
  bool lent = false;
  KeptScratch() = default;
  KeptScratch(const KeptScratch&) = delete;
  KeptScratch& operator=(const KeptScratch&) = delete;
  ~KeptScratch() {
    if (dctx) blosc2_free_ctx(dctx);
    free(buf);
  }
};
thread_local KeptScratch kept_scratch;

blosc2_context* new_dctx() {
  blosc2_filter_init();
  blosc2_dparams dp = BLOSC2_DPARAMS_DEFAULTS;
  dp.nthreads = 1;
  return blosc2_create_dctx(dp);
}

}  // namespace

extern "C" {

int ax_blosc2_chunk_usable(const uint8_t* chunk, int32_t cbytes) {
  size_t nbytes = 0;
  int32_t blocksize = 0;
  if (!chunk || cbytes < BLOSC_MIN_HEADER_LENGTH || blosc1_cbuffer_validate(chunk, (size_t)cbytes, &nbytes) < 0 ||
      blosc2_cbuffer_sizes(chunk, nullptr, nullptr, &blocksize) < 0)
    return 0;
  if (chunk[BLOSC2_CHUNK_TYPESIZE] == 0 || (nbytes > 0 && blocksize <= 0)) return 0;
  uint8_t flags = chunk[BLOSC2_CHUNK_FLAGS];
  if ((flags >> 5 & 0x7) == BLOSC_UDCODEC_FORMAT) return 0;
  int32_t header_len = BLOSC_MIN_HEADER_LENGTH;
  if ((flags & (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE)) == (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE)) {
    // The extended header of Blosc2 chunks, with its filter pipeline.
    header_len = BLOSC_EXTENDED_HEADER_LENGTH;
    if (cbytes < header_len) return 0;
    for (int i = 0; i < BLOSC2_MAX_FILTERS; i++)
      if (chunk[BLOSC2_CHUNK_FILTER_CODES + i] >= BLOSC_LAST_FILTER) return 0;
    // No writer of these chunks uses a codec dictionary, and Blosc2 keeps a damaged one's
    // state in the decoding context and frees it again on a later chunk. An instrumented
    // codec decodes to its own measurements instead of the data.
    if (chunk[BLOSC2_CHUNK_BLOSC2_FLAGS] & (BLOSC2_USEDICT | BLOSC2_INSTR_CODEC)) return 0;
  }
  // A plain copy holds every byte after its header: Blosc2 copies items out of it by the
  // header's sizes alone.
  if ((flags & BLOSC_MEMCPYED) && (uint64_t)cbytes < (uint64_t)nbytes + (uint64_t)header_len) return 0;
  return 1;
}

int ax_blosc2_chunk_delta_coded(const uint8_t* chunk) {
  const uint8_t flags = chunk[BLOSC2_CHUNK_FLAGS];
  if ((flags & (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE)) != (BLOSC_DOSHUFFLE | BLOSC_DOBITSHUFFLE))
    return (flags & BLOSC_DODELTA) != 0;
  for (int i = 0; i < BLOSC2_MAX_FILTERS; i++)
    if (chunk[BLOSC2_CHUNK_FILTER_CODES + i] == BLOSC_DELTA) return 1;
  return 0;
}

size_t ax_blosc2_frame_header_len(const uint8_t* f, size_t len) {
  if (!f || len < AX_FRAME_METALAYERS || (f[0] & 0xf0) != 0x90 || memcmp(f + 1, "\xa8" "b2frame", 9) != 0 ||
      f[AX_FRAME_HEADER_LEN] != 0xd2 || f[AX_FRAME_LEN] != 0xcf || f[AX_FRAME_NBYTES] != 0xd3 ||
      f[AX_FRAME_CBYTES] != 0xd3)
    return 0;
  uint64_t header_len = ax_frame_be(f + AX_FRAME_HEADER_LEN + 1, 4);
  if (ax_frame_be(f + AX_FRAME_LEN + 1, 8) != len || header_len < AX_FRAME_METALAYERS || header_len > len ||
      len - header_len < BLOSC_EXTENDED_HEADER_LENGTH)
    return 0;
  return (size_t)header_len;
}

int ax_blosc2_frame_single_chunk(const uint8_t* f, size_t len, const uint8_t** chunk, int32_t* cbytes) {
  const size_t header_len = ax_blosc2_frame_header_len(f, len);
  if (header_len == 0) return 0;
  const uint8_t* c = f + header_len;
  uint64_t n = ax_chunk_le32(c + BLOSC2_CHUNK_CBYTES);
  if (n < BLOSC_EXTENDED_HEADER_LENGTH || n > len - header_len || n > INT32_MAX ||
      ax_frame_be(f + AX_FRAME_CBYTES + 1, 8) != n ||
      ax_frame_be(f + AX_FRAME_NBYTES + 1, 8) != ax_chunk_le32(c + BLOSC2_CHUNK_NBYTES) ||
      !ax_blosc2_chunk_usable(c, (int32_t)n))
    return 0;
  *chunk = c;
  *cbytes = (int32_t)n;
  return 1;
}

int ax_b2nd_decode_box(blosc2_context* dctx, const uint8_t* chunk, int32_t cbytes, const ax_b2nd_blocks* g,
                       const int64_t* lo, const int64_t* hi, uint8_t* blockbuf, void* dst, const int64_t* dst_shape,
                       const int64_t* dst_origin) {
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
    if (blosc2_getitem_ctx(dctx, chunk, cbytes, (int)(bindex * g->block_units), g->block_units, blockbuf,
                           g->blocksize) != g->blocksize ||
        b2nd_copy_buffer2((int8_t)rank, g->itemsize, blockbuf, g->block, src_start, src_stop, dst, dst_shape,
                          dst_start) != BLOSC2_ERROR_SUCCESS)
      return 0;
    for (int i = rank - 1; i >= 0; i--) {
      if (++idx[i] < count[i]) break;
      idx[i] = 0;
    }
  }
  return 1;
}

int ax_b2nd_read_meta(const uint8_t* p, size_t len, ax_b2nd_meta* out) {
  if (!p || !out || len < 3) return 0;
  size_t pos = 0;
  auto need = [&](size_t n) { return len - pos >= n; };
  auto be = [&](int width) {
    uint64_t v = ax_frame_be(p + pos + 1, width);
    pos += 1 + (size_t)width;
    return v;
  };
  // 7 items; Caterva, which named the metalayer "caterva", wrote only the first 5.
  uint8_t items = p[pos++];
  if ((items != 0x97 && items != 0x95) || p[pos++] > 0x7f) return 0;  // version
  unsigned ndim = p[pos++];
  if (ndim > (unsigned)kB2ndMaxDim) return 0;
  out->ndim = (int)ndim;
  out->block_items = 1;
  out->padded_items = 1;
  int64_t* arrays[3] = {out->shape, out->chunkshape, out->blockshape};
  for (int part = 0; part < 3; part++) {
    int width = part == 0 ? 8 : 4;
    if (!need(1) || p[pos++] != (0x90 | ndim)) return 0;
    for (unsigned i = 0; i < ndim; i++) {
      if (!need(1 + (size_t)width) || p[pos] != (width == 8 ? 0xd3 : 0xd2)) return 0;
      int64_t v = width == 8 ? (int64_t)be(8) : (int64_t)(int32_t)(uint32_t)be(4);
      if (v < (part == 0 ? 0 : 1)) return 0;
      if (part == 2) {
        int64_t c = out->chunkshape[i];
        if (v > c || !mul_u64(out->block_items, (uint64_t)v, &out->block_items) ||
            !mul_u64(out->padded_items, (uint64_t)((c + v - 1) / v * v), &out->padded_items))
          return 0;
      }
      arrays[part][i] = v;
    }
  }
  if (items == 0x95) return 1;
  if (!need(6) || p[pos++] > 0x7f || p[pos] != 0xdb) return 0;  // format; str32 data type
  uint64_t dtype_len = be(4);
  return dtype_len <= len - pos;
}

int ax_blosc2_scratch_take(int64_t blocksize, size_t buf_len, ax_blosc2_scratch* s) {
  *s = ax_blosc2_scratch{};
  KeptScratch& k = kept_scratch;
  if (!k.lent && blocksize >= 0 && (uint64_t)blocksize <= kKeptMax && buf_len <= kKeptMax) {
    if (!k.dctx) k.dctx = new_dctx();
    if (!k.dctx) return 0;
    k.lent = true;
    *s = ax_blosc2_scratch{k.dctx, k.buf, k.len, 1};
    if (ax_blosc2_scratch_reserve(s, buf_len)) return 1;
    ax_blosc2_scratch_give(s, 0);
    return 0;
  }
  blosc2_context* dctx = new_dctx();
  if (!dctx) return 0;
  *s = ax_blosc2_scratch{dctx, nullptr, 0, 0};
  if (ax_blosc2_scratch_reserve(s, buf_len)) return 1;
  ax_blosc2_scratch_give(s, 0);
  return 0;
}

int ax_blosc2_scratch_reserve(ax_blosc2_scratch* s, size_t len) {
  if (len <= s->buf_len) return 1;
  void* p = realloc(s->buf, len);
  if (!p) return 0;
  s->buf = static_cast<uint8_t*>(p);
  s->buf_len = len;
  if (s->kept) {
    kept_scratch.buf = s->buf;
    kept_scratch.len = len;
  }
  return 1;
}

void ax_blosc2_scratch_give(ax_blosc2_scratch* s, int spoiled) {
  if (s->kept) {
    KeptScratch& k = kept_scratch;
    k.lent = false;
    if (spoiled && k.dctx) {
      blosc2_free_ctx(k.dctx);
      k.dctx = nullptr;
    }
    // A buffer grown past what is worth keeping goes back to the system.
    if (k.len > kKeptMax) {
      free(k.buf);
      k.buf = nullptr;
      k.len = 0;
    }
  } else {
    if (s->dctx) blosc2_free_ctx(s->dctx);
    free(s->buf);
  }
  *s = ax_blosc2_scratch{};
}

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

int32_t compute_b2nd_block_shape(size_t blocksize, size_t typesize, int rank, const int32_t* chunkshape,
                                 int32_t* blockshape) {
  uint64_t target = typesize ? (uint64_t)blocksize / typesize : 0;
  uint64_t n = 1;
  for (int i = 0; i < rank; i++) {
    blockshape[i] = chunkshape[i] != 1 ? 2 : 1;
    n *= (uint64_t)blockshape[i];
  }
  if (n > target)
    AX_BLOSC_TRACE("info", "Target block size is too small (%lu items), raising to %lu items",
                   (unsigned long)target, (unsigned long)n);
  while (n < target) {
    bool changed = false;
    for (int i = rank - 1; i >= 0; i--) {
      int64_t b = blockshape[i];
      int64_t c = chunkshape[i];
      if (c >= 2 * b) {
        if (n <= target / 2) {
          blockshape[i] = (int32_t)(2 * b);
          n *= 2;
          changed = true;
        }
      } else if (b < c) {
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
