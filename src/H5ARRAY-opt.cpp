// Hyperslab reads with a direct path for Blosc2 chunks stored as B2ND frames.
//
// The direct path reads the file through Blosc2's own file access, beside HDF5, so it is
// taken only when the bytes HDF5 reports are certainly the bytes on disk and the bytes the
// caller wants: the sec2 driver on the very file named, one filter (Blosc2, applied to the
// chunk), no type conversion, and a chunk that is a complete B2ND frame of the chunk shape.
// Everything else falls back to HDF5, which gives the same result more slowly.
#include "H5ARRAY-opt.h"

#include <b2nd.h>
#include <blosc2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "blosc2_filter.h"
#include "h5handle.hpp"
#include "utils.h"

namespace {

constexpr const char kSource[] = "src/H5ARRAY-opt.cpp";

// Every trace line of the direct path reports a failure.
#define AX_TRACE(fmt, ...) AX_BLOSC_TRACE("error", fmt, __VA_ARGS__)

// BLOSC2_FILTER set to a non-zero integer sends every read through HDF5's pipeline.
bool direct_disabled() {
  const char* env = getenv("BLOSC2_FILTER");
  return env != nullptr && strtol(env, nullptr, 10) != 0;
}

// B2ND frames exist for chunk ranks 2 to 8 only; other chunks are plain Blosc2 frames.
constexpr int kMinRank = 2;
constexpr int kMaxRank = AX_B2ND_MAX_DIM;
static_assert(kMaxRank <= B2ND_MAX_DIM);

// What a direct read of one dataset needs, checked once per call.
struct Direct {
  const char* filename = nullptr;
  hid_t dataset_id = -1;
  int fd = -1;                       // HDF5's own descriptor of the file (sec2 driver)
  const unsigned char* map = nullptr;  // the file, mapped read-only
  size_t map_len = 0;
  haddr_t base = 0;                  // added to HDF5's chunk addresses to get file offsets
  size_t itemsize = 0;
  int rank = 0;
  hsize_t chunk[kMaxRank] = {};
  blosc2_context* dctx = nullptr;
  unsigned char* blockbuf = nullptr;  // one decoded block at a time
  size_t blockbuf_len = 0;

  Direct() = default;
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;
  ~Direct() {
    free(blockbuf);
    if (dctx) blosc2_free_ctx(dctx);
    if (map) munmap(const_cast<unsigned char*>(map), map_len);
  }
};

// Whether `filename` names the file HDF5 holds open for the dataset, through the sec2
// driver (any other driver may keep the file's contents elsewhere than on that path),
// and maps it for reading.
int open_file(Direct& d) {
  ax::FileH file(H5Iget_file_id(d.dataset_id));
  if (!file) return -6;
  ax::PlistH fapl(H5Fget_access_plist(file.get()));
  if (!fapl) return -6;
  if (H5Pget_driver(fapl.get()) != H5FD_SEC2) return -6;
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file.get(), fapl.get(), &handle) < 0 || handle == nullptr) return -6;
  d.fd = *static_cast<int*>(handle);
  // Chunks written through HDF5 may still sit in its chunk cache: put them in the file
  // first, or the file would show older bytes, or none.
  unsigned intent = 0;
  if (H5Fget_intent(file.get(), &intent) < 0) return -6;
  if ((intent & H5F_ACC_RDWR) && H5Dflush(d.dataset_id) < 0) return -6;
  struct stat held, named;
  if (fstat(d.fd, &held) != 0 || stat(d.filename, &named) != 0) return -6;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || held.st_size <= 0)
    return -6;

  ax::PlistH fcpl(H5Fget_create_plist(file.get()));
  hsize_t userblock = 0;
  if (!fcpl || H5Pget_userblock(fcpl.get(), &userblock) < 0) return -6;
#if H5_VERSION_GE(1, 14, 4)
  d.base = 0;  // chunk addresses already count the user block
#else
  d.base = userblock;
#endif

  // The mapping shares the page cache with HDF5's own writes to the descriptor.
  void* map = mmap(nullptr, (size_t)held.st_size, PROT_READ, MAP_SHARED, d.fd, 0);
  if (map == MAP_FAILED) return -6;
  d.map = static_cast<const unsigned char*>(map);
  d.map_len = (size_t)held.st_size;
  return 0;
}

// Pipeline, chunking and types of the dataset; 0 when a direct read may serve it.
int prepare(Direct& d, const char* filename, hid_t dataset_id, hid_t type_id, int rank) {
  d.filename = filename;
  d.dataset_id = dataset_id;
  d.rank = rank;
  if (filename == nullptr || rank < kMinRank || rank > kMaxRank) return -3;

  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl) return -2;
  if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return -3;
  // Blosc2 must be the only filter: another one (Fletcher32, a shuffle) changes the
  // bytes between the frame and the data, or may have been skipped for a chunk.
  if (H5Pget_nfilters(dcpl.get()) != 1) return -3;
  unsigned flags = 0, values[7] = {};
  size_t nvalues = 7;
  if (H5Pget_filter2(dcpl.get(), 0, &flags, &nvalues, values, 0, nullptr, nullptr) !=
          FILTER_BLOSC2 ||
      nvalues < 3)
    return -3;
  hsize_t chunk[H5S_MAX_RANK];
  if (H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk) != rank) return -3;
  for (int i = 0; i < rank; i++) {
    if (chunk[i] == 0 || chunk[i] > INT32_MAX) return -3;
    d.chunk[i] = chunk[i];
  }
  if (!dcpl.reset()) return -4;

  // The frames hold the stored bytes; they are what the caller wants only without any
  // conversion between the stored and the memory type.
  ax::TypeH stored(H5Dget_type(dataset_id));
  if (!stored) return -7;
  size_t size = H5Tget_size(stored.get());
  if (size == 0 || size != H5Tget_size(type_id) || size != values[2] || size > INT32_MAX)
    return -7;
  if (H5Tequal(stored.get(), type_id) <= 0) return -7;
  if (H5Tdetect_class(stored.get(), H5T_VLEN) != 0 || H5Tis_variable_str(stored.get()) != 0)
    return -7;
  d.itemsize = size;

  int rc = open_file(d);
  if (rc < 0) return rc;
  // The package's start-up initialises Blosc2 (a repeated call does nothing); this covers
  // a caller that did not start it.
  blosc2_init();
  blosc2_dparams dparams = BLOSC2_DPARAMS_DEFAULTS;
  dparams.nthreads = 1;
  d.dctx = blosc2_create_dctx(dparams);
  return d.dctx ? 0 : -6;
}

// ---- B2ND frames ------------------------------------------------------------------------
//
// Blosc2's own frame readers trust the frame's header, offsets and metalayers, and a
// damaged chunk can make them write out of bounds. So the frame is parsed here, every
// field checked against the chunk HDF5 describes, and only the data chunk itself, once its
// header has passed the filter's checks, is handed to Blosc2, one block at a time.

uint64_t be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}
uint32_t le32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The one data chunk of a frame and its block geometry.
struct Frame {
  const unsigned char* chunk = nullptr;
  int32_t cbytes = 0;
  int32_t blocksize = 0;
  int32_t unit = 0;                 // the item size the chunk's header counts in
  int64_t block[kMaxRank] = {};
  int64_t nblocks[kMaxRank] = {};   // blocks per dimension (the chunk padded to whole blocks)
  uint64_t block_items = 0;
  uint64_t padded_items = 0;        // items of the chunk padded to whole blocks
};

// What a frame check found.
enum Parsed { kUnreadable = 0, kTraced = -1, kUsable = 1 };

// The metalayer that describes the frame as a B2ND array: its rank and shape must be the
// dataset's chunk's, and so must its chunk shape (the frame holds one chunk). A rank or
// shape that differs is traced here.
Parsed parse_b2nd_meta(const Direct& d, const unsigned char* f, size_t header_len, Frame& fr) {
  const unsigned char* end = f + header_len;
  const unsigned char* p = f + AX_FRAME_METALAYERS;
  if (end - p < 7 || p[0] != 0x93 || p[1] != 0xcd || p[4] != 0xde) return kUnreadable;
  int nmeta = (int)be(p + 5, 2);
  p += 7;
  int64_t content = -1;
  for (int m = 0; m < nmeta; m++) {
    if (p >= end || (*p & 0xe0) != 0xa0) return kUnreadable;
    size_t len = *p & 0x1f;
    if ((size_t)(end - p) < 1 + len + 5 || p[1 + len] != 0xd2) return kUnreadable;
    bool ours = (len == 4 && memcmp(p + 1, "b2nd", 4) == 0) ||
                (len == 7 && memcmp(p + 1, "caterva", 7) == 0);
    if (ours && content < 0) content = (int64_t)(int32_t)be(p + 2 + len, 4);
    p += 1 + len + 5;
  }
  if (content < 0 || (size_t)content + 5 > header_len) return kUnreadable;
  p = f + content;
  if (*p != 0xc6) return kUnreadable;
  uint64_t len = be(p + 1, 4);
  p += 5;
  ax_b2nd_meta m;
  if (len > (uint64_t)(end - p) || !ax_b2nd_read_meta(p, (size_t)len, &m)) return kUnreadable;
  if (m.ndim != d.rank) {
    AX_TRACE("B2ND array rank (%hhd) != chunk rank (%d)", (signed char)m.ndim, d.rank);
    return kTraced;
  }
  for (int i = 0; i < d.rank; i++) {
    if (m.shape[i] != (int64_t)d.chunk[i]) {
      AX_TRACE("B2ND array shape[%d] (%ld) != chunk shape[%d] (%lu)", i, (long)m.shape[i], i,
               (unsigned long)d.chunk[i]);
      return kTraced;
    }
  }
  for (int i = 0; i < d.rank; i++) {
    if (m.chunkshape[i] != (int64_t)d.chunk[i]) return kUnreadable;
    fr.block[i] = m.blockshape[i];
    fr.nblocks[i] = (m.chunkshape[i] + fr.block[i] - 1) / fr.block[i];
  }
  fr.block_items = m.block_items;
  fr.padded_items = m.padded_items;
  return kUsable;
}

// Checks a frame of `size` bytes at `f` and finds its data chunk.
Parsed parse_frame(const Direct& d, const unsigned char* f, size_t size, Frame& fr) {
  constexpr size_t kHeadMin = AX_FRAME_METALAYERS + 7;
  if (size < kHeadMin || (f[0] & 0xf0) != 0x90 || memcmp(f + 1, "\xa8" "b2frame", 9) != 0 ||
      f[AX_FRAME_HEADER_LEN] != 0xd2 || f[AX_FRAME_LEN] != 0xcf)
    return kUnreadable;
  uint64_t header_len = be(f + AX_FRAME_HEADER_LEN + 1, 4), frame_len = be(f + AX_FRAME_LEN + 1, 8);
  // The frame must end exactly where HDF5's chunk ends.
  if (frame_len != size || header_len < kHeadMin || header_len > size - BLOSC_EXTENDED_HEADER_LENGTH)
    return kUnreadable;
  Parsed meta = parse_b2nd_meta(d, f, header_len, fr);
  if (meta != kUsable) return meta;

  // Its data chunk follows the header; its sizes must be those of the padded chunk.
  const unsigned char* c = f + header_len;
  uint64_t cbytes = le32(c + BLOSC2_CHUNK_CBYTES);
  uint64_t nbytes = le32(c + BLOSC2_CHUNK_NBYTES);
  uint64_t blocksize = le32(c + BLOSC2_CHUNK_BLOCKSIZE);
  uint64_t unit = c[BLOSC2_CHUNK_TYPESIZE];
  if (cbytes < BLOSC_EXTENDED_HEADER_LENGTH || cbytes > size - header_len || cbytes > INT32_MAX ||
      !ax_blosc2_chunk_usable(c, (int32_t)cbytes))
    return kUnreadable;
  // Items of another size than the dataset's would be decoded as if they were its own. A
  // chunk's header counts items wider than 255 bytes as single bytes, and so may the frame
  // of such items.
  uint64_t frame_unit = f[AX_FRAME_TYPESIZE] == 0xd2 ? be(f + AX_FRAME_TYPESIZE + 1, 4) : 0;
  bool wide = d.itemsize > BLOSC_MAX_TYPESIZE;
  bool frame_ok = frame_unit == d.itemsize || (wide && frame_unit == 1);
  if (!frame_ok || unit != (wide ? 1 : d.itemsize)) {
    AX_TRACE("B2ND array type size (%lu) != dataset type size (%zu)",
             (unsigned long)(frame_ok ? unit : frame_unit), d.itemsize);
    return kTraced;
  }
  uint64_t block_bytes = 0, padded_bytes = 0;
  if (__builtin_mul_overflow(fr.block_items, (uint64_t)d.itemsize, &block_bytes) ||
      __builtin_mul_overflow(fr.padded_items, (uint64_t)d.itemsize, &padded_bytes) ||
      blocksize != block_bytes || nbytes != padded_bytes || nbytes > INT32_MAX || blocksize % unit != 0)
    return kUnreadable;
  // The frame's own totals must describe this one chunk.
  if (f[AX_FRAME_NBYTES] != 0xd3 || be(f + AX_FRAME_NBYTES + 1, 8) != nbytes) return kUnreadable;
  fr.chunk = c;
  fr.cbytes = (int32_t)cbytes;
  fr.blocksize = (int32_t)blocksize;
  fr.unit = (int32_t)unit;
  return kUsable;
}

// Copies the blocks of chunk `coff` (first element) that meet [lo, hi) (dataset
// coordinates) into dst, an array of dst_shape whose element 0 is at dst_origin.
int read_part(Direct& d, const hsize_t* coff, const hsize_t* lo, const hsize_t* hi, void* dst,
              const int64_t* dst_shape, const hsize_t* dst_origin) {
  unsigned mask = 0;
  haddr_t addr = HADDR_UNDEF;
  hsize_t size = 0;
  // An unwritten chunk (it reads as the fill value) has no address.
  if (H5Dget_chunk_info_by_coord(d.dataset_id, coff, &mask, &addr, &size) < 0 ||
      addr == HADDR_UNDEF) {
    AX_TRACE("Failed getting chunk info of B2ND array in %s", d.filename);
    return -1;
  }
  haddr_t offset = addr + d.base;
  Frame fr;
  // A chunk stored without running the filter is no frame.
  Parsed parsed = kUnreadable;
  if (mask == 0 && offset >= addr && offset <= d.map_len && size <= d.map_len - offset)
    parsed = parse_frame(d, d.map + offset, (size_t)size, fr);
  if (parsed != kUsable) {
    if (parsed == kUnreadable) AX_TRACE("Cannot open B2ND array in %s", d.filename);
    return -1;
  }

  if ((size_t)fr.blocksize > d.blockbuf_len) {
    free(d.blockbuf);
    d.blockbuf_len = 0;
    d.blockbuf = static_cast<unsigned char*>(malloc((size_t)fr.blocksize));
    if (!d.blockbuf) return -1;
    d.blockbuf_len = (size_t)fr.blocksize;
  }

  const int rank = d.rank;
  int64_t first[kMaxRank], count[kMaxRank], idx[kMaxRank] = {};
  int64_t total = 1;
  for (int i = 0; i < rank; i++) {
    first[i] = (int64_t)(lo[i] - coff[i]) / fr.block[i];
    count[i] = (int64_t)(hi[i] - 1 - coff[i]) / fr.block[i] - first[i] + 1;
    total *= count[i];
  }
  const int nitems = fr.blocksize / fr.unit;
  for (int64_t n = 0; n < total; n++) {
    int64_t bindex = 0, src_start[kMaxRank], src_stop[kMaxRank], dst_start[kMaxRank];
    for (int i = 0; i < rank; i++) {
      int64_t b = first[i] + idx[i];
      bindex = bindex * fr.nblocks[i] + b;
      int64_t origin = (int64_t)coff[i] + b * fr.block[i];
      int64_t a = std::max<int64_t>((int64_t)lo[i], origin);
      int64_t z = std::min<int64_t>((int64_t)hi[i], origin + fr.block[i]);
      src_start[i] = a - origin;
      src_stop[i] = z - origin;
      dst_start[i] = a - (int64_t)dst_origin[i];
    }
    int got = blosc2_getitem_ctx(d.dctx, fr.chunk, fr.cbytes, (int)(bindex * nitems), nitems,
                                 d.blockbuf, fr.blocksize);
    if (got != fr.blocksize) {
      AX_TRACE("Failed getting slice of B2ND array in %s", d.filename);
      return -1;
    }
    if (b2nd_copy_buffer2((int8_t)rank, (int32_t)d.itemsize, d.blockbuf, fr.block, src_start,
                          src_stop, dst, dst_shape, dst_start) != BLOSC2_ERROR_SUCCESS)
      return -1;
    for (int i = rank - 1; i >= 0; i--) {
      if (++idx[i] < count[i]) break;
      idx[i] = 0;
    }
  }
  return 0;
}

int slice_direct(Direct& d, const hsize_t* dims, const hsize_t* start, const hsize_t* stop,
                 void* data) {
  const int rank = d.rank;
  int64_t slice_shape[kMaxRank], first[kMaxRank], ntouched[kMaxRank];
  int64_t total = 1;
  for (int i = 0; i < rank; i++) {
    if (start[i] > stop[i] || stop[i] > dims[i]) return -51;
    slice_shape[i] = (int64_t)(stop[i] - start[i]);
    if (slice_shape[i] == 0) return 0;  // nothing to read
    first[i] = (int64_t)(start[i] / d.chunk[i]);
    ntouched[i] = (int64_t)((stop[i] - 1) / d.chunk[i]) - first[i] + 1;
    total *= ntouched[i];
  }
  int64_t sub[kMaxRank] = {};
  for (int64_t n = 0; n < total; n++) {
    hsize_t coff[kMaxRank], lo[kMaxRank], hi[kMaxRank];
    for (int i = 0; i < rank; i++) {
      coff[i] = (hsize_t)(first[i] + sub[i]) * d.chunk[i];
      lo[i] = std::max(start[i], coff[i]);
      hi[i] = std::min(stop[i], coff[i] + d.chunk[i]);
    }
    if (read_part(d, coff, lo, hi, data, slice_shape, start) < 0) return -51;
    // Next chunk of the touched sub-grid, last dimension fastest.
    for (int i = rank - 1; i >= 0; i--) {
      if (++sub[i] < ntouched[i]) break;
      sub[i] = 0;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int get_blosc2_slice(const char* filename, hid_t dataset_id, hid_t type_id, int rank,
                     const hsize_t* start, const hsize_t* stop, void* data) {
  ax::QuietErrors quiet;
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (!space) return -1;
  if (H5Sget_simple_extent_ndims(space.get()) != rank) return -3;
  Direct d;
  int rc = prepare(d, filename, dataset_id, type_id, rank);
  if (rc < 0) return rc;
  hsize_t dims[kMaxRank];
  if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) != rank) return -1;
  rc = slice_direct(d, dims, start, stop, data);
  if (rc < 0) return rc;
  if (!space.reset()) return -8;
  return 0;
}

int read_chunk_slice_b2nd(const char* filename, hid_t dataset_id, hid_t space_id,
                          hsize_t chunk_index, int rank, const hsize_t* chunk_shape,
                          const hsize_t* part_shape, const hsize_t* part_start,
                          const hsize_t* part_stop, int64_t part_size, void* part_data) {
  ax::QuietErrors quiet;
  if (rank < kMinRank || rank > kMaxRank) return -1;
  ax::TypeH stored(H5Dget_type(dataset_id));
  if (!stored) return -1;
  Direct d;
  if (prepare(d, filename, dataset_id, stored.get(), rank) < 0) return -1;
  // HDF5 names the chunk at that place of its chunk index by its first element.
  hsize_t coff[H5S_MAX_RANK] = {};
  unsigned mask = 0;
  haddr_t addr = HADDR_UNDEF;
  hsize_t size = 0;
  // An index past the last chunk is no failure to HDF5: it leaves the address undefined.
  if (H5Dget_chunk_info(dataset_id, space_id, chunk_index, coff, &mask, &addr, &size) < 0 ||
      addr == HADDR_UNDEF) {
    AX_TRACE("Failed getting chunk info of B2ND array in %s", filename);
    return -1;
  }
  hsize_t lo[kMaxRank], hi[kMaxRank];
  int64_t shape[kMaxRank];
  int64_t need = (int64_t)d.itemsize;
  for (int i = 0; i < rank; i++) {
    if (chunk_shape[i] != d.chunk[i] || coff[i] % d.chunk[i] != 0 ||
        part_start[i] >= part_stop[i] || part_stop[i] > d.chunk[i] ||
        part_shape[i] != part_stop[i] - part_start[i])
      return -1;
    lo[i] = coff[i] + part_start[i];
    hi[i] = coff[i] + part_stop[i];
    shape[i] = (int64_t)part_shape[i];
    need *= shape[i];  // within one chunk, which HDF5 keeps under 4 GiB
  }
  if (part_size < need) return -1;
  return read_part(d, coff, lo, hi, part_data, shape, lo);
}

int H5ARRAYOreadSlice(const char* filename, bool blosc2_support, hid_t dataset_id, hid_t type_id,
                      const hsize_t* start, const hsize_t* stop, const hsize_t* step,
                      void* data) {
  ax::SpaceH space(H5Dget_space(dataset_id));
  ax::SpaceH mem_space;
  auto failed = [&](int code) {
    ax::QuietErrors quiet;
    mem_space.reset();
    space.reset();
    return code;
  };
  if (!space) return failed(-1);
  int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) return failed(-2);

  if (rank == 0) {
    if (H5Dread(dataset_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
      return failed(-11);
    space.reset();
    return 0;
  }

  hsize_t dims[H5S_MAX_RANK], count[H5S_MAX_RANK];
  if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) return failed(-3);
  bool unit_steps = true;
  for (int i = 0; i < rank; i++) {
    count[i] = get_len_of_range(start[i], stop[i], step[i]);
    if (stop[i] > dims[i]) {
      printf("Asking for a range of rows exceeding the available ones!.\n");
      return failed(-4);
    }
    if (step[i] == 0) return failed(-6);  // no stride of 0 reaches HDF5
    if (step[i] != 1) unit_steps = false;
  }

  if (blosc2_support && unit_steps && !direct_disabled()) {
    if (get_blosc2_slice(filename, dataset_id, type_id, rank, start, stop, data) == 0) {
      if (!space.reset()) return failed(-5);
      return 0;
    }
  }

  if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, step, count, nullptr) < 0)
    return failed(-6);
  mem_space = ax::SpaceH(H5Screate_simple(rank, count, nullptr));
  if (!mem_space) return failed(-7);
  if (H5Dread(dataset_id, type_id, mem_space.get(), space.get(), H5P_DEFAULT, data) < 0)
    return failed(-8);
  if (!mem_space.reset()) return failed(-9);
  if (!space.reset()) return failed(-10);
  return 0;
}

}  // extern "C"
