// Attribute helpers: write, find and read attributes of groups and datasets.
#include "H5ATTR.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "h5handle.hpp"
#include "heap_ids.h"
#include "tracked_driver.h"

namespace {

ax::AttrH open_attr(hid_t obj_id, const char* name) {
  return ax::AttrH(H5Aopen_by_name(obj_id, ".", name, H5P_DEFAULT, H5P_DEFAULT));
}

// Creates the attribute and writes `data` into it (nothing to write when null). One that
// HDF5 creates but cannot fill is removed again rather than left without its value.
bool create_and_write(hid_t obj_id, const char* name, hid_t type, hid_t space, const void* data) {
  ax::AttrH attr(H5Acreate2(obj_id, name, type, space, H5P_DEFAULT, H5P_DEFAULT));
  if (!attr) return false;
  const bool written = !data || H5Awrite(attr.get(), type, data) >= 0;
  if (data) ax_attr_heap_ids_written(attr.get());  // the objects HDF5 made for its strings, told
  if (!written || !attr.reset()) {
    attr.reset();
    H5Adelete(obj_id, name);
    return false;
  }
  return true;
}

// An attribute's stored value held in memory, in its stored type, so it can be written back.
struct SavedAttr {
  ax::TypeH type;
  ax::SpaceH space;
  void* data = nullptr;  // null for a null dataspace (nothing stored)

  ~SavedAttr() {
    // Variable-length parts (sequences and strings, at any depth) were allocated by HDF5
    // during the read; for other types this finds nothing to release.
    if (data) H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, data);
    std::free(data);
  }

  bool load(hid_t obj_id, const char* name) {
    ax::AttrH attr = open_attr(obj_id, name);
    if (!attr) return false;
    type.reset(H5Aget_type(attr.get()));
    space.reset(H5Aget_space(attr.get()));
    if (!type || !space) return false;
    hssize_t n = H5Sget_simple_extent_npoints(space.get());
    size_t size = H5Tget_size(type.get());
    if (n < 0 || size == 0) return false;
    if (n == 0) return true;
    if ((uint64_t)n > SIZE_MAX / size) return false;
    data = std::calloc((size_t)n, size);
    if (!data) return false;
    // What a failed read did allocate is released with the rest, the zeroed records
    // included. Values HDF5 could not follow safely are not read.
    return ax_attr_heap_ids_sound(attr.get()) >= 0 && H5Aread(attr.get(), type.get(), data) >= 0;
  }
};

// Puts an attribute back as it was before a change that failed: the one of that name made
// since removed, then the old value (when there was one, and it could be read) written
// again. HDF5's record of the failure is kept.
void put_back(hid_t obj_id, const char* name, bool made, const SavedAttr* old) {
  ax::KeepErrors keep;
  ax::QuietErrors quiet;
  if (made) H5Adelete(obj_id, name);
  if (old) create_and_write(obj_id, name, old->type.get(), old->space.get(), old->data);
}

// Writes an attribute of that name, replacing any, as a new attribute (the old one is
// deleted first). A value HDF5 refuses (one too large for the object header, say), or one
// during whose write a write to the file failed (kept for the next flush), leaves the old
// value in place: it is held in memory until the new one is written, and written back when
// that fails, with the account of the failure kept.
bool write_replacing(hid_t obj_id, const char* name, hid_t type, hid_t space, const void* data) {
  ax::WriteWatch watch;
  htri_t found = H5Aexists(obj_id, name);
  if (found < 0) return false;
  // An old value that cannot be read is replaced all the same, with nothing to put back.
  SavedAttr old;
  const bool kept = found && old.load(obj_id, name);
  if (found && H5Adelete(obj_id, name) < 0) return false;
  const bool made = create_and_write(obj_id, name, type, space, data);
  if (made && !watch.failed()) return true;
  if (found || made) put_back(obj_id, name, made, kept ? &old : nullptr);
  return false;
}

// In-memory variable-length string type in the stored character set.
ax::TypeH vlen_str_type(hid_t stored) {
  ax::TypeH t(H5Tcopy(H5T_C_S1));
  if (!t || H5Tset_size(t.get(), H5T_VARIABLE) < 0) return ax::TypeH();
  H5T_cset_t cset = H5Tget_cset(stored);
  if (cset < 0 || H5Tset_cset(t.get(), cset) < 0) return ax::TypeH();
  return t;
}

// A malloc'd copy of a string HDF5 allocated (released here); a null string reads as "".
char* take_hdf5_string(char* s) {
  size_t n = s ? std::strlen(s) : 0;
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy) {
    if (n) std::memcpy(copy, s, n);
    copy[n] = '\0';
  }
  if (s) H5free_memory(s);
  return copy;
}

}  // namespace

extern "C" {

herr_t attrfindcb(hid_t, const char* name, const H5A_info_t*, void* op_data) {
  return std::strcmp(name, static_cast<const char*>(op_data)) == 0 ? 1 : 0;
}

herr_t H5ATTRfind_attribute(hid_t loc_id, const char* attr_name) {
  hsize_t idx = 0;
  return H5Aiterate2(loc_id, H5_INDEX_CRT_ORDER, H5_ITER_NATIVE, &idx, attrfindcb,
                     const_cast<char*>(attr_name));
}

herr_t H5ATTRremove_attribute(hid_t obj_id, const char* attr_name) {
  ax::WriteWatch watch;
  SavedAttr old;
  bool kept;
  {
    ax::QuietErrors quiet;  // an old value that cannot be read is removed all the same
    kept = old.load(obj_id, attr_name);
  }
  if (H5Adelete(obj_id, attr_name) < 0) return -1;
  if (!watch.failed()) return 0;
  if (kept) put_back(obj_id, attr_name, false, &old);
  return -1;
}

herr_t H5ATTRset_attribute(hid_t obj_id, const char* attr_name, hid_t type_id, size_t rank,
                           const hsize_t* dims, const void* attr_data) {
  if (rank > H5S_MAX_RANK) return -1;
  ax::SpaceH space(rank > 0 ? H5Screate_simple((int)rank, dims, nullptr) : H5Screate(H5S_SCALAR));
  if (!space) return -1;
  if (!write_replacing(obj_id, attr_name, type_id, space.get(), attr_data)) return -1;
  if (!space.reset()) return -1;
  return 0;
}

herr_t H5ATTRupdate_scalar(hid_t obj_id, const char* attr_name, hid_t type_id, const void* attr_data) {
  ax::AttrH attr;
  {
    ax::QuietErrors quiet;  // none yet: the caller makes it
    attr = open_attr(obj_id, attr_name);
  }
  if (!attr) return -1;
  ax::SpaceH space(H5Aget_space(attr.get()));
  if (!space || H5Sget_simple_extent_type(space.get()) != H5S_SCALAR) return -1;
  if (H5Awrite(attr.get(), type_id, attr_data) < 0 || !attr.reset()) return -1;
  return 0;
}

herr_t H5ATTRset_attribute_string(hid_t obj_id, const char* attr_name, const char* attr_data,
                                  hsize_t attr_size, int cset) {
  ax::TypeH type(H5Tcopy(H5T_C_S1));
  if (!type) return -1;
  if ((cset == H5T_CSET_ASCII || cset == H5T_CSET_UTF8) &&
      H5Tset_cset(type.get(), (H5T_cset_t)cset) < 0)
    return -1;
  if (H5Tset_strpad(type.get(), H5T_STR_NULLTERM) < 0) return -1;
  ax::SpaceH space;
  if (attr_size > 0) {
    if (H5Tset_size(type.get(), (size_t)attr_size) < 0) return -1;
    space.reset(H5Screate(H5S_SCALAR));
  } else {
    space.reset(H5Screate(H5S_NULL));
  }
  if (!space) return -1;
  // A null space holds nothing to write.
  if (!write_replacing(obj_id, attr_name, type.get(), space.get(), attr_size > 0 ? attr_data : nullptr))
    return -1;
  if (!space.reset() || !type.reset()) return -1;
  return 0;
}

herr_t H5ATTRget_attribute(hid_t obj_id, const char* attr_name, hid_t type_id, void* data) {
  ax::AttrH attr = open_attr(obj_id, attr_name);
  if (!attr) return -1;
  if (ax_attr_heap_ids_sound(attr.get()) < 0 || H5Aread(attr.get(), type_id, data) < 0) return -1;
  if (!attr.reset()) return -1;
  return 0;
}

hssize_t H5ATTRget_attribute_string(hid_t obj_id, const char* attr_name, char** data, int* cset) {
  *data = nullptr;
  ax::AttrH attr = open_attr(obj_id, attr_name);
  if (!attr) return -1;
  ax::TypeH type(H5Aget_type(attr.get()));
  if (!type) return -1;
  // Only a string held in a scalar (or null) space fits the one-string buffer below.
  if (H5Tget_class(type.get()) != H5T_STRING) return -1;
  if (cset) {
    H5T_cset_t c = H5Tget_cset(type.get());
    if (c < 0) return -1;
    *cset = c;
  }
  ax::SpaceH space(H5Aget_space(attr.get()));
  if (!space) return -1;
  H5S_class_t sclass = H5Sget_simple_extent_type(space.get());
  if (sclass != H5S_SCALAR && sclass != H5S_NULL) return -1;

  htri_t is_vlen = H5Tis_variable_str(type.get());
  if (is_vlen < 0) return -1;
  char* buf = nullptr;
  hssize_t length;
  if (is_vlen) {
    char* s = nullptr;
    if (sclass == H5S_SCALAR) {
      ax::TypeH mem = vlen_str_type(type.get());
      if (!mem || ax_attr_heap_ids_sound(attr.get()) < 0 || H5Aread(attr.get(), mem.get(), &s) < 0) return -1;
    }
    buf = take_hdf5_string(s);
    if (!buf) return -1;
    length = (hssize_t)std::strlen(buf);
  } else {
    size_t size = sclass == H5S_NULL ? 0 : H5Tget_size(type.get());
    if (size == 0 && sclass != H5S_NULL) return -1;
    if (size >= (size_t)INT64_MAX) return -1;
    buf = static_cast<char*>(std::malloc(size + 1));
    if (!buf) return -1;
    if (size && H5Aread(attr.get(), type.get(), buf) < 0) {
      std::free(buf);
      return -1;
    }
    buf[size] = '\0';
    length = (hssize_t)size;
  }
  if (!space.reset() || !type.reset() || !attr.reset()) {
    std::free(buf);
    return -1;
  }
  *data = buf;
  return length;
}

hssize_t H5ATTRget_attribute_vlen_string_array(hid_t obj_id, const char* attr_name, char*** data,
                                               int* cset) {
  *data = nullptr;
  ax::AttrH attr = open_attr(obj_id, attr_name);
  if (!attr) return -1;
  ax::TypeH type(H5Aget_type(attr.get()));
  if (!type) return -1;
  if (cset) {
    H5T_cset_t c = H5Tget_cset(type.get());
    if (c < 0) return -1;
    *cset = c;
  }
  // Reading anything but variable-length strings into an array of pointers would
  // overflow it.
  if (H5Tget_class(type.get()) != H5T_STRING || H5Tis_variable_str(type.get()) <= 0) return -1;
  ax::SpaceH space(H5Aget_space(attr.get()));
  if (!space) return -1;
  if (H5Sget_simple_extent_ndims(space.get()) < 1) return -1;
  hssize_t n = H5Sget_simple_extent_npoints(space.get());
  if (n < 0 || (uint64_t)n > SIZE_MAX / sizeof(char*) - 1) return -1;
  ax::TypeH mem = vlen_str_type(type.get());
  if (!mem) return -1;
  if (ax_attr_heap_ids_sound(attr.get()) < 0) return -1;
  char** raw = static_cast<char**>(std::calloc((size_t)n + 1, sizeof(char*)));
  if (!raw) return -1;
  if (H5Aread(attr.get(), mem.get(), raw) < 0) {
    std::free(raw);
    return -1;
  }
  // Hand out malloc'd copies so the caller's free() is always the right release.
  bool ok = true;
  for (hssize_t i = 0; i < n; i++) {
    raw[i] = ok ? take_hdf5_string(raw[i]) : (H5free_memory(raw[i]), nullptr);
    if (!raw[i]) ok = false;
  }
  if (ok && (!mem.reset() || !space.reset() || !type.reset() || !attr.reset())) ok = false;
  if (!ok) {
    for (hssize_t i = 0; i < n; i++) std::free(raw[i]);
    std::free(raw);
    return -1;
  }
  *data = raw;
  return n;
}

herr_t H5ATTRget_type_ndims(hid_t obj_id, const char* attr_name, hid_t* type_id,
                            H5T_class_t* class_id, size_t* type_size, int* rank) {
  ax::AttrH attr = open_attr(obj_id, attr_name);
  if (!attr) return -1;
  ax::TypeH type(H5Aget_type(attr.get()));
  if (!type) return -1;
  *class_id = H5Tget_class(type.get());
  *type_size = H5Tget_size(type.get());
  ax::SpaceH space(H5Aget_space(attr.get()));
  if (!space) return -1;
  *rank = H5Sget_simple_extent_ndims(space.get());
  if (*rank < 0 || *class_id == H5T_NO_CLASS || *type_size == 0) return -1;
  if (!space.reset() || !attr.reset()) return -1;
  *type_id = type.release();
  return 0;
}

herr_t H5ATTRget_dims(hid_t obj_id, const char* attr_name, hsize_t* dims) {
  ax::AttrH attr = open_attr(obj_id, attr_name);
  if (!attr) return -1;
  ax::SpaceH space(H5Aget_space(attr.get()));
  if (!space) return -1;
  if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) < 0) return -1;
  if (!space.reset() || !attr.reset()) return -1;
  return 0;
}

}  // extern "C"
