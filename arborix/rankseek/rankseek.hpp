// Index classes of arborix.rankseek: instance layouts and internal method tables.
//
// CacheArray, IndexArray and LastRowArray derive from nodecore's Array; each table starts
// with a copy of Array's slots. IndexArray calls NumCache's slots of recency.
#pragma once
#include <hdf5.h>

#include "nodecore/nodecore.hpp"
#include "recency/recency.hpp"

struct CacheArrayObject;
struct CacheArrayVtab {
  ArrayVtab base;
  // Prepares the {1, bufsize} memory dataspace; None, or null with the error set.
  PyObject* (*initread)(CacheArrayObject* self, int bufsize);
  // Row nrow, columns [start, stop) into rbuf; None, or null with the error set.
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
  // Each returns a row address, or null with the error set.
  void* (*_g_read_sorted_slice)(IndexArrayObject* self, hsize_t irow, hsize_t start, hsize_t stop);
  void* (*get_lru_bounds)(IndexArrayObject* self, int nrow, int nbounds);
  void* (*get_lru_sorted)(IndexArrayObject* self, int nrow, int ncs, int nchunk, int cs);
};

struct IndexArrayObject {
  ArrayObject base;
  int32_t* rbufst;  // index.starts data (borrowed)
  int32_t* rbufln;  // index.lengths data (borrowed)
  void* rbufrv;     // rvcache data: (min, max) per slice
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
  // Sizes of the buffers above, in bytes, so that a search never runs past them.
  Py_ssize_t st_nbytes, ln_nbytes, rv_nbytes;
  Py_ssize_t itemsize;  // element size of the index's dtype
};

struct LastRowArrayVtab {
  ArrayVtab base;
};

namespace rankseek {

extern PyTypeObject IndexType, CacheArrayType, IndexArrayType, LastRowArrayType;
extern CacheArrayVtab cachearray_vtab;
extern IndexArrayVtab indexarray_vtab;
extern LastRowArrayVtab lastrowarray_vtab;

// Imported at start-up.
extern PyTypeObject* array_type;
extern PyTypeObject* numcache_type;


// TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" unless
// `o` is an instance of `t`; None is refused too.
bool check_arg(PyObject* o, PyTypeObject* t, const char* name);

}  // namespace rankseek
