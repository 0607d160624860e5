// Makers of array datasets and the compression pipeline they build. The pipeline order is
// fixed: HDF5's shuffle (only for compressors without a shuffle of their own), then the
// compressor, then Fletcher32, so the compressor always sees the chunk's own bytes.
#include "makers.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blosc2_filter.h"
#include "blosc_filter.h"
#include "filters.h"
#include "h5handle.hpp"
#include "heap_ids.h"

namespace {

constexpr H5Z_filter_t kFilterLzo = 305;
constexpr H5Z_filter_t kFilterBzip2 = 307;

// Object-kind codes stored in the third client value.
constexpr unsigned kKindExtendable = 2;
constexpr unsigned kKindVLArray = 3;
constexpr unsigned kKindFixed = 4;

struct Pipeline {
  const char* obversion;
  int compress;
  const char* complib;
  int shuffle;
  int fletcher32;
  unsigned kind;
  bool blosc2;           // whether "blosc2" names are accepted
  bool blocksize_slot;   // position 1 of "blosc2" holds a block size, not the version
  int blocksize;         // 0: ask Blosc2
  uint64_t chunk_bytes;  // type size x elements of a chunk
  size_t typesize;
};

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// "2.4" -> 24: the version as a decimal number, times ten, truncated toward zero.
unsigned version_x10(const char* v) {
  double d = v ? strtod(v, nullptr) * 10 : 0;
  if (!std::isfinite(d) || d <= -2147483648.0 || d >= 2147483648.0) return 0;
  return (unsigned)(int)d;
}

unsigned blosc2_block_size(const Pipeline& p, int compcode) {
  if (p.blocksize != 0) return (unsigned)p.blocksize;
  // Chunks beyond Blosc2's 32-bit sizes cannot be asked about; 0 lets Blosc2 choose, as
  // does a failed query (a negative size must never be stored as a block size).
  if (p.chunk_bytes > (uint64_t)INT32_MAX || p.typesize > (size_t)INT32_MAX) return 0;
  int32_t bs = compute_blosc2_blocksize((int32_t)p.chunk_bytes, (int32_t)p.typesize, p.compress, compcode);
  return bs > 0 ? (unsigned)bs : 0;
}

herr_t add_optional(hid_t plist, H5Z_filter_t id, size_t n, const unsigned* cd) {
  return H5Pset_filter(plist, id, H5Z_FLAG_OPTIONAL, n, cd);
}

// Adds the filters; -1 on failure (an unknown library name is reported on stderr).
int add_pipeline(hid_t plist, const Pipeline& p) {
  const char* lib = p.complib;
  if (p.compress && p.shuffle && !(lib && starts_with(lib, "blosc")))
    if (H5Pset_shuffle(plist) < 0) return -1;
  if (p.compress) {
    unsigned cd[7] = {(unsigned)p.compress, version_x10(p.obversion), p.kind, 0,
                      (unsigned)p.compress, (unsigned)p.shuffle, 0};
    herr_t rc;
    if (!lib) {
      rc = -2;
    } else if (strcmp(lib, "zlib") == 0) {
      rc = H5Pset_deflate(plist, (unsigned)p.compress);
    } else if (p.blosc2 && strcmp(lib, "blosc2") == 0) {
      if (p.blocksize_slot) cd[1] = blosc2_block_size(p, -1);
      rc = add_optional(plist, FILTER_BLOSC2, 6, cd);
    } else if (p.blosc2 && starts_with(lib, "blosc2:")) {
      // A compressor its library does not know is no supported library name: its -1
      // would reach the filter as a code.
      int code = ax_complib_codec(lib, nullptr);
      cd[6] = (unsigned)code;
      if (p.blocksize_slot) cd[1] = blosc2_block_size(p, code);
      rc = code < 0 ? -2 : add_optional(plist, FILTER_BLOSC2, 7, cd);
    } else if (strcmp(lib, "blosc") == 0) {
      rc = add_optional(plist, FILTER_BLOSC, 6, cd);
    } else if (starts_with(lib, "blosc:")) {
      int code = ax_complib_codec(lib, nullptr);
      cd[6] = (unsigned)code;
      rc = code < 0 ? -2 : add_optional(plist, FILTER_BLOSC, 7, cd);
    } else if (strcmp(lib, "lzo") == 0) {
      rc = add_optional(plist, kFilterLzo, 3, cd);
    } else if (strcmp(lib, "bzip2") == 0) {
      rc = add_optional(plist, kFilterBzip2, 3, cd);
    } else {
      rc = -2;
    }
    if (rc == -2) {
      static const char msg[] = "Compression library not supported\n";
      fwrite(msg, 1, sizeof msg - 1, stderr);
      return -1;
    }
    if (rc < 0) return -1;
  }
  if (p.fletcher32 && H5Pset_fletcher32(plist) < 0) return -1;
  return 0;
}

// Closes what a failed maker created, without HDF5 printing about it.
hid_t fail_quietly(ax::DsetH& dset, ax::SpaceH& space, ax::PlistH& plist, ax::TypeH* type = nullptr) {
  ax::QuietErrors quiet;
  dset.reset();
  space.reset();
  plist.reset();
  if (type) type->reset();
  return -1;
}

hid_t make_array(hid_t loc_id, const char* name, const char* obversion, int rank, const hsize_t* dims,
                 int extdim, hid_t type_id, const hsize_t* dims_chunk, bool blocksize_slot, int blocksize,
                 const void* fill_data, int compress, const char* complib, int shuffle, int fletcher32,
                 hbool_t track_times, const void* data) {
  if (rank < 0 || rank > H5S_MAX_RANK) return -1;
  ax::DsetH dset;
  ax::SpaceH space;
  ax::PlistH plist;
  hsize_t maxdims[H5S_MAX_RANK];
  if (dims_chunk) {
    // A fixed dimension shorter than one chunk may later grow up to the chunk's extent.
    for (int i = 0; i < rank; i++)
      maxdims[i] = i == extdim ? H5S_UNLIMITED : (dims[i] > dims_chunk[i] ? dims[i] : dims_chunk[i]);
  }
  space = ax::SpaceH(H5Screate_simple(rank, dims, dims_chunk ? maxdims : nullptr));
  if (!space) return fail_quietly(dset, space, plist);
  plist = ax::PlistH(H5Pcreate(H5P_DATASET_CREATE));
  if (!plist || H5Pset_obj_track_times(plist.get(), track_times) < 0) return fail_quietly(dset, space, plist);
  if (dims_chunk) {
    if (H5Pset_chunk(plist.get(), rank, dims_chunk) < 0) return fail_quietly(dset, space, plist);
    herr_t rc = fill_data ? H5Pset_fill_value(plist.get(), type_id, fill_data)
                          : H5Pset_fill_time(plist.get(), H5D_FILL_TIME_ALLOC);
    if (rc < 0) return fail_quietly(dset, space, plist);
    Pipeline p{obversion, compress, complib, shuffle, fletcher32,
               extdim >= 0 ? kKindExtendable : kKindFixed, true, blocksize_slot, blocksize, 0, 0};
    if (blocksize_slot) {
      p.typesize = H5Tget_size(type_id);
      uint64_t bytes = p.typesize;
      for (int i = 0; i < rank; i++)
        if (__builtin_mul_overflow(bytes, (uint64_t)dims_chunk[i], &bytes)) bytes = UINT64_MAX;
      p.chunk_bytes = bytes;
    }
    if (add_pipeline(plist.get(), p) < 0) return fail_quietly(dset, space, plist);
  }
  dset = ax::DsetH(H5Dcreate2(loc_id, name, type_id, space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT));
  if (!dset) return fail_quietly(dset, space, plist);
  if (data && H5Dwrite(dset.get(), type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
    return fail_quietly(dset, space, plist);
  if (!space.reset() || !plist.reset()) return fail_quietly(dset, space, plist);
  return dset.release();
}

}  // namespace

extern "C" {

hid_t H5ARRAYOmake(hid_t loc_id, const char* name, const char* obversion, int rank, const hsize_t* dims,
                   int extdim, hid_t type_id, const hsize_t* dims_chunk, int blocksize, const void* fill_data,
                   int compress, const char* complib, int shuffle, int fletcher32, hbool_t track_times,
                   const void* data) {
  return make_array(loc_id, name, obversion, rank, dims, extdim, type_id, dims_chunk, true, blocksize, fill_data,
                    compress, complib, shuffle, fletcher32, track_times, data);
}

hid_t H5ARRAYmake(hid_t loc_id, const char* name, const char* obversion, int rank, const hsize_t* dims,
                  int extdim, hid_t type_id, const hsize_t* dims_chunk, const void* fill_data, int compress,
                  const char* complib, int shuffle, int fletcher32, hbool_t track_times, const void* data) {
  return make_array(loc_id, name, obversion, rank, dims, extdim, type_id, dims_chunk, false, 0, fill_data,
                    compress, complib, shuffle, fletcher32, track_times, data);
}

hid_t H5VLARRAYmake(hid_t loc_id, const char* name, const char* obversion, int rank, const hsize_t* dims,
                    hid_t type_id, hsize_t rows_per_chunk, const void*, int compress, const char* complib,
                    int shuffle, int fletcher32, hbool_t track_times, const void* data) {
  ax::DsetH dset;
  ax::SpaceH space;
  ax::PlistH plist;
  ax::TypeH row;
  if (rank != 0) {
    ax::TypeH atom(H5Tarray_create(type_id, (unsigned)rank, dims));
    if (!atom) return -1;
    row = ax::TypeH(H5Tvlen_create(atom.get()));
  } else {
    row = ax::TypeH(H5Tvlen_create(type_id));
  }
  if (!row) return -1;
  hsize_t n = data ? 1 : 0;
  hsize_t maxn = H5S_UNLIMITED;
  space = ax::SpaceH(H5Screate_simple(1, &n, &maxn));
  if (!space) return fail_quietly(dset, space, plist, &row);
  plist = ax::PlistH(H5Pcreate(H5P_DATASET_CREATE));
  if (!plist || H5Pset_obj_track_times(plist.get(), track_times) < 0 ||
      H5Pset_chunk(plist.get(), 1, &rows_per_chunk) < 0)
    return fail_quietly(dset, space, plist, &row);
  Pipeline p{obversion, compress, complib, shuffle, fletcher32, kKindVLArray, false, false, 0, 0, 0};
  if (add_pipeline(plist.get(), p) < 0) return fail_quietly(dset, space, plist, &row);
  dset = ax::DsetH(H5Dcreate2(loc_id, name, row.get(), space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT));
  if (!dset) return fail_quietly(dset, space, plist, &row);
  if (data) {
    hvl_t one;
    one.len = 1;
    one.p = const_cast<void*>(data);
    const bool written = H5Dwrite(dset.get(), row.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &one) >= 0;
    ax_heap_ids_written(dset.get(), H5S_ALL, nullptr);
    if (!written) return fail_quietly(dset, space, plist, &row);
  }
  if (!space.reset() || !row.reset() || !plist.reset()) return fail_quietly(dset, space, plist, &row);
  return dset.release();
}

}  // extern "C"
