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
// That holds only while what was written stays written: HDF5 drops a cached chunk whose write
// fails when it evicts it to make room (and the transfer that wanted the room fails). So each
// write of the copy and of the move is followed by writing out the chunks it left in HDF5's
// cache (a chunk whose write-out fails stays cached), and the move's blocks end at chunk
// boundaries, so that each chunk is still written once. Putting rows back leaves them in
// HDF5's cache: the rows are back as long as no transfer failed (a write-out that failed
// would lose a compressed chunk even from the cache), and the file's flush writes them.
#include <algorithm>
#include <new>
#include <vector>

#include "H5TB-opt.h"
#include "h5handle.hpp"
#include "utils.h"

namespace {

// The result when the rows moved could not all be put back (see H5TB-opt.h).
constexpr int kNotPutBack = -2;

struct Removal {
  const char* filename;
  hbool_t blosc2;
  hid_t dataset_id;
  hid_t type_id;
  chunk_op_rec op;
  size_t rowsize;
  hsize_t block;                    // rows per transfer
  hsize_t total, start, count;      // the table's rows and the run removed
  hsize_t tail;                     // rows behind the run: the rows that move
  hsize_t kept;                     // removed rows the move writes over, copied past the end
  std::vector<unsigned char> rows;  // one block of rows
  bool putting_back = false;        // then the rows stay in HDF5's cache, read through it

  int read(hsize_t at, hsize_t n) {
    return H5TBOread_records(filename, blosc2 && !putting_back, dataset_id, type_id, at, n, op, rows.data());
  }
  int write(hsize_t at, hsize_t n, const unsigned char* data) {
    if (H5TBOwrite_records(false, dataset_id, type_id, at, n, 1, data) < 0) return -1;
    return putting_back || write_cached_chunks(dataset_id) >= 0 ? 0 : -1;
  }
  int set_extent(hsize_t n) { return H5Dset_extent(dataset_id, &n) < 0 ? -1 : 0; }
  // Shrinks the dataset to n rows from `now`, or leaves it at `now` (a shrink that fails may
  // change the extent HDF5 shows only): 0 or -1.
  int shrink(hsize_t n, hsize_t now) { return ax::restore_extent(dataset_id, &n, &now) ? 0 : -1; }

  // Copies n rows from `from` to `to` a block at a time, the highest block first when the
  // rows go up (so that a block is read before another writes over it).
  int copy(hsize_t from, hsize_t to, hsize_t n) {
    for (hsize_t done = 0; done < n;) {
      const hsize_t k = std::min(block, n - done);
      const hsize_t off = to > from ? n - done - k : done;
      if (read(from + off, k) < 0 || write(to + off, k, rows.data()) < 0) return -1;
      done += k;
    }
    return 0;
  }

  // Puts back the rows [start, end) that the move wrote: the first `written` of them were
  // written whole; the rest, when the move failed in a block, may hold either rows, and that
  // block's rows (read from written + count) are in `rows`. Then shrinks the dataset back.
  int put_back(hsize_t written, hsize_t end) {
    const hsize_t moved_up = count + start;  // rows from here on came from `count` rows above
    if (end > written + count) {
      // The failed block's rows that were also its sources: only the block holds them.
      if (write(written + count, end - written - count, rows.data()) < 0) return -1;
    }
    if (std::min(end, written + count) > moved_up &&
        copy(start, moved_up, std::min(end, written + count) - moved_up) < 0)
      return -1;
    if (end > start && copy(total, start, std::min(count, end - start)) < 0) return -1;
    shrink(total, total + kept);  // else the caller gives the extent back later (the rows are back)
    return 0;
  }

  // Moves the tail down over the run; on a failure, puts back what moved. 0, -1 (the rows
  // are as they were) or kNotPutBack.
  int move() {
    const hsize_t cs = op.chunkshape;
    for (hsize_t done = 0; done < tail;) {
      const hsize_t to = start + done;
      hsize_t end = std::min(to + block, start + tail);
      if (cs > 0 && end < start + tail && end % cs != 0 && end - end % cs > to) end -= end % cs;
      const hsize_t n = end - to;
      if (read(to + count, n) < 0) return undo(to, to);
      if (write(to, n, rows.data()) < 0) return undo(to, to + n);
      done += n;
    }
    return 0;
  }

  int undo(hsize_t written, hsize_t end) {
    ax::KeepErrors keep;  // the failure's own account, for the caller's exception
    ax::QuietErrors quiet;
    putting_back = true;
    return put_back(written, end) < 0 ? kNotPutBack : -1;
  }

  int run() {
    // What earlier writes left cached goes out first: a failure of that moves nothing.
    if (write_cached_chunks(dataset_id) < 0) return -1;
    // The removed rows the move will write over, copied past the end first.
    if (set_extent(total + kept) < 0) return -1;
    if (copy(start, total, kept) < 0) {
      ax::KeepErrors keep;
      ax::QuietErrors quiet;
      shrink(total, total + kept);
      return -1;
    }
    const int rc = move();
    if (rc < 0) return rc;
    if (shrink(total - count, total + kept) == 0) return 0;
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
  Removal r{filename, blosc2_support, dataset_id, mem_type_id, chunk_op, src_size,
            std::min(maxtuples, std::max(tail, nrecords)), ntotal_records, start, nrecords, tail,
            std::min(nrecords, tail), {}};
  if (r.kept > (hsize_t)H5S_UNLIMITED - 1 - ntotal_records || r.block > SIZE_MAX / src_size) return -1;
  try {
    r.rows.resize((size_t)(r.block * src_size));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return r.run();
}
