// What reads keep of an open dataset: what cannot change while it is open. The file HDF5
// reads it from (for the length check after every read and for the direct reads), whether
// HDF5 fills what was never written (for the reads of ax_read_dataset), and what a direct
// read needs (its chunking, pipeline and stored type and, when nothing can change them, its
// extents and where its chunks lie), and its chunk shape (for raw chunk access). Found at the first read that asks and kept until the
// dataset closes (forget_dataset).
#pragma once
#include <hdf5.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "blosc2_filter.h"
#include "h5handle.hpp"

namespace ax::direct {

// B2ND frames exist for chunk ranks 2 to 8 only; other chunks are plain Blosc2 frames.
// Datasets without filters are read directly over the same ranks.
constexpr int kMinRank = 2;
constexpr int kMaxRank = AX_B2ND_MAX_DIM;

// The chunk grid of a dataset of some extents: numbers its chunks in row-major order, the
// order of HDF5's chunk index.
class ChunkGrid {
 public:
  // For `rank` dimensions of these extents and chunk extents; false when the grid has more
  // chunks than 64 bits count (then no chunk has a number).
  bool set(int rank, const hsize_t* dims, const hsize_t* chunk) {
    uint64_t n = 1;
    counted_ = false;
    for (int i = rank - 1; i >= 0; i--) {
      const uint64_t along = (dims[i] + chunk[i] - 1) / chunk[i];
      stride_[i] = n;
      if (__builtin_mul_overflow(n, along > 0 ? along : 1, &n)) return false;
      chunk_[i] = chunk[i];
    }
    rank_ = rank;
    counted_ = true;
    return true;
  }
  // The number of the chunk whose first element is at `coff` (within the extents), or
  // UINT64_MAX when the grid has no numbers.
  uint64_t number(const hsize_t* coff) const {
    if (!counted_) return UINT64_MAX;
    uint64_t k = 0;
    for (int i = 0; i < rank_; i++) k += coff[i] / chunk_[i] * stride_[i];
    return k;
  }

 private:
  bool counted_ = false;
  int rank_ = 0;
  uint64_t stride_[kMaxRank] = {};
  hsize_t chunk_[kMaxRank] = {};
};

// Where the chunks of one dataset lie in its file, as HDF5 reported them (HDF5 1.10 finds a
// chunk by its coordinates by walking the whole chunk index, at every call), by the chunk's
// number in its grid (ChunkGrid).
class ChunkPlaces {
 public:
  struct Place {
    unsigned mask;
    haddr_t addr;
    hsize_t size;
  };

  bool find(uint64_t k, Place* out) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = places_.find(k);
    if (it == places_.end()) return false;
    *out = it->second;
    return true;
  }
  void add(uint64_t k, const Place& p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (places_.size() < kKeep) places_.emplace(k, p);
  }

 private:
  static constexpr size_t kKeep = (size_t)1 << 13;  // chunks per dataset
  std::mutex mu_;
  std::unordered_map<uint64_t, Place> places_;
};

// What is kept of a dataset that nothing can change while it is open: its file is open
// read-only and not for SWMR reading (HDF5 opens a file that is already open for writing
// with that same access, so no handle of this process can write it). Its extents, and where
// its chunks lie.
struct FixedDataset {
  hsize_t dims[kMaxRank] = {};
  ChunkPlaces places;
};

// What a direct read keeps of a dataset from one call to the next.
struct DatasetKept {
  hid_t stored_type = H5I_INVALID_HID;  // a transient copy of the stored type
  std::unique_ptr<FixedDataset> fixed;  // only for a dataset that cannot change
  DatasetKept() = default;
  DatasetKept(const DatasetKept&) = delete;
  DatasetKept& operator=(const DatasetKept&) = delete;
  ~DatasetKept() {
    if (stored_type >= 0) {
      ax::QuietErrors quiet;
      H5Tclose(stored_type);
    }
  }
};

// What a dataset's chunks hold: B2ND frames written by the Blosc2 filter, or (no filter at
// all) the chunk's items themselves, the whole chunk even at the dataset's edges; or, for a
// one-dimensional dataset (a table's), plain Blosc2 frames of one chunk each, which the
// table reads decode (H5TB-opt).
enum class ChunkKind { kB2nd, kRaw, kFrames };

// The kinds of dataset a call may read directly.
enum Kinds { kB2ndOnly = 1, kRawOnly = 2, kAnyKind = kB2ndOnly | kRawOnly };

inline unsigned kind_bit(ChunkKind k) {
  return k == ChunkKind::kB2nd ? kB2ndOnly : k == ChunkKind::kRaw ? kRawOnly : 0;
}

// The file HDF5 reads a dataset from.
struct FileFacts {
  int code = -6;           // 0 when HDF5 reads it through the sec2 driver, else -6
  int fd = -1;             // HDF5's own descriptor of it: read with positional reads only
  bool read_only = false;  // open neither for writing nor for SWMR reading
  bool rdwr = false;       // open for writing: chunks may sit in HDF5's cache
  haddr_t base = 0;        // added to HDF5's addresses to get file offsets
  haddr_t eoa = HADDR_UNDEF;  // read-only: the end of HDF5's allocations, which HDF5 found
                              // within the file when it opened it and never moves
  haddr_t userblock = HADDR_UNDEF;  // its user block's length, whatever the driver, when known
};

// Whether the file (its facts) is open read-only and now shorter than the end of HDF5's
// allocations in it, which HDF5 found within the file when it opened it: another process cut
// it short or copied another file over it. One fstat of the descriptor.
bool cut_short(const FileFacts& file);

// What a direct read needs to know of a dataset and that cannot change while it is open:
// its chunking and pipeline, its stored type, and the file HDF5 reads it from. Copied to
// each call that reads it.
struct DatasetFacts {
  int rank = 0;
  ChunkKind kind = ChunkKind::kB2nd;
  hsize_t chunk[kMaxRank] = {};
  size_t itemsize = 0;                // of the stored type (for B2ND, checked against the filter's)
  uint64_t chunk_bytes = 0;           // of a whole chunk's items (for B2ND, at most UINT64_MAX)
  FileFacts file;
  std::shared_ptr<DatasetKept> kept;  // shared by the copies handed to calls
};

// What reads keep of one open dataset.
class OpenDataset {
 public:
  explicit OpenDataset(hid_t dataset_id);
  const FileFacts& file() const { return file_; }
  // Whether HDF5 fills what the dataset never had written: -1 not known yet, 0 no, 1 yes.
  std::atomic<int> fills_itself{-1};
  // Whether its stored chunks have the size its type gives them (ax_read_dataset): -1 not
  // known yet, 0 no, 1 yes, 2 not known while no chunk is stored, whose size is then
  // `chunk_bytes` (its chunks are stored unfiltered).
  std::atomic<int> chunks_fit{-1};
  std::atomic<uint64_t> chunk_bytes{0};
  // The direct-read facts of the dataset as a dataset of `rank` dimensions (another rank
  // cannot be read directly), found at the first call: dataset_code gets 0 or why the
  // dataset cannot be read directly, file_code the same of its file.
  void direct_facts(hid_t dataset_id, int rank, DatasetFacts& f, int* dataset_code, int* file_code);
  // The facts of a usable dataset that cannot change (see FixedDataset), when found already.
  bool fixed_facts(DatasetFacts& out);
  // See chunk_shape below.
  int chunk_shape(hid_t dataset_id, hsize_t* chunk);

 private:
  FileFacts file_;
  std::mutex mu_;
  int chunk_rank_ = 0;  // 0 until the chunk shape is found
  hsize_t chunk_[H5S_MAX_RANK] = {};
  bool known_ = false;  // the direct-read facts were found
  DatasetFacts direct_;
  int direct_code_ = 0;
};

// The entry of an open dataset: kept, or made and kept. Null when dataset_id names no open
// dataset.
std::shared_ptr<OpenDataset> open_dataset(hid_t dataset_id);

// The direct-read facts of an open dataset (see OpenDataset::direct_facts); codes -2 when it
// cannot be had.
void cached_facts(hid_t dataset_id, int rank, DatasetFacts& f, int* dataset_code, int* file_code);

// The facts of a usable dataset that cannot change (see FixedDataset), when they are kept.
bool find_fixed_facts(hid_t dataset_id, DatasetFacts& out);

// The extents of the chunks of an open dataset (H5S_MAX_RANK values at `chunk`): its rank, or
// -1 when it is not chunked or HDF5 cannot tell, HDF5's account of that on its error stack.
// Found at the first call and kept while the dataset is open (a query that failed is asked
// again): a copy of the creation property list costs more than a chunk lookup.
int chunk_shape(hid_t dataset_id, hsize_t* chunk);

}  // namespace ax::direct
