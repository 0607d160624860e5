// Sorted search over one run of an index's bounds row or sorted chunk.
#include "idx-opt.h"

#include <type_traits>

namespace {

// The element as the key type sees it: integers widen exactly, float16 patterns are read
// as unsigned integers, float32 widens to double.
template <class Elem, class Key>
inline Key as_key(Elem e) {
  return static_cast<Key>(e);
}

template <class Elem, class Key>
int left(const Elem* a, Key x, int hi, int offset) {
  const Elem* run = a + offset;
  auto E = [run](int k) { return as_key<Elem, Key>(run[k]); };
  if (!ax::sorted_lt(E(0), x)) return 0;
  if (ax::sorted_lt(E(hi - 1), x)) return hi;
  int lo = 0;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (ax::sorted_lt(E(mid), x))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

template <class Elem, class Key>
int right(const Elem* a, Key x, int hi, int offset) {
  const Elem* run = a + offset;
  auto E = [run](int k) { return as_key<Elem, Key>(run[k]); };
  if (ax::sorted_lt(x, E(0))) return 0;
  if (!ax::sorted_lt(x, E(hi - 1))) return hi;
  int lo = 0;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (ax::sorted_lt(x, E(mid)))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

}  // namespace

// A run that is not there has no insertion point but its start.
#define AX_BISECT_DEFINE(T, ELEM, KEY)                                  \
  extern "C" int bisect_left_##T(const ELEM* a, KEY x, int hi, int offset) {  \
    return hi < 1 ? 0 : left<ELEM, KEY>(a, x, hi, offset);              \
  }                                                                     \
  extern "C" int bisect_right_##T(const ELEM* a, KEY x, int hi, int offset) { \
    return hi < 1 ? 0 : right<ELEM, KEY>(a, x, hi, offset);             \
  }

AX_BISECT_DEFINE(b, int8_t, int64_t)
AX_BISECT_DEFINE(ub, uint8_t, int64_t)
AX_BISECT_DEFINE(s, int16_t, int64_t)
AX_BISECT_DEFINE(us, uint16_t, int64_t)
AX_BISECT_DEFINE(i, int32_t, int64_t)
AX_BISECT_DEFINE(ui, uint32_t, uint32_t)
AX_BISECT_DEFINE(ll, int64_t, int64_t)
AX_BISECT_DEFINE(ull, uint64_t, uint64_t)
AX_BISECT_DEFINE(e, uint16_t, double)
AX_BISECT_DEFINE(f, float, double)
AX_BISECT_DEFINE(d, double, double)
AX_BISECT_DEFINE(g, long double, long double)
