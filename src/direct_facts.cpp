// The facts of open datasets that direct reads find and keep, and their forgetting when a
// dataset closes.
#include "direct_facts.hpp"

#include <b2nd.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "H5ARRAY-opt.h"
#include "file_maps.hpp"
#include "kept_ids.hpp"
#include "unwritten.h"
#include "utils.h"

namespace ax::direct {

static_assert(kMaxRank <= B2ND_MAX_DIM);

namespace {

// Pipeline, chunking and stored type of the dataset; 0 when a direct read may serve it,
// else the code why not.
int find_dataset_facts(hid_t dataset_id, int rank, DatasetFacts& f) {
  f.rank = rank;
  if ((rank < kMinRank && rank != 1) || rank > kMaxRank) return -3;
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl) return -2;
  if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return -3;
  // No filter: the chunks hold the items. Else Blosc2 must be the only filter: another one
  // (Fletcher32, a shuffle) changes the bytes between the frame and the data, or may have
  // been skipped for a chunk.
  const int nfilters = H5Pget_nfilters(dcpl.get());
  unsigned flags = 0, values[7] = {};
  size_t nvalues = 7;
  // One dimension: Blosc2 frames only, which the frames' own headers describe.
  if (nfilters == 0 && rank > 1) {
    f.kind = ChunkKind::kRaw;
  } else if (nfilters != 1 ||
             H5Pget_filter2(dcpl.get(), 0, &flags, &nvalues, values, 0, nullptr, nullptr) !=
                 FILTER_BLOSC2 ||
             (rank > 1 && nvalues < 3)) {
    return -3;
  } else if (rank == 1) {
    f.kind = ChunkKind::kFrames;
  }
  hsize_t chunk[H5S_MAX_RANK];
  if (H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk) != rank) return -3;
  for (int i = 0; i < rank; i++) {
    if (chunk[i] == 0 || chunk[i] > INT32_MAX) return -3;
    f.chunk[i] = chunk[i];
  }
  if (!dcpl.reset()) return -4;

  // The chunks hold the stored bytes; frames, of the size the filter was told.
  const bool raw = f.kind == ChunkKind::kRaw;
  ax::TypeH stored(H5Dget_type(dataset_id));
  if (!stored) return -7;
  size_t size = H5Tget_size(stored.get());
  if (size == 0 || (f.kind == ChunkKind::kB2nd && size != values[2]) || size > INT32_MAX) return -7;
  if (H5Tdetect_class(stored.get(), H5T_VLEN) != 0 || H5Tis_variable_str(stored.get()) != 0)
    return -7;
  f.itemsize = size;
  if (raw) {
    int64_t bytes = unfiltered_chunk_bytes(dataset_id, 0);
    if (bytes <= 0) return -3;
    f.chunk_bytes = (uint64_t)bytes;
  }
  // Each call compares the memory type with this copy. A copy is transient: unlike the type
  // HDF5 hands out for a named type, it holds nothing of the file open.
  f.kept = std::make_shared<DatasetKept>();
  f.kept->stored_type = H5Tcopy(stored.get());
  if (f.kept->stored_type < 0 || !stored.reset()) return -7;
  return 0;
}

// The file HDF5 holds open for the dataset, when it reads it through the sec2 driver (any
// other driver may keep the file's contents elsewhere than in that file).
int find_file_facts(hid_t dataset_id, DatasetFacts& f) {
  ax::FileH file(H5Iget_file_id(dataset_id));
  if (!file) return -6;
  ax::PlistH fapl(H5Fget_access_plist(file.get()));
  if (!fapl) return -6;
  if (H5Pget_driver(fapl.get()) != H5FD_SEC2) return -6;
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file.get(), fapl.get(), &handle) < 0 || handle == nullptr) return -6;
  f.fd = *static_cast<int*>(handle);
  unsigned intent = 0;
  if (H5Fget_intent(file.get(), &intent) < 0) return -6;
  f.rdwr = (intent & H5F_ACC_RDWR) != 0;
  if ((intent & (H5F_ACC_RDWR | H5F_ACC_SWMR_READ | H5F_ACC_SWMR_WRITE)) == 0) {
    auto fixed = std::make_unique<FixedDataset>();
    ax::SpaceH space(H5Dget_space(dataset_id));
    if (space && H5Sget_simple_extent_ndims(space.get()) == f.rank &&
        H5Sget_simple_extent_dims(space.get(), fixed->dims, nullptr) == f.rank) {
      fixed->keep_places = fixed->places.set_grid(f.rank, fixed->dims, f.chunk);
      f.kept->fixed = std::move(fixed);
    }
  }
  ax::PlistH fcpl(H5Fget_create_plist(file.get()));
  hsize_t userblock = 0;
  if (!fcpl || H5Pget_userblock(fcpl.get(), &userblock) < 0) return -6;
#if H5_VERSION_GE(1, 14, 4)
  f.base = 0;  // chunk addresses already count the user block
#else
  f.base = userblock;
#endif
  return 0;
}

// The facts of open datasets, by dataset identifier: of those a direct read may serve, and
// of those whose pipeline or file it never can, so that reading these costs no lookup
// either. An entry, and the stored type it holds, goes when its dataset is closed
// (forget_dataset). HDF5 hands out no identifier twice while the library stays open
// (closing it ends every dataset, and this process's use of the package never does), so an
// entry can only be found by the dataset it was made for; entries of datasets closed
// without a word are dropped as new ones come.
class FactsCache {
 public:
  // The facts and the codes cached_facts found for them.
  struct Entry {
    hid_t id;
    DatasetFacts facts;
    int dataset_code;
    int file_code;
  };

  bool find(hid_t dataset_id, int rank, Entry& out) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e.id == dataset_id && e.facts.rank == rank) {
        out = e;
        return true;
      }
    }
    return false;
  }
  // The facts of a usable dataset that cannot change (see FixedDataset), when they are here.
  bool find_fixed(hid_t dataset_id, DatasetFacts& out) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e.id == dataset_id && readable(e) && e.facts.kept->fixed) {
        out = e.facts;
        return true;
      }
    }
    return false;
  }
  // Drops the entries of a dataset (one per rank a caller named), and those of datasets
  // closed without a word, whose file's descriptor may since name another file. True, with
  // the descriptor of its file in *fd, when a direct read could read that file and no other
  // open dataset's entry reads it.
  bool forget(hid_t dataset_id, int* fd) {
    std::lock_guard<std::mutex> lock(mu_);
    bool usable = false;
    auto gone = std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      if (e.id != dataset_id) return H5Iis_valid(e.id) <= 0;
      if (readable(e)) {
        usable = true;
        *fd = e.facts.fd;
      }
      return true;
    });
    entries_.erase(gone, entries_.end());
    if (!usable) return false;
    for (const auto& e : entries_)
      if (readable(e) && e.facts.fd == *fd) return false;
    return true;
  }
  void add(const Entry& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    ax::keep_entry(entries_, entry, kKeep, [](const Entry& e) { return e.id; });
  }

 private:
  static constexpr size_t kKeep = 64;
  // A direct read may serve the dataset, through the file HDF5 reads it from.
  static bool readable(const Entry& e) { return e.dataset_code == 0 && e.file_code == 0; }
  std::mutex mu_;
  std::vector<Entry> entries_;
};

FactsCache& facts_cache() {
  static FactsCache* cache = new FactsCache;  // outlives every thread that may use it
  return *cache;
}

}  // namespace

void cached_facts(hid_t dataset_id, int rank, DatasetFacts& f, int* dataset_code, int* file_code) {
  FactsCache::Entry e;
  if (!facts_cache().find(dataset_id, rank, e)) {
    e = FactsCache::Entry{dataset_id, DatasetFacts{}, 0, 0};
    e.dataset_code = find_dataset_facts(dataset_id, rank, e.facts);
    e.file_code = e.dataset_code == 0 ? find_file_facts(dataset_id, e.facts) : -6;
    if (e.dataset_code == 0 || e.dataset_code == -3) facts_cache().add(e);
  }
  f = e.facts;
  *dataset_code = e.dataset_code;
  *file_code = e.file_code;
}

bool find_fixed_facts(hid_t dataset_id, DatasetFacts& out) { return facts_cache().find_fixed(dataset_id, out); }

}  // namespace ax::direct

extern "C" {

void forget_dataset(hid_t dataset_id) {
  ax_forget_unwritten(dataset_id);
  int fd = -1;
  struct stat st;
  if (ax::direct::facts_cache().forget(dataset_id, &fd) && fstat(fd, &st) == 0)
    ax::direct::forget_file_maps(st.st_dev, st.st_ino);
}

}  // extern "C"
