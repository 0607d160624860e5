// What the Blosc filters of this family share: their HDF5 error records, their registration,
// what their set-local callbacks read at dataset creation and the length a decoded chunk
// must have. Internal to the family: plain
// functions with C linkage that include neither blosc.h nor blosc2.h.
#pragma once
#include <hdf5.h>
#include <stddef.h>

// One record on HDF5's default error stack in the pipeline's major class, naming the file
// (its kSource) and line that push it.
#define AX_FILTER_PUSH(func, minor, ...) \
  H5Epush2(H5E_DEFAULT, kSource, func, __LINE__, H5E_ERR_CLS, H5E_PLINE, minor, __VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AX_FILTER_MAX_VALUES = 16,  // client values a set-local callback reads at most
  AX_FILTER_MAX_RANK = 32,    // HDF5's own rank limit
};

// A dataset's pipeline entry for one filter, its chunk shape and its type sizes.
typedef struct ax_filter_local {
  unsigned flags;
  size_t nvalues;                         // the values held, raised to at least 4
  unsigned values[AX_FILTER_MAX_VALUES];  // those not held are 0
  int rank;
  hsize_t chunk[AX_FILTER_MAX_RANK];
  size_t typesize;                        // of the whole type, never 0
  size_t basesize;                        // of its base type for an HDF5 array type, else typesize
  unsigned chunk_bytes;                   // typesize x the chunk's elements, modulo 2^32
} ax_filter_local;

// Reads the flags and at most max_values (up to AX_FILTER_MAX_VALUES) client values of
// filter `id` from a dataset creation property list, the chunk shape and the type sizes.
// 0; -1 when HDF5 fails or a size is 0; -2 for a chunk rank above HDF5's limit, which
// the caller reports.
int ax_filter_read_local(hid_t dcpl, hid_t type, H5Z_filter_t id, size_t max_values, ax_filter_local* out);

// Whether a decoded chunk has the length of the dataset's chunk, chunk_bytes (client value
// 3, which set-local made the type size x the chunk's elements). HDF5 copies a whole chunk
// out of whatever a filter hands back, so a shorter result would give bytes never stored,
// and a longer one those of something else. The one other length accepted is 4 bytes more:
// a Fletcher32 checksum put before the filter, which HDF5 checks and drops after it. A
// chunk_bytes of 0 was never set (no set-local step ran) and accepts any length. 1 or 0.
int ax_filter_chunk_length(unsigned long long decoded, unsigned chunk_bytes);

// The record of a chunk refused by ax_filter_chunk_length, in printf form, taking the
// filter's own failure text, the decoded length (unsigned long long), chunk_bytes and the
// library's name. Scale-offset and N-bit ahead of the filter shorten what it compresses, and
// such a chunk cannot be told from a damaged one.
#define AX_FILTER_LENGTH_REFUSAL                                                                   \
  "%s: the chunk decodes to %llu bytes, not %u; a pipeline with scale-offset or N-bit before %s " \
  AX_FILTER_LENGTH_MARK
#define AX_FILTER_LENGTH_MARK "is not supported (else the chunk is damaged)"

// "<packer> before <compressor>" when a transfer of the dataset just failed because a Blosc
// filter refused a chunk for its length (its record is on HDF5's error stack) and the
// dataset's pipeline runs scale-offset or N-bit before Blosc or Blosc2, which then compress
// chunks shorter than the dataset's: the refusal is then no damage but that pipeline. NULL
// otherwise. HDF5's error stack is left as it was.
const char* ax_packing_before_blosc(hid_t dataset_id);

// Registers a filter class with HDF5 and, when both out-pointers are given, hands out
// malloc'ed copies of the library version and date it was built against. HDF5's result.
herr_t ax_filter_register(const H5Z_class2_t* cls, const char* version, const char* date, char** version_out,
                          char** date_out);

// The compressor code that a library name "blosc:NAME" or "blosc2:NAME" gives NAME, as that
// library looks it up: >= 0 when the library knows NAME; -1 when it does not, with
// *accepted (when given) pointing at the library's comma-separated list of the names it
// knows. -2 for a library name of any other form (it names no compressor).
int ax_complib_codec(const char* complib, const char** accepted);

#ifdef __cplusplus
}
#endif
