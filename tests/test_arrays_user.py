"""Arrays used as a newcomer would use them, each answer compared with NumPy on the same
data."""
import os
import resource
import signal

import numpy as np
import pytest
from failwrite import SMALL_CHUNK_CACHE
from peers import run_peer

from arborix.array import CArray, EArray, Filters
from arborix.atom import IntAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.vlarray import VLArray

BLOSC2 = Filters(5, "blosc2", 1)


# ---- writes through keys that mix integers and slices -------------------------------------

@pytest.mark.parametrize("key,value_shape", [
    ((slice(0, 2), 1), None),
    ((1, slice(None), 2), None),
    ((slice(1, 4, 2), 0, slice(0, 3)), None),
    ((slice(0, 3), slice(1, 3), -1), (1,)),       # broadcast along the last axis
    ((slice(0, 3), slice(1, 3), -1), (2, 1)),     # and along the first
    ((2, 3), None),
    ((slice(2, 2), 1), None),
    ((0, 0, 0), (1, 3)),
    ((-1, Ellipsis, 1), None),
])
def test_setitem_with_integer_keys_as_numpy(h5file, key, value_shape):
    shape = (5, 4, 3, 3)
    data = np.arange(np.prod(shape), dtype="i4").reshape(shape)
    c = CArray(h5file.root, "c", IntAtom(4), shape, chunkshape=(2, 3, 2, 2), filters=BLOSC2)
    c[...] = data
    value_shape = data[key].shape if value_shape is None else value_shape
    value = -1 - np.arange(np.prod(value_shape), dtype="i4").reshape(value_shape)
    c[key] = value
    data[key] = value
    np.testing.assert_array_equal(c[...], data)


# ---- coordinates ---------------------------------------------------------------------------

@pytest.mark.parametrize("coords", [
    [[1, 0, 0]],          # a point of three coordinates in two dimensions
    [1, 0],               # one point given flat
    [[1], [2]],
    np.zeros((1, 2, 2), "i8"),
])
@pytest.mark.parametrize("use", ["read", "write"])
def test_coordinates_of_another_rank_refused(h5file, use, coords):
    data = np.arange(16, dtype="i4").reshape(4, 4)
    c = CArray(h5file.root, "c", IntAtom(4), (4, 4), chunkshape=(2, 2))
    c[...] = data
    with pytest.raises(ValueError, match=r"coordinates must be an array of shape \(n, 2\)"):
        if use == "read":
            c.read_coordinates(coords)
        else:
            c.write_coordinates(coords, 99)
    np.testing.assert_array_equal(c[...], data)


@pytest.mark.parametrize("shape,coords", [
    ((6,), [4, 0, 5]),
    ((6,), [[4], [0]]),
    ((3, 4), [[2, 3], [0, 1]]),
    ((3, 4), np.empty((0, 2), "i8")),
    ((3, 4), []),
    ((2, 3, 2), [[1, 2, 1], [0, 0, 0], [1, 2, 1]]),
])
def test_coordinates_read_and_write_as_numpy(h5file, shape, coords):
    data = np.arange(np.prod(shape), dtype="i4").reshape(shape)
    c = CArray(h5file.root, "c", IntAtom(4), shape, chunkshape=(2,) * len(shape))
    c[...] = data
    points = tuple(np.asarray(coords, "i8").reshape(-1, len(shape)).T)
    np.testing.assert_array_equal(c.read_coordinates(coords), data[points])
    c.write_coordinates(coords, -7)
    data[points] = -7
    np.testing.assert_array_equal(c[...], data)


# ---- keys that are no indices --------------------------------------------------------------

@pytest.mark.parametrize("key", [True, np.True_, 1.0, (0, False)])
def test_array_keys_that_are_no_indices_refused(h5file, key):
    c = CArray(h5file.root, "c", IntAtom(4), (4, 4), chunkshape=(2, 2))
    with pytest.raises(TypeError, match="invalid index"):
        c[key]
    with pytest.raises(TypeError, match="invalid index"):
        c[key] = 1


@pytest.mark.parametrize("key", [0.5, 1.0, True, "1"])
def test_vlarray_row_numbers_must_be_integers(h5file, key):
    v = VLArray(h5file.root, "v", IntAtom(4))
    v.append([1, 2])
    v.append([3])
    with pytest.raises(TypeError):
        v[key]
    with pytest.raises(TypeError):
        v[key] = [9]
    assert [r.tolist() for r in v.read()] == [[1, 2], [3]]
    assert v[np.int8(-1)].tolist() == [3]


# ---- two objects of one growing array ------------------------------------------------------

@pytest.mark.parametrize("grow,extdim,filters", [
    ((0,), 0, Filters()),
    ((3, 0), 1, BLOSC2),
    ((0, 2, 2), 0, Filters(4, "zlib", 1, True)),
])
def test_appends_through_two_objects_keep_every_row(h5path, grow, extdim, filters):
    def block(k, n):
        shape = list(grow)
        shape[extdim] = n
        return np.full(shape, k, "i4")

    with File(str(h5path), "w") as f:
        first = EArray(f.root, "e", IntAtom(4), grow, chunkshape=(2,) * len(grow), filters=filters)
        first.append(block(1, 3))
        second = EArray(f.root, "e")
        first.append(block(2, 2))
        second.append(block(3, 1))      # after the rows the first object added
        first.append(block(4, 2))
        expected = np.concatenate([block(1, 3), block(2, 2), block(3, 1), block(4, 2)], axis=extdim)
        assert first.shape == expected.shape
        np.testing.assert_array_equal(first.read(), expected)
    with File(str(h5path), "r") as f:
        np.testing.assert_array_equal(EArray(f.root, "e")[...], expected)


@pytest.mark.parametrize("grow,extdim,filters", [
    ((0,), 0, Filters()),
    ((0, 4), 0, BLOSC2),
    ((300, 0, 500), 1, Filters(4, "zlib", 1)),
])
def test_a_growing_array_made_without_a_chunk_shape_grows(h5path, grow, extdim, filters):
    rows = [np.random.default_rng(k).integers(-9, 9, [2 + k if i == extdim else n
                                                       for i, n in enumerate(grow)]).astype("i4")
            for k in range(3)]
    with File(str(h5path), "w") as f:
        e = EArray(f.root, "e", IntAtom(4), grow, filters=filters)
        for r in rows:
            e.append(r)
    expected = np.concatenate(rows, axis=extdim)
    with File(str(h5path), "r") as f:
        e = EArray(f.root, "e")
        assert e.chunkshape is not None
        np.testing.assert_array_equal(e[...], expected)
    # Chunked, with the filters asked for, as another reader sees it.
    chunks, nfilters, data = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f["e"]
            plist = d.id.get_create_plist()
            codes = [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]
            result = (d.chunks, codes, None if 32026 in codes else d[...])  # no Blosc2 decoder here
    """, path=str(h5path))
    assert chunks == e.chunkshape and bool(nfilters) == bool(filters.complevel)
    if data is not None:
        np.testing.assert_array_equal(data, expected)


@pytest.mark.parametrize("grow,atom_shape,block_shape", [
    ((0,), (2, 3), (4, 3, 2)),        # elements of another shape, as many values
    ((0,), (), (4, 1)),               # an extra axis
    ((0, 3), (), (2, 3, 1)),
    ((0, 3), (2,), (2, 3, 1, 2)),
    ((3, 0), (4,), (3, 2, 2, 2)),
])
def test_blocks_whose_elements_have_another_shape_refused(h5file, grow, atom_shape, block_shape):
    """As NumPy refuses to join them: rows are not silently reshaped into elements."""
    e = EArray(h5file.root, "e", IntAtom(4, shape=atom_shape), grow, chunkshape=(2, 2)[:len(grow)])
    first = [n if n else 2 for n in grow]
    e.append(np.ones(first + list(atom_shape), "i4"))
    before = e[...]
    with pytest.raises(ValueError, match="shape"):
        e.append(np.arange(np.prod(block_shape), dtype="i4").reshape(block_shape))
    np.testing.assert_array_equal(e[...], before)
    assert e.shape == before.shape[:len(grow)]


def test_an_append_that_fails_leaves_no_rows_behind(h5path):
    """A write that fails after the dataset grew (here: the file may grow no further) gives
    the dataset back its length, so the next append lands right after the last row. What the
    failed write was to store was kept, then given back with the rows: the close loses
    nothing."""
    f = File(str(h5path), "w", **SMALL_CHUNK_CACHE)  # the append's chunks reach the file as it runs
    e = EArray(f.root, "e", IntAtom(4), (0, 1024), chunkshape=(64, 1024))
    e.append(np.ones((4, 1024), "i4"))
    f.flush()
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    old_limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(h5path) + 65536, old_limit[1]))
    try:
        with pytest.raises(HDF5ExtError, match="Problems appending the elements"):
            e.append(np.full((2048, 1024), 2, "i4"))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old_limit)
        signal.signal(signal.SIGXFSZ, old_handler)
    assert e.shape == (4, 1024)
    e.append(np.full((1, 1024), 3, "i4"))
    assert e[:, 0].tolist() == [1, 1, 1, 1, 3]
    f.close()
    with File(str(h5path), "r") as f:
        assert EArray(f.root, "e")[:, 0].tolist() == [1, 1, 1, 1, 3]
