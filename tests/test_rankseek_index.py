"""rankseek's index classes driven through the stand-in index: bounds reads, sorted-chunk
reads through the caches, the per-type range search and the last-row reads."""
import numpy as np
import pytest

from arborix import rankseek
from arborix.exceptions import HDF5ExtError
from arborix.index import Index, IndexArray, LastRowArray, _search_code


def expected(values, lo, hi):
    return np.nonzero((values >= lo) & (values <= hi))[0]


@pytest.fixture
def example(h5file):
    """One slice [1..8] of chunks of 4: range (1, 8), bounds row [4]."""
    ix = Index(h5file, "ix", np.arange(8, 0, -1, dtype=np.float64), 8, 4)
    yield ix
    ix.close()


@pytest.mark.parametrize("item1, item2, start, length", [
    (3, 6, 2, 4),     # both keys inside: one bounds row, chunks 0 and 1
    (0, 8, 0, 8),     # the whole slice from the range alone
    (9, 10, 8, 0),    # above the maximum
    (-5, 0, 0, 0),    # below the minimum
    (3, 3, 2, 1),     # both keys in one chunk
    (7, 2, 6, -4),    # an inverted pair is stored as computed
    (float("nan"), 4, 8, -4),  # NaN sorts after every number, as the key sort puts it
    (2, float("nan"), 1, 7),
])
def test_worked_example(example, item1, item2, start, length):
    assert example.sorted._search_bin_na_d(item1, item2) == length
    assert (example.starts[0], example.lengths[0]) == (start, length)


ALL = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
       np.float16, np.float32, np.float64, np.longdouble]


@pytest.mark.parametrize("dtype", ALL, ids=lambda d: np.dtype(d).name)
def test_search_matches_numpy(h5file, dtype):
    rng = np.random.default_rng(3)
    # 6 slices of 32 and 11 last rows
    values = rng.integers(0, 60, 203).astype(dtype)
    ix = Index(h5file, "ix", values, 32, 8)
    keyed = values.view(np.uint16).astype(float) if dtype == np.float16 else values
    for lo, hi in [(10, 20), (0, 59), (-3, 5), (58, 100), (25, 25), (61, 70)]:
        if np.dtype(dtype).kind == "u" and lo < 0:
            lo = 0
        if dtype == np.float16:  # the float16 member compares raw patterns
            lo, hi = float(np.float16(lo).view(np.uint16)), float(np.float16(hi).view(np.uint16))
        assert ix.search(lo, hi).tolist() == expected(keyed, lo, hi).tolist()
    ix.close()


def test_float16_keys_are_patterns(h5file):
    values = np.array([1.0] * 4 + [np.uint16(1).view(np.float16)] * 4, dtype=np.float16)
    ix = Index(h5file, "ix", values, 8, 4)
    assert ix.sorted._search_bin_na_e(15360.0, 15360.0) == 4
    assert ix.sorted._search_bin_na_e(1.0, 1.0) == 4
    assert ix.search(1.0, 1.0).tolist() == [4, 5, 6, 7]
    ix.close()


@pytest.mark.parametrize("method, args, exc, match", [
    ("_search_bin_na_ui", (-1, 5), OverflowError, "can't convert negative value to npy_uint32"),
    ("_search_bin_na_ui", (0, 2 ** 32), OverflowError, "value too large to convert to npy_uint32"),
    ("_search_bin_na_ull", (-1, 5), OverflowError, "can't convert negative value to npy_uint64"),
    ("_search_bin_na_ll", (0, 2 ** 64), OverflowError, None),
    ("_search_bin_na_i", ("a", 5), TypeError, None),
    ("_search_bin_na_d", ("a", 5), TypeError, None),
    ("_search_bin_na_d", (1,), TypeError, None),
])
def test_search_argument_errors(example, method, args, exc, match):
    example.starts[:] = 77
    with pytest.raises(exc, match=match):
        getattr(example.sorted, method)(*args)
    assert example.starts[0] == 77


def test_search_before_preparation(h5file, example):
    fresh = IndexArray(example.group, "sorted")
    with pytest.raises(ZeroDivisionError, match="integer division or modulo by zero"):
        fresh._search_bin_na_d(1, 2)
    fresh.close()


def test_search_without_caches_is_refused(h5file, example):
    example.group.opt_search_types = ()
    fresh = IndexArray(example.group, "sorted")
    fresh._init_sorted_slice(example)
    with pytest.raises(ValueError):
        fresh._search_bin_na_d(3, 6)
    fresh.close()


def test_no_slices(h5file):
    ix = Index(h5file, "ix", np.arange(5.0), 8, 4)
    assert ix.sorted._search_bin_na_d(0, 10) == 0
    assert ix.search(1, 3).tolist() == [1, 2, 3]
    ix.close()


@pytest.mark.parametrize("key, budget", [("BOUNDS_MAX_SIZE", 0), ("SORTED_MAX_SIZE", 0),
                                         ("BOUNDS_MAX_SIZE", 16), ("SORTED_MAX_SIZE", 40)])
def test_small_budgets_still_find_everything(h5path, key, budget):
    from arborix.node import File
    with File(str(h5path), "w", **{key: budget}) as f:
        values = np.random.default_rng(5).permutation(96).astype(np.int32)
        ix = Index(f, "ix", values, 32, 8)
        for _ in range(2):  # the second round reads through whatever was cached
            assert ix.search(10, 70).tolist() == expected(values, 10, 70).tolist()
        ix.close()


def test_missing_budget_key(example):
    del example.sorted._v_file.params["SORTED_MAX_SIZE"]
    with pytest.raises(KeyError, match="SORTED_MAX_SIZE"):
        example.sorted._init_sorted_slice(example)


def test_init_sets_rvcache_and_checks_arrays(example):
    assert example.rvcache.tolist() == [[1.0, 8.0]]
    example.starts = None
    with pytest.raises(TypeError, match="Argument 'starts' has incorrect type"):
        example.sorted._init_sorted_slice(example)


def test_read_sorted_slice_reuses_one_buffer(example):
    a = example.sorted._read_sorted_slice(0, 0, 4)
    first = a.tolist()
    b = example.sorted._read_sorted_slice(0, 4, 8)
    assert a is b and first == [1, 2, 3, 4] and b.tolist() == [5, 6, 7, 8]
    example.sorted._init_sorted_slice(example)  # a second preparation keeps the buffer
    assert example.sorted._read_sorted_slice(0, 0, 4) is a
    with pytest.raises(HDF5ExtError, match="Problems reading the array data."):
        example.sorted._read_sorted_slice(0, 0, 3)


def test_read_index_slice(example):
    idx = np.empty(3, dtype=np.int64)
    example.indices._read_index_slice(0, 2, 5, idx)
    assert idx.tolist() == [5, 4, 3]  # the positions of 3, 4, 5 in the reversed values
    with pytest.raises(TypeError, match="Argument 'idx' has incorrect type"):
        example.indices._read_index_slice(0, 2, 5, None)
    with pytest.raises(OverflowError):
        example.indices._read_index_slice(-1, 2, 5, idx)
    with pytest.raises(ValueError):  # never written past the caller's array
        example.indices._read_index_slice(0, 0, 8, idx)
    with pytest.raises(HDF5ExtError, match="Problems reading the index indices."):
        example.indices._read_index_slice(3, 0, 3, idx)


def test_failed_bounds_read(example):
    example.bounds.close()
    with pytest.raises(HDF5ExtError, match="Problems reading the bounds array data."):
        example.sorted._search_bin_na_d(3, 6)


def test_failed_bounds_init(example):
    example.bounds.close()
    with pytest.raises(HDF5ExtError, match="Problems initializing the bounds array data."):
        example.sorted._init_sorted_slice(example)


def test_bounds_must_be_a_cache_array(example):
    bounds, example.bounds = example.bounds, np.zeros((1, 1))
    with pytest.raises(TypeError, match="Argument 'bounds' has incorrect type"):
        example.sorted._init_sorted_slice(example)
    example.bounds = bounds


# ---- last rows ---------------------------------------------------------------------------------

@pytest.fixture
def lastrows(h5file):
    ix = Index(h5file, "ix", np.array([5, 3, 9, 1, 7, 2, 8, 6, 4, 0, 11], dtype=np.float64), 8, 4)
    yield ix
    ix.close()


def test_last_row_sorted_slice_is_a_view(lastrows):
    out = lastrows.sortedLR._read_sorted_slice(lastrows.sorted, 0, 3)
    assert out.tolist() == [0.0, 4.0, 11.0]
    chunk = lastrows.sorted._read_sorted_slice(0, 0, 4)
    assert np.shares_memory(out, chunk) and out.tolist() == chunk[:3].tolist()


def test_last_row_index_slice(lastrows):
    idx = np.empty(2, dtype=np.int64)
    lastrows.indicesLR._read_index_slice(1, 3, idx)
    assert idx.tolist() == [8, 10]


@pytest.mark.parametrize("call, exc", [
    (lambda lr, ix: lr._read_index_slice(-1, 5, np.empty(6)), OverflowError),
    (lambda lr, ix: lr._read_index_slice(0, 2, [0, 0]), TypeError),
    (lambda lr, ix: lr._read_sorted_slice(None, 0, 2), TypeError),
    (lambda lr, ix: lr._read_sorted_slice(np.empty(4), 0, 2), TypeError),
    (lambda lr, ix: lr._read_sorted_slice(ix.sorted, 0, 5), ValueError),  # beyond the chunk buffer
    (lambda lr, ix: lr._read_index_slice(0, 5, np.empty(6)), HDF5ExtError),
])
def test_last_row_errors(lastrows, call, exc):
    with pytest.raises(exc):
        call(lastrows.sortedLR, lastrows)


def test_last_row_messages(lastrows):
    with pytest.raises(HDF5ExtError, match=r"Problems reading the index data in Last Row\."):
        lastrows.sortedLR._read_index_slice(0, 5, np.empty(6))
    lastrows.sortedLR.close()
    with pytest.raises(HDF5ExtError, match=r"^Problems reading the index data\.$"):
        lastrows.sortedLR._read_sorted_slice(lastrows.sorted, 0, 2)


def test_sorted_slice_needs_a_prepared_index_array(lastrows):
    fresh = IndexArray(lastrows.group, "sorted")
    with pytest.raises(ValueError):
        lastrows.sortedLR._read_sorted_slice(fresh, 0, 2)
    fresh.close()


def test_close_without_initread(h5file, example):
    from arborix.index import CacheArray
    ca = CacheArray(example.group, "bounds")
    ca.close()  # only the inherited identifiers


def test_repeated_searches_are_served_from_the_caches(example):
    assert example.sorted._search_bin_na_d(3, 6) == 4
    example.sorted.close()
    example.bounds.close()
    # Nothing is read from the (now closed) datasets: the row and both chunks are cached.
    assert example.sorted._search_bin_na_d(3, 6) == 4
    assert (example.starts[0], example.lengths[0]) == (2, 4)
    with pytest.raises(HDF5ExtError):  # a direct read does go to the closed dataset
        example.sorted._read_sorted_slice(0, 0, 4)


def test_search_refuses_buffers_too_small(example):
    example.starts = np.zeros(0, dtype=np.int32)
    with pytest.raises(ValueError, match="starts must hold at least 1 elements, not 0"):
        example.sorted._init_sorted_slice(example)
    with pytest.raises(ValueError, match="not been prepared"):
        example.sorted._search_bin_na_d(3, 6)


@pytest.mark.parametrize("method", ["_search_bin_na_g", "_search_bin_na_i", "_search_bin_na_e"])
def test_search_refuses_another_element_type(example, method):
    with pytest.raises(ValueError, match="element type"):
        getattr(example.sorted, method)(3, 6)
