// Read-only mappings of whole files through which direct reads take chunks, beside HDF5.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ax::direct {

// A file's mapping: at least its first `len` bytes, found by the file's device and inode.
struct FileMap {
  dev_t dev;
  ino_t ino;
  const unsigned char* data;
  size_t len;
  int users;
  uint64_t last_use;
  bool stale;
};

// A mapping of at least the first st.st_size bytes of the file st describes, which
// `filename` names, or null; each one acquired is released once.
const FileMap* acquire_file_map(const char* filename, const struct stat& st);
void release_file_map(const FileMap* m);
// The mappings of a file that no open dataset is left to read: unmapped now, or by the last
// call still using one.
void forget_file_maps(dev_t dev, ino_t ino);

// One call's hold on a file's mapping.
class FileMapLease {
 public:
  FileMapLease() = default;
  FileMapLease(const FileMapLease&) = delete;
  FileMapLease& operator=(const FileMapLease&) = delete;
  ~FileMapLease() {
    if (map_) release_file_map(map_);
  }
  bool acquire(const char* filename, const struct stat& st) {
    map_ = acquire_file_map(filename, st);
    return map_ != nullptr;
  }
  const unsigned char* data() const { return map_->data; }

 private:
  const FileMap* map_ = nullptr;
};

}  // namespace ax::direct
