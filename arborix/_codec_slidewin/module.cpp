// LZO1X compression as HDF5 filter 305, and the module that registers it.
#include <hdf5.h>
#include <lzo/lzo1x.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec_register.hpp"

#define AX_EXPORT extern "C" __attribute__((visibility("default")))

AX_EXPORT size_t lzo_deflate(unsigned int flags, size_t cd_nelmts, const unsigned int cd_values[],
                             size_t nbytes, size_t* buf_size, void** buf);
AX_EXPORT int register_lzo(char** version, char** date);

namespace {

// Length of the last decoded chunk: chunks of one dataset share their size, so after the
// first one every chunk decodes in one pass. Only a first guess, so races are harmless.
std::atomic<uint32_t> last_decompressed_size{0};

// HDF5 keeps every chunk below 4 GiB: a stream that claims more is damaged.
constexpr size_t kMaxChunk = UINT32_MAX;

// `optional`: HDF5 may store the chunk unfiltered (the filter is optional in the pipeline).
size_t lzo_compress(bool optional, size_t nbytes, size_t* buf_size, void** buf) {
  size_t out_size = nbytes + nbytes / 8 + 131;
  unsigned char* out = (unsigned char*)malloc(out_size);
  if (!out) {
    fprintf(stderr, "Unable to allocate lzo destination buffer.\n");
    return 0;
  }
  void* work = malloc(LZO1X_1_MEM_COMPRESS);
  if (!work) {
    fprintf(stderr, "Memory allocation failed for lzo compression\n");
    free(out);
    return 0;
  }
  lzo_uint out_len = out_size;
  int rc = lzo1x_1_compress((const unsigned char*)*buf, nbytes, out, &out_len, work);
  free(work);
  if (rc != LZO_E_OK) {
    fprintf(stderr, "lzo library error in compression\n");
    free(out);
    return 0;
  }
  // No gain: HDF5 stores the chunk unfiltered, which only an optional filter may ask for (and
  // one of unchanged size would keep the filter mask it had, in HDF5 1.10).
  if (optional && out_len >= nbytes) {
    free(out);
    return 0;
  }
  free(*buf);
  *buf = out;
  *buf_size = out_len;
  return out_len;
}

size_t lzo_decompress(size_t nbytes, size_t* buf_size, void** buf) {
  size_t out_size = last_decompressed_size.load(std::memory_order_relaxed);
  if (out_size == 0) out_size = *buf_size;
  if (out_size == 0) out_size = 1;
  unsigned char* out = (unsigned char*)malloc(out_size);
  if (!out) {
    fprintf(stderr, "Memory allocation failed for lzo uncompression.\n");
    return 0;
  }
  for (;;) {
    lzo_uint out_len = out_size;
    int rc = lzo1x_decompress_safe((const unsigned char*)*buf, nbytes, out, &out_len, nullptr);
    if (rc == LZO_E_OK) {
      last_decompressed_size.store((uint32_t)out_len, std::memory_order_relaxed);
      free(*buf);
      *buf = out;
      *buf_size = out_size;
      return out_len;
    }
    if (rc != LZO_E_OUTPUT_OVERRUN) {
      fprintf(stderr, "internal error - decompression failed: %d\n", rc);
      free(out);
      return 0;
    }
    if (out_size >= kMaxChunk) {
      fprintf(stderr, "internal error - decompression failed: %d\n", rc);
      free(out);
      return 0;
    }
    size_t grown = out_size * 2 > kMaxChunk ? kMaxChunk : out_size * 2;
    unsigned char* p = (unsigned char*)realloc(out, grown);
    if (!p) {
      fprintf(stderr, "Memory allocation failed for lzo uncompression\n");
      free(out);
      return 0;
    }
    out = p;
    out_size = grown;
  }
}

}  // namespace

size_t lzo_deflate(unsigned int flags, size_t, const unsigned int[], size_t nbytes,
                   size_t* buf_size, void** buf) {
  if (flags & H5Z_FLAG_REVERSE) return lzo_decompress(nbytes, buf_size, buf);
  return lzo_compress((flags & H5Z_FLAG_OPTIONAL) != 0, nbytes, buf_size, buf);
}

int register_lzo(char** version, char** date) {
  *version = *date = nullptr;
  if (lzo_init() != LZO_E_OK) {
    fprintf(stderr, "Problems initializing LZO library\n");
    return 0;
  }
  H5Z_class2_t cls = {H5Z_CLASS_T_VERS, (H5Z_filter_t)305, 1, 1, "lzo", nullptr, nullptr,
                      (H5Z_func_t)lzo_deflate};
  if (H5Zregister(&cls) < 0) return 0;
  *version = strdup(LZO_VERSION_STRING);
  *date = strdup(LZO_VERSION_DATE);
  if (!*version || !*date) {
    free(*version);
    free(*date);
    *version = *date = nullptr;
    return 0;
  }
  return 1;
}

AX_CODEC_MODULE(_codec_slidewin, register_lzo,
                "Register the LZO filter with HDF5; return (version, date) of LZO.",
                "LZO compression filter (HDF5 filter 305).")
