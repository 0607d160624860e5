// Files changed under this process's reads: see file_changes.h.
#include "file_changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "h5handle.hpp"
#include "kept_ids.hpp"

namespace {

constexpr const char kSource[] = "src/file_changes.cpp";

// What is kept of an open file, by the identifier HDF5 gives it (H5Iget_file_id hands out the
// same one while the file stays open; see kept_ids.hpp).
struct Watched {
  hid_t file_id;
  int fd;             // HDF5's own descriptor of it (sec2 driver), else -1
  bool read_only;
  uint64_t size;      // when it was first looked at, which HDF5 checked at opening
  dev_t dev;
  ino_t ino;
};

struct Mark {
  dev_t dev;
  ino_t ino;
};

class Files {
 public:
  // The entry of file_id's file: kept, or found and kept. False when it cannot be had.
  bool find(hid_t file_id, Watched& out) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Watched& w : watched_) {
        if (w.file_id == file_id) {
          out = w;
          return true;
        }
      }
    }
    if (!look_at(file_id, out)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    ax::keep_entry(watched_, out, kKeep, [](const Watched& w) { return w.file_id; });
    return true;
  }

  void forget(hid_t file_id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (it->file_id != file_id) continue;
      if (it->fd >= 0) unmark_locked(it->dev, it->ino);
      watched_.erase(it);
      return;
    }
  }

  void mark(dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(mu_);
    if (marked_locked(dev, ino)) return;
    marks_.push_back(Mark{dev, ino});
    nmarks_.store(marks_.size(), std::memory_order_release);
  }

  bool marked(dev_t dev, ino_t ino) {
    if (nmarks_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    return marked_locked(dev, ino);
  }

 private:
  static constexpr size_t kKeep = 64;

  static bool look_at(hid_t file_id, Watched& w) {
    ax::QuietErrors quiet;
    w = Watched{file_id, -1, false, 0, 0, 0};
    ax::PlistH fapl(H5Fget_access_plist(file_id));
    if (!fapl) return false;
    if (H5Pget_driver(fapl.get()) != H5FD_SEC2) return true;
    void* handle = nullptr;
    unsigned intent = 0;
    hsize_t size = 0;
    struct stat st;
    if (H5Fget_vfd_handle(file_id, fapl.get(), &handle) < 0 || handle == nullptr ||
        H5Fget_intent(file_id, &intent) < 0 || H5Fget_filesize(file_id, &size) < 0 ||
        fstat(*static_cast<int*>(handle), &st) != 0)
      return false;
    w.fd = *static_cast<int*>(handle);
    // HDF5 counts as the file's size the end of what it allocated, which a file open for
    // writing has not always reached yet: only a file open read-only has a length to keep.
    w.read_only = (intent & (H5F_ACC_RDWR | H5F_ACC_SWMR_READ)) == 0;
    w.size = size;
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    return true;
  }

  bool marked_locked(dev_t dev, ino_t ino) const {
    for (const Mark& m : marks_)
      if (m.dev == dev && m.ino == ino) return true;
    return false;
  }
  void unmark_locked(dev_t dev, ino_t ino) {
    marks_.erase(std::remove_if(marks_.begin(), marks_.end(),
                                [&](const Mark& m) { return m.dev == dev && m.ino == ino; }),
                 marks_.end());
    nmarks_.store(marks_.size(), std::memory_order_release);
  }

  std::mutex mu_;
  std::vector<Watched> watched_;
  std::vector<Mark> marks_;
  std::atomic<size_t> nmarks_{0};
};

Files& files() {
  static Files* f = new Files;  // outlives every thread that may read
  return *f;
}

// Whether obj_id's file changed; *w gets its entry when one was had. Called after reads,
// whose objects are open: nothing here fails on them.
bool changed(hid_t obj_id, Watched* w) {
  ax::FileH file(H5Iget_file_id(obj_id));
  if (!file || !files().find(file.get(), *w) || w->fd < 0) return false;
  if (files().marked(w->dev, w->ino)) return true;
  if (!w->read_only) return false;
  struct stat st;
  if (fstat(w->fd, &st) != 0 || (uint64_t)st.st_size >= w->size) return false;
  files().mark(w->dev, w->ino);
  return true;
}

}  // namespace

extern "C" {

int ax_file_changed(hid_t obj_id) {
  ax::KeepErrors keep;  // the account of a failure that the caller is about to report
  Watched w;
  return changed(obj_id, &w) ? 1 : 0;
}

herr_t ax_check_file(hid_t obj_id) {
  Watched w;
  if (!changed(obj_id, &w)) return 0;
  H5Epush2(H5E_DEFAULT, kSource, "ax_check_file", __LINE__, H5E_ERR_CLS, H5E_FILE, H5E_TRUNCATED,
           "the file was cut short or overwritten by another process while open here");
  return -1;
}

void ax_mark_file_changed(dev_t dev, ino_t ino) { files().mark(dev, ino); }

void ax_forget_file(hid_t file_id) { files().forget(file_id); }

}  // extern "C"
