// Removal of a run of rows from a table dataset: the rows behind the run move down over it,
// then the dataset shrinks.
//
// The move writes over rows in place, and a write may fail half-way (a full disk). So the
// removed rows that the move writes over are first copied past the table's end, where
// nothing is stored: a failure before that copy is complete has moved nothing, and a failure
// later puts every row back (a moved row is still found where it came from, or one run-length
// below where it went, or in the copy). Either way the dataset keeps its rows as they were,
// and the caller is told. Memory: one block of rows.
//
// The file driver keeps a write that fails and tells HDF5 it was done (tracked_driver.h): HDF5
// then holds the rows as the removal wrote them, and the failure shows only in the thread's
// count of failed writes, which is asked after each step. The whole removal is one
// writing-out, in which the driver keeps every write that fails whatever its bound: HDF5 sees
// none fail, so putting the rows back cannot fail for want of room, and since the removal
// stops at the first step that failed, what the driver keeps is what that step and the
// putting back wrote. Each write of the copy and of the move is followed by writing out the
// chunks it left in HDF5's cache, so that a failure is seen at the step that made it, and the
// move's blocks end at chunk boundaries, so that each chunk is still written once. Putting
// rows back leaves them in HDF5's cache, for the file's flush.
//
// Putting back goes in stages, each a run of transfers whose progress is counted, so that
// one that fails still (a read failed, or memory ran out) can be finished later from the
// dataset alone: it is kept for the stored dataset, with its copy past the end (the table's
// rows do not include it), and the next call on the dataset finishes it first
// (H5TBOsettle_removal). Kept by file and address, as pending extents are, in the module
// that links this file.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "H5TB-opt.h"
#include "h5handle.hpp"
#include "per_dataset.hpp"
#include "pending_extents.h"
#include "tracked_driver.h"
#include "utils.h"

namespace {

// The result when the rows moved could not all be put back (see H5TB-opt.h).
constexpr int kNotPutBack = -2;

// The rows of one table dataset, moved a block at a time through one buffer.
struct Rows {
  hid_t dataset_id;
  hid_t type_id;                   // the stored type
  const char* filename = nullptr;  // for the direct reads, when `direct`
  bool direct = false;             // reads may take the direct Blosc2 path
  chunk_op_rec op{};
  size_t rowsize;
  hsize_t block;                   // rows per transfer
  std::vector<unsigned char> buf;  // one block of rows

  bool reserve() {
    try {
      buf.resize((size_t)(block * rowsize));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  int read(hsize_t at, hsize_t n) {
    return H5TBOread_records(filename, direct, dataset_id, type_id, at, n, op, buf.data());
  }
  int write(hsize_t at, hsize_t n, const unsigned char* data) {
    return H5TBOwrite_records(false, dataset_id, type_id, at, n, 1, data);
  }
  // Copies n rows from `from` to `to` a block at a time, the highest block first when the
  // rows go up (a block is then read before another writes over it), from the `done` rows
  // copied already (counted from the top going up, else from the bottom): -1 leaves `done`
  // at the rows copied whole, and in `held` the rows of a write that may have happened in
  // part (their place in *held_at).
  int copy(hsize_t from, hsize_t to, hsize_t n, hsize_t& done, std::vector<unsigned char>& held, hsize_t* held_at) {
    while (done < n) {
      const hsize_t k = std::min(block, n - done);
      const hsize_t off = to > from ? n - done - k : done;
      if (read(from + off, k) < 0) return -1;
      if (write(to + off, k, buf.data()) < 0) {
        hold(held, held_at, to + off, k);
        return -1;
      }
      done += k;
    }
    return 0;
  }
  // The first n rows of the buffer, to be written at `at` before anything else.
  void hold(std::vector<unsigned char>& held, hsize_t* held_at, hsize_t at, hsize_t n) {
    try {
      held.assign(buf.begin(), buf.begin() + (ptrdiff_t)(n * rowsize));
      *held_at = at;
    } catch (const std::bad_alloc&) {
      held.clear();  // the rows come again from where the transfer read them
    }
  }
};

// Putting back the rows a removal moved, where it stands: enough to finish it later.
struct PutBack {
  enum Stage { kHeld, kMovedUp, kFromCopy, kShrink, kDone };
  hsize_t total;          // the table's rows: the extent it goes back to
  hsize_t start, count;   // the run that was to be removed
  hsize_t written;        // the move wrote the rows [start, written) whole...
  hsize_t end;            // ... and [written, end) maybe in part
  hsize_t block;          // rows per transfer
  size_t rowsize;
  int stage = kHeld;
  hsize_t done = 0;       // rows of the stage's copy done
  // Rows of a write that may have happened in part, written first: their sources may be
  // gone (a block of the move writes over some of the rows it read).
  std::vector<unsigned char> held;
  hsize_t held_at = 0;

  // Runs the stages from where it stands: 0 once every row is back and the dataset has its
  // extent, -1 when a step failed (the stage and its progress kept).
  int run(Rows& r) {
    const hsize_t moved_up = start + count;  // rows from here on came from `count` rows above
    if (!held.empty()) {
      if (r.write(held_at, (hsize_t)(held.size() / rowsize), held.data()) < 0) return -1;
      if (stage != kHeld) done += (hsize_t)(held.size() / rowsize);
      held.clear();
    }
    if (stage == kHeld) next();
    // The moved rows that came from above the run go back up from where they went.
    if (stage == kMovedUp) {
      const hsize_t top = std::min(end, written + count);
      if (top > moved_up && r.copy(start, moved_up, top - moved_up, done, held, &held_at) < 0) return -1;
      next();
    }
    // The removed rows written over come back from the copy past the end.
    if (stage == kFromCopy) {
      if (end > start && r.copy(total, start, std::min(count, end - start), done, held, &held_at) < 0) return -1;
      next();
    }
    if (stage == kShrink) {
      if (shrink(r.dataset_id) < 0) return -1;
      next();
    }
    return 0;
  }
  void next() {
    stage++;
    done = 0;
  }
  // Gives the dataset its extent `total` (a shrink that fails may change the extent HDF5
  // shows only): 0 or -1.
  int shrink(hid_t dataset_id) {
    hsize_t now = 0;
    {
      ax::SpaceH space(H5Dget_space(dataset_id));
      if (!space || H5Sget_simple_extent_dims(space.get(), &now, nullptr) != 1) return -1;
    }
    return now == total || ax::restore_extent(dataset_id, &total, &now) ? 0 : -1;
  }
};

// ---- removals kept for their dataset ---------------------------------------------------------

ax::PerDataset<std::unique_ptr<PutBack>>& kept_removals() {
  static auto* table = new ax::PerDataset<std::unique_ptr<PutBack>>;  // outlives every thread that may close a table
  return *table;
}

// Keeps the putting back of a removal of the dataset (the first kept stands: the caller
// settles a dataset before it removes rows). False when it cannot be kept.
bool keep_removal(hid_t dataset_id, std::unique_ptr<PutBack> back) {
  bool kept = false;
  kept_removals().with(dataset_id, [&](auto& map, const auto& key) {
    try {
      map.emplace(key, std::move(back));
      kept = true;
    } catch (const std::bad_alloc&) {
    }
  });
  return kept;
}

// The putting back kept for the dataset, taken out of the table; null when there is none.
std::unique_ptr<PutBack> take_removal(hid_t dataset_id) {
  std::unique_ptr<PutBack> back;
  kept_removals().find(dataset_id, [&](auto& map, auto it) {
    back = std::move(it->second);
    map.erase(it);
  });
  return back;
}

// Finishes a putting back, in a writing-out of its own (see above): 0, -1 when the rows are
// back but the extent is not (the caller gives it back as a failed append's), or kNotPutBack
// with the rest kept for the dataset.
int finish(hid_t dataset_id, Rows& r, std::unique_ptr<PutBack> back) {
  ax::WritingOut out(dataset_id);
  if (back->run(r) == 0) return 0;
  if (back->stage == PutBack::kShrink) return -1;
  keep_removal(dataset_id, std::move(back));  // when it cannot be kept, the rows stay as they are
  return kNotPutBack;
}

// ---- the removal -----------------------------------------------------------------------------

struct Removal {
  Rows rows;
  hsize_t total, start, count;  // the table's rows and the run removed
  hsize_t tail;                 // rows behind the run: the rows that move
  hsize_t kept;                 // removed rows the move writes over, copied past the end
  ax::WriteWatch watch;         // a write that failed since the removal began

  // Whether the step whose HDF5 calls gave `rc` failed: HDF5 refused it, or one of its writes
  // failed and was kept (HDF5 then holds the rows as written).
  bool failed(int rc) {
    const bool kept_failure = watch.failed();  // its account goes onto HDF5's error stack
    return kept_failure || rc < 0;
  }

  // Writes n rows from the buffer at `at`, then the chunks that left in HDF5's cache: -1 when
  // HDF5 refused the rows, 1 when they were written but a write failed (kept), else 0.
  int write(hsize_t at, hsize_t n) {
    if (rows.write(at, n, rows.buf.data()) < 0) {
      failed(-1);
      return -1;
    }
    return failed(write_cached_chunks(rows.dataset_id) < 0 ? -1 : 0) ? 1 : 0;
  }

  // The copy past the end of the removed rows that the move will write over.
  int copy() {
    for (hsize_t done = 0; done < kept;) {
      const hsize_t k = std::min(rows.block, kept - done);
      if (failed(rows.read(start + done, k)) || write(total + done, k) != 0) return undo(start, start);
      done += k;
    }
    return 0;
  }

  // Moves the tail down over the run; on a failure, puts back what moved.
  int move() {
    const hsize_t cs = rows.op.chunkshape;
    for (hsize_t done = 0; done < tail;) {
      const hsize_t to = start + done;
      hsize_t end = std::min(to + rows.block, start + tail);
      if (cs > 0 && end < start + tail && end % cs != 0 && end - end % cs > to) end -= end % cs;
      const hsize_t n = end - to;
      if (failed(rows.read(to + count, n))) return undo(to, to);
      const int rc = write(to, n);
      if (rc > 0) return undo(end, end);  // HDF5 holds the block as written
      if (rc < 0) {
        // The block's rows that were also its sources are held: only the buffer has them now.
        std::vector<unsigned char> held;
        hsize_t held_at = 0;
        if (n > count) rows.hold(held, &held_at, to + count, n - count);
        return undo(to, end, std::move(held), held_at);
      }
      done += n;
    }
    return 0;
  }

  // Puts back the rows [start, end) that the move wrote: the first `written` of them were
  // written whole; the rest, when the move failed in a block, may hold either rows, and
  // `held` the rows of that block that were also its sources. 0 and -1 as the removal's
  // results; kNotPutBack when the rows could not all be put back (the rest is kept).
  int undo(hsize_t written, hsize_t end, std::vector<unsigned char> held = {}, hsize_t held_at = 0) {
    ax::KeepErrors keep;  // the failure's own account, for the caller's exception
    ax::QuietErrors quiet;
    std::unique_ptr<PutBack> back(new (std::nothrow) PutBack{total, start, count, written, end, rows.block,
                                                             rows.rowsize});
    if (!back) return kNotPutBack;
    back->held = std::move(held);
    back->held_at = held_at;
    rows.direct = false;  // the rows are read through HDF5's cache, where they now are
    const int rc = finish(rows.dataset_id, rows, std::move(back));
    return rc == kNotPutBack ? kNotPutBack : -1;  // a longer extent is given back by the caller
  }

  int run() {
    ax::WritingOut out(rows.dataset_id);
    // What earlier writes left cached goes out first: a failure of that moves nothing.
    if (failed(write_cached_chunks(rows.dataset_id) < 0 ? -1 : 0)) return -1;
    // The removed rows the move will write over, copied past the end first.
    hsize_t grown = total + kept;
    if (failed(ax::set_extent(rows.dataset_id, &grown) < 0 ? -1 : 0)) return undo(start, start);
    int rc = copy();
    if (rc == 0) rc = move();
    if (rc != 0) return rc;
    // Once the dataset has shrunk, the removal is done: a write of the shrink that failed is
    // kept for the file's flush, which reports it.
    hsize_t left = total - count;
    if (ax::restore_extent(rows.dataset_id, &left, &grown)) return 0;
    // The dataset keeps every row (the copy included): the rows go back where they were.
    return undo(start + tail, start + tail);
  }
};

}  // namespace

extern "C" int H5TBOdelete_records(const char* filename, hbool_t blosc2_support, hid_t dataset_id,
                                   hid_t mem_type_id, hsize_t ntotal_records, size_t src_size,
                                   chunk_op_rec chunk_op, hsize_t start, hsize_t nrecords, hsize_t maxtuples) {
  if (maxtuples == 0 || src_size == 0 || start > ntotal_records || nrecords > ntotal_records - start) return -1;
  {
    // Only a chunked dataset changes its extent: on any other the rows would be moved and
    // the table then left at its old length, with rows lost and others twice.
    ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
    if (!dcpl || H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return -1;
  }
  if (nrecords == 0) return 0;
  const hsize_t tail = ntotal_records - (start + nrecords);
  // No transfer is longer than the rows that move or the rows removed.
  const hsize_t block = std::min(maxtuples, std::max(tail, nrecords));
  const hsize_t kept = std::min(nrecords, tail);
  if (kept > (hsize_t)H5S_UNLIMITED - 1 - ntotal_records || block > SIZE_MAX / src_size) return -1;
  Removal r{{dataset_id, mem_type_id, filename, blosc2_support != 0, chunk_op, src_size, block, {}},
            ntotal_records,
            start,
            nrecords,
            tail,
            kept};
  if (!r.rows.reserve()) return -1;
  return r.run();
}

extern "C" int H5TBOremoval_kept(hid_t dataset_id) {
  return kept_removals().find(dataset_id, [](auto&, auto) {});
}

extern "C" int H5TBOsettle_removal(hid_t dataset_id, hsize_t* nrows) {
  std::unique_ptr<PutBack> back = take_removal(dataset_id);
  if (!back) return 1;
  if (nrows) *nrows = back->total;
  ax::TypeH stored(H5Dget_type(dataset_id));
  Rows r{dataset_id, stored.get(), nullptr, false, {}, back->rowsize, back->block, {}};
  if (!stored || !r.reserve()) {
    keep_removal(dataset_id, std::move(back));
    return 0;
  }
  const hsize_t total = back->total;
  switch (finish(dataset_id, r, std::move(back))) {
    case 0:
      return 1;
    case -1:  // the rows are back; the extent goes as a failed append's
      ax_keep_pending_extent(dataset_id, 1, &total);
      return 1;
    default:
      return 0;
  }
}
