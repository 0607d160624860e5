// Owning HDF5 identifiers and malloc'd buffers, and a quiet-errors guard. No interpreter objects here, so the
// plain helper families use these too.
#pragma once
#include <hdf5.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace ax {

// Frees what malloc or calloc gave (shape arrays, read and link buffers) on scope exit.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// HDF5's error stack of a failed call, kept across the calls after it (each HDF5 call clears
// the stack) for the exception raised afterwards: taken by the first take(), put back by
// put_back(); a stack never put back is dropped.
class ErrorStack {
 public:
  ErrorStack() = default;
  ErrorStack(const ErrorStack&) = delete;
  ErrorStack& operator=(const ErrorStack&) = delete;
  ~ErrorStack() {
    if (stack_ >= 0) H5Eclose_stack(stack_);
  }
  void take() {
    if (stack_ < 0) stack_ = H5Eget_current_stack();
  }
  void put_back() {
    if (stack_ >= 0) H5Eset_current_stack(std::exchange(stack_, -1));
  }

 private:
  hid_t stack_ = -1;
};

// The same across a scope, for the calls that clean up after a failure: taken on
// construction, put back on scope exit.
class KeepErrors {
 public:
  KeepErrors() { kept_.take(); }
  ~KeepErrors() { kept_.put_back(); }

 private:
  ErrorStack kept_;
};

// Closes the identifier on scope exit unless it was released to an owner. A scope left on
// a failure keeps the failure's account on HDF5's error stack through the close.
template <herr_t (*Close)(hid_t)>
class Hid {
 public:
  Hid() = default;
  explicit Hid(hid_t id) : id_(id) {}
  Hid(const Hid&) = delete;
  Hid& operator=(const Hid&) = delete;
  Hid(Hid&& o) noexcept : id_(o.release()) {}
  Hid& operator=(Hid&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Hid() {
    if (id_ >= 0 && H5Eget_num(H5E_DEFAULT) > 0) {
      KeepErrors keep;
      reset();
    } else {
      reset();
    }
  }

  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }
  explicit operator bool() const { return ok(); }
  hid_t release() { return std::exchange(id_, -1); }
  // Closes now; reports whether the close succeeded (true for an empty handle).
  bool reset(hid_t id = -1) {
    herr_t rc = 0;
    if (id_ >= 0) rc = Close(id_);
    id_ = id;
    return rc >= 0;
  }

 private:
  hid_t id_ = -1;
};

using SpaceH = Hid<H5Sclose>;
using TypeH = Hid<H5Tclose>;
using PlistH = Hid<H5Pclose>;
using DsetH = Hid<H5Dclose>;
using AttrH = Hid<H5Aclose>;
using FileH = Hid<H5Fclose>;
using ObjH = Hid<H5Oclose>;

// Switches HDF5's automatic error printing off for a call that is allowed to fail, and
// restores whichever handler (version 1 or 2 interface) was installed.
class QuietErrors {
 public:
  QuietErrors() {
    unsigned is_v2 = 1;
    H5Eauto_is_v2(H5E_DEFAULT, &is_v2);
    v2_ = is_v2 != 0;
    if (v2_) {
      H5Eget_auto2(H5E_DEFAULT, &f2_, &data_);
      H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    } else {
      H5Eget_auto1(&f1_, &data_);
      H5Eset_auto1(nullptr, nullptr);
    }
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
  ~QuietErrors() {
    if (v2_)
      H5Eset_auto2(H5E_DEFAULT, f2_, data_);
    else
      H5Eset_auto1(f1_, data_);
  }

 private:
  bool v2_ = true;
  H5E_auto2_t f2_ = nullptr;
  H5E_auto1_t f1_ = nullptr;
  void* data_ = nullptr;
};

// An answer of HDF5 of enum type E that comes from a file (a fill time, an allocation time),
// read as the integer HDF5 stored: HDF5 copies some of them from single bytes of the file,
// and a value that is none of E's is undefined behaviour to load as an E. `get` hands the E*
// it is given to HDF5 and returns HDF5's result. True with *out set when HDF5 answered with
// one of `known`; false when it failed, or (its account pushed on HDF5's error stack, naming
// `what`) when it answered with another value.
#define AX_DAMAGED_FILE_TEXT "the file is damaged: "
template <class E, class Get>
bool known_enum(Get get, std::initializer_list<E> known, const char* what, E* out) {
  static_assert(std::is_enum<E>::value, "an HDF5 enum");
  using Raw = std::underlying_type_t<E>;
  E slot;
  if (get(&slot) < 0) return false;
  Raw raw;
  std::memcpy(&raw, &slot, sizeof raw);
  for (E k : known) {
    if (raw != static_cast<Raw>(k)) continue;
    *out = k;
    return true;
  }
  H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_BADVALUE,
           AX_DAMAGED_FILE_TEXT "the %s it stores (%lld) is not a value HDF5 knows", what, (long long)raw);
  return false;
}

// Copies into `text` (of `size` bytes) the account of damage that a check of this package found
// in the file (known_enum), when HDF5's error stack holds one: true then. Leaves the stack as
// it is.
inline bool recorded_damage(char* text, size_t size) {
  struct Found {
    char* text;
    size_t size;
    bool found;
  } f{text, size, false};
  const auto look = [](unsigned, const H5E_error2_t* e, void* data) -> herr_t {
    auto* f = static_cast<Found*>(data);
    if (!f->found && e->desc && std::strncmp(e->desc, AX_DAMAGED_FILE_TEXT, sizeof AX_DAMAGED_FILE_TEXT - 1) == 0) {
      std::snprintf(f->text, f->size, "%s", e->desc);
      f->found = true;
    }
    return 0;
  };
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, look, &f);
  return f.found;
}

// The longest extent along any dimension that a chunked dataset may be given: HDF5 1.10 stores
// a longer one and then cannot open the dataset again ("unable to get the next power of 2").
constexpr hsize_t kMaxExtent = (hsize_t)INT64_MAX;

// H5Dset_extent(dataset, dims), refused before anything is written when an extent is longer
// than kMaxExtent or than the dataset's maximum: -1 then, with the account on HDF5's error
// stack. Every extent that a call sets goes through this.
inline herr_t set_extent(hid_t dataset, const hsize_t* dims) {
  hsize_t now[H5S_MAX_RANK], most[H5S_MAX_RANK];
  int rank = -1;
  {
    SpaceH space(H5Dget_space(dataset));
    if (space) rank = H5Sget_simple_extent_dims(space.get(), now, most);
  }
  if (rank < 0) return -1;
  for (int i = 0; i < rank; i++) {
    const hsize_t limit = most[i] < kMaxExtent ? most[i] : kMaxExtent;  // H5S_UNLIMITED is longer
    if (dims[i] <= limit) continue;
    H5Epush2(H5E_DEFAULT, __FILE__, __func__, __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_BADRANGE,
             "an extent of %llu along dimension %d is longer than the dataset can hold (%llu)",
             (unsigned long long)dims[i], i, (unsigned long long)limit);
    return -1;
  }
  return H5Dset_extent(dataset, dims);
}

// Gives a dataset back the extent `old` after a write that grew it to `grown` failed. A shrink
// that fails part way (writing a chunk out to make room failed too) may change only the extent
// HDF5 keeps in memory, and a second shrink would then store nothing: growing back first
// makes the next shrink store the extent as well.
inline bool restore_extent(hid_t dataset, const hsize_t* old, const hsize_t* grown) {
  QuietErrors quiet;
  for (int tries = 0; tries < 3; tries++) {
    if (H5Dset_extent(dataset, old) >= 0) return true;
    H5Dset_extent(dataset, grown);
  }
  return false;
}

}  // namespace ax
