// One direct read of an array dataset, and the reading of each chunk it touches.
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
  StoredBytes stored;                  // the stored bytes of the chunk being read
  RangeReads ranges;                   // the parts of it that the read needs
  ScatterReads runs;                   // raw: the runs of a box, each into its place
  AxBlosc2Scratch* scratch = nullptr;  // decoding context and a block's buffer
  uint64_t walk_cost = 0;              // raw: index entries walked to find a chunk's place
  uint64_t walk_budget = 0;            // raw: index entries the call may still walk
};

// Copies the part of chunk `coff` (first element) inside [lo, hi) (dataset coordinates)
// into dst, an array of dst_shape whose element 0 is at dst_origin: the blocks of a B2ND
// frame that meet it decoded, or the box copied out of a raw chunk. 0; -1 when the chunk
// cannot be read so (a raw chunk that is not there, or not as it should be, fails without a
// trace), and the caller reads through HDF5; or kCutShort: the file ended before the chunk,
// and the read fails.
int read_part(Direct& d, const hsize_t* coff, const hsize_t* lo, const hsize_t* hi, void* dst,
              const int64_t* dst_shape, const hsize_t* dst_origin);

}  // namespace ax::direct
