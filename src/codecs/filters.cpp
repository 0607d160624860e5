// The parts of the Blosc filters' HDF5 callbacks that do not depend on the library.
#include "filters.h"

#include <cstring>

#include "blosc2_filter.h"
#include "blosc_filter.h"
#include "h5handle.hpp"

extern "C" {

// The two libraries' name lookups (their headers cannot share a file).
int blosc_compname_to_compcode(const char* compname);
const char* blosc_list_compressors(void);
int blosc2_compname_to_compcode(const char* compname);
const char* blosc2_list_compressors(void);

int ax_complib_codec(const char* complib, const char** accepted) {
  if (complib == nullptr) return -2;
  int code;
  const char* names;
  if (strncmp(complib, "blosc2:", 7) == 0) {
    code = blosc2_compname_to_compcode(complib + 7);
    names = blosc2_list_compressors();
  } else if (strncmp(complib, "blosc:", 6) == 0) {
    code = blosc_compname_to_compcode(complib + 6);
    names = blosc_list_compressors();
  } else {
    return -2;
  }
  if (code >= 0) return code;
  if (accepted) *accepted = names ? names : "";
  return -1;
}

int ax_filter_read_local(hid_t dcpl, hid_t type, H5Z_filter_t id, size_t max_values, ax_filter_local* out) {
  memset(out, 0, sizeof *out);
  if (max_values > AX_FILTER_MAX_VALUES) max_values = AX_FILTER_MAX_VALUES;
  size_t n = max_values;
  if (H5Pget_filter_by_id2(dcpl, id, &out->flags, &n, out->values, 0, nullptr, nullptr) < 0) return -1;
  // HDF5 reports how many values the pipeline holds, which may be more than were copied.
  if (n > max_values) n = max_values;
  out->nvalues = n < 4 ? 4 : n;
  out->rank = H5Pget_chunk(dcpl, AX_FILTER_MAX_RANK, out->chunk);
  if (out->rank < 0) return -1;
  if (out->rank > AX_FILTER_MAX_RANK) return -2;
  out->typesize = H5Tget_size(type);
  if (out->typesize == 0) return -1;
  out->basesize = out->typesize;
  if (H5Tget_class(type) == H5T_ARRAY) {
    ax::TypeH super(H5Tget_super(type));
    if (!super) return -1;
    out->basesize = H5Tget_size(super.get());
    if (out->basesize == 0) return -1;
  }
  unsigned bytes = (unsigned)out->typesize;
  for (int i = 0; i < out->rank; i++) bytes *= (unsigned)out->chunk[i];
  out->chunk_bytes = bytes;
  return 0;
}

int ax_filter_chunk_length(unsigned long long decoded, unsigned chunk_bytes) {
  // 0 is no chunk's length (a chunk holds 1 to 2^32 - 1 bytes): the value was never filled
  // in. HDF5 runs no set-local step for datasets of sequences, so their chunks carry none.
  if (chunk_bytes == 0) return 1;
  return decoded == chunk_bytes || decoded == (unsigned long long)chunk_bytes + 4;
}

namespace {

herr_t find_length_refusal(unsigned, const H5E_error2_t* record, void* found) {
  if (record->maj_num == H5E_PLINE && record->desc && strstr(record->desc, AX_FILTER_LENGTH_MARK)) {
    *static_cast<bool*>(found) = true;
    return 1;  // ends the walk
  }
  return 0;
}

}  // namespace

const char* ax_packing_before_blosc(hid_t dataset_id) {
  bool refused = false;
  if (H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_length_refusal, &refused) < 0 || !refused) return nullptr;
  ax::KeepErrors keep;  // asked after a failure, whose account must reach its exception
  ax::QuietErrors quiet;
  ax::PlistH dcpl(H5Dget_create_plist(dataset_id));
  const int n = dcpl ? H5Pget_nfilters(dcpl.get()) : -1;
  bool scaleoffset = false, nbit = false;
  for (int i = 0; i < n; i++) {
    unsigned flags = 0;
    size_t nvalues = 0;
    switch (H5Pget_filter2(dcpl.get(), (unsigned)i, &flags, &nvalues, nullptr, 0, nullptr, nullptr)) {
      case H5Z_FILTER_SCALEOFFSET:
        scaleoffset = true;
        break;
      case H5Z_FILTER_NBIT:
        nbit = true;
        break;
      case FILTER_BLOSC:
        if (scaleoffset || nbit) return scaleoffset ? "scale-offset before Blosc" : "N-bit before Blosc";
        break;
      case FILTER_BLOSC2:
        if (scaleoffset || nbit) return scaleoffset ? "scale-offset before Blosc2" : "N-bit before Blosc2";
        break;
      default:
        break;
    }
  }
  return nullptr;
}

herr_t ax_filter_register(const H5Z_class2_t* cls, const char* version, const char* date, char** version_out,
                          char** date_out) {
  herr_t rc = H5Zregister(cls);
  if (version_out && date_out) {
    *version_out = strdup(version);
    *date_out = strdup(date);
  }
  return rc;
}

}  // extern "C"
