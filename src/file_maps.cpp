// The mappings of whole files, shared by the calls that read them and kept for the
// next ones: mapping a file and faulting its pages in on every read costs about as much as
// decoding a block. A mapping shares the page cache with HDF5's own writes to the file.
// Mappings are found by the file's device and inode; one that no call uses is kept until
// no open dataset of its file is left to read it (a mapping keeps a file's storage even
// once it is removed), until more than kIdle such are held (least recently used first), or
// until its file has grown past it and it is mapped anew. A mapping whose file lost pages
// under a read is not handed out again.
#include "file_maps.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <iterator>
#include <list>
#include <mutex>

#include "file_changes.h"

namespace ax::direct {

namespace {

class FileMaps {
 public:
  using Map = FileMap;

  // A mapping of at least the first st.st_size bytes of the file st describes, which
  // `filename` names, or null.
  const Map* acquire(const char* filename, const struct stat& st) {
    if (ax_guard_arm() != 0) return nullptr;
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

  void lose(const Map* m) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& map : maps_) {
      if (&map != m) continue;
      map.stale = true;
      ax_mark_file_changed(map.dev, map.ino);
      break;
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

}  // namespace

const FileMap* acquire_file_map(const char* filename, const struct stat& st) { return file_maps().acquire(filename, st); }
void release_file_map(const FileMap* m) { file_maps().release(m); }
void lose_file_map(const FileMap* m) { file_maps().lose(m); }
void forget_file_maps(dev_t dev, ino_t ino) { file_maps().forget(dev, ino); }

}  // namespace ax::direct
