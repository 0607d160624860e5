// Whose a file's unwritten data is: the registry of the tracking driver's files, the
// identifiers each file was written through (ax_note_writes), and the files a child of a fork
// finds open, which stay its parent's to write until the child writes to them.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tracked_driver.h"
#include "tracked_file.hpp"

namespace ax::tracked {

std::atomic<int> owing_files{0};
std::atomic<int> inherited_files{0};

// A file inherited owes nothing: what it keeps is the parent's, never written here.
void update_owing(Tracked& t) {
  const bool now = !t.inherited.load() && (!t.kept.empty() || t.short_file || t.holding);
  if (t.owing.exchange(now) != now) owing_files.fetch_add(now ? 1 : -1);
}

Registry& registry() {
  static auto* r = new Registry;  // outlives HDF5's clean-up at exit, which closes files
  return *r;
}

namespace {

// Moves on whenever identifiers stop counting as writers of a file: each thread then notes
// its writes anew (ax_note_writes).
std::atomic<uint64_t> writers_epoch{1};

// ---- descriptors a child shares with its parent ---------------------------------------------
//
// A child of a fork shares its parent's open files: their positions, and the locks on them.
// sec2 reads and writes at explicit places and is left as it is. stdio moves the shared
// position and buffers what it writes (the buffer would be written at the child's exit), and
// the core driver writes its whole image at its close through a moved position: in the child
// they get open files of their own.

// The descriptors open on the file `st` describes (Linux's /proc/self/fd lists them).
std::vector<int> descriptors_on(const struct stat& st) {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return found;
  const int listing = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    char* end;
    const long fd = strtol(e->d_name, &end, 10);
    struct stat s;
    if (*end || end == e->d_name || fd == listing) continue;
    if (fstat((int)fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) found.push_back((int)fd);
  }
  closedir(dir);
  return found;
}

// Whether the core driver of `fapl` keeps its file on disk as well.
bool core_on_disk(hid_t fapl) {
  size_t increment;
  hbool_t backing = 0;
  return H5Pget_driver(fapl) == H5FD_CORE && H5Pget_fapl_core(fapl, &increment, &backing) >= 0 && backing;
}

// Gives the descriptor `fd` an open file of its own, on the same file (opened anew with
// `flags`): the parent keeps the one they shared, and its position. The descriptor's own
// flags stay.
bool open_apart(int fd, const char* path, int flags) {
  const int kept = fcntl(fd, F_GETFD);
  const int own = open(path, flags | O_CLOEXEC);
  if (own < 0) return false;
  const bool moved = dup2(own, fd) >= 0;
  close(own);
  if (moved && kept >= 0) fcntl(fd, F_SETFD, kept);
  return moved;
}

bool open_apart(int fd, int from, int flags) {
  char path[48];
  snprintf(path, sizeof path, "/proc/self/fd/%d", from);
  return open_apart(fd, path, flags);
}

// stdio's stream: what it buffered is the parent's (the child's exit would write it), and it
// reads on from where it stands, through an open file of its own.
void part_stream(H5FD_t* below) {
  void* handle = nullptr;
  if (!below->cls->get_handle || below->cls->get_handle(below, H5P_DEFAULT, &handle) < 0 || !handle) return;
  FILE* stream = *static_cast<FILE**>(handle);
  if (!stream) return;
  const off_t at = ftello(stream);
  __fpurge(stream);
  const int fd = fileno(stream);
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && open_apart(fd, fd, flags & (O_ACCMODE | O_APPEND)) && at >= 0) fseeko(stream, at, SEEK_SET);
}

// In the child: the file's drivers stop sharing what they write through with the parent.
// The core driver's writes go nowhere until the child writes to the file (adopt).
void part_from_parent(Tracked& t) {
  if (std::strcmp(t.below->cls->name, "stdio") == 0) part_stream(t.below);
  if (t.core_fd < 0) return;
  t.parent_fd = fcntl(t.core_fd, F_DUPFD_CLOEXEC, 0);
  if (t.parent_fd >= 0) open_apart(t.core_fd, "/dev/null", O_WRONLY);
}

// In the child of a fork, every file open was its parent's, which may write it on: what HDF5
// held of it unwritten, and what the layer kept, is the parent's to write. So nothing is
// written to it from this process (its flushes, closes and exit included) until a call of
// this process writes to it (ax_note_writes); meanwhile what HDF5 writes is kept for this
// process's reads. Only the forking thread lives on, and no thread was inside HDF5 (the fork
// waits for that: process_locks.h).
void inherit_open_files() {
  Registry& r = registry();
  new (&r.mu) std::mutex;  // a holder is gone
  int n = 0;
  for (Tracked* t : r.open) {
    t->inherited.store(true);
    t->lost.store(false);  // what the parent lost is the parent's to report
    t->writers.clear();
    t->owing.store(false);
    t->shrink_owed = false;  // the parent's to make
    part_from_parent(*t);
    n++;
  }
  owing_files.store(0);
  inherited_files.store(n);
  writers_epoch.fetch_add(1);
}

__attribute__((constructor)) void register_fork_handler() { pthread_atfork(nullptr, nullptr, inherit_open_files); }

}  // namespace

void forget_writers(Tracked& t) {
  std::lock_guard<std::mutex> hold(registry().mu);
  if (t.writers.empty()) return;
  t.writers.clear();
  writers_epoch.fetch_add(1);
}

// With what HDF5 held of it unwritten at the fork and what was kept since: HDF5 cannot tell
// the parent's part from this process's.
void adopt(Tracked& t) {
  if (!t.inherited.exchange(false)) return;
  inherited_files.fetch_sub(1);
  update_owing(t);
  if (t.parent_fd >= 0) {  // the core driver writes the file again, through its own open file
    const int flags = fcntl(t.parent_fd, F_GETFL);
    if (flags >= 0) open_apart(t.core_fd, t.parent_fd, flags & O_ACCMODE);
    forget_parent_file(t);
  }
}

void forget_parent_file(Tracked& t) {
  if (t.parent_fd >= 0) close(t.parent_fd);
  t.parent_fd = -1;
}

H5FD_t* open_finding_descriptor(const char* name, unsigned flags, hid_t below_fapl, int* core_fd) {
  *core_fd = -1;
  const bool on_disk = core_on_disk(below_fapl);
  struct stat st;
  std::vector<int> before, opened;
  try {
    if (on_disk && stat(name, &st) == 0) before = descriptors_on(st);
  } catch (const std::bad_alloc&) {
    return H5FDopen(name, flags, below_fapl, HADDR_UNDEF);
  }
  H5FD_t* below = H5FDopen(name, flags, below_fapl, HADDR_UNDEF);
  if (!below || !on_disk || stat(name, &st) != 0) return below;
  try {
    for (int fd : descriptors_on(st))
      if (std::find(before.begin(), before.end(), fd) == before.end()) opened.push_back(fd);
  } catch (const std::bad_alloc&) {
    return below;
  }
  if (opened.size() == 1) *core_fd = opened[0];  // else not told apart: a child shares it
  return below;
}

}  // namespace ax::tracked

using namespace ax::tracked;

extern "C" {

void ax_note_writes(hid_t id) {
  // The last identifier this thread noted, and the epoch it noted it in.
  thread_local hid_t noted = -1;
  thread_local uint64_t noted_in = 0;
  const uint64_t epoch = writers_epoch.load();
  if (id == noted && epoch == noted_in) return;
  const bool dataset = keeping_errors([id] {
    ax::QuietErrors quiet;
    return H5Iget_type(id) == H5I_DATASET;
  });
  const Registry& r = registry();
  const hid_t marker = (inherited_files.load() > 0 ? r.adopt_marker : r.state_marker).load();
  const int rc = with_tracked(id, marker, [&](Tracked& t, hid_t file) {
    try {
      t.writers.insert(file);
      if (dataset) t.writers.insert(id);
    } catch (const std::bad_alloc&) {
      return -1;  // not noted: the File is not told apart from the others
    }
    return 0;
  });
  if (rc == 0) {
    noted = id;
    noted_in = epoch;
  }
}

int ax_writes_owed(hid_t id) {
  return with_tracked(id, registry().state_marker.load(), [id](Tracked& t) {
    if (t.writers.count(id)) return AX_OWED_HERE;
    return t.writers.empty() ? AX_OWED_NONE : AX_OWED_ELSEWHERE;
  });
}

void ax_forget_writes(hid_t id) {
  with_tracked(id, registry().state_marker.load(), [id](Tracked& t) {
    if (t.writers.erase(id)) writers_epoch.fetch_add(1);
    return 0;
  });
}

}  // extern "C"
