// Table datasets and their direct Blosc2 chunk paths.
//
// A table compressed with filter 32026 stores each chunk as a Blosc2 frame holding one
// Blosc2 chunk: the chunk's rows. Whole chunks can therefore be compressed here and written
// raw, and stored chunks decoded here straight into the caller's buffer, skipping HDF5's
// pipeline and chunk cache. The direct paths are only an optimisation: whenever one cannot
// serve a request exactly (another pipeline, a type conversion, an unwritten or odd chunk,
// any Blosc2 failure) it says so and the caller does the transfer through HDF5. A write that
// HDF5 refused is no such case: it fails the call (see store_frame).
#include "H5TB-opt.h"

#include <blosc2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blosc2_filter.h"
#include "chunk_writes.h"
#include "dataset_facts.hpp"
#include "direct_chunk.hpp"
#include "file_changes.h"
#include "file_reads.hpp"
#include "filters.h"
#include "h5handle.hpp"
#include "tracked_driver.h"
#include "unwritten.h"
#include "utils.h"

namespace {

constexpr const char kSource[] = "src/H5TB-opt.cpp";
constexpr H5Z_filter_t kFilterBlosc = 32001;
constexpr H5Z_filter_t kFilterLzo = 305;
constexpr H5Z_filter_t kFilterBzip2 = 307;
constexpr unsigned kKindTable = 0;  // object-kind code of a table dataset

#define AX_TRACE(...) AX_BLOSC_TRACE("error", __VA_ARGS__)

// On unless the caller forbids it or BLOSC2_FILTER holds an integer that is not 0 as a 32-bit
// value.
bool direct_path(hbool_t blosc2_support) {
  return blosc2_support && (int32_t)ax::direct::blosc2_filter_setting() == 0;
}

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// "2.4" -> 24: the version as a decimal number, times ten, truncated toward zero.
unsigned version_x10(const char* v) {
  double d = v ? strtod(v, nullptr) * 10 : 0;
  if (!std::isfinite(d) || d <= -2147483648.0 || d >= 2147483648.0) return 0;
  return (unsigned)(int)d;
}

// Writes n rows at start through HDF5, converting from the memory type.
int write_plain(hid_t dataset_id, hid_t mem_type_id, hsize_t start, hsize_t n, const void* data) {
  ax::SpaceH mem(H5Screate_simple(1, &n, nullptr));
  if (!mem) return -1;
  ax::SpaceH file(H5Dget_space(dataset_id));
  if (!file) return -1;
  if (H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &start, nullptr, &n, nullptr) < 0) return -1;
  if (H5Dwrite(dataset_id, mem_type_id, mem.get(), file.get(), H5P_DEFAULT, data) < 0) return -1;
  if (!mem.reset() || !file.reset()) return -1;
  return 0;
}

// What the direct paths need of a dataset's pipeline: filter 32026 as its only filter, its
// client values, a rank-1 chunk and the stored record size.
struct Blosc2Table {
  unsigned values[7] = {};
  size_t nvalues = 7;
  hsize_t chunk = 0;
  size_t typesize = 0;
};

int read_blosc2_table(hid_t dataset_id, Blosc2Table& t) {
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl) return -1;
  // Any other filter (Fletcher32, a shuffle) changes the bytes around the frame.
  if (H5Pget_nfilters(dcpl.get()) != 1) return -1;
  unsigned flags = 0;
  if (H5Pget_filter_by_id2(dcpl.get(), FILTER_BLOSC2, &flags, &t.nvalues, t.values, 0, nullptr,
                           nullptr) < 0)
    return -1;
  if (t.nvalues > 7) t.nvalues = 7;
  if (H5Pget_chunk(dcpl.get(), 1, &t.chunk) != 1 || t.chunk == 0) return -1;
  if (!dcpl.reset()) return -1;
  ax::TypeH stored(H5Dget_type(dataset_id));
  if (!stored) return -1;
  t.typesize = H5Tget_size(stored.get());
  if (t.typesize == 0) return -1;
  return 0;
}

// Decodes the rows [first, first + items) of a table chunk from a frame laid out otherwise
// than the direct reads expect (a chunk of one repeated value, kept only in the frame's
// index, say), with Blosc2 opening the frame as a super-chunk, straight into dest: 0, or -1
// after the trace line of the step that failed.
int decode_frame(uint8_t* raw, size_t stored, hsize_t k, int32_t chunk_bytes, int32_t typesize, int32_t first,
                 int32_t items, uint8_t* dest, AxBlosc2Scratch& scratch) {
  blosc2_schunk* schunk = blosc2_schunk_from_buffer(raw, (int64_t)stored, false);
  if (schunk == nullptr || schunk->nchunks != 1 || schunk->chunksize != chunk_bytes ||
      schunk->typesize != typesize) {
    if (schunk) blosc2_schunk_free(schunk);
    AX_TRACE("Cannot open schunk in %s\n", "(raw chunk)");
    return -1;
  }
  uint8_t* chunk = nullptr;
  bool needs_free = false;
  int cbytes = blosc2_schunk_get_lazychunk(schunk, 0, &chunk, &needs_free);
  // The chunk must hold exactly one table chunk of these records: rows taken from a shorter
  // one, or one of other records, would be bytes never stored as them.
  ax_b2nd_blocks g{};
  if (cbytes < 0 || chunk == nullptr || !ax_blosc2_chunk_usable(chunk, cbytes) ||
      !ax::direct::byte_blocks(chunk, (uint64_t)chunk_bytes, g) ||
      chunk[BLOSC2_CHUNK_TYPESIZE] != (typesize > BLOSC_MAX_TYPESIZE ? 1 : typesize)) {
    if (needs_free) free(chunk);
    blosc2_schunk_free(schunk);
    AX_TRACE("Cannot get lazy chunk %zd in %s\n", (ssize_t)k, "(raw chunk)");
    return -1;
  }
  blosc2_dparams dparams = BLOSC2_DPARAMS_DEFAULTS;
  dparams.nthreads = 1;
  dparams.schunk = schunk;
  blosc2_context* dctx = blosc2_create_dctx(dparams);
  bool ok = false;
  if (items * (int64_t)typesize == chunk_bytes) {
    ok = dctx && blosc2_decompress_ctx(dctx, chunk, cbytes, dest, chunk_bytes) == chunk_bytes;
    if (!ok) AX_TRACE("Cannot decompress lazy chunk");
  } else {
    // The rows as a box of the chunk's bytes, decoded block by block.
    const int64_t lo = (int64_t)first * typesize, hi = lo + (int64_t)items * typesize, shape = hi - lo;
    ok = dctx && scratch.reserve((size_t)g.blocksize) &&
         ax_b2nd_decode_box(dctx, chunk, cbytes, &g, &lo, &hi, scratch.buf(), dest, &shape, &lo, nullptr,
                            nullptr) != 0;
    if (!ok) AX_TRACE("Cannot get (all) items for lazychunk\n");
  }
  if (needs_free) free(chunk);
  if (dctx) blosc2_free_ctx(dctx);
  blosc2_schunk_free(schunk);
  return ok ? 0 : -1;
}

// Reads chunk `offset` whole through HDF5 and decodes the rows [first, first + items) of it
// with decode_frame into dest: 0 or -1.
int read_frame_through_hdf5(hid_t dataset_id, hsize_t offset, hsize_t k, int32_t chunk_bytes, int32_t typesize,
                            int32_t first, int32_t items, uint8_t* dest, AxBlosc2Scratch& scratch) {
  hsize_t stored = 0;
  uint32_t mask = 0;
  if (H5Dget_chunk_storage_size(dataset_id, &offset, &stored) < 0 || stored == 0 || stored > (hsize_t)INT32_MAX) {
    AX_TRACE("Get chunk info failed!\n");
    return -1;
  }
  ax::direct::StoredBytes frames;
  uint8_t* frame = frames.reserve((size_t)stored);
  // A chunk that skipped the optional filter is no frame.
  if (frame == nullptr || H5Dread_chunk(dataset_id, H5P_DEFAULT, &offset, &mask, frame) < 0 || mask != 0) {
    AX_TRACE("Get chunk info failed!\n");
    return -1;
  }
  return decode_frame(frame, (size_t)stored, k, chunk_bytes, typesize, first, items, dest, scratch);
}

// What the reads of a table keep of it while it is open (its pipeline, chunking and record
// size, the file HDF5 reads it from, and, when nothing can move them, where its chunks lie)
// are the facts the direct reads keep of every open dataset, forgotten when it closes
// (forget_dataset). A table whose file HDF5 reads through the sec2 driver has the parts of
// its chunks that a read needs read with positional reads of HDF5's descriptor, as the
// direct reads of arrays do (ax::direct::read_part); any other has them copied out whole
// through HDF5.

}  // namespace

extern "C" {

// ---- direct Blosc2 chunk paths ----------------------------------------------------------

int fill_chunk_addrs(hid_t, hsize_t, chunk_op_rec*) { return 0; }

int clean_chunk_addrs(chunk_op_rec* chunk_op) {
  if (chunk_op && chunk_op->addrs) {
    free(chunk_op->addrs);
    chunk_op->addrs = nullptr;
  }
  return 0;
}

// Each chunk is addressed by its first row, so a table whose stored chunks have gaps is read
// correctly too. Each is read from the file where HDF5 says it lies (asking also writes out
// the chunks HDF5 holds in its cache), its frame's header, the offsets of its blocks and the
// blocks the rows meet, or else fetched whole through HDF5, which knows any file, driver and
// cached chunk.
int read_records_blosc2(const char* filename, hid_t dataset_id, hid_t space_id, hsize_t start,
                        hsize_t nrecords, chunk_op_rec chunk_op, void* data) {
  if (nrecords == 0) return 0;
  const hsize_t cs = chunk_op.chunkshape;
  const int32_t typesize = chunk_op.typesize;
  if (cs == 0 || typesize <= 0 || cs > (hsize_t)(INT32_MAX / typesize)) return -1;
  const int32_t chunk_bytes = (int32_t)cs * typesize;

  ax::QuietErrors quiet;
  ax::direct::Direct d;
  int dataset_code = 0, file_code = 0;  // a file HDF5 reads otherwise has chunks read through it
  ax::direct::cached_facts(dataset_id, 1, d.facts, &dataset_code, &file_code);
  if (dataset_code < 0 || d.facts.kind != ax::direct::ChunkKind::kFrames || d.facts.chunk[0] != cs ||
      d.facts.itemsize != (size_t)typesize)
    return -1;
  hsize_t extent = 0;
  if (H5Sget_simple_extent_ndims(space_id) != 1 || H5Sget_simple_extent_dims(space_id, &extent, nullptr) != 1)
    return -1;
  d.grid.set(1, &extent, &cs);
  if (start > extent || nrecords > extent - start) return -1;
  if (ax::direct::cut_short(d.facts.file)) return ax::direct::kCutShort;
  // Bytes the driver still keeps for the file are seen only through HDF5: the file's own
  // bytes may be older.
  if (d.facts.file.rdwr && ax_file_owes(dataset_id)) d.facts.file.code = -6;
  d.filename = filename;
  d.dataset_id = dataset_id;
  // One context and one buffer for the stored frames, for the whole call.
  AxBlosc2Scratch scratch(0, 0);
  if (!scratch) return -1;
  d.scratch = &scratch;
  auto* dest = static_cast<uint8_t*>(data);
  const int64_t shape = (int64_t)nrecords;
  const hsize_t stop = start + nrecords;
  const auto read_all = [&]() {
    for (hsize_t k = start / cs; k * cs < stop; k++) {
      const hsize_t offset = k * cs, lo = std::max(start, offset), hi = std::min(stop, offset + cs);
      const int rc = ax::direct::read_part(d, &offset, &lo, &hi, dest, &shape, &start);
      if (rc == ax::direct::kCutShort) return rc;
      if (rc == 0) continue;
      // A frame laid out otherwise is decoded by Blosc2 from the bytes in hand, when they are
      // the whole frame, else from the frame fetched through HDF5.
      const int32_t first = (int32_t)(lo - offset), items = (int32_t)(hi - lo);
      uint8_t* into = dest + (lo - start) * (hsize_t)typesize;
      d.through_hdf5 = d.through_hdf5 || d.odd_frame == nullptr;
      if ((d.odd_frame
               ? decode_frame(d.odd_frame, d.odd_frame_len, k, chunk_bytes, typesize, first, items, into, scratch)
               : read_frame_through_hdf5(dataset_id, offset, k, chunk_bytes, typesize, first, items, into, scratch)) <
          0)
        return -1;
    }
    return 0;
  };
  int rc = read_all();
  // Finding a chunk writes out the chunks HDF5 caches: when one of those writes failed, the
  // driver keeps its bytes, and the file's own bytes read meanwhile may be older, or missing
  // (a chunk placed past the file's end looks cut short). Read again, through HDF5.
  if (d.facts.file.code == 0 && d.facts.file.rdwr && ax_file_owes(dataset_id)) {
    d.facts.file.code = -6;
    rc = read_all();
  }
  if (rc != 0) return rc;
  return ax::direct::finish(d, 0);
}

// What store_frame did when it failed: nothing (the rows may still go through HDF5), or
// HDF5 refused the chunk's write. After a refused raw write HDF5 1.10 remembers the chunk at
// the space it allocated, though its chunk index never got it (see ax_write_chunk): a
// write of the same rows through HDF5 would land there and never be indexed. So such a
// failure ends the call.
constexpr int kNothingStored = -1;
constexpr int kWriteRefused = -2;

// Stores chunk_size rows from row start (one whole chunk of cs rows) as one raw frame,
// compressed as the filter's client values say: what insert_chunk_blosc2 does once it has
// read them, and what write_records_blosc2 does for each whole chunk with the values it read
// once. 0, kNothingStored or kWriteRefused.
static int store_frame(hid_t dataset_id, hsize_t start, hsize_t chunk_size, hsize_t cs, const unsigned* values,
                       size_t nvalues, const void* data) {
  ax::QuietErrors quiet;
  if (chunk_size != cs || cs == 0 || start % cs != 0) return kNothingStored;
  // The values the filter's set-local step completed: level, type size and shuffle.
  if (nvalues < 6) return kNothingStored;
  unsigned typesize = values[2], clevel = values[4], shuffle = values[5];
  unsigned compcode = nvalues >= 7 ? values[6] : (unsigned)BLOSC_BLOSCLZ;
  if (typesize == 0 || typesize > (unsigned)INT32_MAX || cs > (hsize_t)(INT32_MAX / typesize) ||
      clevel > 9 || shuffle > BLOSC_BITSHUFFLE || compcode > 255)
    return kNothingStored;

  // The frame filter 32026 writes: one Blosc2 chunk, one thread, the shuffle in the last slot.
  uint8_t* frame = nullptr;
  int64_t len = ax_blosc2_plain_frame((uint8_t)compcode, (uint8_t)clevel, (int32_t)typesize, (uint8_t)shuffle, data,
                                      (size_t)cs * typesize, &frame);
  if (len < 1) {
    if (len == -1)
      AX_TRACE("Failed creating superchunk");
    else if (len == -2)
      AX_TRACE("Failed appending buffer");
    else
      AX_TRACE("Failed converting schunk to cframe");
    return kNothingStored;
  }
  hsize_t offset = start;
  herr_t rc = ax_write_chunk(dataset_id, 0, &offset, (size_t)len, frame);
  if (rc < 0) AX_TRACE("Failed HDF5 writing chunk");
  free(frame);
  return rc < 0 ? kWriteRefused : 0;
}

// Writes nrecords rows from start: whole chunks as raw frames, the rest through HDF5. 0;
// kNothingStored when the dataset cannot take raw frames of these rows (nothing written);
// kWriteRefused when HDF5 refused a write (rows before it may be written). A chunk whose
// frame cannot be made goes through HDF5.
static int direct_write(hid_t dataset_id, hid_t mem_type_id, hsize_t start, hsize_t nrecords, const void* data) {
  Blosc2Table t;
  {
    ax::QuietErrors quiet;
    if (read_blosc2_table(dataset_id, t) < 0 || t.nvalues < 6) return kNothingStored;
    // Whole chunks are stored byte for byte: only data already in the stored layout.
    ax::TypeH stored(H5Dget_type(dataset_id));
    if (!stored || H5Tequal(stored.get(), mem_type_id) <= 0) return kNothingStored;
  }
  if (nrecords == 0) return 0;
  {
    // HDF5 takes raw chunks beyond the extent: rows past the end are refused here.
    ax::SpaceH space(H5Dget_space(dataset_id));
    hsize_t extent = 0;
    if (!space || H5Sget_simple_extent_dims(space.get(), &extent, nullptr) != 1) return kNothingStored;
    if (start > extent || nrecords > extent - start) return kNothingStored;
  }
  const hsize_t cs = t.chunk;
  const size_t ts = t.typesize;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const hsize_t head = cs - start % cs;  // rows up to the end of the first chunk
  const hsize_t f = start / cs, l = (start + nrecords - 1) / cs;
  for (hsize_t k = f; k <= l; k++) {
    // The rows of chunk k: from `at` in the table, `p` in the data.
    const hsize_t p = k == f ? 0 : head + (k - f - 1) * cs;
    const hsize_t at = start + p, n = std::min(nrecords - p, k == f ? head : cs);
    int rc = n == cs ? store_frame(dataset_id, at, cs, cs, t.values, t.nvalues, bytes + p * ts) : kNothingStored;
    if (rc == kNothingStored) rc = write_plain(dataset_id, mem_type_id, at, n, bytes + p * ts);
    if (rc < 0) return kWriteRefused;
  }
  return 0;
}

int insert_chunk_blosc2(hid_t dataset_id, hsize_t start, hsize_t chunk_size, const void* data) {
  ax::QuietErrors quiet;
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl) {
    AX_TRACE("Fail getting plist");
    return -1;
  }
  unsigned values[7] = {}, flags = 0;
  size_t nvalues = 7;
  if (H5Pget_filter_by_id2(dcpl.get(), FILTER_BLOSC2, &flags, &nvalues, values, 0, nullptr,
                           nullptr) < 0) {
    AX_TRACE("Fail getting blosc2 params");
    return -1;
  }
  hsize_t cs = 0;
  if (H5Pget_chunk(dcpl.get(), 1, &cs) != 1 || !dcpl.reset()) return -1;
  return store_frame(dataset_id, start, chunk_size, cs, values, nvalues, data) == 0 ? 0 : -1;
}

int write_records_blosc2(hid_t dataset_id, hid_t mem_type_id, hsize_t start, hsize_t nrecords,
                         const void* data) {
  return direct_write(dataset_id, mem_type_id, start, nrecords, data) == 0 ? 0 : -1;
}

// ---- table helpers ------------------------------------------------------------------------

hid_t H5TBOmake_table(hid_t loc_id, const char* name, const char* obversion, hid_t type_id,
                      hsize_t nrecords, hsize_t chunk_size, hsize_t blocksize,
                      const void* fill_data, int compress, const char* complib, int shuffle,
                      int fletcher32, hbool_t track_times, hbool_t blosc2_support,
                      const void* data) {
  hsize_t maxdims = H5S_UNLIMITED;
  ax::SpaceH space(H5Screate_simple(1, &nrecords, &maxdims));
  if (!space) return -1;
  ax::PlistH plist(H5Pcreate(H5P_DATASET_CREATE));
  if (!plist) return -1;
  if (H5Pset_obj_track_times(plist.get(), track_times) < 0) return -1;
  if (H5Pset_chunk(plist.get(), 1, &chunk_size) < 0) return -1;
  if (fill_data) {
    if (H5Pset_fill_value(plist.get(), type_id, fill_data) < 0) return -1;
  } else if (H5Pset_fill_time(plist.get(), H5D_FILL_TIME_ALLOC) < 0) {
    return -1;
  }

  if (compress) {
    if (complib == nullptr) return -1;
    if (shuffle && !starts_with(complib, "blosc") && H5Pset_shuffle(plist.get()) < 0) return -1;
    unsigned cd[7] = {(unsigned)compress, version_x10(obversion), kKindTable, 0,
                      (unsigned)compress, (unsigned)shuffle, 0};
    H5Z_filter_t id;
    size_t n;
    if (strcmp(complib, "zlib") == 0) {
      id = H5Z_FILTER_DEFLATE;
      n = 0;
    } else if (strcmp(complib, "blosc2") == 0 || starts_with(complib, "blosc2:")) {
      id = FILTER_BLOSC2;
      int codec = -1;
      n = 6;
      if (complib[6] == ':') {
        // An unknown compressor is a name outside the grammar: its -1 is no code.
        codec = ax_complib_codec(complib, nullptr);
        if (codec < 0) return -1;
        cd[6] = (unsigned)codec;
        n = 7;
      }
      if (blocksize != 0) {
        cd[1] = (unsigned)(blocksize & 0xffffffffu);
      } else {
        size_t recsize = H5Tget_size(type_id);
        // Chunks beyond Blosc2's 32-bit sizes cannot be asked about: 0 lets Blosc2 choose.
        int32_t bs = 0;
        if (recsize > 0 && recsize <= (size_t)INT32_MAX && chunk_size <= (hsize_t)(INT32_MAX / recsize))
          bs = compute_blosc2_blocksize((int32_t)(chunk_size * recsize), (int32_t)recsize, compress, codec);
        cd[1] = bs > 0 ? (unsigned)bs : 0;
      }
    } else if (strcmp(complib, "blosc") == 0) {
      id = kFilterBlosc;
      n = 6;
    } else if (starts_with(complib, "blosc:")) {
      id = kFilterBlosc;
      int codec = ax_complib_codec(complib, nullptr);
      if (codec < 0) return -1;
      cd[6] = (unsigned)codec;
      n = 7;
    } else if (strcmp(complib, "lzo") == 0) {
      id = kFilterLzo;
      n = 3;
    } else if (strcmp(complib, "bzip2") == 0) {
      id = kFilterBzip2;
      n = 3;
    } else {
      return -1;
    }
    herr_t rc = id == H5Z_FILTER_DEFLATE ? H5Pset_deflate(plist.get(), (unsigned)compress)
                                         : H5Pset_filter(plist.get(), id, H5Z_FLAG_OPTIONAL, n, cd);
    if (rc < 0) return -1;
  }
  if (fletcher32 && H5Pset_fletcher32(plist.get()) < 0) return -1;

  ax::DsetH dset(H5Dcreate2(loc_id, name, type_id, space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT));
  bool ok = dset.ok();
  if (ok && data)
    ok = H5TBOappend_records(blosc2_support, dset.get(), type_id, 0, nrecords, data) == 0;
  if (ok) ok = space.reset() && plist.reset();
  if (!ok) {
    ax::QuietErrors quiet;
    dset.reset();
    space.reset();
    plist.reset();
    return -1;
  }
  return dset.release();
}

// Whole chunks of appended rows go to the file as raw frames: they lie past the old end,
// where no chunk is stored. (Rewritten rows never do: a raw write over a stored chunk that
// HDF5 refuses leaves its index naming space HDF5 has already freed.)
int H5TBOappend_records(hbool_t blosc2_support, hid_t dataset_id, hid_t mem_type_id,
                        hsize_t start, hsize_t nrecords, const void* data) {
  if (nrecords > (hsize_t)H5S_UNLIMITED - 1 - start) return -1;
  hsize_t extent = start + nrecords;
  if (ax::set_extent(dataset_id, &extent) < 0) return -1;
  if (nrecords == 0) return 0;
  const int rc = direct_path(blosc2_support) ? direct_write(dataset_id, mem_type_id, start, nrecords, data)
                                             : kNothingStored;
  if (rc != kNothingStored) return rc == 0 ? 0 : -1;
  return write_plain(dataset_id, mem_type_id, start, nrecords, data);
}

int H5TBOread_records(const char* filename, hbool_t blosc2_support, hid_t dataset_id,
                      hid_t mem_type_id, hsize_t start, hsize_t nrecords, chunk_op_rec chunk_op,
                      void* data) {
  // A read may make HDF5 write out the chunks it caches: a write that fails is kept by the
  // driver whatever its bound, and the read goes on (its rows are those HDF5 holds).
  ax::WritingOut out(dataset_id);
  ax::SpaceH file(H5Dget_space(dataset_id));
  if (!file) return -1;
  if (direct_path(blosc2_support)) {
    const int rc = read_records_blosc2(filename, dataset_id, file.get(), start, nrecords, chunk_op, data);
    if (rc >= 0) return file.reset() ? 0 : -1;
    // The file ended before a chunk HDF5 placed in it: HDF5 would read zeros there.
    if (rc == ax::direct::kCutShort) {
      ax_push_cut_short("H5TBOread_records", __LINE__);
      return -1;
    }
  }
  if (H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &start, nullptr, &nrecords, nullptr) < 0)
    return -1;
  ax::SpaceH mem(H5Screate_simple(1, &nrecords, nullptr));
  if (!mem) return -1;
  if (ax_read_dataset(dataset_id, mem_type_id, mem.get(), file.get(), data) < 0) return -1;
  if (!mem.reset() || !file.reset()) return -1;
  return 0;
}

// Rows rewritten in place go through HDF5 whatever the flag: see H5TBOappend_records.
int H5TBOwrite_records(hbool_t, hid_t dataset_id, hid_t mem_type_id, hsize_t start, hsize_t nrecords,
                       hsize_t step, const void* data) {
  if (nrecords == 0) return 0;
  ax::SpaceH file(H5Dget_space(dataset_id));
  if (!file) return -1;
  hsize_t extent = 0;
  if (H5Sget_simple_extent_dims(file.get(), &extent, nullptr) != 1) return -1;
  // The last row touched must exist: the dataset is never extended here.
  if (step == 0 || start >= extent || (nrecords - 1) > (extent - 1 - start) / step) return -1;
  if (H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, &start, &step, &nrecords, nullptr) < 0)
    return -1;
  ax::SpaceH mem(H5Screate_simple(1, &nrecords, nullptr));
  if (!mem) return -1;
  if (H5Dwrite(dataset_id, mem_type_id, mem.get(), file.get(), H5P_DEFAULT, data) < 0) return -1;
  if (!mem.reset() || !file.reset()) return -1;
  return 0;
}

namespace {
int transfer_elements(bool write, hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords,
                      const hsize_t* coords, void* data) {
  if (nrecords == 0) return 0;
  ax::SpaceH file(H5Dget_space(dataset_id));
  if (!file) return -1;
  // HDF5 does not bound point selections by the extent: a row past the end would be read
  // as fill or written where the table does not reach.
  hsize_t extent = 0;
  if (H5Sget_simple_extent_dims(file.get(), &extent, nullptr) != 1) return -1;
  for (hsize_t i = 0; i < nrecords; i++)
    if (coords[i] >= extent) return -1;
  if (H5Sselect_elements(file.get(), H5S_SELECT_SET, (size_t)nrecords, coords) < 0) return -1;
  ax::SpaceH mem(H5Screate_simple(1, &nrecords, nullptr));
  if (!mem) return -1;
  herr_t rc = write ? H5Dwrite(dataset_id, mem_type_id, mem.get(), file.get(), H5P_DEFAULT, data)
                    : ax_read_dataset(dataset_id, mem_type_id, mem.get(), file.get(), data);
  if (rc < 0 || !mem.reset() || !file.reset()) return -1;
  return 0;
}
}  // namespace

int H5TBOread_elements(hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords,
                       const hsize_t* coords, void* data) {
  ax::WritingOut out(dataset_id);  // as in H5TBOread_records
  return transfer_elements(false, dataset_id, mem_type_id, nrecords, coords, data);
}

int H5TBOwrite_elements(hid_t dataset_id, hid_t mem_type_id, hsize_t nrecords,
                        const hsize_t* coords, const void* data) {
  return transfer_elements(true, dataset_id, mem_type_id, nrecords, coords, const_cast<void*>(data));
}

}  // extern "C"
