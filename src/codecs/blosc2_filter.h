// HDF5 filter 32026 "blosc2" and the Blosc2 block geometry it uses. Plain functions: no
// interpreter objects, failures are reported on HDF5's error stack and by the result.
// Usable without blosc2.h, so it can sit beside blosc.h.
#pragma once
#include <hdf5.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "ax_export.h"

// The diagnostic lines of the Blosc2 code: on standard error, only while BLOSC_TRACE is set
// (to anything, the empty value too, read at each print), naming the file (its kSource)
// and line that prints them.
#define AX_BLOSC_TRACE(level, fmt, ...)                                                    \
  do {                                                                                     \
    if (getenv("BLOSC_TRACE"))                                                             \
      fprintf(stderr, "[%s] - " fmt " (%s:%d)\n", level, ##__VA_ARGS__, kSource, __LINE__); \
  } while (0)

#ifdef __cplusplus
extern "C" {
#endif

#define FILTER_BLOSC2 32026
// B2ND frames are written and read up to this rank, whatever the linked library allows:
// files must not depend on which Blosc2 build wrote them.
#define AX_B2ND_MAX_DIM 8

// Fields of a Blosc2 frame's header by offset: a msgpack marker byte, then the value,
// big-endian.
enum {
  AX_FRAME_HEADER_LEN = 10,  // 0xd2 int32: length of the header
  AX_FRAME_LEN = 15,         // 0xcf uint64: length of the whole frame
  AX_FRAME_NBYTES = 29,      // 0xd3 int64: uncompressed bytes of all its chunks
  AX_FRAME_CBYTES = 38,      // 0xd3 int64: bytes of the chunks it stores
  AX_FRAME_TYPESIZE = 47,    // 0xd2 int32: item size
  AX_FRAME_CHUNKSIZE = 57,   // 0xd2 int32: uncompressed bytes of a chunk
  AX_FRAME_METALAYERS = 87,  // the index of the metalayers starts here
};

// Integers inside a frame: msgpack values are big-endian (read and written just after their
// marker byte), a chunk header's fields little-endian.
static inline uint64_t ax_frame_be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}
static inline void ax_frame_put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}
static inline uint32_t ax_chunk_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The array a B2ND metalayer describes.
typedef struct ax_b2nd_meta {
  int ndim;
  int64_t shape[AX_B2ND_MAX_DIM];
  int64_t chunkshape[AX_B2ND_MAX_DIM];
  int64_t blockshape[AX_B2ND_MAX_DIM];
  uint64_t block_items;   // items of one block
  uint64_t padded_items;  // items of one chunk padded to whole blocks
} ax_b2nd_meta;

// Reads the content of a B2ND metalayer. Blosc2 trusts it, so only the layouts the library
// reads are accepted (a msgpack array: version, rank, shape, chunk shape, block shape,
// data-type format, data type; or only its first five, as Caterva wrote them), with a rank
// up to AX_B2ND_MAX_DIM, extents of at least 0, chunk extents of at least 1, block extents
// from 1 to the chunk's, and item counts that fit 64 bits. 1 when it holds together, else 0.
AX_EXPORT int ax_b2nd_read_meta(const uint8_t* content, size_t len, ax_b2nd_meta* meta);

// Whether a stored Blosc2 chunk of cbytes bytes may be handed to Blosc2's decoders. Blosc2
// decodes by what the header says: a damaged one can name a plug-in filter or codec (which
// Blosc2 loads and runs on nonsense) or sizes it divides by. Only chunks whose header holds
// together, with a non-zero type size, a block size when there is data, the library's own
// filters and codecs, no codec dictionary or instrumentation, and, for a plain copy, all
// its bytes, are usable. 1 or 0.
AX_EXPORT int ax_blosc2_chunk_usable(const uint8_t* chunk, int32_t cbytes);

// Whether a stored Blosc2 chunk's filters include delta coding. Its blocks are coded
// against the chunk's first block, which Blosc2's getitem does not decode for them: such a
// chunk decodes right only as a whole. 1 or 0.
AX_EXPORT int ax_blosc2_chunk_delta_coded(const uint8_t* chunk);

// The length of the header of a Blosc2 frame of `len` bytes, or 0 when the bytes do not
// begin a frame of that length with room for a chunk after its header.
AX_EXPORT size_t ax_blosc2_frame_header_len(const uint8_t* frame, size_t len);

// The chunk of a Blosc2 frame of `len` bytes that holds exactly one chunk, stored right
// after the frame's header, as a frame made from a one-chunk super-chunk has it: its
// bytes and cbytes. The frame's own totals must be that chunk's, so a frame whose chunk is
// not stored at all (Blosc2 keeps chunks of one repeated special value only in its index)
// or that holds more is not taken. The chunk passes ax_blosc2_chunk_usable. 1 or 0.
AX_EXPORT int ax_blosc2_frame_single_chunk(const uint8_t* frame, size_t len, const uint8_t** chunk,
                                           int32_t* cbytes);

// How the one chunk of a B2ND frame is cut into blocks.
typedef struct ax_b2nd_blocks {
  int ndim;
  int32_t itemsize;                 // bytes of an item
  int32_t blocksize;                // bytes of a block
  int32_t block_units;              // a block's items as the chunk's header counts them
  int64_t shape[AX_B2ND_MAX_DIM];   // the chunk's extents
  int64_t block[AX_B2ND_MAX_DIM];   // a block's extents
  int64_t nblocks[AX_B2ND_MAX_DIM]; // blocks per dimension (the chunk padded to whole blocks)
} ax_b2nd_blocks;

// Decodes the blocks of a B2ND chunk (cbytes bytes, laid out as g says), or of a plain
// Blosc2 chunk seen as a one-dimensional array (whose last block holds only the bytes left),
// that meet the box [lo, hi) of the chunk (chunk coordinates, inside its extents), each in
// turn into blockbuf (g->blocksize bytes, so it stays in cache for the next) with dctx, and
// copies each one's part of the box into dst: an array of dst_shape items whose first item
// lies at dst_origin (chunk coordinates); a whole block of a one-dimensional box decodes
// straight into its place. With `fetch`, fetch(arg, n) runs before the n-th block met (counting
// from 0, in row-major order) is decoded, and may put its bytes in place then: a non-zero
// result stops the decoding. 1, or 0 when a block cannot be fetched, decoded or copied, or
// the chunk is delta-coded.
struct blosc2_context_s;
AX_EXPORT int ax_b2nd_decode_box(struct blosc2_context_s* dctx, const uint8_t* chunk, int32_t cbytes,
                                 const ax_b2nd_blocks* g, const int64_t* lo, const int64_t* hi,
                                 uint8_t* blockbuf, void* dst, const int64_t* dst_shape,
                                 const int64_t* dst_origin, int (*fetch)(void* arg, int64_t n), void* arg);

// Registers the filter with HDF5 and hands out malloc'ed copies of the Blosc2 version and
// date this adapter was built against (when both pointers are given). Always 1.
AX_EXPORT int register_blosc2(char** version, char** date);

// HDF5's set-local callback: completes the client values at dataset creation. 1 or -1.
AX_EXPORT herr_t blosc2_set_local(hid_t dcpl, hid_t type, hid_t space);

// HDF5's filter callback: one chunk to or from a Blosc2 or B2ND frame.
AX_EXPORT size_t blosc2_filter_function(unsigned flags, size_t cd_nelmts, const unsigned cd_values[],
                                        size_t nbytes, size_t* buf_size, void** buf);

// Block size (bytes) that Blosc2 picks for such a chunk, or -1. A negative compressor code
// stands for BloscLZ.
AX_EXPORT int32_t compute_blosc2_blocksize(int32_t chunksize, int32_t typesize, int32_t clevel,
                                           int32_t compcode);

// Grows a B2ND block shape (rank entries written to blockshape) towards blocksize bytes,
// last dimension first; returns its size in bytes.
AX_EXPORT int32_t compute_b2nd_block_shape(size_t blocksize, size_t typesize, int rank,
                                           const int32_t* chunkshape, int32_t* blockshape);

// The plain one-chunk Blosc2 frame that filter 32026 writes for nbytes at src with these
// parameters (one thread, the shuffle in the last filter slot, Blosc2's block size), into a
// new buffer *frame (freed with free()). Never exactly nbytes long (see the filter). Its
// length; -1 when no context could be made, -2 when the bytes could not be compressed, -3
// when no frame could be made of them; an HDF5 error record tells why.
AX_EXPORT int64_t ax_blosc2_plain_frame(uint8_t compcode, uint8_t clevel, int32_t typesize, uint8_t shuffle,
                                        const void* src, size_t nbytes, uint8_t** frame);

// Blosc2's process-wide start; repeated calls do nothing. Never undone.
AX_EXPORT void blosc2_filter_init(void);

// What decoding Blosc2 chunks needs besides the chunk: a decompression context (one thread,
// Blosc2's default parameters, no super-chunk attached) and a buffer. A new context sets up
// its working memory on first use, and fresh memory costs a page fault per page: chunk after
// chunk, that costs as much as decoding. So each thread keeps one set for its whole life and
// lends it out; a set for blocks too big to be worth keeping, or wanted while the thread's
// own is lent, is made for the one use.
typedef struct ax_blosc2_scratch {
  struct blosc2_context_s* dctx;
  uint8_t* buf;    // buf_len bytes; null when none were asked for
  size_t buf_len;
  int kept;        // lent by the thread: given back, not freed
} ax_blosc2_scratch;

// A set for chunks whose blocks have `blocksize` bytes, with a buffer of buf_len bytes.
// 1, or 0 (nothing held) when memory or a context cannot be had.
int ax_blosc2_scratch_take(int64_t blocksize, size_t buf_len, ax_blosc2_scratch* s);
// Makes the set's buffer hold at least len bytes, keeping the bytes it held. 1, or 0 when
// memory cannot be had (the set then stays as it was).
int ax_blosc2_scratch_reserve(ax_blosc2_scratch* s, size_t len);
// Ends the use of a set that ax_blosc2_scratch_take gave. With `spoiled` its context is
// not used again (a call on it failed halfway, with a block mask set, say).
void ax_blosc2_scratch_give(ax_blosc2_scratch* s, int spoiled);

#ifdef __cplusplus
}

// A scratch set held for one scope.
class AxBlosc2Scratch {
 public:
  AxBlosc2Scratch(int64_t blocksize, size_t buf_len) { ok_ = ax_blosc2_scratch_take(blocksize, buf_len, &s_) != 0; }
  ~AxBlosc2Scratch() {
    if (ok_) ax_blosc2_scratch_give(&s_, spoiled_);
  }
  AxBlosc2Scratch(const AxBlosc2Scratch&) = delete;
  AxBlosc2Scratch& operator=(const AxBlosc2Scratch&) = delete;
  explicit operator bool() const { return ok_; }
  struct blosc2_context_s* dctx() const { return s_.dctx; }
  uint8_t* buf() const { return s_.buf; }
  // See ax_blosc2_scratch_reserve.
  bool reserve(size_t len) { return ok_ && ax_blosc2_scratch_reserve(&s_, len) != 0; }
  // The context is not to be used again.
  void spoil() { spoiled_ = 1; }

 private:
  ax_blosc2_scratch s_{};
  bool ok_ = false;
  int spoiled_ = 0;
};
#endif
