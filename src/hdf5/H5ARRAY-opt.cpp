// Hyperslab reads with a direct path for Blosc2 chunks stored as B2ND frames, and for the
// chunks of datasets stored without any filter.
//
// The direct path reads the stored bytes with positional reads of HDF5's own descriptor of
// the file, beside HDF5, so it is taken only when the bytes HDF5 reports are certainly the
// bytes on disk and the bytes the caller wants: the sec2 driver, no type conversion, and
// either one filter (Blosc2, applied to the chunk) with a chunk that is a complete B2ND frame
// of the chunk shape, or no filter at all with a chunk of exactly the chunk's bytes.
// Everything else falls back to HDF5, which gives the same result more slowly; only a file
// that ends before a chunk HDF5 placed in it (cut short by another process) fails the read.
// What does not change while a dataset is open, the decoding context and, when nothing can
// move them, where its chunks lie, are kept from one call to the next; everything a call
// depends on is checked at every call.
//
// Here: the calls and the windows, the chunks a read touches and whether reading them
// directly pays. The facts kept of open datasets are in dataset_facts.cpp, the positional
// reads in file_reads.cpp, the reading of one chunk in direct_chunk.cpp.
#include "H5ARRAY-opt.h"

#include <algorithm>
#include <cstdio>

#include "direct_chunk.hpp"
#include "file_changes.h"
#include "h5handle.hpp"
#include "tracked_driver.h"
#include "unwritten.h"
#include "utils.h"

using namespace ax::direct;

namespace {

constexpr const char kSource[] = "src/H5ARRAY-opt.cpp";

// Every trace line of the direct path reports a failure.
#define AX_TRACE(fmt, ...) AX_BLOSC_TRACE("error", fmt, __VA_ARGS__)

// Everything a call must check afresh: the memory type against the stored one (here), and
// HDF5's pending chunks written to the file (prepare_file, given *file_code). `kinds`: the
// kinds of dataset the call may read (another is refused with -3). `known`: the dataset's
// facts when the caller has just found them kept.
int prepare_dataset(Direct& d, const char* filename, hid_t dataset_id, hid_t type_id, int rank, unsigned kinds,
                    const DatasetFacts* known, int* file_code) {
  d.filename = filename;
  d.dataset_id = dataset_id;
  if (filename == nullptr || rank < kMinRank || rank > kMaxRank) return -3;
  int dataset_code = 0;
  *file_code = 0;
  if (known && known->rank == rank)
    d.facts = *known;
  else
    cached_facts(dataset_id, rank, d.facts, &dataset_code, file_code);
  if (dataset_code < 0) return dataset_code;
  if ((kind_bit(d.facts.kind) & kinds) == 0) return -3;

  // The chunks hold the stored bytes; they are what the caller wants only without any
  // conversion between the stored and the memory type (equal types have equal sizes).
  if (H5Tequal(d.facts.kept->stored_type, type_id) <= 0) return -7;
  return 0;
}

// The file as a read finds it: kCutShort when it is read-only and now shorter than HDF5
// found it (as the reads through HDF5 check after they ran), else 0 or -6.
int prepare_file(Direct& d, int file_code) {
  if (file_code < 0) return file_code;
  if (cut_short(d.facts.file)) return kCutShort;

  // Chunks written through HDF5 may still sit in its chunk cache: put them in the file
  // first, or the file would show older bytes, or none.
  if (d.facts.file.rdwr) {
    ax::WritingOut out(d.dataset_id);
    int rc = write_cached_chunks(d.dataset_id);
    if (rc < 0 || (rc > 0 && H5Dflush(d.dataset_id) < 0) || !out.written()) return -6;
  }
  return 0;
}

int prepare(Direct& d, const char* filename, hid_t dataset_id, hid_t type_id, int rank, unsigned kinds) {
  int file_code = 0;
  int rc = prepare_dataset(d, filename, dataset_id, type_id, rank, kinds, nullptr, &file_code);
  return rc < 0 ? rc : prepare_file(d, file_code);
}

// ---- the windows ------------------------------------------------------------------------

int slice_direct(Direct& d, const hsize_t* dims, const hsize_t* start, const hsize_t* stop,
                 void* data) {
  const int rank = d.facts.rank;
  const hsize_t* chunk = d.facts.chunk;
  int64_t slice_shape[kMaxRank], first[kMaxRank], ntouched[kMaxRank];
  int64_t total = 1;
  for (int i = 0; i < rank; i++) {
    if (start[i] > stop[i] || stop[i] > dims[i]) return -51;
    slice_shape[i] = (int64_t)(stop[i] - start[i]);
    if (slice_shape[i] == 0) return 0;  // nothing to read
    first[i] = (int64_t)(start[i] / chunk[i]);
    ntouched[i] = (int64_t)((stop[i] - 1) / chunk[i]) - first[i] + 1;
    total *= ntouched[i];
  }
  int64_t sub[kMaxRank] = {};
  for (int64_t n = 0; n < total; n++) {
    hsize_t coff[kMaxRank], lo[kMaxRank], hi[kMaxRank];
    for (int i = 0; i < rank; i++) {
      coff[i] = (hsize_t)(first[i] + sub[i]) * chunk[i];
      lo[i] = std::max(start[i], coff[i]);
      hi[i] = std::min(stop[i], coff[i] + chunk[i]);
    }
    const int rc = read_part(d, coff, lo, hi, data, slice_shape, start);
    if (rc < 0) return rc == kCutShort ? rc : -51;
    // Next chunk of the touched sub-grid, last dimension fastest.
    for (int i = rank - 1; i >= 0; i--) {
      if (++sub[i] < ntouched[i]) break;
      sub[i] = 0;
    }
  }
  return 0;
}

// Whether a direct read of start..stop from a raw dataset may pay, with the budget of its
// walks. HDF5's own read of a raw chunk costs a couple of microseconds per run along the
// last dimension, which the direct read spares; a chunk of which the read wants a small part
// is found by a walk of HDF5's chunk index (see locate) only while the walks cost less than
// HDF5 would spend on the runs of the slice, and past that is left to HDF5. In a file open
// for writing every direct read first has HDF5 write out the chunks it holds: a slice that
// HDF5 reads in one run per chunk is left to it.
constexpr uint64_t kWalkPerRun = 32;

bool plan_raw(Direct& d, const hsize_t* start, const hsize_t* stop) {
  const int rank = d.facts.rank;
  const hsize_t* chunk = d.facts.chunk;
  uint64_t runs = 1, touched = 1;
  auto times = [](uint64_t& a, uint64_t b) {
    if (__builtin_mul_overflow(a, b, &a)) a = UINT64_MAX;
  };
  for (int i = 0; i < rank; i++) {
    const uint64_t n = stop[i] <= start[i] ? 0 : (stop[i] - 1) / chunk[i] - start[i] / chunk[i] + 1;
    times(touched, n);
    times(runs, i < rank - 1 ? (stop[i] > start[i] ? stop[i] - start[i] : 0) : n);
  }
  d.walk_budget = runs;
  times(d.walk_budget, kWalkPerRun);
  return !(d.facts.file.rdwr && runs <= touched);
}

// The direct read of start..stop (dims: the dataset's extents) into data, of a dataset of
// one of `kinds`: 0 or a negative code (see get_blosc2_slice), kCutShort when the file ended
// before a chunk.
int read_direct(const char* filename, hid_t dataset_id, hid_t type_id, int rank, const hsize_t* dims,
                const hsize_t* start, const hsize_t* stop, void* data, unsigned kinds,
                const DatasetFacts* known = nullptr) {
  Direct d;
  int file_code = 0;
  int rc = prepare_dataset(d, filename, dataset_id, type_id, rank, kinds, known, &file_code);
  if (rc < 0) return rc;
  const bool raw = d.facts.kind == ChunkKind::kRaw;
  if (raw && !plan_raw(d, start, stop)) return -51;
  rc = prepare_file(d, file_code);
  if (rc < 0) return rc;
  d.grid.set(rank, dims, d.facts.chunk);
  if (raw) {
    rc = slice_direct(d, dims, start, stop, data);
  } else {
    // The package's start-up initialises Blosc2; the scratch's first context covers a caller
    // that did not start it.
    AxBlosc2Scratch scratch(0, 0);
    if (!scratch) return -6;
    d.scratch = &scratch;
    rc = slice_direct(d, dims, start, stop, data);
  }
  return finish(d, rc);
}

}  // namespace

extern "C" {

int get_blosc2_slice(const char* filename, hid_t dataset_id, hid_t type_id, int rank,
                     const hsize_t* start, const hsize_t* stop, void* data) {
  ax::QuietErrors quiet;
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (!space) return -1;
  if (H5Sget_simple_extent_ndims(space.get()) != rank) return -3;
  if (rank < kMinRank || rank > kMaxRank) return -3;
  hsize_t dims[kMaxRank];
  if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) != rank) return -1;
  int rc = read_direct(filename, dataset_id, type_id, rank, dims, start, stop, data, kB2ndOnly);
  if (rc == kCutShort) {
    ax_push_cut_short("get_blosc2_slice", __LINE__);
    return -51;
  }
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
  const int prepared = prepare(d, filename, dataset_id, stored.get(), rank, kB2ndOnly);
  if (prepared == kCutShort) ax_push_cut_short("read_chunk_slice_b2nd", __LINE__);
  if (prepared < 0) return -1;
  AxBlosc2Scratch scratch(0, 0);
  if (!scratch) return -1;
  d.scratch = &scratch;
  // HDF5 names the chunk at that place of its chunk index by its first element.
  hsize_t coff[H5S_MAX_RANK] = {};
  ChunkPlaces::Place place{0, HADDR_UNDEF, 0};
  // An index past the last chunk is no failure to HDF5: it leaves the address undefined.
  if (H5Dget_chunk_info(dataset_id, space_id, chunk_index, coff, &place.mask, &place.addr, &place.size) < 0 ||
      place.addr == HADDR_UNDEF) {
    AX_TRACE("Failed getting chunk info of B2ND array in %s", filename);
    return -1;
  }
  hsize_t lo[kMaxRank], hi[kMaxRank];
  int64_t shape[kMaxRank];
  const hsize_t* chunk = d.facts.chunk;
  int64_t need = (int64_t)d.facts.itemsize;
  for (int i = 0; i < rank; i++) {
    if (chunk_shape[i] != chunk[i] || coff[i] % chunk[i] != 0 ||
        part_start[i] >= part_stop[i] || part_stop[i] > chunk[i] ||
        part_shape[i] != part_stop[i] - part_start[i])
      return -1;
    lo[i] = coff[i] + part_start[i];
    hi[i] = coff[i] + part_stop[i];
    shape[i] = (int64_t)part_shape[i];
    need *= shape[i];  // within one chunk, which HDF5 keeps under 4 GiB
  }
  if (part_size < need) return -1;
  const int rc = read_part(d, coff, lo, hi, part_data, shape, lo, &place);
  if (rc == kCutShort) ax_push_cut_short("read_chunk_slice_b2nd", __LINE__);
  return rc < 0 ? -1 : 0;
}

int H5ARRAYOreadSlice(const char* filename, bool blosc2_support, hid_t dataset_id, hid_t type_id,
                      const hsize_t* start, const hsize_t* stop, const hsize_t* step,
                      void* data) {
  ax::SpaceH space;
  ax::SpaceH mem_space;
  auto failed = [&](int code) {
    ax::KeepErrors keep;  // the failure's own account, for the caller's exception
    ax::QuietErrors quiet;
    mem_space.reset();
    space.reset();
    return code;
  };
  // Datasets without filters are read directly whatever the flag and BLOSC2_FILTER say: they
  // govern Blosc2's direct path alone.
  const unsigned kinds = blosc2_support && blosc2_filter_setting() == 0 ? kAnyKind : kRawOnly;
  int rank = -1;
  hsize_t dims[H5S_MAX_RANK], count[H5S_MAX_RANK];
  // A dataset read directly before, whose shape cannot change, needs no dataspace unless
  // HDF5 reads it.
  DatasetFacts fixed;
  if (find_fixed_facts(dataset_id, fixed)) {
    rank = fixed.rank;
    std::copy(fixed.kept->fixed->dims, fixed.kept->fixed->dims + rank, dims);
  } else {
    space = ax::SpaceH(H5Dget_space(dataset_id));
    if (!space) return failed(-1);
    rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return failed(-2);

    if (rank == 0) {
      if (ax_read_dataset(dataset_id, type_id, H5S_ALL, H5S_ALL, data) < 0)
        return failed(-11);
      space.reset();
      return 0;
    }
    if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) return failed(-3);
  }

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

  if (unit_steps && rank >= kMinRank && rank <= kMaxRank) {
    int rc;
    {
      ax::QuietErrors quiet;
      rc = read_direct(filename, dataset_id, type_id, rank, dims, start, stop, data, kinds,
                       fixed.kept ? &fixed : nullptr);
    }
    if (rc == 0) {
      if (space && !space.reset()) return failed(-5);
      return 0;
    }
    // The file ended before a chunk HDF5 placed in it: HDF5 would read zeros there.
    if (rc == kCutShort) {
      ax_push_cut_short("H5ARRAYOreadSlice", __LINE__);
      return failed(-8);
    }
  }

  if (!space) {
    space = ax::SpaceH(H5Dget_space(dataset_id));
    if (!space) return failed(-1);
  }
  if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, step, count, nullptr) < 0)
    return failed(-6);
  mem_space = ax::SpaceH(H5Screate_simple(rank, count, nullptr));
  if (!mem_space) return failed(-7);
  if (ax_read_dataset(dataset_id, type_id, mem_space.get(), space.get(), data) < 0)
    return failed(-8);
  if (!mem_space.reset()) return failed(-9);
  if (!space.reset()) return failed(-10);
  return 0;
}

}  // extern "C"
