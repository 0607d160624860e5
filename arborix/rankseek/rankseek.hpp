// Index classes of arborix.rankseek: instance layouts and internal method tables.
//
// CacheArray, IndexArray and LastRowArray derive from nodecore's Array; each table starts
// with a copy of Array's slots. IndexArray calls NumCache's slots of recency.
#pragma once
#include <hdf5.h>

#include <optional>

#include "buffer.hpp"
#include "nodecore/nodecore.hpp"
#include "recency/recency.hpp"

struct CacheArrayObject;
struct CacheArrayVtab {
  ArrayVtab base;
  // Prepares the {1, bufsize} memory dataspace; false, with no error set, when HDF5 could
  // not (its caller holds a lock, given back before it raises).
  bool (*initread)(CacheArrayObject* self, int bufsize);
  // Row nrow, columns [start, stop) into rbuf, holding the array's lock shared: None, or
  // null with the error set or a failed read kept (rankseek::keep_failure).
  PyObject* (*read_slice)(CacheArrayObject* self, hsize_t nrow, hsize_t start, hsize_t stop,
                          void* rbuf);
};

struct CacheArrayObject {
  ArrayObject base;
  hid_t mem_space_id;  // 0 until initread
};

struct IndexArrayObject;
struct IndexArrayVtab {
  ArrayVtab base;
  // Each returns a row address, or null with the error set or a failed read kept
  // (rankseek::keep_failure). Each holds the object's search lock (rankseek::SearchLock).
  void* (*_g_read_sorted_slice)(IndexArrayObject* self, hsize_t irow, hsize_t start, hsize_t stop);
  void* (*get_lru_bounds)(IndexArrayObject* self, int nrow, int nbounds);
  void* (*get_lru_sorted)(IndexArrayObject* self, int nrow, int ncs, int nchunk, int cs);
};

struct IndexArrayObject {
  ArrayObject base;
  int32_t* rbufst;  // data of `starts` below
  int32_t* rbufln;  // data of `lengths` below
  void* rbufrv;     // data of `rvcache` below: (min, max) per slice
  void* rbufbc;     // bounds_row_array data
  void* rbuflb;     // sorted_chunk_array data
  hid_t mem_space_id;
  int chunksize_int;
  int slicesize_int;
  int nbounds;
  PyObject* bounds_array;        // CacheArray
  PyObject* bounds_cache;        // NumCache
  PyObject* sorted_cache;        // NumCache
  PyObject* bounds_row_array;    // ndarray of nbounds
  PyObject* sorted_chunk_array;  // ndarray of chunksize
  // The index's arrays behind rbufst, rbufln and rbufrv, held so that an array the index
  // drops or replaces is never written after it is freed; null until prepared.
  PyObject* starts;
  PyObject* lengths;
  PyObject* rvcache;
  // The index's ranges array that rvcache copies (None when it is no stored array), and the
  // change counts of the arrays the caches and that copy were filled from, when they were
  // (common/changes.hpp): sorted (this array), bounds, ranges.
  PyObject* ranges_node;
  uint64_t sorted_seen, bounds_seen, ranges_seen;
};

struct LastRowArrayVtab {
  ArrayVtab base;
};

namespace rankseek {

extern PyTypeObject IndexType, CacheArrayType, IndexArrayType, LastRowArrayType;
extern CacheArrayVtab cachearray_vtab;
extern IndexArrayVtab indexarray_vtab;
extern LastRowArrayVtab lastrowarray_vtab;

// The classes of nodecore and recency this module is built against (imported at start-up).
extern nodecore::Api nodecore_api;
extern recency::Api recency_api;

// Each class file ends with the description of its class and the step that creates it,
// fills its method table (the array classes copy Array's slots first, so nodecore's Array
// is imported before them) and publishes both; the start-up calls them in this order.
int setup_index(PyObject* module);
int setup_cachearray(PyObject* module);
int setup_indexarray(PyObject* module);
int setup_lastrowarray(PyObject* module);

// Module functions, added by the start-up in this order.
extern PyMethodDef keysort_functions[];  // keysort.cpp
extern PyMethodDef bisect_functions[];   // sequence.cpp: _bisect_left, _bisect_right
extern PyMethodDef rebuild_functions[];  // index.cpp: rebuilds unpickled Index objects

// IndexArray's range searches, one per element type (search.cpp).
extern PyMethodDef search_methods[];

// A search's hold of an IndexArray: its buffers and caches to itself (the object's own:
// objects of the index through other Files keep their own), and its dataset's lock shared,
// beside the other reads of that dataset. A preparation, which replaces them, holds the
// dataset's lock exclusively, so no search runs meanwhile. Nested in a hold of the thread's.
class SearchLock {
 public:
  explicit SearchLock(PyObject* ia);
  ~SearchLock() { release(); }
  SearchLock(const SearchLock&) = delete;
  SearchLock& operator=(const SearchLock&) = delete;
  // False, with the error set, when a wait was ended (a signal, a cycle).
  explicit operator bool() const { return dataset_ && *dataset_; }
  void release();

 private:
  ax_lock_key own_key_;
  bool own_ = false;
  std::optional<ax::ObjectLock> dataset_;
};

// A read made while a search holds its locks failed: its HDF5ExtError `what` is raised by
// raise_kept_failure once every lock is given back (the class is the module's global, which
// the caller may replace, and no caller code runs under a lock). Kept per thread; the reads
// return null with no error set. Always null.
void* keep_failure(const char* what);
PyObject* raise_kept_failure();
// The caches of bounds rows and sorted chunks and the copy of the ranges, filled afresh when
// the array each copies was changed (through any object of it) since they were filled.
// Called before a search, with no lock held; false with an error set.
bool follow_stored_arrays(PyObject* index_array);

// The buffer rule for an array that an HDF5 read fills with `items` elements of the memory
// type `type_id`: that NumPy type when the memory type is a plain native number, otherwise
// elements of its size (never Python objects). Writeable and C-contiguous either way.
ax::BufSpec elements_of(hid_t type_id, const char* name, uint64_t items);

}  // namespace rankseek
