// One direct read of an array dataset, and the reading of each chunk it touches.
#pragma once
#include "blosc2_filter.h"
#include "direct_facts.hpp"
#include "file_maps.hpp"

namespace ax::direct {

// A direct read of one dataset in one call.
struct Direct {
  const char* filename = nullptr;
  hid_t dataset_id = -1;
  DatasetFacts facts;
  uint64_t file_size = 0;
  FileMapLease file;                   // the file, mapped
  AxBlosc2Scratch* scratch = nullptr;  // decoding context and a block's buffer
  uint64_t walk_cost = 0;              // raw: index entries walked to find a chunk's place
  uint64_t walk_budget = 0;            // raw: index entries the call may still walk
};

// Copies the part of chunk `coff` (first element) inside [lo, hi) (dataset coordinates)
// into dst, an array of dst_shape whose element 0 is at dst_origin: the blocks of a B2ND
// frame that meet it decoded, or the box copied out of a raw chunk. A raw chunk that is
// not there, or not as it should be, fails without a trace: the caller reads through HDF5.
int read_part(Direct& d, const hsize_t* coff, const hsize_t* lo, const hsize_t* hi, void* dst,
              const int64_t* dst_shape, const hsize_t* dst_origin);

}  // namespace ax::direct
