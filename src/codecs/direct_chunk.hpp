// One direct read of a dataset, and the reading of each chunk it touches.
#pragma once
#include "blosc2_filter.h"
#include "dataset_facts.hpp"
#include "file_reads.hpp"

namespace ax::direct {

// A direct read of one dataset in one call.
struct Direct {
  const char* filename = nullptr;
  hid_t dataset_id = -1;
  DatasetFacts facts;
  ChunkGrid grid;                      // over the dataset's extents: numbers its chunks
  StoredBytes stored;                  // the stored bytes of the chunk being read
  RangeReads ranges;                   // the parts of it that the read needs
  ScatterReads runs;                   // raw: the runs of a box, each into its place
  AxBlosc2Scratch* scratch = nullptr;  // decoding context and a block's buffer
  uint64_t walk_budget = 0;            // raw: index entries the call may walk for small parts
  uint64_t last_stored = 0;            // stored bytes of the chunk read last (first: a chunk's own)
  bool through_hdf5 = false;           // a chunk was read through HDF5, which reads zeros past a cut
  // A frame that read_part held whole but could not use (laid out otherwise than it reads):
  // its bytes, in `stored`, for the caller to decode some other way; null when there is none.
  uint8_t* odd_frame = nullptr;
  size_t odd_frame_len = 0;
};

// Copies the part of chunk `coff` (first element) inside [lo, hi) (dataset coordinates)
// into dst, an array of dst_shape whose element 0 is at dst_origin: the blocks of a B2ND
// frame (or, one-dimensional, of a table's plain Blosc2 frame) that meet it decoded, or the
// box copied out of a raw chunk. `known`: where the chunk lies, when the caller found it.
// 0; -1 when the chunk cannot be read so (one that is not stored, or not as it should be,
// fails without a trace but for B2ND frames), and the caller reads through HDF5 or decodes
// d.odd_frame when it is set; or kCutShort: the file ended before the chunk, and the read
// fails.
int read_part(Direct& d, const hsize_t* coff, const hsize_t* lo, const hsize_t* hi, void* dst,
              const int64_t* dst_shape, const hsize_t* dst_origin, const ChunkPlaces::Place* known = nullptr);

// What a read that ran found of the file: HDF5 reads zeros past the end of a file cut short,
// so a read that went through HDF5 for a chunk fails with kCutShort when the file is now so.
int finish(const Direct& d, int rc);

// BLOSC2_FILTER as the system's string-to-long conversion reads it, 0 when unset: a non-zero
// value switches the direct Blosc2 paths off. Read at every call.
long blosc2_filter_setting();

// How a plain Blosc2 chunk of chunk_bytes decoded bytes is cut into blocks, seen as a
// one-dimensional array of bytes (a table's rows may straddle its blocks), for
// ax_b2nd_decode_box. False when its header says otherwise.
bool byte_blocks(const uint8_t* chunk, uint64_t chunk_bytes, ax_b2nd_blocks& g);

}  // namespace ax::direct
