// What the files of the Blosc2 filter adapter share: its limits, the chunk shape the client
// values give, its error records, and the steps the filter callback takes in either
// direction. Internal to the adapter (it includes blosc2.h, which blosc.h cannot sit beside).
#pragma once
#include <b2nd.h>
#include <blosc2.h>

#include <cstdint>
#include <cstdlib>

#include "blosc2_filter.h"
#include "filters.h"

namespace ax::blosc2 {

// Error records and trace lines name the adapter's source, whichever of its files pushes or
// prints them.
constexpr char kSource[] = "src/blosc2_filter.cpp";
constexpr int kB2ndMaxDim = AX_B2ND_MAX_DIM;
static_assert(kB2ndMaxDim <= B2ND_MAX_DIM, "B2ND build limit below the file format's rank limit");
constexpr int kMaxValues = 8 + kB2ndMaxDim;
static_assert(kMaxValues <= AX_FILTER_MAX_VALUES);

#define AX_FAIL(...) AX_FILTER_PUSH("blosc2_filter", H5E_CALLBACK, __VA_ARGS__)

// Shape of the chunk as the client values give it (positions 7 onwards).
struct ChunkGeometry {
  int rank = -1;                      // -1: the values carry no shape
  int32_t shape[kB2ndMaxDim] = {};
  uint64_t data_size = 0;             // type size x elements; 0 when it does not fit 64 bits
};

inline bool mul_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Whether the blocks of a B2ND chunk of `rank` dimensions hold its items in row-major order
// with no padding: blocks one item thick in every dimension before one, which they cut into
// whole blocks, and never cut in those after. The chunk's blocks then are the chunk itself.
template <class Extent, class Block>
bool blocks_are_rows(int rank, const Extent* chunk, const Block* block) {
  int i = 0;
  while (i < rank && block[i] == 1) i++;
  if (i < rank && chunk[i] % block[i] != 0) return false;
  for (int j = i + 1; j < rank; j++)
    if (block[j] != chunk[j]) return false;
  return true;
}

// Compression parameters: one thread, the shuffle given as the last filter.
blosc2_cparams make_cparams(uint8_t compcode, uint8_t clevel, int32_t typesize, uint8_t shuffle,
                            int32_t blocksize);

// Hands a frame over to HDF5 in place of its buffer.
inline size_t hand_over(void* out, size_t out_size, size_t result, size_t* buf_size, void** buf) {
  free(*buf);
  *buf = out;
  *buf_size = out_size;
  return result;
}

// One chunk of nbytes at *buf into a frame: a B2ND frame when g gives a chunk shape whose bytes
// are exactly the input, else a plain Blosc2 frame. The frame's length, or 0 with an error
// record.
size_t compress(size_t cd_nelmts, const unsigned cd[], const ChunkGeometry& g, size_t nbytes,
                size_t* buf_size, void** buf);

// A frame of one chunk, which the caller frees.
struct OwnedFrame {
  uint8_t* bytes = nullptr;
  int64_t len = 0;
  size_t room = 0;  // bytes allocated at `bytes`
};

// How the making of a frame ended: made, or where it failed (with an error record).
enum class FrameStep { kMade, kNoContext, kNotCompressed, kNotSerialised };

// What the frame of a chunk is made of besides the chunk: the compression parameters and, for
// a B2ND frame, the chunk's shape and the chunk size the block-size query takes (client
// value 3).
struct FrameSpec {
  blosc2_cparams cp;
  const ChunkGeometry* g = nullptr;  // null: a plain frame
  uint32_t chunk_bytes = 0;
};

// Blosc2's own frame writers (blosc2_frame_write.cpp): a B2ND frame of the chunk with the
// block shape given (and cp.blocksize its bytes), or a plain one-chunk frame.
FrameStep blosc2_b2nd_frame(blosc2_cparams cp, const ChunkGeometry& g, const int32_t* blockshape, const void* src,
                            size_t nbytes, OwnedFrame* out);
FrameStep blosc2_plain_frame(blosc2_cparams cp, const void* src, size_t nbytes, OwnedFrame* out);

// The frame Blosc2's writers make of a chunk, made without them once the thread has made one
// with the same setup (blosc2_frame_kit.cpp): they start worker threads for every frame.
FrameStep make_frame(const FrameSpec& setup, const void* src, size_t nbytes, OwnedFrame* out);

// make_frame, but never a frame of exactly nbytes: HDF5 1.10 rewrites a chunk of unchanged
// size in place and keeps its old filter mask, so such a frame over a chunk that was stored
// unfiltered would be read back as the chunk's raw bytes. A frame of the chunk's size is made
// again at level 0: a plain copy, always longer than the chunk.
FrameStep make_sized_frame(FrameSpec setup, const void* src, size_t nbytes, OwnedFrame* out);

// One frame of nbytes at *buf back into the chunk, checked against the client values. The
// chunk's length, or 0 with an error record.
size_t decompress(const unsigned cd[], const ChunkGeometry& g, size_t nbytes, size_t* buf_size, void** buf);

}  // namespace ax::blosc2
