"""The arrays rankseek reads into or searches through: callers' arrays of the wrong layout,
type or length, the index's starts, lengths and ranges, and index datasets (written by h5py)
whose stored types differ from the index's. Each is refused before a byte is written."""
import gc

import numpy as np
import pytest

from arborix.atom import Atom
from arborix.index import Index
from arborix.node import File
from peers import run_peer


@pytest.fixture
def ix(h5file):
    """Slices [1..8] and [11..18] (float64) and three last rows."""
    values = np.concatenate([np.arange(8, 0, -1), np.arange(18, 10, -1), [30, 20, 25]])
    ix = Index(h5file, "ix", values.astype(np.float64), 8, 4)
    yield ix
    ix.close()


def read_only(n, dtype=np.int64):
    return np.frombuffer(bytes(n * np.dtype(dtype).itemsize), dtype=dtype)


# (array, exception, message); every one would take 8 int64 positions
BAD_OUT = [
    (lambda: np.zeros(16, np.int64)[::-1][:8], ValueError, "C-contiguous"),   # reversed view
    (lambda: np.zeros(16, np.int64)[::2], ValueError, "C-contiguous"),        # strided view
    (lambda: read_only(8), ValueError, "read-only"),                           # immutable bytes
    (lambda: np.zeros(8, np.float64), TypeError, "dtype int64"),               # same width
    (lambda: np.zeros(8, ">i8"), TypeError, "machine's byte order"),
    (lambda: np.zeros(7, np.int64), ValueError, "at least 8 elements, not 7"),
    (lambda: np.zeros(4, np.int16), TypeError, "dtype int64"),
]


@pytest.mark.parametrize("make, exc, match", BAD_OUT)
@pytest.mark.parametrize("reader", ["indices", "indicesLR"])
def test_caller_arrays_are_checked_before_reading(ix, reader, make, exc, match):
    out = make()
    base = out.base if out.base is not None else out
    before = np.array(base, copy=True)
    read = getattr(ix, reader)._read_index_slice
    with pytest.raises(exc, match=match):
        read(0, 0, 8, out) if reader == "indices" else read(0, 8, out)
    assert np.array_equal(np.asarray(base), before)


def test_good_caller_arrays_are_filled(ix):
    out = np.full(10, -1, np.int64)
    ix.indices._read_index_slice(1, 2, 5, out)  # room to spare is fine
    assert out[:3].tolist() == [13, 12, 11] and out[3:].tolist() == [-1] * 7
    ix.indicesLR._read_index_slice(0, 3, out)
    assert out[:3].tolist() == [17, 18, 16]


def test_last_rows_of_another_type_are_not_read_into_the_chunk_buffer(ix):
    chunk = ix.sorted._read_sorted_slice(0, 0, 4)
    with pytest.raises(TypeError, match="sorted-chunk array must have dtype int64"):
        ix.indicesLR._read_sorted_slice(ix.sorted, 0, 3)  # int64 positions, float64 chunk
    assert chunk.tolist() == [1.0, 2.0, 3.0, 4.0]
    assert ix.sortedLR._read_sorted_slice(ix.sorted, 0, 3).tolist() == [20.0, 25.0, 30.0]


# ---- the index's starts, lengths and ranges --------------------------------------------------

@pytest.mark.parametrize("attr, value, exc, match", [
    ("starts", np.zeros(4, np.int32)[::-2], ValueError, "starts must be a C-contiguous"),
    ("starts", np.zeros(2, np.int64), TypeError, "starts must have dtype int32"),
    ("starts", np.zeros(1, np.int32), ValueError, "starts must hold at least 2 elements"),
    ("starts", [0, 0], TypeError, "Argument 'starts' has incorrect type"),
    ("lengths", read_only(2, np.int32), ValueError, "lengths is read-only"),
    ("lengths", np.zeros(2, np.uint32), TypeError, "lengths must have dtype int32"),
    ("ranges", np.array([[1, 8], [11, 18]], np.int64), TypeError, "ranges must have dtype float64"),
    ("ranges", np.array([[1.0, 8.0]]), ValueError, "ranges must hold at least 4 elements"),
    ("ranges", np.zeros((2, 4))[:, ::2], ValueError, "ranges must be a C-contiguous"),
])
def test_index_arrays_are_checked_when_prepared(ix, attr, value, exc, match):
    setattr(ix, attr, value)
    with pytest.raises(exc, match=match):
        ix.sorted._init_sorted_slice(ix)
    # nothing of the refused preparation is searched or written through
    with pytest.raises(ValueError, match="not been prepared"):
        ix.sorted._search_bin_na_d(3, 14)
    if attr != "ranges" and isinstance(value, np.ndarray):
        assert not value.any()


def test_index_arrays_changed_after_preparation(ix):
    assert ix.sorted._search_bin_na_d(3, 14) == 10
    # arrays the index drops stay valid for the search until the next preparation
    ix.starts = np.zeros(2, np.int32)
    ix.lengths = np.zeros(2, np.int32)
    ix.rvcache = None
    gc.collect()
    assert ix.sorted._search_bin_na_d(5, 6) == 2
    assert ix.starts.tolist() == [0, 0]
    ix.sorted._init_sorted_slice(ix)
    assert ix.sorted._search_bin_na_d(5, 6) == 2
    assert ix.starts.tolist() == [4, 0] and ix.lengths.tolist() == [2, 0]
    # an array made read-only after the preparation is not written
    ix.lengths.flags.writeable = False
    with pytest.raises(ValueError, match="lengths is read-only"):
        ix.sorted._search_bin_na_d(3, 14)
    assert ix.starts.tolist() == [4, 0] and ix.lengths.tolist() == [2, 0]


# ---- stored types that differ from the index's ----------------------------------------------

def write_index(path, **arrays):
    """An index group "ix" written by h5py: {name: (values, chunk shape)}."""
    run_peer("""
        import h5py
        with h5py.File(args["path"], "w") as f:
            g = f.create_group("ix")
            for name, (values, chunks) in args["arrays"].items():
                g.create_dataset(name, data=values, chunks=chunks)
    """, path=str(path), arrays=arrays)


def int8_index(bounds_dtype=np.int8, sorted_dtype=np.int8, ranges_dtype=np.int8):
    """Two slices of 8 in chunks of 4: [-4..3] and [10..17]; bounds = last of chunk 0."""
    body = np.array([np.arange(-4, 4), np.arange(10, 18)])
    return dict(sorted=(body.astype(sorted_dtype), (1, 4)),
                indices=(np.arange(16, dtype=np.int64).reshape(2, 8), (1, 4)),
                bounds=(body[:, 3:4].astype(bounds_dtype), (1, 1)),
                ranges=(body[:, [0, -1]].astype(ranges_dtype), (1, 2)))


def test_h5py_index_of_matching_types_is_searched(h5path):
    write_index(h5path, **int8_index())
    with File(str(h5path), "r") as f:
        ix = Index(f, "ix")
        assert ix.sorted._search_bin_na_b(-2, 12) == 9
        assert ix.starts.tolist() == [2, 0] and ix.lengths.tolist() == [6, 3]
        assert ix.search(-128, 127).tolist() == list(range(16))
        ix.close()


def test_big_endian_storage_is_read_in_the_native_type(h5path):
    arrays = {k: (v.astype(np.dtype(v.dtype).newbyteorder(">")) if v.dtype != np.int8 else v, c)
              for k, (v, c) in int8_index(np.int16, np.int16, np.int16).items()}
    write_index(h5path, **arrays)
    with File(str(h5path), "r") as f:
        ix = Index(f, "ix")
        assert ix.sorted._search_bin_na_s(-2, 12) == 9
        assert ix.starts.tolist() == [2, 0] and ix.lengths.tolist() == [6, 3]
        ix.close()


def test_bounds_stored_wider_than_the_index(h5path):
    write_index(h5path, **int8_index(bounds_dtype=np.int64))
    with File(str(h5path), "r") as f:
        ix = Index(f, "ix")
        assert ix.sorted._search_bin_na_b(-10, 100) == 16  # decided from the ranges alone
        with pytest.raises(TypeError, match="bounds row array must have dtype int64"):
            ix.sorted._search_bin_na_b(0, 100)  # needs a bounds row
        ix.close()


def test_sorted_values_stored_wider_than_the_atom(h5path):
    write_index(h5path, **int8_index(sorted_dtype=np.int64, ranges_dtype=np.int64))
    with File(str(h5path), "r") as f:
        ix = Index(f, "ix")
        # an IndexArray told its values are int8 over the stored int64
        ix.sorted.close()
        ix.sorted = type(ix.sorted)(ix.group, "sorted")
        ix.sorted.atom = Atom.from_dtype(np.dtype(np.int8))
        stored, ix.ranges = ix.ranges, ix.ranges[:].astype(np.int8)
        stored.close()
        ix.sorted._init_sorted_slice(ix)
        with pytest.raises(TypeError, match="sorted-chunk array must have dtype int64"):
            ix.sorted._read_sorted_slice(0, 0, 4)
        with pytest.raises(TypeError, match="sorted-chunk array must have dtype int64"):
            ix.sorted._search_bin_na_b(0, 100)
        ix.close()


def test_ranges_stored_as_another_type(h5path):
    write_index(h5path, **int8_index(ranges_dtype=np.int64))
    with File(str(h5path), "r") as f:
        with pytest.raises(TypeError, match="ranges must have dtype int8"):
            Index(f, "ix")
