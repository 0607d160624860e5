// HDF5 filter 32001: each chunk is one self-describing Blosc buffer.
#include "blosc_filter.h"

#include <blosc.h>

#include <cstdlib>

#include "blosc_parallel.h"
#include "blosc_pool.h"
#include "filters.h"

namespace {

constexpr char kSource[] = "src/blosc_filter.cpp";
constexpr int kMaxValues = 8;

#define AX_FAIL(...) AX_FILTER_PUSH("blosc_filter", H5E_CALLBACK, __VA_ARGS__)

// `optional`: HDF5 may store the chunk unfiltered (the filter is optional in the pipeline).
size_t compress(bool optional, int clevel, int doshuffle, size_t typesize, const char* compname, size_t nbytes,
                size_t* buf_size, void** buf) {
  // An optional filter's result must be shorter than the chunk: HDF5 1.10 rewrites a chunk of
  // unchanged size in place and keeps its old filter mask, so a compressed chunk of the size
  // of one stored unfiltered before would be read back as raw bytes. A mandatory filter has
  // to give a result (no chunk of its dataset is stored unfiltered, so none has another
  // mask): Blosc always fits in the chunk and its header.
  const size_t room = optional ? nbytes - 1 : nbytes + BLOSC_MAX_OVERHEAD;
  void* out = malloc(room ? room : 1);
  if (!out) {
    AX_FAIL("Can't allocate compression buffer");
    return 0;
  }
  // The compressor and the other settings go with this call only: Blosc's own settings and
  // threads are the process's, which the application may use too. Several threads work in the
  // filter's own pool (set_blosc_max_threads); a context call of several threads would start
  // and join its threads for each chunk.
  int n = 0;
  if (nbytes > 0) {
    n = ax_blosc_compress_split(ax_blosc_threads(), clevel, doshuffle, typesize, compname, nbytes, *buf, out, room);
    if (n == AX_BLOSC_NOT_SPLIT)
      n = blosc_compress_ctx(clevel, doshuffle, typesize, nbytes, *buf, out, room, compname, 0, 1);
  }
  if (n <= 0) {
    // 0: the result would not be smaller. The filter is optional, so HDF5 keeps the chunk
    // as it is; that is no error.
    if (n < 0 || !optional) AX_FAIL("Blosc compression error");
    free(out);
    return 0;
  }
  free(*buf);
  *buf = out;
  *buf_size = room;
  return (size_t)n;
}

// chunk_bytes: the chunk's size in bytes (position 3), or null when the pipeline holds no such
// value. typesize: the item size (position 2), or 0 when unknown.
size_t decompress(const unsigned* chunk_bytes, size_t typesize, size_t nbytes, size_t* buf_size, void** buf) {
  // The header's own lengths are checked against the bytes really read from the file
  // before any of them is trusted.
  size_t out_size = 0;
  if (blosc_cbuffer_validate(*buf, nbytes, &out_size) < 0) {
    AX_FAIL("Blosc decompression error");
    return 0;
  }
  // Blosc unshuffles by the item size its header records (items wider than 255 bytes count
  // as single bytes): another size than the chunk's gives other bytes without an error.
  size_t header_typesize = 0;
  int header_flags = 0;
  blosc_cbuffer_metainfo(*buf, &header_typesize, &header_flags);
  if (typesize != 0 && header_typesize != (typesize > BLOSC_MAX_TYPESIZE ? 1 : typesize)) {
    AX_FAIL("Blosc decompression error");
    return 0;
  }
  if (chunk_bytes && !ax_filter_chunk_length(out_size, *chunk_bytes)) {
    AX_FAIL(AX_FILTER_LENGTH_REFUSAL, "Blosc decompression error", (unsigned long long)out_size, *chunk_bytes,
            "Blosc");
    return 0;
  }
  void* out = malloc(out_size ? out_size : 1);
  if (!out) {
    AX_FAIL("Can't allocate decompression buffer");
    return 0;
  }
  int n = ax_blosc_decompress_split(ax_blosc_threads(), *buf, out, out_size);
  if (n == AX_BLOSC_NOT_SPLIT) n = blosc_decompress_ctx(*buf, out, out_size, 1);
  if (n <= 0 || (size_t)n != out_size) {
    AX_FAIL("Blosc decompression error");
    free(out);
    return 0;
  }
  free(*buf);
  *buf = out;
  *buf_size = out_size;
  return (size_t)n;
}

}  // namespace

extern "C" {

int register_blosc(char** version, char** date) {
  H5Z_class2_t cls = {H5Z_CLASS_T_VERS, (H5Z_filter_t)FILTER_BLOSC, 1, 1, "blosc", nullptr,
                      (H5Z_set_local_func_t)blosc_set_local, (H5Z_func_t)blosc_filter};
  if (ax_filter_register(&cls, BLOSC_VERSION_STRING, BLOSC_VERSION_DATE, version, date) < 0)
    AX_FILTER_PUSH("register_blosc", H5E_CANTREGISTER, "Can't register Blosc filter");
  return 1;
}

herr_t blosc_set_local(hid_t dcpl, hid_t type, hid_t) {
  ax_filter_local local;
  int rc = ax_filter_read_local(dcpl, type, FILTER_BLOSC, kMaxValues, &local);
  if (rc == -2) AX_FILTER_PUSH("blosc_set_local", H5E_CALLBACK, "Chunk rank exceeds limit");
  if (rc < 0) return -1;
  unsigned* values = local.values;
  values[0] = 2;
  values[1] = 2;
  // Blosc shuffles elements of at most 255 bytes; wider ones are shuffled as bytes.
  values[2] = local.basesize >= 256 ? 1 : (unsigned)local.basesize;
  values[3] = local.chunk_bytes;
  if (H5Pmodify_filter(dcpl, FILTER_BLOSC, local.flags, local.nvalues, values) < 0) return -1;
  return 1;
}

size_t blosc_filter(unsigned flags, size_t cd_nelmts, const unsigned cd_values[], size_t nbytes,
                    size_t* buf_size, void** buf) {
  const char* compname = "blosclz";
  int clevel = 5;
  int doshuffle = 1;
  // Pipelines written without a set-local step may carry fewer values than ours.
  size_t typesize = cd_nelmts > 2 ? cd_values[2] : 1;
  // Blosc shuffles items of at most 255 bytes and divides by the item size: wider ones are
  // shuffled as bytes, and a pipeline that gives no size at all is damaged.
  if (typesize > BLOSC_MAX_TYPESIZE) typesize = 1;
  if (cd_nelmts >= 5) clevel = (int)cd_values[4];
  if (cd_nelmts >= 6) doshuffle = (int)cd_values[5];
  if (cd_nelmts >= 7) {
    const char* name = nullptr;
    if (blosc_compcode_to_compname((int)cd_values[6], &name) < 0) {
      AX_FAIL("this Blosc library does not have support for the '%s' compressor, but only for: %s",
              name ? name : "unknown", blosc_list_compressors());
      return 0;
    }
    compname = name;
  }
  if (flags & H5Z_FLAG_REVERSE)
    return decompress(cd_nelmts > 3 ? &cd_values[3] : nullptr, cd_nelmts > 2 ? cd_values[2] : 0, nbytes, buf_size, buf);
  if (typesize == 0) {
    AX_FAIL("Blosc compression error: the filter values give an item size of 0");
    return 0;
  }
  return compress((flags & H5Z_FLAG_OPTIONAL) != 0, clevel, doshuffle, typesize, compname, nbytes, buf_size, buf);
}

}  // extern "C"
