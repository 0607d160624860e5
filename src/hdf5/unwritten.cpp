// Reads that fill what HDF5 leaves untouched: see unwritten.h.
#include "unwritten.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

#include "blosc_filter.h"
#include "dataset_facts.hpp"
#include "file_changes.h"
#include "h5handle.hpp"
#include "per_dataset.hpp"

namespace {

// Whether elements of this type hold pointers: one fill value copied into every element
// would then share (and later free) the same memory.
bool holds_pointers(hid_t type_id) {
  switch (H5Tget_class(type_id)) {
    case H5T_VLEN:
      return true;
    case H5T_STRING:
      return H5Tis_variable_str(type_id) != 0;
    case H5T_ARRAY: {
      ax::TypeH super(H5Tget_super(type_id));
      return !super || holds_pointers(super.get());
    }
    case H5T_COMPOUND: {
      const int n = H5Tget_nmembers(type_id);
      if (n < 0) return true;
      for (int i = 0; i < n; i++) {
        ax::TypeH member(H5Tget_member_type(type_id, (unsigned)i));
        if (!member || holds_pointers(member.get())) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Elements a dataspace selects, or -1.
hssize_t selected(hid_t space_id) { return H5Sget_select_npoints(space_id); }

// Fills the memory selection of the read ax_read_dataset is about to make, when the dataset
// leaves unwritten elements to the reader. 0 or -1.
// The dataset's fill time and value cannot change while it is open: a dataset that HDF5 fills
// itself (the common case) is spared the query of its creation property list on every read.
int fill_unwritten(hid_t dataset_id, ax::direct::OpenDataset* kept, hid_t mem_type_id, hid_t mem_space_id,
                   hid_t file_space_id, void* buf) {
  if (kept && kept->fills_itself.load(std::memory_order_relaxed) == 1) return 0;
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl) return -1;
  H5D_fill_time_t when = H5D_FILL_TIME_IFSET;
  H5D_fill_value_t status = H5D_FILL_VALUE_DEFAULT;
  const auto fill_time = [&](H5D_fill_time_t* t) { return H5Pget_fill_time(dcpl.get(), t); };
  if (!ax::known_enum(fill_time, {H5D_FILL_TIME_ALLOC, H5D_FILL_TIME_NEVER, H5D_FILL_TIME_IFSET}, "fill time", &when) ||
      H5Pfill_value_defined(dcpl.get(), &status) < 0)
    return -1;
  // At any other fill time, with a value defined, HDF5 fills unallocated storage itself.
  if (when != H5D_FILL_TIME_NEVER && status != H5D_FILL_VALUE_UNDEFINED) {
    if (kept) kept->fills_itself.store(1, std::memory_order_relaxed);
    return 0;
  }
  if (buf == nullptr) return 0;  // an empty read, or one HDF5 refuses

  // The memory selection as HDF5 takes it: H5S_ALL is the file's.
  ax::SpaceH whole;
  if (mem_space_id == H5S_ALL || file_space_id == H5S_ALL) {
    whole.reset(H5Dget_space(dataset_id));
    if (!whole) return -1;
  }
  const hid_t file_space = file_space_id == H5S_ALL ? whole.get() : file_space_id;
  const hid_t mem_space = mem_space_id == H5S_ALL ? file_space : mem_space_id;
  // A read whose two selections differ in size is refused by HDF5, and a fill would write
  // where no read does.
  const hssize_t n = selected(mem_space);
  if (n < 0 || n != selected(file_space)) return 0;

  std::unique_ptr<unsigned char, ax::FreeDeleter> value;
  if (status == H5D_FILL_VALUE_USER_DEFINED && !holds_pointers(mem_type_id)) {
    const size_t size = H5Tget_size(mem_type_id);
    if (size == 0) return -1;
    value.reset(static_cast<unsigned char*>(malloc(size)));
    if (!value || H5Pget_fill_value(dcpl.get(), mem_type_id, value.get()) < 0) return -1;
  }
  // Without a value HDF5 fills with zeros.
  if (H5Dfill(value.get(), mem_type_id, buf, mem_type_id, mem_space) < 0) return -1;
  if (!dcpl.reset() || !whole.reset()) return -1;
  return 0;
}

// HDF5 1.10 takes every chunk of a chunked dataset to hold the chunk's elements times its
// type's size, and copies that many bytes out of what it read of a chunk stored unfiltered,
// or out of what the filters gave back, whatever their length: a dataset whose type size was
// changed in the file (HDF5 2.0 refuses to open one) would be read past a chunk's memory.
// What shows it cheaply: the stored length of the first chunk of a dataset without filters,
// and the chunk length Blosc and Blosc2 recorded when the dataset was made. 1 the chunks
// fit, 0 they do not, 2 the chunks are stored unfiltered and `*bytes` long (none may be
// stored yet), -1 HDF5 could not tell.
int find_chunks_fit(hid_t dataset_id, uint64_t* bytes) {
  ax::QuietErrors quiet;
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl) return -1;
  if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return 1;
  hsize_t chunk[H5S_MAX_RANK];
  const int rank = H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk);
  ax::TypeH type(H5Dget_type(dataset_id));
  *bytes = type ? H5Tget_size(type.get()) : 0;
  if (rank < 0 || *bytes == 0) return -1;
  for (int i = 0; i < rank; i++)
    if (__builtin_mul_overflow(*bytes, (uint64_t)chunk[i], bytes)) return 0;  // no chunk is that large
  const int nfilters = H5Pget_nfilters(dcpl.get());
  if (nfilters < 0) return -1;
  if (nfilters == 0) return 2;
  for (int i = 0; i < nfilters; i++) {
    unsigned flags = 0, values[8] = {};
    size_t n = sizeof values / sizeof values[0];
    const H5Z_filter_t id = H5Pget_filter2(dcpl.get(), (unsigned)i, &flags, &n, values, 0, nullptr, nullptr);
    // Position 3 is the chunk's length modulo 2^32, 0 when it was never filled in.
    if ((id == FILTER_BLOSC || id == FILTER_BLOSC2) && n >= 4 && values[3] != 0 && values[3] != (unsigned)*bytes)
      return 0;
  }
  return 1;
}

// Whether the first chunk stored unfiltered is `bytes` long: 1 yes, 0 no, -1 no chunk is
// stored yet (or HDF5 could not tell).
int first_chunk_fits(hid_t dataset_id, uint64_t bytes) {
  ax::QuietErrors quiet;
  ax::SpaceH space(H5Dget_space(dataset_id));
  hsize_t offset[H5S_MAX_RANK], stored = 0;
  unsigned mask = 0;
  haddr_t addr = HADDR_UNDEF;
  if (!space || H5Dget_chunk_info(dataset_id, space.get(), 0, offset, &mask, &addr, &stored) < 0 ||
      addr == HADDR_UNDEF)
    return -1;
  return stored == bytes ? 1 : 0;
}

// Whether the dataset's chunks fit (1 yes, 0 no, -1 not known), kept with the dataset once
// known. What its creation properties say is found once; while they leave it to the first
// stored chunk and none is stored yet, only that chunk is looked for again.
int chunks_fit(hid_t dataset_id, ax::direct::OpenDataset* kept) {
  int known = kept ? kept->chunks_fit.load(std::memory_order_acquire) : -1;
  if (known == 0 || known == 1) return known;
  uint64_t bytes = 0;
  if (known == 2) {
    bytes = kept->chunk_bytes.load(std::memory_order_relaxed);
  } else {
    known = find_chunks_fit(dataset_id, &bytes);
    if (kept && known >= 0) {
      kept->chunk_bytes.store(bytes, std::memory_order_relaxed);
      kept->chunks_fit.store(known, std::memory_order_release);
    }
    if (known != 2) return known;
  }
  const int fits = first_chunk_fits(dataset_id, bytes);
  if (kept && fits >= 0) kept->chunks_fit.store(fits, std::memory_order_relaxed);
  return fits;
}

// The stored datasets one of whose reads was refused, their file cut short, through whichever
// identifier: what HDF5 keeps of a contiguous dataset's bytes (its sieve buffer) is shared by
// every identifier of it.
ax::PerDataset<char>& refused_reads() {
  static auto* kept = new ax::PerDataset<char>;  // outlives every thread that may read
  return *kept;
}

void note_refused_read(hid_t dataset_id) {
  refused_reads().with(dataset_id, [](auto& m, const auto& key) { m.emplace(key, 1); });
}

// Whether a read of the dataset was refused since it was last read anew; forgets it.
bool take_refused_read(hid_t dataset_id) {
  return refused_reads().find(dataset_id, [](auto& m, auto it) { m.erase(it); });
}

// A contiguous dataset one of whose reads was refused is read anew from the file (H5Drefresh),
// once the file is whole again, whichever identifier of it reads next: HDF5 keeps what a
// refused read got in its sieve buffer. Refreshing any earlier would read the dataset's header
// from a file that may not hold it. A chunked dataset keeps nothing of a refused read (a chunk
// whose read fails is not cached), and is not refreshed: HDF5 1.10 loses the chunk index of a
// chunked dataset that other identifiers hold open when one of them is refreshed.
void forget_refused_read(hid_t dataset_id, ax::direct::OpenDataset* kept) {
  if (refused_reads().empty() || !kept || ax::direct::cut_short(kept->file()) || !take_refused_read(dataset_id))
    return;
  ax::QuietErrors quiet;
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl || (H5Pget_layout(dcpl.get()) == H5D_CONTIGUOUS && H5Drefresh(dataset_id) < 0))
    note_refused_read(dataset_id);  // tried again at the next read
}

}  // namespace

extern "C" herr_t ax_read_dataset(hid_t dataset_id, hid_t mem_type_id, hid_t mem_space_id, hid_t file_space_id,
                                  void* buf) {
  const auto kept = ax::direct::open_dataset(dataset_id);  // one look-up serves the whole read
  if (chunks_fit(dataset_id, kept.get()) == 0) {
    H5Epush2(H5E_DEFAULT, "unwritten.cpp", __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_BADSIZE,
             "the dataset's stored chunks are not the size its type gives them (its type was changed in "
             "the file): it is not read");
    return -1;
  }
  forget_refused_read(dataset_id, kept.get());
  if (fill_unwritten(dataset_id, kept.get(), mem_type_id, mem_space_id, file_space_id, buf) < 0) return -1;
  // HDF5 reads what lies past the end of a file cut short as zeros: the file driver refuses
  // such reads as they run, and the file is checked once more after them, for a read that
  // HDF5 served from its caches.
  const bool read = H5Dread(dataset_id, mem_type_id, mem_space_id, file_space_id, H5P_DEFAULT, buf) >= 0;
  const bool cut = kept && ax::direct::cut_short(kept->file());
  if (read && !cut) return 0;
  if (read) ax_push_cut_short("ax_read_dataset", __LINE__);
  if (kept && (cut || ax_cut_short_recorded())) note_refused_read(dataset_id);
  return -1;
}
