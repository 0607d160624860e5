// Read-only mappings of whole files through which direct reads take chunks, beside HDF5.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "fault_guard.h"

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
// `filename` names, or null; each one acquired is released once. Reads of a mapping run
// guarded (fault_guard.h): null when the process's fault handler cannot be installed.
const FileMap* acquire_file_map(const char* filename, const struct stat& st);
void release_file_map(const FileMap* m);
// A guarded read found pages of m gone: its file is marked as changed (file_changes.h), and
// the mapping is never handed out again.
void lose_file_map(const FileMap* m);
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
  size_t len() const { return map_->len; }
  // fn() run guarded over the mapping: its result, or AX_GUARD_FAULT after marking the file
  // and the mapping as lost.
  template <class F>
  int guarded(F& fn) const {
    const int rc = ax_guarded(map_->data, map_->len, fn);
    if (rc == AX_GUARD_FAULT) lose_file_map(map_);
    return rc;
  }

 private:
  const FileMap* map_ = nullptr;
};

}  // namespace ax::direct
