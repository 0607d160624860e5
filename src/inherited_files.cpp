// Whose a file's unwritten data is: the registry of the tracking driver's files, the
// identifiers each file was written through (ax_note_writes), and the files a child of a fork
// finds open, which stay its parent's to write until the child writes to them.
#include <pthread.h>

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
