"""Array appends, range and slice reads (with the direct Blosc2 path), coordinate and
selection reads and writes, against NumPy indexing of the same data."""
import ctypes
import os

import numpy as np
import pytest

import arborix.nodecore as nodecore
from arborix.array import Array, CArray, EArray, Filters
from arborix.vlarray import VLArray
from arborix.atom import ComplexAtom, FloatAtom, IntAtom, StringAtom, TimeAtom, UIntAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.utils import SizeType
from peers import run_peer
from selections import selection_mask

import h5lib

BLOSC2 = Filters(5, "blosc2", 1)
RANGE_ERROR = "Asking for a range of rows exceeding the available ones!."


def b(*values):
    return np.array(values, dtype=SizeType)


def shape_fields(a):
    """(rank, dims) as the native fields hold them."""
    rank = ctypes.c_int.from_address(id(a) + 80).value
    ptr = ctypes.c_void_p.from_address(id(a) + 72).value
    return rank, tuple((ctypes.c_uint64 * rank).from_address(ptr)) if rank else ()


# The direct reader, called on an open dataset to tell whether it can serve a slice.
_lib = ctypes.CDLL(nodecore.__file__)
_P = ctypes.POINTER(ctypes.c_uint64)
_lib.get_blosc2_slice.argtypes = [ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int,
                                  _P, _P, ctypes.c_void_p]
_lib.read_chunk_slice_b2nd.argtypes = [ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint64,
                                       ctypes.c_int, _P, _P, _P, _P, ctypes.c_int64, ctypes.c_void_p]
h5lib.lib.H5Dget_type.restype = h5lib.hid_t
h5lib.lib.H5Dget_type.argtypes = [h5lib.hid_t]


def direct_serves(a, start, stop):
    out = np.empty([y - x for x, y in zip(start, stop)], dtype=a.atom.dtype)
    tid = h5lib.lib.H5Dget_type(a._v_objectid)
    try:
        n = len(start)
        return _lib.get_blosc2_slice(a._v_file.filename.encode(), a._v_objectid, tid, n,
                                     (ctypes.c_uint64 * n)(*start), (ctypes.c_uint64 * n)(*stop),
                                     out.ctypes.data) == 0
    finally:
        h5lib.lib.H5Tclose(tid)


# ---- appends ------------------------------------------------------------------------------

@pytest.mark.parametrize("shape,block,extdim,final", [
    ((5, 3), (2, 3), 0, (7, 3)),
    ((4, 6), (4, 2), 1, (4, 8)),
])
def test_append(h5file, shape, block, extdim, final):
    grow = list(shape)
    grow[extdim] = 0
    e = EArray(h5file.root, "e", IntAtom(4), grow, chunkshape=(3, 3), filters=BLOSC2)
    first = np.arange(np.prod(shape), dtype="i4").reshape(shape)
    second = -np.arange(np.prod(block), dtype="i4").reshape(block)
    e._append(first)
    e._append(second)
    assert tuple(e.shape) == final and all(type(n) is SizeType for n in e.shape)
    assert shape_fields(e) == (2, final)
    np.testing.assert_array_equal(e[...], np.concatenate([first, second], axis=extdim))


def test_append_converts_any_layout(h5file):
    e = EArray(h5file.root, "e", FloatAtom(8), (0, 4), chunkshape=(2, 4))
    src = np.arange(24.0).reshape(4, 6)
    e._append(src[::-1, :4])               # reversed and strided
    e._append(src[:2, :4].astype(">f8"))   # other byte order
    np.testing.assert_array_equal(e[...], np.concatenate([src[::-1, :4], src[:2, :4]]))


@pytest.mark.parametrize("nparr,match", [
    (np.zeros((2,), "i4"), "dimensions"),
    (np.zeros((2, 4), "i4"), "dimension 1"),
    (np.zeros((2, 3), "i2"), "bytes"),
    (np.zeros((2, 3), "i8"), "bytes"),
])
def test_append_refusals(h5file, nparr, match):
    e = EArray(h5file.root, "e", IntAtom(4), (0, 3), chunkshape=(2, 3))
    with pytest.raises(ValueError, match=match):
        e._append(nparr)
    assert tuple(e.shape) == (0, 3)
    with pytest.raises(TypeError):
        e._append([[1, 2, 3]])


def test_append_needs_an_extendable_dimension(h5file):
    c = CArray(h5file.root, "c", IntAtom(4), (2, 3), chunkshape=(2, 3))
    with pytest.raises(ValueError, match="extendable"):
        c._append(np.zeros((1, 3), "i4"))


def test_append_time64_packs_in_place(h5path):
    t = np.array([[1.5, 2.25], [1e9 + 0.5, 0.0]])
    with File(str(h5path), "w") as f:
        e = EArray(f.root, "t", TimeAtom(8), (0, 2), chunkshape=(2, 2))
        nparr = t.copy()
        e._append(nparr)
        packed = nparr.view("i8")
        assert (packed >> 32).tolist() == [[1, 2], [1000000000, 0]]
        e._append(np.zeros((0, 2)))  # nothing to pack, nothing appended
        np.testing.assert_array_equal(e[...], t)
    with File(str(h5path), "r") as f:
        np.testing.assert_array_equal(EArray(f.root, "t").read(), t)


# Every writer of 64-bit times: each takes a (2, 2) array of seconds.
TIME64_WRITERS = pytest.mark.parametrize("write", [
    lambda f, t: EArray(f.root, "t", TimeAtom(8), (0, 2)).append(t),
    lambda f, t: CArray(f.root, "t", TimeAtom(8), (2, 2), chunkshape=(1, 2)).__setitem__(slice(None), t),
    lambda f, t: CArray(f.root, "t", TimeAtom(8), (2, 2), chunkshape=(1, 2)).write_coordinates(
        [[0, 0], [0, 1], [1, 0], [1, 1]], t.reshape(-1)),
    lambda f, t: Array(f.root, "t", t, atom=TimeAtom(8)),
    lambda f, t: VLArray(f.root, "t", TimeAtom(8)).append(t),
], ids=["earray-append", "setitem", "coordinates", "array", "vlarray-append"])


@TIME64_WRITERS
def test_writing_times_leaves_the_callers_array_alone(h5path, write):
    # The times are packed for the file in a buffer of the package's own: the caller's
    # array (already float64 and contiguous, so usable as it is) keeps its seconds.
    t = np.array([[1.5, 2.25], [1e9 + 0.5, -3.5]])
    given = t.copy()
    with File(str(h5path), "w") as f:
        write(f, given)
    np.testing.assert_array_equal(given, t)


@pytest.mark.parametrize("value", [1e10, -3e9, np.nan, np.inf])
@TIME64_WRITERS
def test_times_a_stored_word_cannot_hold_refused(h5path, write, value):
    # A stored 64-bit time keeps its whole seconds in 32 bits: any other value would come
    # back as another time.
    t = np.array([[1.5, 2.25], [value, -3.5]])
    with File(str(h5path), "w") as f:
        with pytest.raises(ValueError, match="whole seconds"):
            write(f, t)


# ---- range reads ----------------------------------------------------------------------------

def test_read_array(h5file, capfd):
    data = np.arange(30).reshape(10, 3)
    a = Array(h5file.root, "a", data)
    for start, stop, step in [(7, 10, 1), (0, 10, 3), (4, 4, 1)]:
        out = np.empty((len(range(start, stop, step)), 3), dtype=data.dtype)
        a._read_array(start, stop, step, out)
        np.testing.assert_array_equal(out, data[start:stop:step])
    with pytest.raises(HDF5ExtError, match=r"Problems reading the array data\."):
        a._read_array(8, 11, 1, np.empty((3, 3), dtype=data.dtype))
    assert RANGE_ERROR in capfd.readouterr().out
    with pytest.raises(OverflowError, match="can't convert negative value to hsize_t"):
        a._read_array(-1, 3, 1, np.empty((4, 3), dtype=data.dtype))
    with pytest.raises(ValueError, match="step"):
        a._read_array(0, 3, 0, np.empty((3, 3), dtype=data.dtype))
    with pytest.raises(ValueError, match="nparr must hold exactly 9 elements, not 6"):
        a._read_array(0, 3, 1, np.empty((2, 3), dtype=data.dtype))
    with pytest.raises(ValueError, match="C-contiguous"):
        a._read_array(0, 3, 1, np.empty((3, 6), dtype=data.dtype)[:, ::2])


def test_read_array_along_extdim_or_dim0(h5file):
    e = EArray(h5file.root, "e", IntAtom(4), (3, 0), chunkshape=(3, 4))
    data = np.arange(21, dtype="i4").reshape(3, 7)
    e.append(data)
    out = np.empty((3, 2), "i4")
    e._read_array(2, 6, 2, out)
    np.testing.assert_array_equal(out, data[:, 2:6:2])
    del e.extdim                         # no extendable dimension known: rows of dim 0
    out = np.empty((1, 7), "i4")
    e._read_array(1, 2, 1, out)
    np.testing.assert_array_equal(out, data[1:2])


# ---- hyperslab reads: the direct path against HDF5's and NumPy's ------------------------------

def _random_keys(shape, n, rng, steps=(1, 1, 1, 2, 3)):
    keys = []
    for _ in range(n):
        key = []
        for dim in shape:
            a = int(rng.integers(0, dim))
            z = int(rng.integers(a + 1, dim + 1))
            key.append(slice(a, z, int(rng.choice(steps))))
        keys.append(tuple(key))
    return keys


def _check_slices(arr, data, rng, n=40):
    for key in _random_keys(data.shape, n, rng, (1, 1, 1, 2, 3)) + [(Ellipsis,)]:
        want = data[key]
        for env in ("0", "1"):
            os.environ["BLOSC2_FILTER"] = env
            try:
                np.testing.assert_array_equal(arr[key], want)
            finally:
                del os.environ["BLOSC2_FILTER"]


CASES = {
    "f8_2d": (FloatAtom(8), (120, 90), (25, 20)),
    "i2_3d": (IntAtom(2), (30, 20, 17), (8, 8, 8)),
    "s300_2d": (StringAtom(300), (20, 9), (6, 4)),
    "f4_4d": (FloatAtom(4), (6, 7, 5, 9), (3, 4, 5, 4)),
}


def _data(atom, shape, seed=0):
    rng = np.random.default_rng(seed)
    if atom.kind == "string":
        raw = rng.integers(65, 91, size=shape + (atom.itemsize,), dtype=np.uint8)
        return raw.view(atom.dtype).reshape(shape)
    if atom.kind == "int":
        return rng.integers(-3000, 3000, size=shape).astype(atom.dtype)
    return rng.normal(size=shape).astype(atom.dtype)


WINDOW_KEYS = [
    (slice(3, 40), slice(5, 17)),
    (slice(None), slice(None)),
    (slice(-30, -2), slice(-80, None)),
    (slice(50, 10), slice(0, 5)),                       # empty along one dimension
    (slice(100, 500), slice(80, 200)),                  # bounds past the end
    (slice(np.int64(7), np.uint8(70)), slice(1, 2)),    # NumPy integers
    (slice(3, 40, 1), slice(5, 17)),                    # a step given
    (slice(3, 40), 4),
    (slice(3, 40),),
    slice(3, 40),
    (Ellipsis, slice(5, 9)),
]


@pytest.mark.parametrize("key", WINDOW_KEYS, ids=repr)
def test_window_keys_read_as_numpy(h5file, key):
    data = _data(FloatAtom(8), (120, 90))
    c = CArray(h5file.root, "c", FloatAtom(8), (120, 90), chunkshape=(25, 20), filters=BLOSC2)
    c[...] = data
    np.testing.assert_array_equal(c[key], data[key])
    with pytest.raises(TypeError):
        c[slice(1.5, 3), slice(None)]


def test_direct_reads_see_the_file_as_it_is_now(h5path):
    # The direct path keeps files mapped from one read to the next: a file that grows, and
    # one written anew under the same name, must still be read as they are at each read.
    first = _data(FloatAtom(8), (40, 30))
    with File(str(h5path), "w") as f:
        e = EArray(f.root, "e", FloatAtom(8), (0, 30), chunkshape=(10, 10), filters=BLOSC2)
        e.append(first[:20])
        assert direct_serves(e, [0, 0], [20, 30])
        np.testing.assert_array_equal(e[3:17, 5:25], first[3:17, 5:25])
        e.append(first[20:])  # chunks beyond the end of the file as it was mapped
        assert direct_serves(e, [0, 0], [40, 30])
        np.testing.assert_array_equal(e[15:38, 2:29], first[15:38, 2:29])
    second = _data(FloatAtom(8), (40, 30), seed=1)
    for mode in ("w", "r"):
        # Written anew at the same path, then read again once it is closed.
        with File(str(h5path), mode) as f:
            if mode == "w":
                CArray(f.root, "e", FloatAtom(8), (40, 30), chunkshape=(10, 10), filters=BLOSC2)[...] = second
            c = CArray(f.root, "e")
            assert direct_serves(c, [0, 0], [40, 30])
            np.testing.assert_array_equal(c[1:39, 3:27], second[1:39, 3:27])


@pytest.mark.parametrize("case", sorted(CASES))
def test_slices_direct_and_pipeline(h5path, case, monkeypatch):
    atom, shape, chunks = CASES[case]
    data = _data(atom, shape)
    rng = np.random.default_rng(5)
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", atom, shape, chunkshape=chunks, filters=BLOSC2)
        c[...] = data
        # Read back before the file is closed: the chunks HDF5 holds are flushed first.
        assert direct_serves(c, [0] * len(shape), list(shape))
        _check_slices(c, data, rng, 15)
    with File(str(h5path), "r") as f:
        wide = atom.itemsize > 255
        if wide:
            # Strings have no byte order, so the eligibility rule turns the direct path off
            # for them; allow it here to read items of 256 bytes or more directly as well.
            monkeypatch.setattr(nodecore, "_supports_opt_blosc2_read_write", lambda *a: (1, 1))
        c = CArray(f.root, "c")
        assert direct_serves(c, [1] * len(shape), [s - 1 for s in shape])
        _check_slices(c, data, rng)


def test_wide_items_through_the_pipeline(h5path, monkeypatch):
    atom, shape, chunks = CASES["s300_2d"]
    data = _data(atom, shape)
    with File(str(h5path), "w") as f:
        CArray(f.root, "c", atom, shape, chunkshape=chunks, filters=BLOSC2)[...] = data
    monkeypatch.setenv("BLOSC2_FILTER", "1")
    with File(str(h5path), "r") as f:
        np.testing.assert_array_equal(CArray(f.root, "c")[...], data)


def test_rewritten_chunks_read_directly(h5file):
    c = CArray(h5file.root, "c", FloatAtom(8), (40, 40), chunkshape=(10, 10), filters=BLOSC2)
    data = np.zeros((40, 40))
    for i in range(3):
        c[5:35, 5:35] = i + 1.0
        data[5:35, 5:35] = i + 1.0
        assert direct_serves(c, [0, 0], [40, 40])
        np.testing.assert_array_equal(c[...], data)


def test_sparse_edge_chunks_and_fill_value(h5path):
    atom = FloatAtom(8, dflt=-7.0)
    data = np.full((50, 45), -7.0)
    with File(str(h5path), "w") as f:
        e = EArray(f.root, "e", atom, (0, 45), chunkshape=(20, 20), filters=BLOSC2)
        block = np.random.default_rng(2).normal(size=(50, 45))
        e.append(block)
        data[:] = block
        c = CArray(f.root, "c", atom, (50, 45), chunkshape=(20, 20), filters=BLOSC2)
        c[0:15, 0:10] = 1.0
        c[41:50, 42:45] = 2.0
        sparse = np.full((50, 45), -7.0)
        sparse[0:15, 0:10] = 1.0
        sparse[41:50, 42:45] = 2.0
    with File(str(h5path), "r") as f:
        rng = np.random.default_rng(9)
        _check_slices(EArray(f.root, "e"), data, rng)
        c = CArray(f.root, "c")
        assert not direct_serves(c, [0, 0], [50, 45])     # unwritten chunks
        assert direct_serves(c, [40, 40], [50, 45])        # the edge chunk alone
        _check_slices(c, sparse, rng)


@pytest.mark.parametrize("params", [dict(USER_BLOCK_SIZE=1024), dict(DRIVER="H5FD_CORE"),
                                    dict(DRIVER="H5FD_STDIO")])
def test_slices_with_user_block_and_other_drivers(h5path, params):
    data = _data(FloatAtom(8), (64, 48))
    with File(str(h5path), "w", **{k: v for k, v in params.items() if k == "USER_BLOCK_SIZE"}) as f:
        CArray(f.root, "c", FloatAtom(8), (64, 48), chunkshape=(16, 16), filters=BLOSC2)[...] = data
    with File(str(h5path), "r", **{k: v for k, v in params.items() if k == "DRIVER"}) as f:
        c = CArray(f.root, "c")
        assert direct_serves(c, [0, 0], [64, 48]) == ("DRIVER" not in params)
        _check_slices(c, data, np.random.default_rng(3), 10)


# ---- chunked arrays without filters: their chunks are copied straight from the file --------

UNFILTERED = {
    "i1_1d": (IntAtom(1), (1000,), (64,), None),
    "f8_2d": (FloatAtom(8), (120, 90), (25, 20), None),
    "i4_big_2d": (IntAtom(4), (50, 45), (16, 16), "big"),  # memory type differs: HDF5 converts
    "c16_3d": (ComplexAtom(16), (13, 11, 9), (5, 4, 3), None),  # a compound type
    "f8x3_2d": (FloatAtom(8, shape=(3,)), (17, 19), (4, 5), None),  # shaped items
    "s7_3d": (StringAtom(7), (9, 10, 11), (4, 3, 5), None),
    "u2_4d": (UIntAtom(2), (6, 7, 5, 9), (3, 4, 5, 4), None),
    "f4_9d": (FloatAtom(4), (2, 3, 2, 3, 2, 1, 2, 3, 3), (1, 2, 2, 2, 1, 1, 2, 2, 2), None),
    "f8_many_chunks": (FloatAtom(8), (300, 200), (2, 3), None),  # more chunks than are worth finding
}


def _values(atom, shape, seed=0):
    rng = np.random.default_rng(seed)
    base, full = atom.dtype.base, tuple(shape) + atom.shape
    if base.kind == "S":
        return rng.integers(65, 91, size=full + (base.itemsize,), dtype=np.uint8).view(base).reshape(full)
    if base.kind in "iu":
        info = np.iinfo(base)
        return rng.integers(info.min, info.max, size=full, dtype=base, endpoint=True)
    if base.kind == "c":
        return (rng.normal(size=full) + 1j * rng.normal(size=full)).astype(base)
    return rng.normal(size=full).astype(base)


def _edge_keys(shape, chunks):
    """Whole, empty, the last (partial) chunk, and windows straddling chunk edges."""
    last = tuple(slice(n - (n % c or c), n) for n, c in zip(shape, chunks))
    across = tuple(slice(max(c - 2, 0), min(2 * c + 1, n)) for n, c in zip(shape, chunks))
    inner = tuple(slice(1, n - 1) if n > 2 else slice(None) for n in shape)
    empty = (slice(2, 2),) + (slice(None),) * (len(shape) - 1)
    return [(Ellipsis,), last, across, inner, empty]


def _check_unfiltered(arr, data, chunks, rng, n=15):
    """Edge and random windows, some with steps, whatever BLOSC2_FILTER says."""
    shape = data.shape[:len(chunks)]
    keys = _edge_keys(shape, chunks) + _random_keys(shape, n, rng)
    for env in ("0", "1"):
        os.environ["BLOSC2_FILTER"] = env
        try:
            for key in keys:
                np.testing.assert_array_equal(arr[key], data[key])
        finally:
            del os.environ["BLOSC2_FILTER"]


@pytest.mark.parametrize("case", sorted(UNFILTERED))
def test_unfiltered_arrays_read_as_numpy(h5path, case):
    atom, shape, chunks, order = UNFILTERED[case]
    data = _values(atom, shape)
    rng = np.random.default_rng(11)
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", atom, shape, chunkshape=chunks, byteorder=order)
        c[...] = data
        assert not direct_serves(c, [0] * len(shape), list(shape)) or len(shape) < 2
        _check_unfiltered(c, data, chunks, rng)  # read before the chunks reach the file
    with File(str(h5path), "r") as f:
        _check_unfiltered(CArray(f.root, "c"), data, chunks, rng)
    with File(str(h5path), "a") as f:
        c = CArray(f.root, "c")
        box = tuple(slice(n // 3, n - n // 4) for n in shape)
        data[box] = _values(atom, data[box].shape[:len(shape)], seed=1)
        c[box] = data[box]
        _check_unfiltered(c, data, chunks, rng, 5)


@pytest.mark.parametrize("atom", [FloatAtom(8, dflt=-7.5), IntAtom(2, dflt=321), StringAtom(3, dflt=b"xyz")],
                         ids=["f8", "i2", "s3"])
def test_unfiltered_sparse_arrays_read_fill_values(h5path, atom):
    shape, chunks = (50, 45, 7), (20, 20, 4)
    data = np.full(shape, atom.dflt, dtype=atom.dtype)
    boxes = [np.s_[0:15, 0:10, :], np.s_[41:50, 42:45, 5:7], np.s_[20:40, 20:25, 0:4]]
    rng = np.random.default_rng(4)
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", atom, shape, chunkshape=chunks)
        for box in boxes[:2]:
            data[box] = _values(atom, data[box].shape, seed=2)
            c[box] = data[box]
    with File(str(h5path), "r") as f:
        c = CArray(f.root, "c")
        np.testing.assert_array_equal(c[40:50, 40:45, 4:7], data[40:50, 40:45, 4:7])  # written chunks only
        _check_unfiltered(c, data, chunks, rng)
    with File(str(h5path), "a") as f:
        c = CArray(f.root, "c")
        data[boxes[2]] = _values(atom, data[boxes[2]].shape, seed=3)
        c[boxes[2]] = data[boxes[2]]  # chunks written now, still in HDF5's hands
        np.testing.assert_array_equal(c[18:42, 18:30, :], data[18:42, 18:30, :])
        _check_unfiltered(c, data, chunks, rng, 5)


def test_unfiltered_earray_after_appends(h5path):
    data = _values(FloatAtom(8), (130, 45))
    rng = np.random.default_rng(6)
    with File(str(h5path), "w") as f:
        e = EArray(f.root, "e", FloatAtom(8), (0, 45), chunkshape=(20, 20))
        for a in range(0, 130, 33):
            e.append(data[a:a + 33])
            np.testing.assert_array_equal(e[a:a + 33, 3:44], data[a:a + 33, 3:44])  # just appended
            _check_unfiltered(e, data[:a + 33], (20, 20), rng, 3)
    with File(str(h5path), "a") as f:
        e = EArray(f.root, "e")
        _check_unfiltered(e, data, (20, 20), rng)
        more = _values(FloatAtom(8), (7, 45), seed=8)
        e.append(more)
        np.testing.assert_array_equal(e[125:137, :], np.concatenate([data, more])[125:137, :])


def test_blosc2_readers_refuse_unfiltered_arrays(h5file):
    c = CArray(h5file.root, "c", FloatAtom(8), (40, 30), chunkshape=(10, 10))
    c[...] = np.arange(1200.0).reshape(40, 30)
    h5file.flush()
    assert not direct_serves(c, [0, 0], [40, 30])
    space = h5lib.lib.H5Dget_space(c._v_objectid)
    try:
        u = lambda *v: (ctypes.c_uint64 * len(v))(*v)  # noqa: E731
        out = np.full((10, 10), -1.0)
        assert _lib.read_chunk_slice_b2nd(h5file.filename.encode(), c._v_objectid, space, 0, 2, u(10, 10),
                                          u(10, 10), u(0, 0), u(10, 10), out.nbytes, out.ctypes.data) == -1
        assert (out == -1.0).all()
    finally:
        h5lib.lib.H5Sclose(space)


def test_read_slice_refusals(h5file, capfd):
    c = CArray(h5file.root, "c", FloatAtom(8), (10, 10), chunkshape=(5, 5), filters=BLOSC2)
    out = np.empty((10, 10))
    with pytest.raises(HDF5ExtError, match=r"returned errorcode -4\)$"):
        c._g_read_slice(b(0, 0), b(11, 10), b(1, 1), np.empty((11, 10)))
    assert RANGE_ERROR in capfd.readouterr().out
    c._g_read_slice(b(0, 0), b(10, 10), b(1, 1), out)  # a stop equal to the extent
    with pytest.raises(ValueError, match="step of 0"):
        c._g_read_slice(b(0, 0), b(10, 10), b(1, 0), out)
    with pytest.raises(ValueError, match="startl must hold exactly 2 elements, not 3"):
        c._g_read_slice(b(0, 0, 0), b(10, 10, 1), b(1, 1, 1), out)
    with pytest.raises(TypeError, match="startl must have dtype int64"):
        c._g_read_slice(np.zeros(2, "i4"), b(10, 10), b(1, 1), out)
    with pytest.raises(ValueError, match="negative"):
        c._g_read_slice(b(-1, 0), b(10, 10), b(1, 1), out)
    with pytest.raises(ValueError, match="nparr must hold exactly 100 elements, not 90"):
        c._g_read_slice(b(0, 0), b(10, 10), b(1, 1), np.empty((10, 9)))
    with pytest.raises(TypeError, match="startl"):
        c._g_read_slice([0, 0], b(10, 10), b(1, 1), out)


def test_corrupted_chunks_raise(h5path):
    data = _data(FloatAtom(8), (40, 40))
    with File(str(h5path), "w") as f:
        CArray(f.root, "c", FloatAtom(8), (40, 40), chunkshape=(20, 20), filters=BLOSC2)[...] = data
    offsets = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f["c"]
            result = [(d.id.get_chunk_info(i).byte_offset, d.id.get_chunk_info(i).size)
                      for i in range(d.id.get_num_chunks())]
    """, path=str(h5path))
    rng = np.random.default_rng(4)
    pristine = h5path.read_bytes()
    raised = 0
    for trial in range(40):
        damaged = bytearray(pristine)
        off, size = offsets[trial % len(offsets)]
        for pos in rng.integers(off, off + min(size, 400), size=3):
            damaged[pos] ^= 0xFF
        h5path.write_bytes(bytes(damaged))
        for env in ("0", "1"):
            os.environ["BLOSC2_FILTER"] = env
            try:
                with File(str(h5path), "r") as f:
                    f_c = CArray(f.root, "c")
                    try:
                        f_c[3:37, 2:39]
                    except HDF5ExtError as e:
                        raised += 1
                        assert "H5ARRAYOreadSlice returned errorcode -8" in str(e)
            finally:
                del os.environ["BLOSC2_FILTER"]
    assert raised > 0


# ---- coordinates ------------------------------------------------------------------------------

def test_read_and_write_coords(h5file):
    data = _data(IntAtom(4), (12, 9))
    c = CArray(h5file.root, "c", IntAtom(4), (12, 9), chunkshape=(5, 4), filters=BLOSC2)
    c[...] = data
    coords = np.array([[0, 0], [11, 8], [3, 4], [3, 4], [7, 1], [2, 8], [9, 9]], dtype=SizeType)
    out = np.empty((2, 3), "i4")
    c._g_read_coords(coords, out)           # six points; the seventh is ignored
    np.testing.assert_array_equal(out.ravel(), data[tuple(coords[:6].T)])
    for same in ("u8", np.ulonglong, np.longlong):  # other names of the same 64-bit integers
        got = np.empty(4, "i4")
        c._g_read_coords(coords[:4].astype(same), got)
        np.testing.assert_array_equal(got, data[tuple(coords[:4].T)])
    pts = coords[[0, 1, 2, 4, 5]]
    c.write_coordinates(pts, [10, 20, 30, 40, 50])
    data[tuple(pts.T)] = [10, 20, 30, 40, 50]
    np.testing.assert_array_equal(c[...], data)
    c._g_read_coords(coords, np.empty(0, "i4"))  # no point, nothing read


@pytest.mark.parametrize("coords,nparr,error,match", [
    (np.zeros((3, 2), "f8"), np.empty(3, "i4"), TypeError, "coords must have dtype int64"),
    (np.zeros((3, 2), "i4"), np.empty(3, "i4"), TypeError, "coords must have dtype int64"),
    (np.zeros((2, 2), "i8"), np.empty(3, "i4"), ValueError, "at least 6"),
    (np.zeros((3, 2), "i8"), np.empty(3, "i2"), ValueError, "bytes"),
    (np.zeros((3, 2), "i8")[:, ::-1], np.empty(3, "i4"), ValueError, "contiguous"),
    ([[0, 0]], np.empty(1, "i4"), TypeError, "coords"),
])
def test_coords_refusals(h5file, coords, nparr, error, match):
    c = CArray(h5file.root, "c", IntAtom(4), (4, 4), chunkshape=(2, 2))
    with pytest.raises(error, match=match):
        c._g_read_coords(coords, nparr)
    with pytest.raises(error, match=match if match != "bytes" else "bytes"):
        c._g_write_coords(coords, nparr)


def test_coordinates_out_of_extent_fail(h5file):
    c = CArray(h5file.root, "c", IntAtom(4), (4, 4), chunkshape=(2, 2))
    with pytest.raises(HDF5ExtError, match=r"Problems reading the array data\."):
        c._g_read_coords(b(0, 0, 4, 0), np.empty(2, "i4"))
    with pytest.raises(HDF5ExtError, match=r"Problems writing the array data\."):
        c._g_write_coords(b(0, 0, 4, 0), np.zeros(2, "i4"))


# ---- elements with a shape: one point or selected element is the whole element ----------------

# An h5py peer that writes or reads a dataset of elements with a shape through HDF5 itself.
# Times have no NumPy type in h5py: their stored words travel as integers of their size.
_SHAPED_PEER = """
    import h5py, numpy as np
    T = h5py.h5t
    H = {"int": (T.STD_I32LE, T.STD_I32BE), "float": (T.IEEE_F64LE, T.IEEE_F64BE),
         "time32": (T.UNIX_D32LE, T.UNIX_D32BE), "time64": (T.UNIX_D64LE, T.UNIX_D64BE)}
    def types(tid):
        base = tid.get_super() if tid.get_class() == h5py.h5t.ARRAY else tid
        eshape = tid.get_array_dims() if tid.get_class() == h5py.h5t.ARRAY else ()
        if base.get_class() == h5py.h5t.TIME:   # stored words, in the stored order
            order = ">" if base.equal(T.UNIX_D32BE) or base.equal(T.UNIX_D64BE) else "<"
            dt, mbase = np.dtype(order + "i%d" % base.get_size()), base
        else:
            dt = base.dtype.newbyteorder("=")
            mbase = h5py.h5t.py_create(dt)
        return eshape, dt, h5py.h5t.array_create(mbase, eshape)
    def read(d, space, n):
        eshape, dt, mtype = types(d.id.get_type())
        out = np.empty((n,) + eshape, dt)
        d.id.read(h5py.h5s.create_simple((n,)), space, out, mtype=mtype)
        return out.astype(dt.newbyteorder("="))
    with h5py.File(args["path"], "a") as f:
        if args["write"]:
            kind, order, eshape, raw = args["write"]
            base = H[kind][order == ">"]
            tid = h5py.h5t.array_create(base, eshape)
            raw = np.asarray(raw, dtype={"int": "i4", "float": "f8", "time32": "i4", "time64": "i8"}[kind])
            d = h5py.h5d.create(f.id, b"c", tid, h5py.h5s.create_simple(raw.shape[:raw.ndim - len(eshape)]))
            dt = raw.dtype.newbyteorder(order)
            mtype = h5py.h5t.array_create(base if kind.startswith("time") else h5py.h5t.py_create(dt), eshape)
            d.write(h5py.h5s.ALL, h5py.h5s.ALL, raw.astype(dt), mtype=mtype)
            result = None
        else:
            d = f["c"]
            whole = read(d, d.id.get_space(), int(np.prod(d.shape)))
            space = d.id.get_space()
            space.select_elements(np.asarray(args["coords"], dtype="u8"))
            result = (whole.reshape(d.shape + whole.shape[1:]), read(d, space, len(args["coords"])))
"""

SHAPED = {  # kind, stored byte order, dataset shape, element shape
    "int_2": ("int", "<", (5,), (2,)),
    "float_2x3_be": ("float", ">", (4, 3), (2, 3)),
    "time32_3_be": ("time32", ">", (6,), (3,)),
    "time64_2x2": ("time64", "<", (3, 2), (2, 2)),
}
_ATOMS = {"int": IntAtom(4), "float": FloatAtom(8), "time32": TimeAtom(4), "time64": TimeAtom(8)}


def _shaped_values(kind, shape, seed=0):
    n = np.arange(int(np.prod(shape))).reshape(shape) + 100 * seed
    if kind == "int":
        return (n * 3 - 7).astype("i4")
    if kind == "float":
        return n * 0.5 - 3.25
    if kind == "time32":
        return (n * 7 - 11).astype("i4")
    return n * 1.5 + 0.25     # seconds with whole microseconds


def _stored_words(kind, values):
    """The values as the file stores them (64-bit times: seconds high, microseconds low)."""
    if kind != "time64":
        return values
    sec = np.floor(values)
    return (sec.astype("i8") << 32) | np.round((values - sec) * 1e6).astype("i8")


def _from_words(kind, words):
    if kind != "time64":
        return words
    return (words >> 32) + (words & 0xFFFFFFFF).astype("i4") * 1e-6


@pytest.mark.parametrize("writer", ["arborix", "h5py"])
@pytest.mark.parametrize("case", sorted(SHAPED))
def test_points_and_selections_of_shaped_elements(h5path, case, writer):
    kind, order, shape, eshape = SHAPED[case]
    data = _shaped_values(kind, shape + eshape)
    if writer == "h5py":
        run_peer(_SHAPED_PEER, path=str(h5path),
                 write=(kind, order, eshape, _stored_words(kind, data).tolist()))
    else:
        with File(str(h5path), "w") as f:
            atom = _ATOMS[kind].copy(shape=eshape)
            byteorder = "big" if order == ">" else "little"
            CArray(f.root, "c", atom, shape, chunkshape=(2,) * len(shape), byteorder=byteorder)[...] = data
    rank = len(shape)
    coords = np.array([np.unravel_index(i, shape) for i in (4, 0, 3, 3, 1)], dtype=SizeType)
    pts = coords[[0, 2, 4]]
    steps = [(1, 2, 1, 0, "AND")] + ([(0, 1, 1, 1, "NOTB")] if rank > 1 else [])
    mask = selection_mask(shape, steps)
    with File(str(h5path), "a") as f:
        c = Array(f.root, "c")
        assert c.atom.shape == eshape and c.atom.kind == kind.rstrip("0123456789")
        np.testing.assert_array_equal(c.read_coordinates(coords), data[tuple(coords.T)])
        np.testing.assert_array_equal(c.read_selection(steps), data[mask])
        new = _shaped_values(kind, (len(pts),) + eshape, seed=1)
        c.write_coordinates(pts, new)
        data[tuple(pts.T)] = new
        new = _shaped_values(kind, (int(mask.sum()),) + eshape, seed=2)
        c.write_selection(steps, new)
        data[mask] = new
        np.testing.assert_array_equal(c[...], data)
        np.testing.assert_array_equal(c.read_coordinates(coords), data[tuple(coords.T)])
    whole, points = run_peer(_SHAPED_PEER, path=str(h5path), write=None, coords=coords.tolist())
    np.testing.assert_array_equal(_from_words(kind, whole), data)
    np.testing.assert_array_equal(_from_words(kind, points), data[tuple(coords.T)])


def _shaped_array(f):
    c = CArray(f.root, "c", IntAtom(8, shape=(2, 3)), (4,), chunkshape=(2,))
    c[...] = np.arange(24).reshape(4, 2, 3)
    return c


@pytest.mark.parametrize("call,coords,nparr,error,match", [
    ("read_coords", b(0, 1), np.empty((3, 2, 3), "i8"), ValueError, "coords must hold at least 3 elements, not 2"),
    ("write_coords", b(0, 1), np.zeros((3, 2, 3), "i8"), ValueError, "coords must hold at least 3 elements, not 2"),
    ("read_coords", b(0, 1), np.empty(8, "i8"), ValueError, "nparr must hold exactly 6 elements, not 8"),
    ("write_coords", b(0, 1), np.zeros(8, "i8"), ValueError, "nparr must hold exactly 6 elements, not 8"),
    ("read_selection", None, np.empty(25, "i8"), ValueError, "nparr must hold exactly 24 elements, not 25"),
    ("write_selection", None, np.zeros(25, "i8"), ValueError, "nparr must hold exactly 24 elements, not 25"),
    ("read_coords", b(0, 1), np.empty(12, "i4"), ValueError, "nparr must hold items of 8 bytes, not 4"),
    ("read_selection", None, np.empty((4, 2, 3), object), TypeError, "must not hold Python objects"),
    ("write_selection", None, np.zeros((4, 2, 3), object), TypeError, "must not hold Python objects"),
])
def test_shaped_element_refusals(h5file, call, coords, nparr, error, match):
    c = _shaped_array(h5file)
    before = nparr.copy()
    args = ([] if coords is None else [coords]) if call.endswith("coords") else [[]]
    with pytest.raises(error, match=match):
        getattr(c, "_g_" + call)(*args, nparr)
    # Refused before any transfer: neither the caller's array nor the dataset changed.
    assert nparr.tolist() == before.tolist()
    np.testing.assert_array_equal(c[...], np.arange(24).reshape(4, 2, 3))


# ---- selections -------------------------------------------------------------------------------

SELECTIONS = [
    ((4, 5), [(1, 2, 2, 1, "AND")]),
    ((10,), [(2, 3, 1, 0, "NOTB")]),
    ((10, 4), [(2, 3, 1, 0, "AND"), (0, 2, 2, 1, "AND")]),
    ((6, 7, 3), [(1, 4, 1, 0, "AND"), (2, 2, 2, 1, "NOTB"), (0, 1, 1, 2, "NOTB")]),
    ((4, 5), [(0, 1, 1, 7, "AND")]),   # no such axis: the selection stays whole
    ((4, 5), []),
]


@pytest.mark.parametrize("shape", [(40,), (9, 13), (5, 6, 7)])
def test_random_selections_match_numpy(h5file, shape):
    """Many ANDed and removed steps of mixed strides on one axis: every element count and
    element must be NumPy's (the count sizes the output before the read)."""
    rng = np.random.default_rng(sum(shape))
    data = _data(FloatAtom(8), shape)
    c = CArray(h5file.root, "c", FloatAtom(8), shape, chunkshape=(3,) * len(shape))
    c[...] = data
    for _ in range(150):
        steps = []
        for _ in range(rng.integers(1, 6)):
            axis = int(rng.integers(len(shape)))
            step = int(rng.integers(1, 5))
            start = int(rng.integers(shape[axis]))
            count = int(rng.integers(0, (shape[axis] - 1 - start) // step + 2))
            steps.append((start, count, step, axis, "AND" if rng.random() < 0.4 else "NOTB"))
        np.testing.assert_array_equal(c.read_selection(steps), data[selection_mask(shape, steps)], err_msg=str(steps))


@pytest.mark.parametrize("shape,steps", SELECTIONS)
def test_selections(h5file, shape, steps):
    data = _data(FloatAtom(8), shape)
    c = CArray(h5file.root, "c", FloatAtom(8), shape, chunkshape=(2,) * len(shape), filters=BLOSC2)
    c[...] = data
    mask = selection_mask(shape, steps)
    np.testing.assert_array_equal(c.read_selection(steps), data[mask])
    values = np.arange(mask.sum(), dtype="f8") * 10
    c.write_selection(steps, values)
    data[mask] = values
    np.testing.assert_array_equal(c[...], data)


def test_selection_special_cases(h5file):
    c = CArray(h5file.root, "c", IntAtom(4), (4, 5), chunkshape=(2, 2))
    c[...] = np.arange(20).reshape(4, 5)
    c._g_read_selection([(0, 1, 1, 7, "NOTB")], np.empty(0, "i4"))  # removes everything
    with pytest.raises(AssertionError):
        c._g_read_selection([(0, 1, 1, 0, "OR")], np.empty(5, "i4"))
    with pytest.raises(TypeError):
        c._g_read_selection([(0, 1, 1, 0)], np.empty(5, "i4"))
    with pytest.raises(HDF5ExtError, match=r"Problems reading the array data\."):
        c._g_read_selection([(0, 2, 1, 0, "AND")], np.empty(9, "i4"))
    with pytest.raises(ValueError, match="steps"):
        c._g_read_selection([(0, 2, 0, 0, "AND")], np.empty(10, "i4"))
    with pytest.raises(ValueError, match="start holds a negative value"):
        c._g_read_selection([(-1, 2, 1, 0, "AND")], np.empty(10, "i4"))


@pytest.mark.parametrize("seed", range(4))
def test_selection_size_matches_the_selected_elements(h5file, seed):
    rng = np.random.default_rng(seed)
    shape = (9, 7, 5)
    c = CArray(h5file.root, "c", IntAtom(4), shape, chunkshape=(4, 4, 4))
    for _ in range(30):
        steps = []
        for _ in range(int(rng.integers(0, 5))):
            idx = int(rng.integers(0, 3))
            step = int(rng.integers(1, 4))
            start = int(rng.integers(0, shape[idx]))
            count = int(rng.integers(0, (shape[idx] - start - 1) // step + 2))
            steps.append((start, count, step, idx, "AND" if rng.random() < 0.5 else "NOTB"))
        assert c._selection_size(steps) == selection_mask(shape, steps).sum(), steps


def test_selection_of_a_huge_array_reads_only_what_was_asked(h5file):
    # Built from the steps, not from a mask of the array's 2**50 elements.
    c = CArray(h5file.root, "c", IntAtom(1), (2 ** 30, 2 ** 20), chunkshape=(1, 1024))
    steps = [(5, 3, 1, 0, "AND"), (7, 2, 3, 1, "AND"), (6, 1, 1, 0, "NOTB")]
    np.testing.assert_array_equal(c.read_selection(steps), np.zeros(4, "i1"))
    c.write_selection(steps, [1, 2, 3, 4])
    np.testing.assert_array_equal(c[5:8, 7:11], [[1, 0, 0, 2], [0, 0, 0, 0], [3, 0, 0, 4]])
    # ranges left out are counted, not listed
    assert c._selection_size([(0, 2 ** 30 - 1, 1, 0, "NOTB"), (9, 2 ** 29, 1, 0, "NOTB")]) == 2 ** 20


@pytest.mark.parametrize("shape, steps", [((2**62 + 1, 4), []), ((2**40, 2**40), []),
                                          ((2**40, 2**40), [(0, 1, 1, 0, "NOTB")])])
def test_a_selection_of_2_64_elements_or_more_is_refused(h5file, shape, steps):
    # HDF5 counts a selection's elements in 64 bits: 2**64 + 4 would read as 4.
    c = CArray(h5file.root, "c", IntAtom(1), shape, chunkshape=(1024, 4))
    with pytest.raises(MemoryError):
        c.read_selection(steps)
    np.testing.assert_array_equal(c.read_selection([(3, 2, 1, 0, "AND"), (0, 4, 1, 1, "AND")]), np.zeros(8, "i1"))


def test_perform_selection_is_looked_up_on_the_object(h5file):
    calls = []

    class Spy(CArray):
        def perform_selection(self, space_id, start, count, step, idx, mode):
            calls.append((start, count, step, idx, mode))
            return super().perform_selection(space_id, start, count, step, idx, mode)
    c = Spy(h5file.root, "c", IntAtom(4), (4, 5), chunkshape=(2, 2))
    c.read_selection([(1, 2, 2, 1, "AND")])
    assert calls == [(1, 2, 2, 1, "AND"), ]


# ---- hyperslab writes ---------------------------------------------------------------------------

def test_write_slice(h5file):
    data = np.zeros((9, 11), "i8")
    c = CArray(h5file.root, "c", IntAtom(8), (9, 11), chunkshape=(4, 4), filters=BLOSC2)
    rng = np.random.default_rng(8)
    for key in _random_keys(data.shape, 20, rng):
        vals = rng.integers(-50, 50, size=data[key].shape)
        c[key] = vals
        data[key] = vals
        np.testing.assert_array_equal(c[...], data)
    counts = b(2, 2)
    with pytest.raises(ValueError, match="nparr must hold exactly 4 elements, not 3"):
        c._g_write_slice(b(0, 0), b(1, 1), counts, np.zeros(3, "i8"))
    with pytest.raises(ValueError, match="step of 0"):
        c._g_write_slice(b(0, 0), b(0, 1), counts, np.zeros(4, "i8"))
    with pytest.raises(HDF5ExtError, match=r"H5ARRAYwrite_records returned errorcode -\d\)"):
        c._g_write_slice(b(8, 0), b(1, 1), counts, np.zeros(4, "i8"))
    c._g_write_slice(b(0, 0), b(1, 1), counts, np.arange(4, dtype=">i8")[::-1].reshape(2, 2))
    np.testing.assert_array_equal(c[0:2, 0:2], [[3, 2], [1, 0]])


def test_scalar_array(h5path):
    with File(str(h5path), "w") as f:
        a = Array(f.root, "s", np.array(2.5))
        assert a.shape == () and a.read() == 2.5
        a._g_write_slice(b(9), b(9), b(9), np.array(4.0))   # bounds unused for a scalar
        out = np.empty(())
        a._g_read_slice(b(), b(), b(), out)
        assert out == 4.0
    with File(str(h5path), "r") as f:
        assert Array(f.root, "s").read() == 4.0


@pytest.mark.parametrize("dtype", ["f8", ">i4", "u1"])
def test_null_dataspace_opens_empty(h5path, dtype):
    # A null dataspace holds no element: an empty array of the type, never a scalar read
    # from nothing.
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            f.create_dataset("n", data=h5py.Empty(np.dtype(args["dtype"])))
    """, path=str(h5path), dtype=dtype)
    empty = np.empty(0, np.dtype(dtype).newbyteorder("="))
    with File(str(h5path), "r") as f:
        a = Array(f.root, "n")
        assert a.shape == (0,) and len(a) == 0
        for got in (a.read(), a[:], a[...], a.read_coordinates(np.empty((0, 1), "u8")), a.read_selection([])):
            assert got.shape == (0,) and got.dtype == empty.dtype


# ---- times and references --------------------------------------------------------------------------

def test_time64_round_trips(h5path):
    t = np.array([[0.5, 1.25, 3.0], [1e9, 2e9 + 0.25, -5.5]])
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "t", TimeAtom(8), (2, 3), chunkshape=(2, 2))
        nparr = t[:, :2].copy()
        c._g_write_slice(b(0, 0), b(1, 1), b(2, 2), nparr)
        assert not np.array_equal(nparr, t[:, :2])          # packed in place
        np.testing.assert_array_equal(nparr.view("i8") >> 32, np.floor(t[:, :2]))
        coords = b(0, 2, 1, 2)
        nparr = t[:, 2].copy()
        c._g_write_coords(coords, nparr)
        assert nparr.view("i8")[0] >> 32 == 3
        np.testing.assert_array_equal(c[...], t)
        np.testing.assert_array_equal(c.read_selection([(1, 1, 1, 0, "AND")]), t[1])
        np.testing.assert_array_equal(c.read_coordinates([[1, 1]]), [t[1, 1]])
        frozen = np.array([9.5])
        frozen.flags.writeable = False                        # packed in place: refused
        with pytest.raises(ValueError, match="nparr is read-only"):
            c._g_write_coords(b(0, 0), frozen)
        assert frozen[0] == 9.5
        empty = np.empty((0, 3))
        c._g_read_slice(b(0, 0), b(0, 3), b(1, 1), empty)    # nothing to convert
        c._g_write_slice(b(0, 0), b(1, 1), b(0, 3), empty)
    with File(str(h5path), "r") as f:
        np.testing.assert_array_equal(CArray(f.root, "t").read(), t)


@pytest.mark.parametrize("order", [">", "<"])
def test_time32_stored_in_either_order(h5path, order):
    t = np.array([1, -2, 2**31 - 1, 7], dtype="i4")
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            tid = h5py.h5t.UNIX_D32BE if args["order"] == ">" else h5py.h5t.UNIX_D32LE
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk((2,))
            space = h5py.h5s.create_simple((4,))
            d = h5py.h5d.create(f.id, b"t", tid, space, dcpl)
            raw = np.asarray(args["t"], dtype=args["order"] + "i4")
            d.write_direct_chunk((0,), raw[:2].tobytes())
            d.write_direct_chunk((2,), raw[2:].tobytes())
    """, path=str(h5path), order=order, t=t.tolist())
    with File(str(h5path), "a") as f:
        c = CArray(f.root, "t")
        assert c.atom.type == "time32"
        np.testing.assert_array_equal(c[...], t)
        np.testing.assert_array_equal(c.read(1, 4), t[1:])
        np.testing.assert_array_equal(c.read_coordinates([[3], [0]]), t[[3, 0]])
        np.testing.assert_array_equal(c.read_selection([(1, 2, 1, 0, "AND")]), t[1:3])
        # Writes go in the stored order too, and leave the caller's values as they were.
        c[0:2] = values = np.array([5, -6], "i4")
        c.write_coordinates([[3]], [70])
        c.write_selection([(2, 1, 1, 0, "AND")], [-80])
        assert values.tolist() == [5, -6]
        np.testing.assert_array_equal(c[...], [5, -6, -80, 70])
    stored = run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "r") as f:
            d = f["t"].id
            out = np.empty(4, args["order"] + "i4")
            d.read(h5py.h5s.ALL, h5py.h5s.ALL, out, mtype=d.get_type())
            result = out.tolist()
    """, path=str(h5path), order=order)
    assert stored == [5, -6, -80, 70]


@pytest.mark.parametrize("atom", [TimeAtom(8, dflt=1.5), TimeAtom(8, dflt=-2.25), TimeAtom(4, dflt=-7)])
@pytest.mark.parametrize("byteorder", ["little", "big"])
@pytest.mark.parametrize("filters", [Filters(), BLOSC2])
def test_times_with_a_default_read_it_where_nothing_was_written(h5path, atom, byteorder, filters):
    """The fill value is stored as the times are (64-bit ones packed, in the stored order),
    so unwritten elements read as the default, and so does the default of the reopened
    array."""
    dflt = atom.dflt
    want = np.full((3, 4), dflt, dtype=atom.dtype)
    want[1, 2] = 9
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "t", atom, (3, 4), chunkshape=(2, 2), byteorder=byteorder, filters=filters)
        c[1, 2] = 9
        np.testing.assert_array_equal(c[...], want)
        e = EArray(f.root, "e", atom.copy(), (0, 4), chunkshape=(2, 2), byteorder=byteorder, filters=filters)
        e.append(want[:1])
        e._g_truncate(3)                   # grows with the fill value
        np.testing.assert_array_equal(e.read(), np.concatenate([want[:1], np.full((2, 4), dflt, atom.dtype)]))
    with File(str(h5path), "r") as f:
        c = CArray(f.root, "t")
        assert c.atom.dflt == dflt
        np.testing.assert_array_equal(c[...], want)
        np.testing.assert_array_equal(c.read_coordinates([[0, 0], [1, 2]]), [dflt, 9])


@pytest.mark.parametrize("dflt", [np.nan, np.inf, 2.0**31, [1.0, -2.0**31 - 1]])
def test_time_defaults_a_stored_word_cannot_hold_refused(h5file, dflt):
    atom = TimeAtom(8, shape=np.shape(dflt), dflt=dflt)
    with pytest.raises(ValueError, match="not a time of whole seconds"):
        CArray(h5file.root, "t", atom, (4,), chunkshape=(2,))
    assert "t" not in h5file.root.list_children()[1]


@pytest.mark.parametrize("stored", [("H5T_UNIX_D32BE", ">i4", -7), ("H5T_UNIX_D32LE", "<i4", -7)])
def test_time_fill_value_of_either_order_opens_as_the_default(h5path, stored):
    """A time dataset stored in the other byte order with a fill value of its own (as
    another writer makes it) gives that value as the default and for unwritten elements."""
    name, order, value = stored
    lib, tid = h5lib.lib, h5lib.predefined(name)
    with h5lib.h5file(h5path, "w") as fid:
        space = lib.H5Screate_simple(1, h5lib.dims([4]), None)
        dcpl = lib.H5Pcreate(h5lib.DATASET_CREATE)
        lib.H5Pset_chunk(dcpl, 1, h5lib.dims([2]))
        fill = np.array(value, order)
        h5lib.check(lib.H5Pset_fill_value(dcpl, tid, fill.ctypes.data), "H5Pset_fill_value")
        d = h5lib.check(lib.H5Dcreate2(fid, b"t", tid, space, 0, dcpl, 0), "H5Dcreate2")
        for h in (lib.H5Dclose(d), lib.H5Pclose(dcpl), lib.H5Sclose(space)):
            h5lib.check(h, "close")
    with File(str(h5path), "r") as f:
        c = CArray(f.root, "t")
        assert c.atom.type == "time32" and c.atom.dflt == value
        np.testing.assert_array_equal(c[...], [value] * 4)


def test_references(h5path):
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            x = f.create_dataset("x", data=np.arange(3))
            y = f.create_dataset("y", data=np.ones((2, 2)))
            r = f.create_dataset("r", shape=(2, 2), dtype=h5py.ref_dtype, chunks=(1, 2))
            r[0, 0] = x.ref; r[0, 1] = y.ref; r[1, 0] = y.ref; r[1, 1] = x.ref
    """, path=str(h5path))
    with File(str(h5path), "a") as f:
        r = CArray(f.root, "r")
        assert r.atom.kind == "reference"
        got = r[...]
        assert got.shape == (2, 2) and got.dtype == object
        np.testing.assert_array_equal(got[0, 0][0], np.arange(3))
        np.testing.assert_array_equal(got[0, 1][0], np.ones((2, 2)))
        np.testing.assert_array_equal(r.read()[1, 1][0], np.arange(3))
        np.testing.assert_array_equal(r.read_coordinates([[1, 0]])[0][0], np.ones((2, 2)))
        np.testing.assert_array_equal(r.read_selection([(1, 1, 1, 0, "AND")])[1][0], np.arange(3))
        # References land in an array of objects, one per reference, checked before the read.
        for call, nparr, error, match in [
                (lambda a: r._g_read_coords(b(1, 0), a), np.zeros(1, "i8"), TypeError, "dtype object"),
                (lambda a: r._g_read_selection([], a), np.zeros(4, "f8"), TypeError, "dtype object"),
                (lambda a: r._g_read_slice(b(0, 0), b(2, 2), b(1, 1), a), np.empty(3, object),
                 ValueError, "nparr must hold exactly 4 elements, not 3"),
                (lambda a: r._g_read_selection([], a), np.empty(3, object), HDF5ExtError,
                 r"Problems reading the array data\.")]:
            with pytest.raises(error, match=match):
                call(nparr)
        for write in (lambda: r._g_write_slice(b(0, 0), b(1, 1), b(1, 1), np.zeros(1, object)),
                      lambda: r._g_write_coords(b(0, 0), np.zeros(1, object)),
                      lambda: r._g_write_selection([], np.zeros(4, object))):
            with pytest.raises(ValueError, match="Cannot write reference types yet"):
                write()
        with pytest.raises(ValueError, match="Cannot append to the reference types"):
            r._append(np.zeros((1, 2), object))
