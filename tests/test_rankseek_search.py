"""IndexArray's range search over every element type, checked slice by slice against NumPy's
searchsorted on the slice as the key sort leaves it (NaN last): slices that end in NaN, that
are all NaN or hold NaN in their bounds row, the types' extremes and keys beyond them."""
import itertools

import numpy as np
import pytest

from arborix.index import Index, _search_code

SLICE, CHUNK = 16, 4  # four chunks per slice, three bounds per row


def pool_of(dtype):
    """Values worth indexing: the extremes, the values next to them, zero and a few small
    numbers; for floats also infinities, -0.0, the smallest normal and NaN."""
    dtype = np.dtype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        vals = {info.min, info.min + 1, 0, 1, 2, 3, 7, info.max - 1, info.max}
        if dtype.kind == "i":
            vals |= {-1, -2}
        return np.array(sorted(vals), dtype=dtype), np.array([], dtype=dtype)
    info = np.finfo(dtype)
    numbers = np.array([-np.inf, info.min, -1.0, -0.0, 0.0, info.tiny, 1.0, 2.0, 3.0, info.max,
                        np.inf], dtype=dtype)
    return numbers, np.array([np.nan], dtype=dtype)


def index_values(dtype):
    """Four slices: mixed values (ending in NaN for floats), numbers followed by NaN from the
    third bound on, all NaN (numbers only for integers), numbers only."""
    rng = np.random.default_rng(11)
    numbers, nans = pool_of(dtype)
    pick = lambda n: rng.choice(numbers, n)
    if nans.size:
        slices = [np.concatenate([pick(12), np.full(4, np.nan)]),
                  np.concatenate([pick(10), np.full(6, np.nan)]),
                  np.full(SLICE, np.nan), pick(SLICE)]
    else:
        slices = [pick(SLICE) for _ in range(4)]
    values = np.concatenate(slices).astype(dtype)
    rng.shuffle(values.reshape(4, SLICE), axis=1)
    return values


def compared(dtype, values):
    """The values as the member compares them, in a NumPy type that holds every key: the
    float16 members compare 16-bit patterns, float32 is widened to double."""
    dtype = np.dtype(dtype)
    if dtype == np.float16:
        return values.view(np.uint16).astype(np.float64)
    if dtype.kind == "f":
        return values.astype(np.longdouble if dtype == np.longdouble else np.float64)
    return values.astype(np.uint64 if dtype == np.uint64 else np.int64)


def keys_of(dtype, values):
    """Every value as a key (as the member's key type holds it), NaN, values between them and, for integers, beyond the type's
    range as far as the member's key type reaches."""
    dtype = np.dtype(dtype)
    ref = compared(dtype, values)
    keys = sorted(set(ref.tolist()) - {float("nan")}, key=float)
    if dtype.kind == "f":  # the floating members take a double key
        keys = [float(k) for k in keys]
        between = [0.5, 2.5, -0.5] if dtype != np.float16 else [0.5, 15360.5, 65536.0, -1.0]
        return keys + between + [float("nan")]
    code = _search_code(dtype)
    lo, hi = {"ui": (0, 2 ** 32 - 1), "ull": (0, 2 ** 64 - 1)}.get(code, (-2 ** 63, 2 ** 63 - 1))
    info = np.iinfo(dtype)
    beyond = [k for k in (info.min - 1, info.max + 1, lo, hi) if lo <= k <= hi]
    return sorted(set(keys) | set(beyond)) + [4, 5]


ALL = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
       np.float16, np.float32, np.float64, np.longdouble]


@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
def test_search_agrees_with_searchsorted(h5file, dtype):
    values = index_values(dtype)
    ix = Index(h5file, "ix", values, SLICE, CHUNK)
    search = getattr(ix.sorted, "_search_bin_na_" + _search_code(dtype))
    # each slice as the key sort leaves it: NaN last, float16 by pattern
    ref = [np.sort(s) for s in compared(dtype, values).reshape(4, SLICE)]
    key = ref[0].dtype.type  # the member's key, widened as it widens it
    for k1, k2 in itertools.product(keys_of(dtype, values), repeat=2):
        starts = [np.searchsorted(r, key(k1), "left") for r in ref]
        stops = [np.searchsorted(r, key(k2), "right") for r in ref]
        lengths = [b - a for a, b in zip(starts, stops)]
        assert search(k1, k2) == sum(lengths), (k1, k2)
        assert ix.starts.tolist() == starts and ix.lengths.tolist() == lengths, (k1, k2)
    ix.close()


def test_issue_example_slice_ending_in_nan(h5file):
    ix = Index(h5file, "ix", np.array([5, 3, 1, 7, 2, 6, 4, np.nan]), 8, 4)
    assert ix.sorted._search_bin_na_d(0, 3) == 3
    assert (ix.starts[0], ix.lengths[0]) == (0, 3)
    assert ix.sorted._search_bin_na_d(2, 3) == 2
    assert (ix.starts[0], ix.lengths[0]) == (1, 2)
    assert ix.sorted._search_bin_na_d(7, np.inf) == 1
    assert ix.sorted._search_bin_na_d(np.nan, np.nan) == 1  # the NaN itself
    ix.close()


@pytest.mark.parametrize("key", [-(2 ** 63) - 1, -(2 ** 63) - 2, -(2 ** 64) + 1, -(2 ** 63), 2 ** 64 - 1,
                                 2 ** 63 + 1], ids=repr)
def test_long_double_member_takes_integer_keys_of_either_sign_exactly(h5file, key):
    """Every integer of magnitude below 2**64 is a long double: the key is that value, on
    both sides of zero, and finds the values NumPy finds equal to it."""
    k = np.longdouble(key)
    values = np.array([np.nextafter(k, -np.inf), k, np.nextafter(k, np.inf), 0] * 2, np.longdouble)
    ix = Index(h5file, "ix", values, 8, 4)
    ref = np.sort(values)
    assert ix.sorted._search_bin_na_g(key, key) == 2
    assert (ix.starts[0], ix.lengths[0]) == (np.searchsorted(ref, k, "left"), 2)
    ix.close()
