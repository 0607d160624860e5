// Time packing, byte-order texts and the half, quad and complex type builders.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "h5handle.hpp"
#include "utils.h"

namespace {

// Half away from zero, as the stored files were written; kept internal so it cannot
// shadow the C library's lround for the rest of the process.
int64_t round_half_away(double x) {
  double r;
  if (x > 0) {
    r = std::floor(x);
    if (x - r >= 0.5) r += 1;
  } else {
    r = std::ceil(x);
    if (r - x >= 0.5) r -= 1;
  }
  return (int64_t)r;
}

// Whether the word keeps a time: its whole seconds (truncated) in the signed 32-bit
// range. NaN and the infinities fail.
bool time_fits(double x) { return x > -2147483649.0 && x < 2147483648.0; }

// Packed word of one time value. Whole seconds outside the signed 32-bit range saturate
// (microseconds 0), infinities take the nearest end, NaN packs to 0: every double has a
// defined word.
uint64_t pack_time(double x) {
  int32_t sec = 0, usec = 0;
  if (time_fits(x)) {
    double whole = std::trunc(x);
    sec = (int32_t)whole;
    usec = (int32_t)round_half_away((x - whole) * 1000000);
  } else if (x >= 2147483648.0) {
    sec = INT32_MAX;
  } else if (x <= -2147483649.0) {
    sec = INT32_MIN;
  }  // NaN: 0 seconds, 0 microseconds
  return ((uint64_t)(uint32_t)sec << 32) | (uint32_t)usec;
}

double unpack_time(uint64_t w) {
  int32_t sec = (int32_t)(uint32_t)(w >> 32);
  int32_t usec = (int32_t)(uint32_t)(w & 0xffffffffu);
  return usec * 1e-6 + sec;
}

bool name_is(hid_t type_id, unsigned idx, const char* want) {
  char* n = H5Tget_member_name(type_id, idx);
  if (!n) return false;
  bool eq = std::strcmp(n, want) == 0;
  H5free_memory(n);
  return eq;
}

bool member_is_float(hid_t type_id, unsigned idx) {
  return H5Tget_member_class(type_id, idx) == H5T_FLOAT;
}

void put_text(char* out, const char* text) { std::memcpy(out, text, std::strlen(text) + 1); }

// "little" takes the LE float, no text the native one, any other text the BE one.
hid_t base_float(const char* byteorder, bool f64) {
  hid_t src;
  if (!byteorder)
    src = f64 ? H5T_NATIVE_DOUBLE : H5T_NATIVE_FLOAT;
  else if (std::strcmp(byteorder, "little") == 0)
    src = f64 ? H5T_IEEE_F64LE : H5T_IEEE_F32LE;
  else
    src = f64 ? H5T_IEEE_F64BE : H5T_IEEE_F32BE;
  return H5Tcopy(src);
}

// A copy of the native long double in the asked order (no text or an unknown text keeps
// the native order).
hid_t long_double_in(const char* byteorder) {
  H5T_order_t native = H5Tget_order(H5T_NATIVE_LDOUBLE);
  ax::TypeH t(H5Tcopy(H5T_NATIVE_LDOUBLE));
  if (!t) return t.get();
  herr_t rc = 0;
  if (byteorder && std::strcmp(byteorder, "little") == 0 && native != H5T_ORDER_LE)
    rc = H5Tset_order(t.get(), H5T_ORDER_LE);
  else if (byteorder && std::strcmp(byteorder, "big") == 0 && native != H5T_ORDER_BE)
    rc = H5Tset_order(t.get(), H5T_ORDER_BE);
  if (rc < 0) return rc;
  return t.release();
}

// Compound {r, i} of `member` at offsets 0 and `ioff`, `size` bytes in all.
hid_t complex_of(hid_t member, size_t size, size_t ioff) {
  ax::TypeH m(member);
  if (!m) return member;
  ax::TypeH c(H5Tcreate(H5T_COMPOUND, size));
  if (!c) return c.get();
  if (H5Tinsert(c.get(), "r", 0, m.get()) < 0 || H5Tinsert(c.get(), "i", ioff, m.get()) < 0)
    return -1;
  return c.release();
}

}  // namespace

extern "C" {

void conv_float64_timeval32(void* base, size_t byteoffset, size_t bytestride, int64_t nrecords,
                            uint64_t nelements, int sense) {
  if (nrecords <= 0 || nelements == 0) return;
  auto* rec = static_cast<unsigned char*>(base) + byteoffset;
  for (int64_t i = 0; i < nrecords; i++, rec += bytestride) {
    unsigned char* slot = rec;
    for (uint64_t j = 0; j < nelements; j++, slot += 8) {
      if (sense == 0) {
        double x;
        std::memcpy(&x, slot, 8);
        uint64_t w = pack_time(x);
        std::memcpy(slot, &w, 8);
      } else {
        uint64_t w;
        std::memcpy(&w, slot, 8);
        double x = unpack_time(w);
        std::memcpy(slot, &x, 8);
      }
    }
  }
}

int64_t time64_unfit(const void* values, uint64_t nelements) {
  auto* slot = static_cast<const unsigned char*>(values);
  for (uint64_t j = 0; j < nelements; j++, slot += 8) {
    double x;
    std::memcpy(&x, slot, 8);
    if (!time_fits(x)) return (int64_t)j;
  }
  return -1;
}

int is_complex(hid_t type_id) {
  if (H5Tget_class(type_id) == H5T_ARRAY) {
    ax::TypeH super(H5Tget_super(type_id));
    return super ? is_complex(super.get()) : 0;
  }
  if (H5Tget_class(type_id) != H5T_COMPOUND || H5Tget_nmembers(type_id) != 2) return 0;
  return name_is(type_id, 0, "r") && name_is(type_id, 1, "i") && member_is_float(type_id, 0) &&
         member_is_float(type_id, 1);
}

int get_order(hid_t type_id, char* byteorder) {
  H5T_order_t order;
  if (is_complex(type_id)) {
    ax::TypeH super;
    hid_t compound = type_id;
    if (H5Tget_class(type_id) == H5T_ARRAY) {
      super.reset(H5Tget_super(type_id));
      compound = super.get();
    }
    ax::TypeH member(H5Tget_member_type(compound, 0));
    order = member ? H5Tget_order(member.get()) : H5T_ORDER_ERROR;
  } else {
    order = H5Tget_order(type_id);
  }
  switch (order) {
    case H5T_ORDER_NONE:
      put_text(byteorder, "irrelevant");
      return 4;
    case H5T_ORDER_BE:
      put_text(byteorder, "big");
      return 1;
    case H5T_ORDER_LE:
      put_text(byteorder, "little");
      return 0;
    default:
      std::fprintf(stderr, "Error: unsupported byteorder <%d>\n", (int)order);
      put_text(byteorder, "unsupported");
      return -1;
  }
}

int set_order(hid_t type_id, const char* byteorder) {
  if (is_complex(type_id)) return 0;
  if (byteorder && std::strcmp(byteorder, "little") == 0) return H5Tset_order(type_id, H5T_ORDER_LE);
  if (byteorder && std::strcmp(byteorder, "big") == 0) return H5Tset_order(type_id, H5T_ORDER_BE);
  if (byteorder && std::strcmp(byteorder, "irrelevant") == 0) return 0;
  std::fprintf(stderr, "Error: unsupported byteorder <%s>\n", byteorder ? byteorder : "(null)");
  return -1;
}

size_t get_complex_precision(hid_t type_id) {
  ax::TypeH member(H5Tget_member_type(type_id, 0));
  if (!member) return 0;
  return H5Tget_precision(member.get());
}

hid_t create_ieee_float16(const char* byteorder) {
  ax::TypeH t(base_float(byteorder, false));
  if (!t) return t.get();
  if (H5Tset_fields(t.get(), 15, 10, 5, 0, 10) < 0 || H5Tset_size(t.get(), 2) < 0 ||
      H5Tset_ebias(t.get(), 15) < 0)
    return -1;
  return t.release();
}

hid_t create_ieee_quadprecision_float(const char* byteorder) {
  ax::TypeH t(base_float(byteorder, true));
  if (!t) return t.get();
  if (H5Tset_size(t.get(), 16) < 0 || H5Tset_precision(t.get(), 128) < 0 ||
      H5Tset_fields(t.get(), 127, 112, 15, 0, 112) < 0 || H5Tset_ebias(t.get(), 16383) < 0)
    return -1;
  return t.release();
}

hid_t create_ieee_complex64(const char* byteorder) {
  return complex_of(base_float(byteorder, false), 8, 4);
}

hid_t create_ieee_complex128(const char* byteorder) {
  return complex_of(base_float(byteorder, true), 16, 8);
}

hid_t create_ieee_complex192(const char* byteorder) {
  // The x86 extended float occupies 10 bytes; 12 per part gives the 24-byte layout that
  // the name promises, with both members inside the compound.
  ax::TypeH ld(long_double_in(byteorder));
  if (!ld) return ld.get();
  if (H5Tset_size(ld.get(), 12) < 0) return -1;
  return complex_of(ld.release(), 24, 12);
}

hid_t create_ieee_complex256(const char* byteorder) {
  return complex_of(long_double_in(byteorder), 32, 16);
}

}  // extern "C"
