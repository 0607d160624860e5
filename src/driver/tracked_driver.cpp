// The tracking file driver: see tracked_driver.h.
//
// Each class forwards every call to the driver underneath, whose file it opens with
// H5FDopen and calls through that file's own class, as HDF5 would: addresses arrive here
// already absolute, and a callback the driver underneath lacks is done as HDF5 does it
// without one. Writes, flushes and truncations are looked at on their way, and reads see the
// metadata kept for a later write. What is kept per file: tracked_file.hpp.
#include "tracked_driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dropped_bytes.h"
#include "h5handle.hpp"
#include "heap_collections.h"
#include "kept_bytes.hpp"
#include "tracked_file.hpp"

namespace {

using namespace ax::tracked;

// What the access list holds for a tracked file: the list of the driver underneath.
struct Info {
  hid_t below;
};

// Writing-outs under way in the calling thread.
thread_local int t_writing_out = 0;
// Writes of the calling thread that failed (kept or not), and the errno of the last one.
thread_local unsigned long long t_failed_writes = 0;
thread_local int t_failed_errno = 0;
// Whether a file closed by the calling thread since its last ax_file_closing lost data.
thread_local bool t_closed_lost = false;
// The calling thread's probe of a raw read (ax_raw_probe_begin).
struct RawProbe {
  bool armed = false, caught = false;
  haddr_t addr = HADDR_UNDEF;
  size_t size = 0;
};
thread_local RawProbe t_probe;

Tracked* T(const H5FD_t* f) { return static_cast<Tracked*>(const_cast<H5FD_t*>(f)); }
H5FD_t* B(const H5FD_t* f) { return T(f)->below; }
const H5FD_class_t* C(const H5FD_t* f) { return T(f)->below->cls; }

// HDF5's error stack without the records of a failure reported done.
void forget_failure() { H5Eclear2(H5E_DEFAULT); }

// ---- what a file owes ---------------------------------------------------------------------

// Runs `step`, which keeps bytes in memory; false, and the file may have lost data, when the
// memory cannot be had (nothing may be thrown through HDF5).
template <class Step>
bool in_memory(Tracked& t, Step step) {
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
    t.lost.store(true);
    return false;
  }
}

// Forgets the kept bytes of [addr, addr + size): newer bytes for them were given, or HDF5
// freed them.
void forget(Tracked& t, haddr_t addr, size_t size) {
  if (!t.kept.forget(addr, size)) t.lost.store(true);
}

// A write of metadata during a writing-out or a close (not of the core driver, which writes
// to memory) is gathered and made at its end, after the raw data, in the order HDF5 gave it
// (the superblock last): a disk that fills part-way then leaves the metadata of the file's
// last whole state, and what is dropped is judged piece by piece, by its kind.
bool gathers(const Tracked& t, int mode, H5FD_mem_t type) {
  return !t.whole_image && (t_writing_out > 0 || mode == kClosing) && type != H5FD_MEM_DRAW &&
         type != H5FD_MEM_GHEAP;
}

// The end of the space allocated for `type`: bytes kept past it belong to space HDF5 gave
// back since, and are no part of the file.
haddr_t allocated_end(const Tracked& t, H5FD_mem_t type) { return t.below->cls->get_eoa(t.below, type); }

// How many of the `size` kept bytes at `addr` still lie in allocated space.
size_t still_allocated(const Tracked& t, H5FD_mem_t type, haddr_t addr, size_t size) {
  const haddr_t end = allocated_end(t, type);
  if (end == HADDR_UNDEF) return size;
  return addr >= end ? 0 : (size_t)std::min<haddr_t>(size, end - addr);
}

// Writes what the file owes, in the order it was given, up to the first write that fails;
// pieces that lie one after the other go in one write, but in the split driver's files.
// Whether nothing is owed now.
bool write_kept(Tracked& t) {
  t.holding = false;
  const H5FD_class_t* c = t.below->cls;
  const bool first_try = t.kept.write_out(
      std::strcmp(c->name, "multi") != 0,
      [&](H5FD_mem_t type, haddr_t addr, size_t size) { return still_allocated(t, type, addr, size); },
      [&](H5FD_mem_t type, haddr_t addr, const unsigned char* bytes, size_t n) {
        if (c->write(t.below, type, H5P_DATASET_XFER_DEFAULT, addr, n, bytes) >= 0) return true;
        t.failure = errno;
        forget_failure();
        return false;
      });
  if (first_try) {  // a gathered write failed: the calling thread's
    t_failed_writes++;
    t_failed_errno = t.failure;
  }
  update_owing(t);
  return t.kept.empty();
}

// Whether the file holds the `size` bytes of `bytes` at `addr` already, as far as they lie in
// allocated space, or bytes that read alike (dropped_bytes.h): then dropping them loses
// nothing (a write that failed may have written them before, or a write may give the same
// bytes again).
bool file_holds(Tracked& t, H5FD_mem_t type, haddr_t addr, size_t size, const void* bytes,
                std::vector<unsigned char>& found) {
  const size_t n = still_allocated(t, type, addr, size);
  if (n == 0) return true;
  ax::KeepErrors keep;  // a read that fails here tells only that the bytes differ
  return in_memory(t, [&] { found.resize(n); }) &&
         t.below->cls->read(t.below, type, H5P_DATASET_XFER_DEFAULT, addr, n, found.data()) >= 0 &&
         !ax::dropped_bytes_matter(type, found.data(), static_cast<const unsigned char*>(bytes), n,
                                   t.below->cls->get_eof(t.below, type));
}

// Whether every kept byte is what the file holds already (file_holds).
bool kept_match_the_file(Tracked& t) {
  std::vector<unsigned char> found;
  for (const auto& [addr, k] : t.kept.pieces())
    if (!file_holds(t, k.type, addr, k.bytes.size(), k.bytes.data(), found)) return false;
  return true;
}

// How the file underneath ends against its allocation, for each kind of data (the split
// driver keeps kinds in files of their own): a truncation lengthens what is `shorter` and
// cuts what is `longer`, in one call.
struct Ends {
  bool shorter = false, longer = false;
};
Ends ends_of(const Tracked& t) {
  Ends e;
  const H5FD_class_t* c = t.below->cls;
  for (int m = H5FD_MEM_SUPER; m < H5FD_MEM_NTYPES; m++) {
    const haddr_t eof = c->get_eof(t.below, (H5FD_mem_t)m), eoa = c->get_eoa(t.below, (H5FD_mem_t)m);
    if (eof == HADDR_UNDEF || eoa == HADDR_UNDEF) continue;
    e.shorter |= eof < eoa;
    e.longer |= eof > eoa;
  }
  return e;
}

// A file that could not be lengthened to its allocated end, which writes made since reach
// (metadata gathered past the end, say): it owes nothing for its end any more.
void settle_short(Tracked& t) {
  if (t.short_file && !ends_of(t).shorter) {
    t.short_file = false;
    update_owing(t);
  }
}

// Drops what the file owes: the file may have lost data, unless the file holds it already.
void drop_kept(Tracked& t) {
  settle_short(t);
  if (t.short_file || !kept_match_the_file(t)) t.lost.store(true);
  if (!t.kept.empty() || t.short_file) t.shrink_owed = false;  // the file stays as long as it is
  t.kept.clear();
  t.short_file = false;
  t.holding = false;
  update_owing(t);
}

// Cuts the file to its allocated end, as HDF5 asked during the flush or close under way, once
// everything it wrote is on disk: the superblock that names the new end is written after the
// cut is asked, and a file cut shorter than the end its superblock names does not open. While
// anything is kept, or was dropped, the file stays long. A cut that fails loses nothing: the
// file is only longer than it needs to be. What was allocated since is lengthened with it:
// false when that failed, the file left short of its allocation.
bool cut_to_allocation(Tracked& t, bool closing) {
  if (!t.shrink_owed || !t.kept.empty() || t.short_file || t.holding || t.mode.load() == kDropping) return true;
  t.shrink_owed = false;
  ax::KeepErrors keep;
  if (t.below->cls->truncate(t.below, H5P_DATASET_XFER_DEFAULT, closing) >= 0) return true;
  const int error = errno;
  const bool whole = !ends_of(t).shorter;
  errno = error;
  return whole;
}

// ---- the access list's part ---------------------------------------------------------------

void* info_of(hid_t below) {
  auto* info = new (std::nothrow) Info{below};
  if (info && keeping_errors([below] { return H5Iinc_ref(below); }) >= 0) return info;
  delete info;
  return nullptr;
}

void* fapl_get(H5FD_t* f) { return info_of(T(f)->below_fapl); }
void* fapl_copy(const void* info) { return info_of(((const Info*)info)->below); }
herr_t fapl_free(void* info) {
  herr_t rc = keeping_errors([info] { return H5Idec_ref(((Info*)info)->below) < 0 ? -1 : 0; });
  delete (Info*)info;
  return rc;
}

// ---- opening and closing ------------------------------------------------------------------

// Whether `f` (a file just opened underneath) is a file given up that HDF5 still holds; a file
// only closing that is opened again is written as usual again. Called with the registry held.
bool given_up_and_held(const H5FD_t* f) {
  bool refused = false;
  for (Tracked* t : registry().open) {
    if (t->below->cls != f->cls) continue;
    if (f->cls->cmp ? f->cls->cmp(t->below, f) != 0 : t->below != f) continue;
    if (t->mode.load() == kDropping)
      refused = true;
    else
      t->mode.store(kWriting);
  }
  return refused;
}

// The descriptor of a file opened read-only through sec2, whose length reads check: HDF5
// found the file long enough when it opened it, and another process may cut it short since.
int read_only_descriptor(H5FD_t* below, unsigned flags) {
  void* handle = nullptr;
  if ((flags & H5F_ACC_RDWR) || below->driver_id != H5FD_SEC2 || !below->cls->get_handle ||
      below->cls->get_handle(below, H5P_DEFAULT, &handle) < 0 || !handle)
    return -1;
  return *static_cast<int*>(handle);
}

H5FD_t* open_below(const char* name, unsigned flags, hid_t fapl) {
  const Info* info = (const Info*)H5Pget_driver_info(fapl);
  if (!info) return nullptr;
  int core_fd = -1;
  H5FD_t* below = open_finding_descriptor(name, flags, info->below, &core_fd);
  if (!below) return nullptr;
  bool refused;
  {
    std::lock_guard<std::mutex> hold(registry().mu);
    refused = given_up_and_held(below);
  }
  // The list kept for fapl_get: a file image served its one open.
  ax::PlistH kept(refused ? -1 : H5Pcopy(info->below));
  const bool core = kept && H5Pget_driver(kept.get()) == H5FD_CORE;
  if (core && H5Pset_file_image(kept.get(), nullptr, 0) < 0) kept.reset();
  if (!kept) {
    H5FDclose(below);
    if (refused)
      H5Epush2(H5E_DEFAULT, "tracked_driver.cpp", __func__, __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_CANTOPENFILE,
               "the data of this file could not be written at its close, and an object of it is "
               "still open: the file cannot be opened again in this process until that object closes");
    return nullptr;
  }
  auto* t = new (std::nothrow) Tracked;
  bool registered = false;
  if (t) {
    t->below = below;
    t->whole_image = core;
    t->measured_fd = read_only_descriptor(below, flags);
    t->core_fd = core_fd;
    std::lock_guard<std::mutex> hold(registry().mu);
    registered = in_memory(*t, [&] { registry().open.insert(t); });
  }
  if (!registered) {
    delete t;
    H5FDclose(below);
    H5Epush2(H5E_DEFAULT, "tracked_driver.cpp", __func__, __LINE__, H5E_ERR_CLS, H5E_RESOURCE, H5E_NOSPACE,
             "no memory to open the file");
    return nullptr;
  }
  t->below_fapl = kept.release();
  return t;
}

H5FD_t* open_file(const char* name, unsigned flags, hid_t fapl, haddr_t) {
  return keeping_errors([&] { return open_below(name, flags, fapl); });
}

herr_t close_file(H5FD_t* f) {
  Tracked* t = T(f);
  const bool inherited = t->inherited.load();
  if (inherited) {  // what it kept is the parent's: forgotten, not lost
    t->kept.clear();
    inherited_files.fetch_sub(1);
    forget_parent_file(*t);
  } else {
    // A last try (a write may fail only once); then the cut asked since the last flush.
    if (t->mode.load() != kDropping && write_kept(*t) && !cut_to_allocation(*t, true)) t->short_file = true;
    drop_kept(*t);  // what is still owed is lost (unless the file holds it already)
  }
  {
    std::lock_guard<std::mutex> hold(registry().mu);
    registry().open.erase(t);
  }
  herr_t rc = keeping_errors([t] {
    herr_t closed = H5FDclose(t->below);
    H5Pclose(t->below_fapl);
    return closed;
  });
  if (rc < 0 && inherited) {  // the close must finish; nothing of this process's was owed
    forget_failure();
    rc = 0;
  }
  if (rc < 0 && t->mode.load() != kWriting) {  // see tracked_driver.h: the close must finish
    forget_failure();
    rc = 0;
    t->lost.store(true);
  }
  if (t->lost.load()) t_closed_lost = true;
  delete t;
  return rc;
}

int cmp(const H5FD_t* a, const H5FD_t* b) {
  const H5FD_t *x = B(a), *y = B(b);
  if (x->cls != y->cls) return x->cls < y->cls ? -1 : 1;
  if (x->cls->cmp) return x->cls->cmp(x, y);
  return x < y ? -1 : x > y ? 1 : 0;
}

// ---- questions, forwarded -----------------------------------------------------------------

hsize_t sb_size(H5FD_t* f) { return C(f)->sb_size ? C(f)->sb_size(B(f)) : 0; }
herr_t sb_encode(H5FD_t* f, char* name, unsigned char* p) {
  return C(f)->sb_encode ? C(f)->sb_encode(B(f), name, p) : 0;
}
herr_t sb_decode(H5FD_t* f, const char* name, const unsigned char* p) {
  return C(f)->sb_decode ? C(f)->sb_decode(B(f), name, p) : 0;
}

herr_t get_type_map(const H5FD_t* f, H5FD_mem_t* map) {
  if (C(f)->get_type_map) return C(f)->get_type_map(B(f), map);
  for (int i = 0; i < H5FD_MEM_NTYPES; i++)
    map[i] = C(f)->fl_map[i] == H5FD_MEM_DEFAULT ? (H5FD_mem_t)i : C(f)->fl_map[i];
  return 0;
}

haddr_t get_eoa(const H5FD_t* f, H5FD_mem_t type) { return C(f)->get_eoa(B(f), type); }
herr_t set_eoa(H5FD_t* f, H5FD_mem_t type, haddr_t addr) { return C(f)->set_eoa(B(f), type, addr); }
haddr_t get_eof(const H5FD_t* f, H5FD_mem_t type) { return C(f)->get_eof(B(f), type); }

// Without the driver's own allocation, HDF5 moves the end of allocation, within the file's
// largest address.
haddr_t alloc(H5FD_t* f, H5FD_mem_t type, hid_t dxpl, hsize_t size) {
  if (C(f)->alloc) return C(f)->alloc(B(f), type, dxpl, size);
  haddr_t eoa = C(f)->get_eoa(B(f), type);
  if (eoa == HADDR_UNDEF || eoa + size < eoa || eoa + size > f->maxaddr) return HADDR_UNDEF;
  return C(f)->set_eoa(B(f), type, eoa + size) < 0 ? HADDR_UNDEF : eoa;
}

// Without the driver's own release, HDF5 gives back only a block that ends the allocation.
herr_t free_(H5FD_t* f, H5FD_mem_t type, hid_t dxpl, haddr_t addr, hsize_t size) {
  forget(*T(f), addr, (size_t)size);  // no part of the file any more
  if (C(f)->free) return C(f)->free(B(f), type, dxpl, addr, size);
  if (C(f)->get_eoa(B(f), type) == addr + size) return C(f)->set_eoa(B(f), type, addr);
  return 0;
}

herr_t get_handle(H5FD_t* f, hid_t fapl, void** handle) {
  const Registry& r = registry();
  if (fapl == r.state_marker.load() || fapl == r.write_marker.load() || fapl == r.adopt_marker.load() ||
      fapl == r.heap_marker.load()) {
    if (fapl == r.write_marker.load() && T(f)->mode.load() == kWriting && !T(f)->inherited.load())
      write_kept(*T(f));
    if (fapl == r.adopt_marker.load()) adopt(*T(f));
    if (fapl == r.heap_marker.load()) ax::judge_asked_heap_ids(f, T(f)->heap);
    *handle = T(f);
    return 0;
  }
  return C(f)->get_handle ? C(f)->get_handle(B(f), fapl, handle) : -1;
}

herr_t lock_file(H5FD_t* f, hbool_t rw) { return C(f)->lock ? C(f)->lock(B(f), rw) : 0; }
// The lock of a file inherited is the parent's (a child shares its open file and the lock on
// it): it stays.
herr_t unlock_file(H5FD_t* f) {
  if (T(f)->inherited.load()) return 0;
  return C(f)->unlock ? C(f)->unlock(B(f)) : 0;
}

// A file open read-only that is now shorter than a read reaches: sec2 reads zeros past its end,
// which HDF5 would take for data and keep in its caches (and, in a global heap, decode for
// ever), so the read fails instead.
bool cut_short(const Tracked& t, haddr_t end) {
  struct stat st;
  return t.measured_fd >= 0 && fstat(t.measured_fd, &st) == 0 && (haddr_t)st.st_size < end;
}

herr_t read_at(H5FD_t* f, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size, void* buf) {
  if (t_probe.armed && type == H5FD_MEM_DRAW) {
    t_probe = RawProbe{false, true, addr, size};
    return 0;
  }
  if (C(f)->read(B(f), type, dxpl, addr, size, buf) < 0) return -1;
  // sec2 fills what lies past the file's end with zeros: a last byte that is not zero came
  // from the file, which was long enough then, and the read is spared the file's length.
  if (size > 0 && static_cast<const unsigned char*>(buf)[size - 1] == 0 && cut_short(*T(f), addr + size)) {
    ax_push_cut_short(__func__, __LINE__);
    return -1;
  }
  T(f)->kept.lay_over(addr, size, buf);
  return 0;
}

// ---- what reaches the file ----------------------------------------------------------------

// After a step that failed: what it wrote is kept when `keeping` says so (`keep_it` keeps it,
// or tells it could not), and HDF5 is told it was done; else the failure is reported and the
// file may have lost data (HDF5 drops what it could not write). A file closing is told done
// either way: HDF5 must finish the close.
template <class KeepIt>
herr_t failed(Tracked& t, int mode, bool keeping, KeepIt keep_it) {
  const int error = errno;
  t_failed_writes++;
  t_failed_errno = error;
  if (t_writing_out > 0 || mode == kClosing) t.holding = true;
  if (t.kept.empty() && !t.short_file) t.failure = error;
  const bool kept = keeping && keep_it();
  if (!kept) {
    t.lost.store(true);
    t.shrink_owed = false;
  }
  update_owing(t);
  if (!kept && mode != kClosing) return -1;
  forget_failure();
  if (!kept) {  // closing, and nothing more can be kept: nothing more is written
    t.mode.store(kDropping);
    drop_kept(t);
  }
  return 0;
}

// A write to a file inherited: kept for this process's reads, never written. Memory that
// cannot be had loses it for this process only, which says so once it writes the file.
herr_t keep_inherited(Tracked& t, H5FD_mem_t type, haddr_t addr, size_t size, const void* buf) {
  forget(t, addr, size);
  if (!t.kept.keep(type, addr, size, buf, true)) t.lost.store(true);
  return 0;
}

// Whether a failed write of `size` bytes is kept for later (see tracked_driver.h): anything a
// writing-out writes, and else while the process keeps no more than the bound.
bool keeps(size_t size) {
  return t_writing_out > 0 || ax::kept_bound_allows(size);
}

herr_t write_at(H5FD_t* f, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size, const void* buf) {
  Tracked& t = *T(f);
  if (t.inherited.load()) return keep_inherited(t, type, addr, size, buf);
  const int mode = t.mode.load();
  if (mode == kDropping) {  // dropped: lost, unless the file holds them already
    std::vector<unsigned char> found;
    if (!file_holds(t, type, addr, size, buf, found)) t.lost.store(true);
    return 0;
  }
  forget(t, addr, size);  // these bytes are the newest for their range, whatever happens to them
  const bool keeping = keeps(size);
  if (keeping && t.holding) {  // held back behind a write that failed
    const bool kept = t.kept.keep(type, addr, size, buf, true);
    if (!kept) t.lost.store(true);
    update_owing(t);
    if (kept) t.heap.wrote(addr, t.base_addr, size, buf);  // reads back as given
    return kept ? 0 : -1;
  }
  if (keeping && gathers(t, mode, type) && t.kept.keep(type, addr, size, buf, false)) {
    update_owing(t);
    return 0;
  }
  if (C(f)->write(B(f), type, dxpl, addr, size, buf) >= 0) {
    t.heap.wrote(addr, t.base_addr, size, buf);  // reads back as given
    return 0;
  }
  return failed(t, mode, keeping, [&] {
    const bool kept = t.kept.keep(type, addr, size, buf, true);
    if (kept) t.heap.wrote(addr, t.base_addr, size, buf);  // reads back as given
    return kept;
  });
}

herr_t truncate_file(H5FD_t* f, hid_t dxpl, hbool_t closing) {
  Tracked& t = *T(f);
  if (t.inherited.load()) return 0;  // the parent's file keeps its length
  const int mode = t.mode.load();
  if (mode == kDropping) {  // the file stays as it is: cut short of its allocation, data is lost
    if (C(f)->get_eof(B(f), H5FD_MEM_DEFAULT) < C(f)->get_eoa(B(f), H5FD_MEM_DEFAULT)) t.lost.store(true);
    return 0;
  }
  if (!C(f)->truncate) return 0;
  // A cut is made once the flush is written, and with it, in the split driver's files, what
  // lengthens the file of another kind (the metadata the flush gathered often lies past the
  // end of its file until then): the driver cuts and lengthens in one call.
  const Ends ends = ends_of(t);
  if (!ends.shorter || ends.longer) {
    t.shrink_owed = true;
    return 0;
  }
  if (C(f)->truncate(B(f), dxpl, closing) >= 0) {
    t.short_file = false;
    update_owing(t);
    return 0;
  }
  return failed(t, mode, true, [&] { return t.short_file = true; });
}

// The end of a flush of HDF5: what the file owes is written first, and while it cannot be
// the flush fails; a file closing drops it then (the close must finish).
herr_t flush_file(H5FD_t* f, hid_t dxpl, hbool_t closing) {
  Tracked& t = *T(f);
  if (t.inherited.load()) return 0;  // nothing of this process's to write
  const int mode = t.mode.load();
  if (mode == kDropping) {
    drop_kept(t);
    return 0;
  }
  const bool written = write_kept(t);
  settle_short(t);
  if (!written || t.short_file) {
    if (mode == kClosing) {
      drop_kept(t);
      t.mode.store(kDropping);
      return 0;
    }
    H5Epush2(H5E_DEFAULT, "tracked_driver.cpp", __func__, __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_WRITEERROR,
             "%zu bytes%s could not be written to the file (%s)" AX_KEPT_TEXT,
             t.kept.bytes(), t.short_file ? " and the file's end" : "", std::strerror(t.failure));
    return -1;
  }
  // The core driver writes the file whole at its flush: cut to the end its image will name.
  const auto short_file = [&] { return t.short_file = true; };
  if (t.whole_image && !cut_to_allocation(t, closing)) return failed(t, mode, true, short_file);
  if (!C(f)->flush || C(f)->flush(B(f), dxpl, closing) >= 0) {
    if (!cut_to_allocation(t, closing)) return failed(t, mode, true, short_file);
    forget_writers(t);  // the file holds all it was given
    return 0;
  }
  if (t.whole_image && mode == kWriting) return -1;  // the next flush writes the whole image
  return failed(t, mode, false, [] { return false; });
}

// ---- the classes --------------------------------------------------------------------------

struct Known {
  hid_t (*driver)();
  const char* name;
  haddr_t maxaddr;  // the driver's largest address
  std::atomic<hid_t> cls{-1};  // the tracking class over it, once registered
  hid_t below = -1;
};

// One class per driver underneath (the query before any file is open names it). A single
// file is addressed by its largest offset; the split driver parts the whole address range
// among its member files.
constexpr haddr_t kLargestOffset = ((haddr_t)1 << (8 * sizeof(int64_t) - 1)) - 1;
Known known[] = {{H5FD_sec2_init, "sec2", kLargestOffset},
                 {H5FD_stdio_init, "stdio", kLargestOffset},
                 {H5FD_core_init, "core", kLargestOffset},
                 {H5FD_multi_init, "multi", HADDR_MAX}};
constexpr size_t kKnown = sizeof(known) / sizeof(known[0]);

template <size_t I>
herr_t query(const H5FD_t* f, unsigned long* flags) {
  if (!f) return H5FDdriver_query(known[I].below, flags);
  *flags = 0;
  if (C(f)->query && C(f)->query(B(f), flags) < 0) return -1;
  // HDF5 gives each piece of metadata with its kind, never gathered into larger writes: the
  // layer gathers them itself (see gathers).
  *flags &= ~(unsigned long)H5FD_FEAT_ACCUMULATE_METADATA;
  return 0;
}
herr_t (*const queries[])(const H5FD_t*, unsigned long*) = {query<0>, query<1>, query<2>, query<3>};
static_assert(sizeof(queries) / sizeof(queries[0]) == kKnown);

H5FD_class_t class_over(size_t i) {
  H5FD_class_t c{};
  c.name = known[i].name;
  c.maxaddr = known[i].maxaddr;
  c.fc_degree = H5F_CLOSE_WEAK;
  c.sb_size = sb_size;
  c.sb_encode = sb_encode;
  c.sb_decode = sb_decode;
  c.fapl_size = sizeof(Info);
  c.fapl_get = fapl_get;
  c.fapl_copy = fapl_copy;
  c.fapl_free = fapl_free;
  c.open = open_file;
  c.close = close_file;
  c.cmp = cmp;
  c.query = queries[i];
  c.get_type_map = get_type_map;
  c.alloc = alloc;
  c.free = free_;
  c.get_eoa = get_eoa;
  c.set_eoa = set_eoa;
  c.get_eof = get_eof;
  c.get_handle = get_handle;
  c.read = read_at;
  c.write = write_at;
  c.flush = flush_file;
  c.truncate = truncate_file;
  c.lock = lock_file;
  c.unlock = unlock_file;
  for (int m = 0; m < H5FD_MEM_NTYPES; m++) c.fl_map[m] = H5FD_MEM_DEFAULT;
  return c;
}

H5FD_class_t classes[kKnown];

// At the exit of the process, HDF5 closes the files still open: they close as for good.
void close_all_for_good() {
  std::lock_guard<std::mutex> hold(registry().mu);
  for (Tracked* t : registry().open) {
    int writing = kWriting;
    t->mode.compare_exchange_strong(writing, kClosing);
  }
}

// The tracking class over `driver`, registered at its first use; -1 for a driver not known.
hid_t class_for(hid_t driver) {
  static std::mutex registering;  // taken outside HDF5's callbacks only
  std::lock_guard<std::mutex> hold(registering);
  for (size_t i = 0; i < kKnown; i++) {
    Known& k = known[i];
    if (k.driver() != driver) continue;
    if (k.cls.load() < 0) {
      Registry& r = registry();
      if (r.state_marker.load() < 0) {
        r.state_marker.store(H5Pcreate(H5P_FILE_ACCESS));
        r.write_marker.store(H5Pcreate(H5P_FILE_ACCESS));
        r.adopt_marker.store(H5Pcreate(H5P_FILE_ACCESS));
        r.heap_marker.store(H5Pcreate(H5P_FILE_ACCESS));
        // After HDF5's own handler, which HDF5 registered when the package first called it:
        // handlers run last registered first.
        std::atexit(close_all_for_good);
      }
      if (r.state_marker.load() < 0 || r.write_marker.load() < 0 || r.adopt_marker.load() < 0 ||
          r.heap_marker.load() < 0)
        return -1;
      k.below = driver;
      classes[i] = class_over(i);
      k.cls.store(H5FDregister(&classes[i]));
    }
    return k.cls.load();
  }
  return -1;
}

bool is_tracking(hid_t cls) {
  if (cls < 0) return false;
  for (const Known& k : known)
    if (k.cls.load() == cls) return true;
  return false;
}


}  // namespace

bool ax::ask_judging(hid_t id) {
  return with_tracked(id, registry().heap_marker.load(), [](Tracked&) { return 0; }) == 0;
}

extern "C" {

void ax_push_cut_short(const char* func, int line) {
  H5Epush2(H5E_DEFAULT, "tracked_driver.cpp", func, (unsigned)line, H5E_ERR_CLS, H5E_FILE, H5E_TRUNCATED,
           AX_CUT_SHORT_TEXT);
}

hid_t ax_tracked_fapl(hid_t fapl) {
  ax::PlistH out(H5Pcopy(fapl));
  if (!out) return -1;
  hid_t driver = H5Pget_driver(out.get());
  if (driver < 0) return -1;
  hid_t cls = class_for(driver);
  if (cls < 0) return out.release();  // a driver the layer does not know: as it is
  ax::PlistH below(H5Pcopy(fapl));
  if (!below) return -1;
  // The image is the driver's, read by its open: the list above holds none.
  if (driver == H5FD_CORE && H5Pset_file_image(out.get(), nullptr, 0) < 0) return -1;
  Info info{below.get()};
  if (H5Pset_driver(out.get(), cls, &info) < 0) return -1;
  return out.release();
}

hid_t ax_fapl_driver(hid_t fapl) {
  hid_t driver = H5Pget_driver(fapl);
  if (!is_tracking(driver)) return driver;
  const Info* info = (const Info*)H5Pget_driver_info(fapl);
  return info ? H5Pget_driver(info->below) : -1;
}

int ax_file_state(hid_t id) {
  return with_tracked(id, registry().state_marker.load(),
                      [](Tracked& t) { return t.lost.load() ? AX_FILE_LOST : AX_FILE_WRITTEN; });
}

void ax_writing_out_begin(void) { t_writing_out++; }

int ax_writing_out_end(hid_t id) {
  if (t_writing_out > 0) t_writing_out--;
  if (owing_files.load() == 0) return 0;
  const int owing = with_tracked(id, registry().write_marker.load(), [](Tracked& t) { return t.owing.load() ? 1 : 0; });
  return owing == 1 ? -1 : 0;
}

int ax_file_owes(hid_t id) {
  if (owing_files.load() == 0) return 0;
  return with_tracked(id, registry().state_marker.load(), [](Tracked& t) { return t.owing.load() ? 1 : 0; }) == 1;
}

int ax_file_closing(hid_t id, int give_up) {
  t_closed_lost = false;
  return with_tracked(id, registry().state_marker.load(), [give_up](Tracked& t) {
    t.mode.store(give_up ? kDropping : kClosing);
    return 0;
  });
}

int ax_file_closed_lost(void) { return t_closed_lost ? 1 : 0; }

void ax_raw_probe_begin(void) { t_probe = RawProbe{true}; }

int ax_raw_probe_end(haddr_t* addr, size_t* size) {
  const RawProbe p = t_probe;
  t_probe = RawProbe{};
  if (!p.caught) return 0;
  *addr = p.addr;
  *size = p.size;
  return 1;
}

unsigned long long ax_failed_writes(void) { return t_failed_writes; }

int ax_kept_recorded(void) {
  bool found = false;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* e, void* found) -> herr_t {
        if (e->min_num == H5E_WRITEERROR && e->desc && std::strstr(e->desc, AX_KEPT_TEXT)) *(bool*)found = true;
        return 0;
      },
      &found);  // leaves the stack as it is
  return found ? 1 : 0;
}

void ax_push_failed_write(const char* func, int line) {
  H5Epush2(H5E_DEFAULT, "tracked_driver.cpp", func, (unsigned)line, H5E_ERR_CLS, H5E_IO, H5E_WRITEERROR,
           "a write to the file failed (%s): what the call wrote is kept in memory, for the next flush "
           "to write",
           std::strerror(t_failed_errno));
}

size_t ax_set_kept_bound(size_t bytes) { return ax::set_kept_bound(bytes); }

}  // extern "C"
