/* Insertion points of a key in a sorted run of a numeric array, one pair of functions per
 * element type: bisect_left_<t> returns the position before any run elements equal to the
 * key, bisect_right_<t> the position after them. The run is elements offset to
 * offset + hi - 1 of `a` (hi >= 1); the result, 0 to hi, counts from offset.
 *
 * Keys: signed 64-bit for the integer types except ui (unsigned 32-bit) and ull (unsigned
 * 64-bit); double for e, f and d; long double for g. The e members compare the element's
 * 16-bit pattern read as an unsigned integer, not the half-precision value it encodes.
 * Floating elements and keys are ordered as the key sort leaves them: NaN after every
 * number (+infinity included) and equal to another NaN, so a NaN key gives the position of
 * the run's first NaN (left) or its end (right).
 *
 * Plain functions with C linkage: no state, no allocation, no interpreter object. */
#ifndef AX_IDX_OPT_H
#define AX_IDX_OPT_H

#include <stdint.h>

#include "ax_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_BISECT_PAIR(T, ELEM, KEY)                                                   \
  AX_EXPORT int bisect_left_##T(const ELEM *a, KEY x, int hi, int offset);            \
  AX_EXPORT int bisect_right_##T(const ELEM *a, KEY x, int hi, int offset);

AX_BISECT_PAIR(b, int8_t, int64_t)
AX_BISECT_PAIR(ub, uint8_t, int64_t)
AX_BISECT_PAIR(s, int16_t, int64_t)
AX_BISECT_PAIR(us, uint16_t, int64_t)
AX_BISECT_PAIR(i, int32_t, int64_t)
AX_BISECT_PAIR(ui, uint32_t, uint32_t)
AX_BISECT_PAIR(ll, int64_t, int64_t)
AX_BISECT_PAIR(ull, uint64_t, uint64_t)
AX_BISECT_PAIR(e, uint16_t, double)
AX_BISECT_PAIR(f, float, double)
AX_BISECT_PAIR(d, double, double)
AX_BISECT_PAIR(g, long double, long double)

#undef AX_BISECT_PAIR

#ifdef __cplusplus
}

#include <type_traits>

namespace ax {
// The order the key sort leaves a slice in, which every search follows: NaN after every
// number (+infinity included) and equal to another NaN; for integers plain less-than.
template <class K>
inline bool sorted_lt(K a, K b) {
  if constexpr (std::is_floating_point_v<K>)
    return a < b || (b != b && a == a);
  else
    return a < b;
}
}  // namespace ax
#endif

#endif /* AX_IDX_OPT_H */
