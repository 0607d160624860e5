"""Range queries through the stand-in index, as a user asks them, over every key type: data
with duplicates and runs of equal values, the type's extremes (and for floats +-inf, -0.0 and
NaN), slices of one chunk or of one-element chunks, a last partial slice or nothing but last
rows, and the same index reopened from its file. Each answer is compared with a NumPy mask
taken in the order the key sort leaves the values in (NaN after every number)."""
import itertools
import threading
import warnings

import numpy as np
import pytest

from arborix.exceptions import HDF5ExtError
from arborix.index import Index
from arborix.node import File

ALL = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
       np.float16, np.float32, np.float64, np.longdouble]

# (slicesize, chunksize, number of values)
LAYOUTS = [
    (8, 8, 21),    # one chunk per slice, then 5 last rows
    (8, 1, 19),    # chunks of one value
    (16, 4, 64),   # whole slices only
    (16, 4, 61),   # three slices and 13 last rows (more than a chunk)
    (16, 4, 3),    # last rows only
    (16, 4, 0),    # nothing at all
]


def pool_of(dtype):
    """The type's extremes, values next to them and small numbers (floats: +-inf, -0.0, the
    largest finite values and NaN)."""
    dtype = np.dtype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        vals = {info.min, info.min + 1, 0, 1, 2, 5, info.max - 1, info.max}
        return np.array(sorted(vals), dtype=dtype)
    info = np.finfo(dtype)
    return np.array([-np.inf, info.min, -1.0, -0.0, 0.0, 1.0, 2.0, info.max, np.inf, np.nan],
                    dtype=dtype)


def data_of(dtype, n, seed):
    """Values drawn from the pool with runs of equal values."""
    rng = np.random.default_rng(seed)
    pool = pool_of(dtype)
    runs = rng.choice(pool, n)
    runs[1::3] = runs[::3][:len(runs[1::3])]
    return runs


def compared(dtype, values):
    """The values as the search compares them: float16 by 16-bit pattern, integers exactly."""
    dtype = np.dtype(dtype)
    if dtype == np.float16:
        return values.view(np.uint16).astype(np.float64)
    if dtype.kind in "iu":
        return values.astype(object)
    return values


def keys_of(dtype):
    dtype = np.dtype(dtype)
    pool = pool_of(dtype)
    if dtype == np.float16:
        pats = sorted(set(pool.view(np.uint16).tolist()))
        return [float(p) for p in pats] + [0.5, 15360.5, float("nan")]
    if dtype.kind in "iu":
        return [int(v) for v in pool] + [3]
    return list(pool) + [dtype.type(0.5), dtype.type(-0.5)]


def expected(cmp, k1, k2):
    """Positions of the values in [k1, k2], NaN after every number and equal to NaN."""
    if cmp.dtype == object:
        return [i for i, v in enumerate(cmp) if k1 <= v <= k2]
    nan = np.isnan(cmp)
    ge = nan if np.isnan(k1) else (nan | (cmp >= k1))
    le = np.ones(len(cmp), bool) if np.isnan(k2) else (~nan & (cmp <= k2))
    return np.nonzero(ge & le)[0].tolist()


def check_all_queries(ix, dtype, values):
    cmp = compared(dtype, values)
    for k1, k2 in itertools.product(keys_of(dtype), repeat=2):
        assert ix.search(k1, k2).tolist() == expected(cmp, k1, k2), (k1, k2)


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda l: "ss%d-cs%d-n%d" % l)
@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
def test_queries_agree_with_numpy(h5path, dtype, layout):
    ss, cs, n = layout
    values = data_of(dtype, n, seed=n + ss)
    with File(str(h5path), "w") as f:
        ix = Index(f, "ix", values, ss, cs)
        check_all_queries(ix, dtype, values)
        ix.close()
    with File(str(h5path), "r") as f:
        ix = Index(f, "ix")
        check_all_queries(ix, dtype, values)
        ix.close()


ONE = np.longdouble(1)
TINY = np.longdouble(2) ** -60


@pytest.mark.parametrize("key", [ONE + TINY, -(ONE + TINY), np.finfo(np.longdouble).max,
                                 2 ** 60 + 1, -(2 ** 62) - 3, 2 ** 64 - 1, np.int64(2 ** 60 + 1),
                                 np.uint64(2 ** 64 - 1)], ids=repr)
def test_long_double_keys_keep_their_precision(h5file, key):
    """Values one unit of a long double apart are told apart by their own keys, as NumPy
    compares them."""
    k = np.longdouble(key)
    with np.errstate(over="ignore"):  # above the largest value lies +inf
        below, above = np.nextafter(k, -np.inf), np.nextafter(k, np.inf)
    values = np.array([below, k, above, k, 0, np.nextafter(below, -np.inf)] * 3, dtype=np.longdouble)
    ix = Index(h5file, "ix", values, 8, 4)
    assert ix.search(key, key).tolist() == np.nonzero(values == k)[0].tolist()
    assert ix.search(below, key).tolist() == np.nonzero((values >= below) & (values <= k))[0].tolist()
    ix.close()


LD = np.longdouble
F32_TENTH = np.float32(0.1)
BIG64 = np.finfo(np.float64).max

# Columns searched with keys more precise than the column, or of another kind: (column type,
# values, keys). Each key is used as the user wrote it: NumPy narrows a Python float to a
# float32 column but compares an np.float64 with it exactly, compares an int64 column with a
# float in float64, and so on; the search must follow.
PRECISION_CASES = {
    "float32-tenth": (np.float32, [np.nextafter(F32_TENTH, np.float32(0)), F32_TENTH,
                                   np.nextafter(F32_TENTH, np.float32(1)), 0, 1],
                      [0.1, np.float64(0.1), LD("0.1"), np.float64(F32_TENTH), F32_TENTH,
                       np.nextafter(np.float64(F32_TENTH), 0), -0.1]),
    "float32-ints": (np.float32, [2 ** 24, 2 ** 24 + 2, 2 ** 30, 2 ** 30 + 128, -2 ** 24, np.inf],
                     [2 ** 24 + 1, np.int32(2 ** 24 + 1), np.int64(2 ** 30 + 1), np.uint64(2 ** 30 + 127),
                      2 ** 30 + 65, LD(2 ** 24) + LD(2) ** -40, 1e300, np.float64(1e300),
                      -np.float64(1e300), 2 ** 200]),
    "float64-2**53": (np.float64, [2 ** 53 - 1, 2 ** 53, 2 ** 53 + 2, 2 ** 53 + 4, -2 ** 53 - 2, 0],
                      [2 ** 53 + 1, 2 ** 53 + 3, -(2 ** 53 + 1), np.int64(2 ** 53 + 1),
                       np.uint64(2 ** 53 + 3), LD(2 ** 53) + 1, LD(2 ** 53) + 3, -LD(2 ** 53) - 1,
                       2 ** 64 + 1, np.float32(2 ** 53)]),
    "float64-between": (np.float64, [1.0, np.nextafter(1.0, 2), np.nextafter(1.0, 0), 0.0, -0.0,
                                     5e-324, -1.0, BIG64, -BIG64, np.inf],
                        [LD(1) + LD(2) ** -60, LD(1) - LD(2) ** -60, -(LD(1) + LD(2) ** -60),
                         LD(2) ** -16000, -LD(2) ** -16000, LD(BIG64) * 2, -LD(BIG64) * 2,
                         LD(BIG64) + LD(BIG64) * LD(2) ** -60]),
    "int8-floats": (np.int8, [-128, -1, 0, 1, 2, 3, 127],
                    [2.5, -0.5, 0.5, 1e30, -1e30, np.inf, np.float32(2.5), LD(2.5), np.float16(2.5),
                     127.5, -128.5, 1000, -1000, 2 ** 70, -2 ** 70]),
    "int64-floats": (np.int64, [2 ** 53, 2 ** 53 + 1, 2 ** 62 - 1, 2 ** 62, 2 ** 62 + 1, 2 ** 63 - 1,
                                -2 ** 63, 0],
                     [2.0 ** 53, np.float32(2.0 ** 62), 2.0 ** 62, 2.0 ** 63, -2.0 ** 63, 9.3e18,
                      LD(2 ** 62) + LD(0.5), 2 ** 63, np.uint64(2 ** 62 + 1), -0.5, np.inf]),
    "uint64": (np.uint64, [0, 1, 2 ** 53 + 1, 2 ** 63, 2 ** 64 - 2, 2 ** 64 - 1],
               [-1, np.int64(-1), np.int64(2 ** 53 + 1), np.float64(2 ** 64), 2 ** 64, 2 ** 64 - 1,
                LD(2 ** 64) - LD(0.5), np.float64(2 ** 53), -0.5, 0.5]),
    "uint32": (np.uint32, [0, 1, 2 ** 31, 2 ** 32 - 1],
               [-1, 2 ** 32, np.float64(2 ** 32) - 0.5, -0.5, np.int64(-1), np.float32(2 ** 32),
                np.int8(-1)]),
    "float16-patterns": (np.float16, [np.float16(1.0), np.uint16(15361).view(np.float16), np.float16(0),
                                      np.float16(-0.0), np.uint16(1).view(np.float16)],
                         [15360.5, LD(15360) + LD(2) ** -40, LD(15361) - LD(2) ** -40, 2 ** 70, -1, -0.5,
                          65535.5, np.float32(15361), 0.5]),
    "longdouble": (np.longdouble, [LD(2 ** 70), LD(2 ** 70) + 128, LD(2 ** 70) - 128, LD("0.1"),
                                   LD(0.1), np.inf],
                   [2 ** 70 + 1, 2 ** 70 + 64, 2 ** 70 + 65, 2 ** 70 + 127, 0.1, LD("0.1"),
                    np.float64(0.1), np.float32(0.1), 2 ** 64 + 1]),
}


def numpy_mask(column, k1, k2):
    """NumPy's answer to k1 <= column <= k2, the keys as given, NaN after every number."""
    with np.errstate(all="ignore"):
        nan = np.isnan(column) if column.dtype.kind == "f" else np.zeros(len(column), bool)
        ge = nan if k1 != k1 else nan | (column >= k1)
        le = np.ones(len(column), bool) if k2 != k2 else ~nan & (column <= k2)
    return np.nonzero(ge & le)[0].tolist()


@pytest.mark.parametrize("case", sorted(PRECISION_CASES))
def test_keys_beyond_the_column_type_answer_as_numpy(h5path, case):
    """Every pair of keys (with NaN and -inf) over 5 slices of 8 in chunks of 4 and 5 last
    rows, before and after reopening, equals NumPy's comparison of the column with them."""
    dtype, pool, keys = PRECISION_CASES[case]
    keys = list(keys) + [np.nan, -np.inf]
    values = np.random.default_rng(7).permutation(np.resize(np.array(pool, dtype=dtype), 45))
    column = values.view(np.uint16) if dtype == np.float16 else values
    for mode in "wr":
        with File(str(h5path), mode) as f:
            ix = Index(f, "ix", values, 8, 4) if mode == "w" else Index(f, "ix")
            for k1, k2 in itertools.product(keys, repeat=2):
                assert ix.search(k1, k2).tolist() == numpy_mask(column, k1, k2), (k1, k2)
            ix.close()


@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
def test_complex_keys_answer_as_numpy(h5file, dtype):
    """NumPy orders a complex key with the column by its real part, then its imaginary part;
    every column type answers the same way."""
    values = np.random.default_rng(2).permutation(np.arange(1, 21)).astype(dtype)
    column = values.view(np.uint16) if dtype == np.float16 else values
    ix = Index(h5file, "ix", values, 8, 4)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        for k1, k2 in [(2 + 1j, 7 - 1j), (2 - 1j, 7 + 0j), (complex(3), complex(3)), (np.complex128(2 + 1j), 9)]:
            assert ix.search(k1, k2).tolist() == numpy_mask(column, k1, k2), (k1, k2)
    ix.close()


@pytest.mark.parametrize("k1, k2", [(-5, -1), (2 ** 40, 2 ** 41), (-np.inf, -1.5)])
def test_a_search_no_value_can_answer_leaves_no_slice_results(h5file, k1, k2):
    ix = Index(h5file, "ix", np.arange(24, dtype=np.uint32), 8, 4)
    assert ix.search(3, 20).tolist() == list(range(3, 21))
    assert ix.search(k1, k2).tolist() == []
    assert ix.lengths.tolist() == [0, 0, 0]
    ix.close()


@pytest.mark.parametrize("dtype, key, exc", [
    (np.float64, "a", TypeError),
    (np.int8, "a", TypeError),
    (np.float64, 2 ** 1030, OverflowError),  # beyond every double, as NumPy refuses it
])
def test_keys_numpy_cannot_compare_are_refused(h5file, dtype, key, exc):
    ix = Index(h5file, "ix", np.arange(12).astype(dtype), 8, 4)
    with pytest.raises(exc):
        ix.search(key, 5)
    with pytest.raises(exc):
        ix.search(0, key)
    ix.close()


@pytest.fixture
def big(h5file):
    """Four slices of 1024 in chunks of 4, the values 4096 down to 1."""
    values = np.arange(4096, 0, -1).astype(np.float64)
    ix = Index(h5file, "ix", values, 1024, 4)
    yield ix, values
    ix.close()


@pytest.mark.parametrize("name", ["sorted", "bounds"])
def test_arrays_closed_and_reopened(big, name):
    """A reopened array reads nothing through the dataspace its close released; once the
    index is prepared again every answer is right."""
    ix, values = big
    node = getattr(ix, name)
    node._g_close()
    node._open_array()
    with pytest.raises(HDF5ExtError):
        if name == "sorted":
            ix.sorted._read_sorted_slice(3, 1000, 1004)
        ix.search(100.5, 120)  # from a fresh chunk of a fresh bounds row
    ix.sorted._init_sorted_slice(ix)
    assert ix.sorted._read_sorted_slice(3, 1000, 1004).tolist() == [1001.0, 1002.0, 1003.0, 1004.0]
    assert ix.search(100.5, 120).tolist() == np.nonzero((values >= 100.5) & (values <= 120))[0].tolist()


@pytest.mark.parametrize("slicesize, chunksize", [(8, 3), (8, 0), (4, 8), (0, 4)])
def test_chunks_that_do_not_tile_a_slice_are_refused(h5file, slicesize, chunksize):
    """Values past the last whole chunk of a slice would never be searched."""
    with pytest.raises(ValueError, match="slice"):
        Index(h5file, "ix", np.arange(16.0), slicesize, chunksize)


@pytest.mark.parametrize("values", [np.array([3, 1, 2], ">i4"), np.array([3.5, -1, 2], ">f8"),
                                    np.array([3, 1, 2], np.longlong), np.array([3, 1, 2], ">u2")],
                         ids=lambda v: v.dtype.str)
def test_values_of_another_byte_order_or_type_code(h5file, values):
    """The index keeps the values themselves, whatever order or code NumPy gave them."""
    ix = Index(h5file, "ix", values, 2, 1)
    assert ix.search(1, 2.5).tolist() == np.nonzero((values >= 1) & (values <= 2.5))[0].tolist()


@pytest.mark.parametrize("values", [np.array([True, False]), np.array([b"ab", b"c"]), np.array([1j, 2]),
                                    np.array(["x", "y"]), np.array([None, 1], object)], ids=lambda v: v.dtype.str)
def test_values_no_search_can_compare_are_refused_before_anything_is_made(h5file, values):
    with pytest.raises(TypeError, match="cannot be built over values of type"):
        Index(h5file, "ix", values, 2, 1)
    assert h5file.root.kind_of("ix") == "NoSuchNode"


def test_searches_from_several_threads_leave_the_caches_right(h5path):
    """Threads searching one index (and reading its last rows through the same chunk buffer)
    at once; afterwards every cached chunk is the one stored under its number."""
    rng = np.random.default_rng(4)
    values = rng.integers(0, 100000, 64 * 512 + 100).astype(np.float64)
    with File(str(h5path), "w") as f:
        ix = Index(f, "ix", values, 512, 16)

        def work(seed):
            r = np.random.default_rng(seed)
            for _ in range(150):
                lo = float(r.integers(0, 100000))
                ix.sorted._search_bin_na_d(lo, lo + 300)
                ix.sortedLR._read_sorted_slice(ix.sorted, 0, 16)

        threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for lo in rng.integers(0, 100000, 200).astype(float):
            want = np.nonzero((values >= lo) & (values <= lo + 300))[0].tolist()
            assert ix.search(lo, lo + 300).tolist() == want, lo
        ix.close()
