// Hyperslab reads with a direct path for Blosc2 chunks stored as B2ND frames, and for the
// chunks of datasets stored without any filter.
//
// The direct path reads the file through a mapping of its own, beside HDF5, so it is
// taken only when the bytes HDF5 reports are certainly the bytes on disk and the bytes the
// caller wants: the sec2 driver on the very file named, no type conversion, and either one
// filter (Blosc2, applied to the chunk) with a chunk that is a complete B2ND frame of the
// chunk shape, or no filter at all with a chunk of exactly the chunk's bytes.
// Everything else falls back to HDF5, which gives the same result more slowly. What does
// not change while a dataset is open, the mapping of its file, the decoding context and,
// when nothing can move them, where its chunks lie, are kept from one call to the next;
// everything a call depends on is checked at every call.
#include "H5ARRAY-opt.h"

#include <b2nd.h>
#include <blosc2.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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
// Datasets without filters are read directly over the same ranks.
constexpr int kMinRank = 2;
constexpr int kMaxRank = AX_B2ND_MAX_DIM;
static_assert(kMaxRank <= B2ND_MAX_DIM);

// Where the chunks of one dataset lie in its file, as HDF5 reported them (HDF5 1.10 finds a
// chunk by its coordinates by walking the whole chunk index, at every call), by the chunk's
// number in row-major order over the chunk grid.
class ChunkPlaces {
 public:
  struct Place {
    unsigned mask;
    haddr_t addr;
    hsize_t size;
  };

  // For a dataset of `rank` dimensions of these extents and chunk extents; false (and
  // nothing is ever kept) when the chunk grid has more chunks than 64 bits count.
  bool set_grid(int rank, const hsize_t* dims, const hsize_t* chunk) {
    uint64_t n = 1;
    for (int i = rank - 1; i >= 0; i--) {
      stride_[i] = n;
      if (__builtin_mul_overflow(n, (dims[i] + chunk[i] - 1) / chunk[i], &n)) return false;
      chunk_[i] = chunk[i];
    }
    rank_ = rank;
    return true;
  }
  // The number of the chunk whose first element is at `coff`.
  uint64_t number(const hsize_t* coff) const {
    uint64_t k = 0;
    for (int i = 0; i < rank_; i++) k += coff[i] / chunk_[i] * stride_[i];
    return k;
  }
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
  int rank_ = 0;
  uint64_t stride_[kMaxRank] = {};
  hsize_t chunk_[kMaxRank] = {};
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
  bool keep_places = false;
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
// all) the chunk's items themselves, the whole chunk even at the dataset's edges.
enum class ChunkKind { kB2nd, kRaw };

// The kinds of dataset a call may read directly.
enum Kinds { kB2ndOnly = 1, kRawOnly = 2, kAnyKind = kB2ndOnly | kRawOnly };

unsigned kind_bit(ChunkKind k) { return k == ChunkKind::kB2nd ? kB2ndOnly : kRawOnly; }

// What a direct read needs to know of a dataset and that cannot change while it is open:
// its chunking and pipeline, its stored type, and the file HDF5 reads it from. Found once
// per open dataset (see cached_facts).
struct DatasetFacts {
  int rank = 0;
  ChunkKind kind = ChunkKind::kB2nd;
  hsize_t chunk[kMaxRank] = {};
  size_t itemsize = 0;                // of the stored type (for B2ND, checked against the filter's)
  uint64_t chunk_bytes = 0;           // of a whole raw chunk
  int fd = -1;                        // HDF5's own descriptor of the file (sec2 driver)
  haddr_t base = 0;                   // added to HDF5's chunk addresses to get file offsets
  bool rdwr = false;                  // open for writing: chunks may sit in HDF5's cache
  std::shared_ptr<DatasetKept> kept;  // shared by the copies handed to calls
};

// Pipeline, chunking and stored type of the dataset; 0 when a direct read may serve it,
// else the code why not.
int find_dataset_facts(hid_t dataset_id, int rank, DatasetFacts& f) {
  f.rank = rank;
  if (rank < kMinRank || rank > kMaxRank) return -3;
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl) return -2;
  if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return -3;
  // No filter: the chunks hold the items. Else Blosc2 must be the only filter: another one
  // (Fletcher32, a shuffle) changes the bytes between the frame and the data, or may have
  // been skipped for a chunk.
  const int nfilters = H5Pget_nfilters(dcpl.get());
  unsigned flags = 0, values[7] = {};
  size_t nvalues = 7;
  if (nfilters == 0) {
    f.kind = ChunkKind::kRaw;
  } else if (nfilters != 1 ||
             H5Pget_filter2(dcpl.get(), 0, &flags, &nvalues, values, 0, nullptr, nullptr) !=
                 FILTER_BLOSC2 ||
             nvalues < 3) {
    return -3;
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
  if (size == 0 || (!raw && size != values[2]) || size > INT32_MAX) return -7;
  if (H5Tdetect_class(stored.get(), H5T_VLEN) != 0 || H5Tis_variable_str(stored.get()) != 0)
    return -7;
  f.itemsize = size;
  if (raw) {
    uint64_t bytes = size;
    for (int i = 0; i < rank; i++)
      if (__builtin_mul_overflow(bytes, (uint64_t)f.chunk[i], &bytes)) return -3;
    f.chunk_bytes = bytes;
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
    if (entries_.size() >= kKeep) {
      entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                    [](const Entry& e) { return H5Iis_valid(e.id) <= 0; }),
                     entries_.end());
      if (entries_.size() >= kKeep) entries_.erase(entries_.begin());
    }
    entries_.push_back(entry);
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

// The facts of a dataset: cached, or found and then cached unless finding them failed
// (a usable dataset, and one whose layout, pipeline or file no direct read serves, are
// cached alike). dataset_code gets 0 or why the dataset cannot be read directly, file_code
// the same of its file.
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

// Read-only mappings of whole files, shared by the calls that read them and kept for the
// next ones: mapping a file and faulting its pages in on every read costs about as much as
// decoding a block. A mapping shares the page cache with HDF5's own writes to the file.
// Mappings are found by the file's device and inode; one that no call uses is kept until
// no open dataset of its file is left to read it (a mapping keeps a file's storage even
// once it is removed), until more than kIdle such are held (least recently used first), or
// until its file has grown past it and it is mapped anew.
class FileMaps {
 public:
  struct Map {
    dev_t dev;
    ino_t ino;
    const unsigned char* data;
    size_t len;
    int users;
    uint64_t last_use;
    bool stale;
  };

  // A mapping of at least the first st.st_size bytes of the file st describes, which
  // `filename` names, or null.
  const Map* acquire(const char* filename, const struct stat& st) {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t size = (size_t)st.st_size;
    for (auto it = maps_.begin(); it != maps_.end(); ++it) {
      if (it->stale || it->dev != st.st_dev || it->ino != st.st_ino) continue;
      if (it->len >= size) {
        it->users++;
        it->last_use = ++clock_;
        return &*it;
      }
      it->stale = true;  // the file grew: map it anew
      if (it->users == 0) {
        drop(it);
        break;
      }
    }
    // Mapped through a descriptor of its own: a mapping keeps the open file it was made
    // from alive, and with it any lock HDF5 holds on its own, which would then outlast
    // HDF5's closing of the file.
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat now;
    void* p = MAP_FAILED;
    if (fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino && now.st_size >= st.st_size)
      p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    maps_.push_front(Map{st.st_dev, st.st_ino, static_cast<const unsigned char*>(p), size, 1, ++clock_, false});
    const Map* made = &maps_.front();
    trim();
    return made;
  }

  // The mappings of a file no longer read: unmapped now, or by the last call using one.
  void forget(dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = maps_.begin(); it != maps_.end();) {
      auto next = std::next(it);
      if (it->dev == dev && it->ino == ino) {
        it->stale = true;
        if (it->users == 0) drop(it);
      }
      it = next;
    }
  }

  void release(const Map* m) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = maps_.begin(); it != maps_.end(); ++it) {
      if (&*it != m) continue;
      if (--it->users == 0 && it->stale) drop(it);
      break;
    }
    trim();
  }

 private:
  static constexpr size_t kIdle = 4;

  void drop(std::list<Map>::iterator it) {
    munmap(const_cast<unsigned char*>(it->data), it->len);
    maps_.erase(it);
  }
  // Unmaps the least recently used idle mappings beyond kIdle.
  void trim() {
    for (;;) {
      size_t idle = 0;
      auto oldest = maps_.end();
      for (auto it = maps_.begin(); it != maps_.end(); ++it) {
        if (it->users != 0) continue;
        idle++;
        if (oldest == maps_.end() || it->last_use < oldest->last_use) oldest = it;
      }
      if (idle <= kIdle) return;
      drop(oldest);
    }
  }

  std::mutex mu_;
  std::list<Map> maps_;  // stable addresses for the callers holding one
  uint64_t clock_ = 0;
};

FileMaps& file_maps() {
  static FileMaps* maps = new FileMaps;  // outlives every thread that may use it
  return *maps;
}

// One call's hold on a file's mapping.
class FileMapLease {
 public:
  FileMapLease() = default;
  FileMapLease(const FileMapLease&) = delete;
  FileMapLease& operator=(const FileMapLease&) = delete;
  ~FileMapLease() {
    if (map_) file_maps().release(map_);
  }
  bool acquire(const char* filename, const struct stat& st) {
    map_ = file_maps().acquire(filename, st);
    return map_ != nullptr;
  }
  const unsigned char* data() const { return map_->data; }

 private:
  const FileMaps::Map* map_ = nullptr;
};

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

// Everything a call must check afresh: the memory type against the stored one (here), and
// the file HDF5 holds against the one named, with HDF5's pending chunks written to it
// (prepare_file, given *file_code). `kinds`: the kinds of dataset the call may read
// (another is refused with -3). `known`: the dataset's facts when the caller has just
// found them kept.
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

int prepare_file(Direct& d, int file_code) {
  if (file_code < 0) return file_code;

  // Chunks written through HDF5 may still sit in its chunk cache: put them in the file
  // first, or the file would show older bytes, or none.
  if (d.facts.rdwr) {
    int rc = write_cached_chunks(d.dataset_id);
    if (rc < 0 || (rc > 0 && H5Dflush(d.dataset_id) < 0)) return -6;
  }
  struct stat held, named;
  if (fstat(d.facts.fd, &held) != 0 || stat(d.filename, &named) != 0) return -6;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || held.st_size <= 0)
    return -6;
  d.file_size = (uint64_t)held.st_size;
  return d.file.acquire(d.filename, held) ? 0 : -6;
}

int prepare(Direct& d, const char* filename, hid_t dataset_id, hid_t type_id, int rank, unsigned kinds) {
  int file_code = 0;
  int rc = prepare_dataset(d, filename, dataset_id, type_id, rank, kinds, nullptr, &file_code);
  return rc < 0 ? rc : prepare_file(d, file_code);
}

// ---- B2ND frames ------------------------------------------------------------------------
//
// Blosc2's own frame readers trust the frame's header, offsets and metalayers, and a
// damaged chunk can make them write out of bounds. So the frame is parsed here, every
// field checked against the chunk HDF5 describes, and only the data chunk itself, once its
// header has passed the filter's checks, is handed to Blosc2, one block at a time.

// The one data chunk of a frame and how it is cut into blocks.
struct Frame {
  const unsigned char* chunk = nullptr;
  int32_t cbytes = 0;
  ax_b2nd_blocks blocks{};
};

// What a frame check found.
enum Parsed { kUnreadable = 0, kTraced = -1, kUsable = 1 };

// The metalayer that describes the frame as a B2ND array: its rank and shape must be the
// dataset's chunk's, and so must its chunk shape (the frame holds one chunk). A rank or
// shape that differs is traced here.
Parsed parse_b2nd_meta(const DatasetFacts& d, const unsigned char* f, size_t header_len, ax_b2nd_meta& m) {
  const unsigned char* end = f + header_len;
  const unsigned char* p = f + AX_FRAME_METALAYERS;
  if (end - p < 7 || p[0] != 0x93 || p[1] != 0xcd || p[4] != 0xde) return kUnreadable;
  int nmeta = (int)ax_frame_be(p + 5, 2);
  p += 7;
  int64_t content = -1;
  for (int k = 0; k < nmeta; k++) {
    if (p >= end || (*p & 0xe0) != 0xa0) return kUnreadable;
    size_t len = *p & 0x1f;
    if ((size_t)(end - p) < 1 + len + 5 || p[1 + len] != 0xd2) return kUnreadable;
    bool ours = (len == 4 && memcmp(p + 1, "b2nd", 4) == 0) ||
                (len == 7 && memcmp(p + 1, "caterva", 7) == 0);
    if (ours && content < 0) content = (int64_t)(int32_t)ax_frame_be(p + 2 + len, 4);
    p += 1 + len + 5;
  }
  if (content < 0 || (size_t)content + 5 > header_len) return kUnreadable;
  p = f + content;
  if (*p != 0xc6) return kUnreadable;
  uint64_t len = ax_frame_be(p + 1, 4);
  p += 5;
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
  for (int i = 0; i < d.rank; i++)
    if (m.chunkshape[i] != (int64_t)d.chunk[i]) return kUnreadable;
  return kUsable;
}

// Checks a frame of `size` bytes at `f` and finds its data chunk.
Parsed parse_frame(const DatasetFacts& d, const unsigned char* f, size_t size, Frame& fr) {
  const size_t header_len = ax_blosc2_frame_header_len(f, size);
  if (header_len == 0) return kUnreadable;
  ax_b2nd_meta m;
  Parsed meta = parse_b2nd_meta(d, f, header_len, m);
  if (meta != kUsable) return meta;
  const unsigned char* c = nullptr;
  int32_t cbytes = 0;
  if (!ax_blosc2_frame_single_chunk(f, size, &c, &cbytes)) return kUnreadable;

  // Items of another size than the dataset's would be decoded as if they were its own. A
  // chunk's header counts items wider than 255 bytes as single bytes, and so may the frame
  // of such items.
  const uint64_t unit = c[BLOSC2_CHUNK_TYPESIZE];
  uint64_t frame_unit = f[AX_FRAME_TYPESIZE] == 0xd2 ? ax_frame_be(f + AX_FRAME_TYPESIZE + 1, 4) : 0;
  bool wide = d.itemsize > BLOSC_MAX_TYPESIZE;
  bool frame_ok = frame_unit == d.itemsize || (wide && frame_unit == 1);
  if (!frame_ok || unit != (wide ? 1 : d.itemsize)) {
    AX_TRACE("B2ND array type size (%lu) != dataset type size (%zu)",
             (unsigned long)(frame_ok ? unit : frame_unit), d.itemsize);
    return kTraced;
  }
  // Its sizes must be those of the padded chunk.
  const uint64_t nbytes = ax_chunk_le32(c + BLOSC2_CHUNK_NBYTES);
  const uint64_t blocksize = ax_chunk_le32(c + BLOSC2_CHUNK_BLOCKSIZE);
  uint64_t block_bytes = 0, padded_bytes = 0;
  if (__builtin_mul_overflow(m.block_items, (uint64_t)d.itemsize, &block_bytes) ||
      __builtin_mul_overflow(m.padded_items, (uint64_t)d.itemsize, &padded_bytes) ||
      blocksize != block_bytes || nbytes != padded_bytes || nbytes > INT32_MAX || blocksize % unit != 0)
    return kUnreadable;
  fr.chunk = c;
  fr.cbytes = cbytes;
  ax_b2nd_blocks& g = fr.blocks;
  g.ndim = d.rank;
  g.itemsize = (int32_t)d.itemsize;
  g.blocksize = (int32_t)blocksize;
  g.block_units = (int32_t)(blocksize / unit);
  for (int i = 0; i < d.rank; i++) {
    g.shape[i] = m.chunkshape[i];
    g.block[i] = m.blockshape[i];
    g.nblocks[i] = (m.chunkshape[i] + g.block[i] - 1) / g.block[i];
  }
  return kUsable;
}

// ---- raw chunks ---------------------------------------------------------------------------

// Copies the box [lo, hi) of a chunk of `shape` items of `itemsize` bytes, held whole and
// row-major at src, into dst: an array of dst_shape items whose first item lies at
// dst_origin (chunk coordinates). One copy per run along the last dimension, or along the
// last ones together when the box spans both arrays whole along the later ones.
void copy_box(int rank, size_t itemsize, const unsigned char* src, const hsize_t* shape, const int64_t* lo,
              const int64_t* hi, void* dst, const int64_t* dst_shape, const int64_t* dst_origin) {
  int64_t src_stride[kMaxRank], dst_stride[kMaxRank];
  int64_t s = (int64_t)itemsize, t = (int64_t)itemsize;
  for (int i = rank - 1; i >= 0; i--) {
    src_stride[i] = s;
    dst_stride[i] = t;
    s *= (int64_t)shape[i];
    t *= dst_shape[i];
  }
  int inner = rank - 1;
  while (inner > 0 && lo[inner] == 0 && hi[inner] == (int64_t)shape[inner] && lo[inner] == dst_origin[inner] &&
         hi[inner] - lo[inner] == dst_shape[inner])
    inner--;
  const size_t run = (size_t)((hi[inner] - lo[inner]) * src_stride[inner]);
  int64_t total = 1, idx[kMaxRank] = {};
  for (int i = 0; i < inner; i++) total *= hi[i] - lo[i];
  for (int64_t n = 0; n < total; n++) {
    int64_t from = 0, to = 0;
    for (int i = 0; i <= inner; i++) {
      const int64_t at = lo[i] + idx[i];
      from += at * src_stride[i];
      to += (at - dst_origin[i]) * dst_stride[i];
    }
    memcpy(static_cast<unsigned char*>(dst) + to, src + from, run);
    for (int i = inner - 1; i >= 0; i--) {
      if (++idx[i] < hi[i] - lo[i]) break;
      idx[i] = 0;
    }
  }
}

// ---- reading a chunk ----------------------------------------------------------------------

// Copies the part of chunk `coff` (first element) inside [lo, hi) (dataset coordinates)
// into dst, an array of dst_shape whose element 0 is at dst_origin: the blocks of a B2ND
// frame that meet it decoded, or the box copied out of a raw chunk. A raw chunk that is
// not there, or not as it should be, fails without a trace: the caller reads through HDF5.
int read_part(Direct& d, const hsize_t* coff, const hsize_t* lo, const hsize_t* hi, void* dst,
              const int64_t* dst_shape, const hsize_t* dst_origin) {
  const DatasetFacts& facts = d.facts;
  const bool raw = facts.kind == ChunkKind::kRaw;
  FixedDataset* fixed = facts.kept->fixed.get();
  ChunkPlaces* places = fixed && fixed->keep_places ? &fixed->places : nullptr;
  const uint64_t key = places ? places->number(coff) : 0;
  ChunkPlaces::Place place{0, HADDR_UNDEF, 0};
  if (!places || !places->find(key, &place)) {
    if (raw) {
      if (d.walk_budget < d.walk_cost) return -1;
      d.walk_budget -= d.walk_cost;
    }
    // Unwritten chunks are kept too: nothing writes them while places are kept.
    if (H5Dget_chunk_info_by_coord(d.dataset_id, coff, &place.mask, &place.addr, &place.size) < 0)
      place.addr = HADDR_UNDEF;
    else if (places)
      places->add(key, place);
  }
  // An unwritten chunk (it reads as the fill value) has no address.
  if (place.addr == HADDR_UNDEF) {
    if (!raw) AX_TRACE("Failed getting chunk info of B2ND array in %s", d.filename);
    return -1;
  }
  const unsigned mask = place.mask;
  const haddr_t addr = place.addr;
  const hsize_t size = place.size;
  uint64_t offset = addr + facts.base;
  const bool inside = offset >= addr && offset <= d.file_size && size <= d.file_size - offset;
  // The window and the destination in the chunk's coordinates.
  const int rank = facts.rank;
  int64_t box_lo[kMaxRank], box_hi[kMaxRank], dst_at[kMaxRank];
  for (int i = 0; i < rank; i++) {
    box_lo[i] = (int64_t)(lo[i] - coff[i]);
    box_hi[i] = (int64_t)(hi[i] - coff[i]);
    dst_at[i] = (int64_t)dst_origin[i] - (int64_t)coff[i];
  }
  if (raw) {
    if (!inside || size != facts.chunk_bytes) return -1;
    copy_box(rank, facts.itemsize, d.file.data() + offset, facts.chunk, box_lo, box_hi, dst, dst_shape, dst_at);
    return 0;
  }
  Frame fr;
  // A chunk stored without running the filter is no frame.
  Parsed parsed = kUnreadable;
  AxBlosc2Scratch& scratch = *d.scratch;
  if (mask == 0 && inside) parsed = parse_frame(facts, d.file.data() + offset, (size_t)size, fr);
  if (parsed == kTraced) return -1;
  if (parsed != kUsable) {
    AX_TRACE("Cannot open B2ND array in %s", d.filename);
    return -1;
  }
  // One block at a time into the same buffer, which stays in cache for the next: decoding
  // the blocks met into their places in a whole decoded chunk touches four times the memory
  // and is slower.
  bool ok = scratch.reserve((size_t)fr.blocks.blocksize) &&
            ax_b2nd_decode_box(scratch.dctx(), fr.chunk, fr.cbytes, &fr.blocks, box_lo, box_hi, scratch.buf(),
                               dst, dst_shape, dst_at) != 0;
  if (!ok) {
    AX_TRACE("Failed getting slice of B2ND array in %s", d.filename);
    return -1;
  }
  return 0;
}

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
    if (read_part(d, coff, lo, hi, data, slice_shape, start) < 0) return -51;
    // Next chunk of the touched sub-grid, last dimension fastest.
    for (int i = rank - 1; i >= 0; i--) {
      if (++sub[i] < ntouched[i]) break;
      sub[i] = 0;
    }
  }
  return 0;
}

// Whether a direct read of start..stop (dims: the dataset's extents) from a raw dataset
// may pay, with the budget of its walks. HDF5 1.10 finds the place of a chunk by walking its
// chunk index, about 50 ns an entry, where its own read of a raw chunk costs a couple of
// microseconds per run along the last dimension: the direct read may walk at most about
// what HDF5 would spend on the runs of the slice, and past that leaves it to HDF5 (places
// kept for a dataset cost no walk). In a file open for writing every direct read first has
// HDF5 write out the chunks it holds: a slice that HDF5 reads in one run per chunk is left
// to it.
constexpr uint64_t kWalkPerRun = 32;

bool plan_raw(Direct& d, const hsize_t* dims, const hsize_t* start, const hsize_t* stop) {
  const int rank = d.facts.rank;
  const hsize_t* chunk = d.facts.chunk;
  uint64_t grid = 1, runs = 1, touched = 1;
  auto times = [](uint64_t& a, uint64_t b) {
    if (__builtin_mul_overflow(a, b, &a)) a = UINT64_MAX;
  };
  for (int i = 0; i < rank; i++) {
    times(grid, (dims[i] + chunk[i] - 1) / chunk[i]);
    const uint64_t n = stop[i] <= start[i] ? 0 : (stop[i] - 1) / chunk[i] - start[i] / chunk[i] + 1;
    times(touched, n);
    times(runs, i < rank - 1 ? (stop[i] > start[i] ? stop[i] - start[i] : 0) : n);
  }
  d.walk_cost = grid;
  d.walk_budget = runs;
  times(d.walk_budget, kWalkPerRun);
  if (d.facts.rdwr && runs <= touched) return false;
  const FixedDataset* fixed = d.facts.kept->fixed.get();
  return (fixed && fixed->keep_places) || d.walk_budget >= d.walk_cost;
}

// The direct read of start..stop (dims: the dataset's extents) into data, of a dataset of
// one of `kinds`: 0 or a negative code (see get_blosc2_slice).
int read_direct(const char* filename, hid_t dataset_id, hid_t type_id, int rank, const hsize_t* dims,
                const hsize_t* start, const hsize_t* stop, void* data, unsigned kinds,
                const DatasetFacts* known = nullptr) {
  Direct d;
  int file_code = 0;
  int rc = prepare_dataset(d, filename, dataset_id, type_id, rank, kinds, known, &file_code);
  if (rc < 0) return rc;
  const bool raw = d.facts.kind == ChunkKind::kRaw;
  if (raw && !plan_raw(d, dims, start, stop)) return -51;
  rc = prepare_file(d, file_code);
  if (rc < 0) return rc;
  if (raw) return slice_direct(d, dims, start, stop, data);
  // The package's start-up initialises Blosc2; the scratch's first context covers a caller
  // that did not start it.
  AxBlosc2Scratch scratch(0, 0);
  if (!scratch) return -6;
  d.scratch = &scratch;
  return slice_direct(d, dims, start, stop, data);
}

}  // namespace

extern "C" {

void forget_dataset(hid_t dataset_id) {
  int fd = -1;
  struct stat st;
  if (facts_cache().forget(dataset_id, &fd) && fstat(fd, &st) == 0) file_maps().forget(st.st_dev, st.st_ino);
}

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
  if (prepare(d, filename, dataset_id, stored.get(), rank, kB2ndOnly) < 0) return -1;
  AxBlosc2Scratch scratch(0, 0);
  if (!scratch) return -1;
  d.scratch = &scratch;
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
  return read_part(d, coff, lo, hi, part_data, shape, lo);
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
  // Datasets without filters are read directly whatever the flag and the variable say: they
  // govern Blosc2's direct path alone.
  const unsigned kinds = blosc2_support && !direct_disabled() ? kAnyKind : kRawOnly;
  int rank = -1;
  hsize_t dims[H5S_MAX_RANK], count[H5S_MAX_RANK];
  // A dataset read directly before, whose shape cannot change, needs no dataspace unless
  // HDF5 reads it.
  DatasetFacts fixed;
  if (facts_cache().find_fixed(dataset_id, fixed)) {
    rank = fixed.rank;
    std::copy(fixed.kept->fixed->dims, fixed.kept->fixed->dims + rank, dims);
  } else {
    space = ax::SpaceH(H5Dget_space(dataset_id));
    if (!space) return failed(-1);
    rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return failed(-2);

    if (rank == 0) {
      if (H5Dread(dataset_id, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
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
  }

  if (!space) {
    space = ax::SpaceH(H5Dget_space(dataset_id));
    if (!space) return failed(-1);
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
