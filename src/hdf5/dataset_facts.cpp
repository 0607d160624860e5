// What reads keep of open datasets, and its forgetting when a dataset closes.
#include "dataset_facts.hpp"

#include <b2nd.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "H5ARRAY-opt.h"
#include "kept_ids.hpp"
#include "tracked_driver.h"
#include "utils.h"

namespace ax::direct {

static_assert(kMaxRank <= B2ND_MAX_DIM);

namespace {

// Pipeline, chunking and stored type of the dataset; 0 when a direct read may serve it,
// else the code why not. Its rank is its chunks'.
int find_dataset_facts(hid_t dataset_id, DatasetFacts& f) {
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  if (!dcpl) return -2;
  if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return -3;
  hsize_t chunk[H5S_MAX_RANK];
  const int rank = H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk);
  f.rank = rank;
  if ((rank < kMinRank && rank != 1) || rank > kMaxRank) return -3;
  for (int i = 0; i < rank; i++) {
    if (chunk[i] == 0 || chunk[i] > INT32_MAX) return -3;
    f.chunk[i] = chunk[i];
  }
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
  } else {
    f.chunk_bytes = size;
    for (int i = 0; i < rank; i++)
      if (__builtin_mul_overflow(f.chunk_bytes, chunk[i], &f.chunk_bytes)) f.chunk_bytes = UINT64_MAX;
  }
  // Each call compares the memory type with this copy. A copy is transient: unlike the type
  // HDF5 hands out for a named type, it holds nothing of the file open.
  f.kept = std::make_shared<DatasetKept>();
  f.kept->stored_type = H5Tcopy(stored.get());
  if (f.kept->stored_type < 0 || !stored.reset()) return -7;
  return 0;
}

// The file HDF5 holds open for the dataset (its user block), when it reads it through the sec2
// driver (any other driver may keep the file's contents elsewhere than in that file).
FileFacts find_file_facts(hid_t dataset_id) {
  ax::QuietErrors quiet;
  FileFacts f;
  ax::FileH file(H5Iget_file_id(dataset_id));
  if (!file) return f;
  ax::PlistH fcpl(H5Fget_create_plist(file.get()));
  hsize_t userblock = 0;
  if (!fcpl || H5Pget_userblock(fcpl.get(), &userblock) < 0) return f;
  f.userblock = userblock;
  ax::PlistH fapl(H5Fget_access_plist(file.get()));
  unsigned intent = 0;
  void* handle = nullptr;
  if (!fapl || ax_fapl_driver(fapl.get()) != H5FD_SEC2 || H5Fget_intent(file.get(), &intent) < 0 ||
      H5Fget_vfd_handle(file.get(), fapl.get(), &handle) < 0 || handle == nullptr)
    return f;
  f.fd = *static_cast<int*>(handle);
  f.rdwr = (intent & H5F_ACC_RDWR) != 0;
  f.read_only = (intent & (H5F_ACC_RDWR | H5F_ACC_SWMR_READ | H5F_ACC_SWMR_WRITE)) == 0;
  if (f.read_only && H5Fget_eoa(file.get(), &f.eoa) < 0) f.eoa = HADDR_UNDEF;
#if H5_VERSION_GE(1, 14, 4)
  f.base = 0;  // chunk addresses already count the user block
#else
  f.base = userblock;
#endif
  f.code = 0;
  return f;
}

// What a direct read keeps of a dataset that cannot change (see FixedDataset).
void find_fixed(hid_t dataset_id, DatasetFacts& f) {
  if (!f.file.read_only) return;
  auto fixed = std::make_unique<FixedDataset>();
  ax::SpaceH space(H5Dget_space(dataset_id));
  if (space && H5Sget_simple_extent_ndims(space.get()) == f.rank &&
      H5Sget_simple_extent_dims(space.get(), fixed->dims, nullptr) == f.rank) {
    f.kept->fixed = std::move(fixed);
  }
}

// The entries of open datasets. An entry, and the stored type it holds, goes when its dataset
// is closed (forget_dataset).
ax::KeptById<OpenDataset>& open_datasets() {
  static auto* kept = new ax::KeptById<OpenDataset>;  // outlives every thread that may read
  return *kept;
}

}  // namespace

bool cut_short(const FileFacts& file) {
  struct stat st;
  return file.code == 0 && file.read_only && file.eoa != HADDR_UNDEF && fstat(file.fd, &st) == 0 &&
         (uint64_t)st.st_size < (uint64_t)file.eoa;
}

OpenDataset::OpenDataset(hid_t dataset_id) : file_(find_file_facts(dataset_id)) {}

void OpenDataset::direct_facts(hid_t dataset_id, int rank, DatasetFacts& f, int* dataset_code, int* file_code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!known_) {
    ax::QuietErrors quiet;
    DatasetFacts found;
    found.file = file_;
    int code = find_dataset_facts(dataset_id, found);
    if (code == 0) find_fixed(dataset_id, found);
    // A dataset that a direct read may serve, and one whose layout or pipeline it never can,
    // are kept alike; a query that failed is asked again.
    if (code == 0 || code == -3) {
      known_ = true;
      direct_ = std::move(found);
      direct_code_ = code;
    } else {
      f = found;
      *dataset_code = code;
      *file_code = -6;
      return;
    }
  }
  f = direct_;
  // Facts found for another rank than the caller's hold no chunk of its shape.
  *dataset_code = direct_code_ != 0 ? direct_code_ : direct_.rank != rank ? -3 : 0;
  *file_code = *dataset_code == 0 ? file_.code : -6;
}

bool OpenDataset::fixed_facts(DatasetFacts& out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!known_ || direct_code_ != 0 || file_.code != 0 || !direct_.kept->fixed) return false;
  out = direct_;
  return true;
}

int OpenDataset::chunk_shape(hid_t dataset_id, hsize_t* chunk) {
  std::lock_guard<std::mutex> lock(mu_);
  if (chunk_rank_ == 0) {
    ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
    const int rank = dcpl ? H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk_) : -1;
    if (rank <= 0) return -1;
    chunk_rank_ = rank;
  }
  std::copy(chunk_, chunk_ + chunk_rank_, chunk);
  return chunk_rank_;
}

std::shared_ptr<OpenDataset> open_dataset(hid_t dataset_id) {
  return open_datasets().find_or_make(dataset_id, [](hid_t id) -> std::shared_ptr<OpenDataset> {
    ax::QuietErrors quiet;
    if (H5Iget_type(id) != H5I_DATASET) return nullptr;
    return std::make_shared<OpenDataset>(id);
  });
}

void cached_facts(hid_t dataset_id, int rank, DatasetFacts& f, int* dataset_code, int* file_code) {
  auto d = open_dataset(dataset_id);
  if (!d) {
    f = DatasetFacts{};
    *dataset_code = -2;
    *file_code = -6;
    return;
  }
  d->direct_facts(dataset_id, rank, f, dataset_code, file_code);
}

int chunk_shape(hid_t dataset_id, hsize_t* chunk) {
  if (auto d = open_dataset(dataset_id)) return d->chunk_shape(dataset_id, chunk);
  // No open dataset: HDF5 says why.
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  return dcpl ? H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk) : -1;
}

bool find_fixed_facts(hid_t dataset_id, DatasetFacts& out) {
  auto d = open_datasets().find(dataset_id);
  return d && d->fixed_facts(out);
}

}  // namespace ax::direct

extern "C" void forget_dataset(hid_t dataset_id) { ax::direct::open_datasets().forget(dataset_id); }
