// Reads of variable-length values checked before HDF5 follows them: see heap_ids.h.
#include "heap_ids.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "h5handle.hpp"
#include "heap_collections.h"
#include "tracked_driver.h"

namespace {

// The stored ids cross HDF5 as opaque elements of this tag: HDF5 converts a variable-length
// value into one by handing over its stored bytes, unfollowed (keep_as_stored). No other type
// carries the tag, so no other conversion of the process meets the function.
constexpr char kStoredTag[] = "arborix: stored variable-length ids";
// Ids converted at a time in a read of a dataset's.
constexpr hsize_t kConvertedAtOnce = 1 << 16;

// Whether `type` is one of the opaque types above.
bool is_stored_form(hid_t type) {
  if (H5Tget_class(type) != H5T_OPAQUE) return false;
  char* tag = H5Tget_tag(type);
  const bool ours = tag && std::strcmp(tag, kStoredTag) == 0;
  if (tag) H5free_memory(tag);
  return ours;
}

// A conversion of a stored variable-length value (HDF5 hands it over in its stored form) into
// the stored form above, of the same size: the bytes stay as they are.
herr_t keep_as_stored(hid_t src, hid_t dst, H5T_cdata_t* cdata, size_t, size_t, size_t, void*, void*, hid_t) {
  switch (cdata->command) {
    case H5T_CONV_INIT: {
      ax::KeepErrors keep;  // the read under way keeps its account
      ax::QuietErrors quiet;
      const bool fits = is_stored_form(dst) && H5Tget_size(src) == H5Tget_size(dst) &&
                        (H5Tget_class(src) == H5T_VLEN || H5Tis_variable_str(src) > 0);
      cdata->need_bkg = H5T_BKG_NO;
      return fits ? 0 : -1;
    }
    case H5T_CONV_CONV:
    case H5T_CONV_FREE:
      return 0;
    default:
      return -1;
  }
}

// Registers the conversion once in the process; false when HDF5 refused it.
bool conversion_registered() {
  static const bool registered = [] {
    ax::KeepErrors keep;
    ax::QuietErrors quiet;
    ax::TypeH any(H5Tvlen_create(H5T_NATIVE_UCHAR));
    ax::TypeH form(H5Tcreate(H5T_OPAQUE, 16));
    return any && form && H5Tset_tag(form.get(), kStoredTag) >= 0 &&
           H5Tregister(H5T_PERS_SOFT, "stored variable-length ids", any.get(), form.get(), keep_as_stored) >= 0;
  }();
  return registered;
}

// Whether `type` holds a variable-length part (a sequence, or a string of any length)
// anywhere; true when HDF5 cannot tell.
bool holds_variable(hid_t type) {
  switch (H5Tget_class(type)) {
    case H5T_VLEN:
    case H5T_NO_CLASS:
      return true;
    case H5T_STRING:
      return H5Tis_variable_str(type) != 0;
    case H5T_COMPOUND: {
      const int n = H5Tget_nmembers(type);
      for (int i = 0; i < n; i++) {
        ax::TypeH m(H5Tget_member_type(type, (unsigned)i));
        if (!m || holds_variable(m.get())) return true;
      }
      return n < 0;
    }
    case H5T_ARRAY: {
      ax::TypeH base(H5Tget_super(type));
      return !base || holds_variable(base.get());
    }
    default:
      return false;
  }
}

void push(hid_t major, hid_t minor, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void push(hid_t major, hid_t minor, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  H5Epush2(H5E_DEFAULT, "heap_ids.cpp", "check", __LINE__, H5E_ERR_CLS, major, minor, "%s", text);
}

using ull = unsigned long long;

// The account of a verdict other than kSound on HDF5's error stack.
void push_verdict(const ax::HeapIdsJudged& j) {
  using J = ax::HeapIdsJudged;
  switch (j.verdict) {
    case J::kDamaged:
      if (j.size == 0)
        push(H5E_HEAP, H5E_CANTDECODE,
             AX_DAMAGED_FILE_TEXT "variable-length value %llu of the read names address %llu, where no global heap "
             "collection lies",
             (ull)j.element, (ull)j.collection);
      else if (j.bad_at == 0)
        push(H5E_HEAP, H5E_CANTDECODE, "%s (the collection at address %llu states a size of %llu bytes, which the file cannot hold)",
             AX_DAMAGED_HEAP_TEXT, (ull)j.collection, (ull)j.size);
      else
        push(H5E_HEAP, H5E_CANTDECODE,
             "%s (the collection at address %llu of %llu bytes: its object at offset %llu states %llu bytes)",
             AX_DAMAGED_HEAP_TEXT, (ull)j.collection, (ull)j.size, (ull)j.bad_at, (ull)j.bad_size);
      return;
    case J::kNoObject:
      push(H5E_HEAP, H5E_CANTDECODE,
           AX_DAMAGED_FILE_TEXT "variable-length value %llu of the read names object %llu of the global heap "
           "collection at address %llu, which holds none",
           (ull)j.element, (ull)j.index, (ull)j.collection);
      return;
    case J::kWrongSize:
      push(H5E_HEAP, H5E_CANTDECODE,
           AX_DAMAGED_FILE_TEXT "variable-length value %llu of the read names object %llu of the global heap "
           "collection at address %llu, of %llu bytes, where its length asks %llu",
           (ull)j.element, (ull)j.index, (ull)j.collection, (ull)j.stored, (ull)j.wanted);
      return;
    case J::kUnreadable:
      push(H5E_HEAP, H5E_READERROR, "the global heap collection at address %llu could not be read", (ull)j.collection);
      return;
    case J::kNoMemory:
      push(H5E_RESOURCE, H5E_NOSPACE, "no memory to check the variable-length values read");
      return;
    default:
      return;
  }
}

// The facts of the file holding `id` that the ids need.
struct FileFacts {
  ax::FileH file;
  unsigned addr_size = 8, size_size = 8;
};

bool file_facts(hid_t id, FileFacts& f) {
  f.file.reset(H5Iget_file_id(id));
  if (!f.file) return false;
  // The sizes of the file last asked, by its identifier (HDF5 gives none out twice): asking
  // them costs a copy of the file's creation list.
  thread_local hid_t last_file = -1;
  thread_local size_t last_addr = 0, last_size = 0;
  if (f.file.get() != last_file) {
    ax::PlistH fcpl(H5Fget_create_plist(f.file.get()));
    size_t addr = 0, size = 0;
    if (!fcpl || H5Pget_sizes(fcpl.get(), &addr, &size) < 0) return false;
    if (addr == 0 || addr > 8 || size == 0 || size > 8) {
      push(H5E_FILE, H5E_UNSUPPORTED, "variable-length values cannot be read from a file of %zu-byte addresses", addr);
      return false;
    }
    last_file = f.file.get();
    last_addr = addr;
    last_size = size;
  }
  f.addr_size = (unsigned)last_addr;
  f.size_size = (unsigned)last_size;
  return true;
}

using Asked = ax::HeapIdsJudged::Asked;

// Does what `asked` of the `n` stored ids in `ids` of values of `item_size` bytes an item, in
// the file of `id`: 0, or -1 with the account on HDF5's error stack.
int judge(hid_t id, FileFacts& f, const unsigned char* ids, size_t n, uint64_t item_size, Asked asked) {
  ax::HeapIdsJudged j;
  j.ids = ids;
  j.n = n;
  j.stride = 4 + f.addr_size + 4;
  j.addr_size = f.addr_size;
  j.size_size = f.size_size;
  j.item_size = item_size;
  j.asked = asked;
  ax::judge_in_driver(id, j);
  using J = ax::HeapIdsJudged;
  if (j.verdict == J::kSound || j.verdict == J::kUnjudged) return 0;
  push_verdict(j);
  return -1;
}

// The stored ids of `n` values of `item_size` bytes an item, read by `read` into a buffer
// (`scratch` when it holds them), judged (or told of, as `asked`).
template <class Read>
int read_and_judge(hid_t id, hssize_t n, uint64_t item_size, void* scratch, size_t scratch_size, Asked asked,
                   Read read) {
  if (n <= 0) return 0;
  FileFacts f;
  if (!file_facts(id, f)) return -1;
  const size_t stride = 4 + f.addr_size + 4;
  if ((uint64_t)n > SIZE_MAX / stride) {
    push(H5E_RESOURCE, H5E_NOSPACE, "no memory to check the variable-length values read");
    return -1;
  }
  const size_t bytes = (size_t)n * stride;
  std::unique_ptr<unsigned char, ax::FreeDeleter> own;
  unsigned char* ids = static_cast<unsigned char*>(scratch);
  if (!ids || scratch_size < bytes) {
    own.reset(static_cast<unsigned char*>(std::malloc(bytes)));
    if (!own) {
      push(H5E_RESOURCE, H5E_NOSPACE, "no memory to check the variable-length values read");
      return -1;
    }
    ids = own.get();
  }
  // Values HDF5 leaves as they are (never written, in a dataset with no fill) hold no id.
  std::memset(ids, 0, bytes);
  ax::TypeH form(H5Tcreate(H5T_OPAQUE, stride));
  if (!form || H5Tset_tag(form.get(), kStoredTag) < 0) return -1;
  if (!conversion_registered()) {
    push(H5E_DATATYPE, H5E_CANTREGISTER, "the stored variable-length values cannot be read unconverted");
    return -1;
  }
  if (!read(form.get(), (hsize_t)n, ids)) return -1;
  return judge(id, f, ids, (size_t)n, item_size, asked);
}

// The calling thread's transfer list for reads of ids (making one costs more than a row's
// read), closed as the thread ends; -1 when HDF5 cannot make it.
hid_t transfer_list() {
  struct Owned {
    ax::PlistH list;
    ~Owned() {
      ax::KeepErrors keep;
      list.reset();
    }
  };
  thread_local Owned owned;
  if (!owned.list) owned.list.reset(H5Pcreate(H5P_DATASET_XFER));
  return owned.list.get();
}

int uncheckable() {
  push(H5E_DATATYPE, H5E_UNSUPPORTED,
       "values whose variable-length parts lie inside a sequence or record cannot be read from this file");
  return -1;
}

// Whether reading values of `type` (a stored type, as HDF5 hands it out) follows heap ids
// that can be checked: 1, with the bytes of each item of a value, when the whole element is
// a variable-length sequence of plain items or a string; 0 when it holds no id; -1 when its
// ids lie deeper, or HDF5 cannot tell.
int checked_items(hid_t type, uint64_t* item_size) {
  const H5T_class_t cls = H5Tget_class(type);
  if (cls == H5T_NO_CLASS) return -1;
  if (cls == H5T_STRING) {
    const htri_t variable = H5Tis_variable_str(type);
    *item_size = 1;
    return variable < 0 ? -1 : variable ? 1 : 0;
  }
  if (cls == H5T_VLEN) {
    ax::TypeH base(H5Tget_super(type));
    if (!base) return -1;
    if (holds_variable(base.get())) return uncheckable();
    *item_size = H5Tget_size(base.get());
    return *item_size ? 1 : -1;
  }
  return holds_variable(type) ? uncheckable() : 0;
}

herr_t find_damage(unsigned, const H5E_error2_t* e, void* found) {
  if (e->min_num == H5E_CANTDECODE && e->desc && std::strncmp(e->desc, AX_DAMAGED_HEAP_TEXT, sizeof AX_DAMAGED_HEAP_TEXT - 1) == 0)
    *static_cast<bool*>(found) = true;
  return 0;
}

}  // namespace

extern "C" {

int ax_damaged_heap_recorded(void) {
  bool found = false;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_damage, &found);  // leaves the stack as it is
  return found ? 1 : 0;
}

namespace {

// What `asked` of the values of `dataset_id` selected in `file_space` (see heap_ids.h).
int dataset_ids(hid_t dataset_id, hid_t file_space, void* scratch, size_t scratch_size, Asked asked) {
  ax::TypeH type(H5Dget_type(dataset_id));
  if (!type) return -1;
  uint64_t item_size = 0;
  const int checked = checked_items(type.get(), &item_size);
  if (checked <= 0) return checked;
  ax::SpaceH all;
  if (file_space == H5S_ALL) {
    all.reset(H5Dget_space(dataset_id));
    if (!all || H5Sselect_all(all.get()) < 0) return -1;
    file_space = all.get();
  }
  const hssize_t n = H5Sget_select_npoints(file_space);
  if (n < 0) return -1;
  return read_and_judge(dataset_id, n, item_size, scratch, scratch_size, asked, [&](hid_t form, hsize_t count, void* buf) {
    // HDF5 would clear a conversion buffer of its own, of a megabyte, for each read: it gets
    // one the size of the ids it converts at a time, uncleared.
    const size_t stride = H5Tget_size(form), held = (size_t)std::min<hsize_t>(count, kConvertedAtOnce) * stride;
    std::unique_ptr<unsigned char, ax::FreeDeleter> converting(static_cast<unsigned char*>(std::malloc(held)));
    const hid_t dxpl = transfer_list();
    ax::SpaceH mem(H5Screate_simple(1, &count, nullptr));
    const bool read = converting && dxpl >= 0 && mem && H5Pset_buffer(dxpl, held, converting.get(), nullptr) >= 0 &&
                      H5Dread(dataset_id, form, mem.get(), file_space, dxpl, buf) >= 0;
    if (dxpl >= 0) H5Pset_buffer(dxpl, held, nullptr, nullptr);  // the buffer goes
    return read;
  });
}

int attr_ids(hid_t attr_id, Asked asked) {
  ax::TypeH type(H5Aget_type(attr_id));
  if (!type) return -1;
  uint64_t item_size = 0;
  const int checked = checked_items(type.get(), &item_size);
  if (checked <= 0) return checked;
  ax::SpaceH space(H5Aget_space(attr_id));
  if (!space) return -1;
  const hssize_t n = H5Sget_simple_extent_npoints(space.get());
  if (n < 0) return -1;
  return read_and_judge(attr_id, n, item_size, nullptr, 0, asked,
                        [&](hid_t form, hsize_t, void* buf) { return H5Aread(attr_id, form, buf) >= 0; });
}

}  // namespace

int ax_heap_ids_sound(hid_t dataset_id, hid_t file_space, void* scratch, size_t scratch_size) {
  return dataset_ids(dataset_id, file_space, scratch, scratch_size, Asked::kJudge);
}

int ax_heap_ids_giving_back(hid_t dataset_id, hid_t file_space, void* old, size_t old_size) {
  return dataset_ids(dataset_id, file_space, old, old_size, Asked::kJudgeGivingBack);
}

void ax_heap_ids_written(hid_t dataset_id, hid_t file_space, const void* old) {
  ax::KeepErrors keep;  // the write's own account stays
  ax::QuietErrors quiet;
  FileFacts f;
  const hssize_t n = H5Sget_select_npoints(file_space);
  // The old objects again: HDF5 may have written their collection out since they were told
  // given back, before it gave them back in the write.
  if (old && n > 0 && file_facts(dataset_id, f))
    judge(dataset_id, f, static_cast<const unsigned char*>(old), (size_t)n, 1, Asked::kGivenBack);
  dataset_ids(dataset_id, file_space, nullptr, 0, Asked::kMade);
  H5Eclear2(H5E_DEFAULT);
}

int ax_attr_heap_ids_sound(hid_t attr_id) { return attr_ids(attr_id, Asked::kJudge); }

void ax_attr_heap_ids_written(hid_t attr_id) {
  ax::KeepErrors keep;
  ax::QuietErrors quiet;
  attr_ids(attr_id, Asked::kMade);
  H5Eclear2(H5E_DEFAULT);
}

}  // extern "C"
