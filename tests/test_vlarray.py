"""Arrays of variable-length rows: the compiled VLArray through the Python layer, checked
against h5py (in a subprocess) in both directions."""
import ctypes

import numpy as np
import pytest

from arborix import nodecore
from arborix.atom import (BoolAtom, ComplexAtom, FloatAtom, IntAtom, StringAtom, TimeAtom,
                          UIntAtom)
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.vlarray import Filters, VLArray
from fresh import run
from peers import h5py_raw_chunks, run_peer

RANGE_ERROR = "Asking for a range of rows exceeding the available ones!."



def nrecords(v):
    """The native row counter, read from the object's layout."""
    return ctypes.c_uint64.from_address(id(v) + 80).value


def rows_for(atom, lengths, seed=0):
    rng = np.random.default_rng(seed)
    rows = []
    for n in lengths:
        shape = (n,) + atom.shape
        if atom.kind == "string":
            r = rng.integers(97, 123, size=shape + (atom.itemsize,), dtype=np.uint8)
            r = r.view(f"S{atom.itemsize}").reshape(shape)
        elif atom.kind == "bool":
            r = rng.integers(0, 2, size=shape).astype(bool)
        elif atom.kind == "time" and atom.type == "time64":
            r = np.round(rng.uniform(-2e9, 2e9, size=shape), 6)
        elif atom.kind in ("int", "uint", "time"):
            info = np.iinfo(atom.dtype.base)
            r = rng.integers(info.min, info.max, size=shape, dtype=atom.dtype.base, endpoint=True)
        elif atom.kind == "complex":
            r = (rng.normal(size=shape) + 1j * rng.normal(size=shape)).astype(atom.dtype.base)
        else:
            r = rng.normal(size=shape).astype(atom.dtype.base)
        rows.append(r)
    return rows


def reopen(path, name, mode="r"):
    f = File(str(path), mode)
    return f, VLArray(f.root, name)


ATOMS = {
    "float64": FloatAtom(8),
    "float32": FloatAtom(4),
    "int32": IntAtom(4),
    "uint8": UIntAtom(1),
    "int16_2x3": IntAtom(2, shape=(2, 3)),
    "bool": BoolAtom(),
    "complex128": ComplexAtom(16),
    "string5": StringAtom(5),
    "string3_x2": StringAtom(3, shape=(2,)),
    "time64": TimeAtom(8),
    "time64_x2": TimeAtom(8, shape=(2,)),
    "time32": TimeAtom(4),
}
LENGTHS = [0, 1, 17, 0, 3]


@pytest.mark.parametrize("byteorder", ["little", "big"])
@pytest.mark.parametrize("name", ATOMS)
def test_rows_round_trip(h5path, name, byteorder):
    atom = ATOMS[name]
    rows = rows_for(atom, LENGTHS)
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", atom, byteorder=byteorder)
        for r in rows:
            v.append(r)
        assert nrecords(v) == len(rows)
    f, v = reopen(h5path, "v")
    with f:
        assert v.nrows == len(rows) and nrecords(v) == len(rows)
        assert v._atomicsize == atom.size and v._atomicshape == atom.shape
        got = v.read()
        assert len(got) == len(rows)
        for want, have in zip(rows, got):
            assert have.dtype == atom.dtype.base
            assert have.shape == want.shape
            np.testing.assert_array_equal(have, want)
        assert [v.get_row_size(i) for i in range(len(rows))] == [r.nbytes for r in rows]
        assert v.size_in_memory() == sum(r.nbytes for r in rows)


# h5py has no type for HDF5's time class, and reads sequences of a foreign byte order
# wrongly, so the peer sees the native-order, non-time kinds.
PEER_ATOMS = [n for n in ATOMS if not n.startswith("time")]

PEER_READ = """
    import h5py, numpy as np
    with h5py.File(args["path"], "r") as f:
        d = f[args["name"]]
        # Only plain values come back: unpickling an h5py object would load h5py here.
        def plain(v):
            return None if isinstance(v, h5py.Empty) else bytes(v)
        result = {"rows": [np.array(r) for r in d[...]],
                  "attrs": {k: (plain(d.attrs[k]), d.attrs.get_id(k).get_type().get_cset())
                            for k in d.attrs},
                  "chunks": d.chunks, "maxshape": d.maxshape}
"""


@pytest.mark.parametrize("name", PEER_ATOMS)
def test_h5py_sees_our_rows(h5path, name):
    atom = ATOMS[name]
    rows = rows_for(atom, LENGTHS, seed=1)
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", atom, title="ragged \u00e9t\u00e9", chunkshape=(4,))
        for r in rows:
            v.append(r)
    seen = run_peer(PEER_READ, path=str(h5path), name="v")
    assert seen["chunks"] == (4,) and seen["maxshape"] == (None,)
    assert len(seen["rows"]) == len(rows)
    for want, have in zip(rows, seen["rows"]):
        have = np.asarray(have, dtype=atom.dtype.base).reshape(want.shape)
        np.testing.assert_array_equal(have, want)
    # System attributes in UTF-8 (HDF5's character-set code 1).
    assert seen["attrs"] == {"CLASS": (b"VLARRAY", 1), "VERSION": (b"1.4", 1),
                             "TITLE": ("ragged \u00e9t\u00e9".encode(), 1)}


def test_no_system_attributes_when_switched_off(h5path):
    with File(str(h5path), "w", ARBORDEX_SYS_ATTRS=False) as f:
        VLArray(f.root, "v", FloatAtom(8))
    assert run_peer(PEER_READ, path=str(h5path), name="v")["attrs"] == {}


PEER_WRITE = """
    import h5py, numpy as np
    with h5py.File(args["path"], "w") as f:
        for name, base, rows in args["sets"]:
            d = f.create_dataset(name, (len(rows),), dtype=h5py.vlen_dtype(np.dtype(base)),
                                 maxshape=(None,), chunks=(2,))
            for i, r in enumerate(rows):
                d[i] = np.asarray(r, dtype=base)
        f.create_dataset("twod", (2, 2), dtype=h5py.vlen_dtype("f8"), maxshape=(None, 2),
                         chunks=(1, 2))
        f.create_dataset("contig", (3,), dtype=h5py.vlen_dtype("f8"))
        f.create_dataset("plain", (4,), dtype="f8", maxshape=(None,), chunks=(2,))
"""


@pytest.fixture
def peer_file(h5path):
    sets = [
        ("f8", "<f8", [[], [1.5], list(np.arange(20.0))]),
        ("i2", "<i2", [[-3, 4], [], [7]]),
        ("s3", "S3", [[b"abc", b"d"], []]),
        ("u8", "<u8", [[2**64 - 1, 0]]),
    ]
    run_peer(PEER_WRITE, path=str(h5path), sets=sets)
    return h5path, sets


def test_rows_written_by_h5py(peer_file):
    path, sets = peer_file
    with File(str(path), "r") as f:
        for name, base, rows in sets:
            v = VLArray(f.root, name)
            assert v.nrows == len(rows)
            got = v.read()
            assert [len(r) for r in got] == [len(r) for r in rows]
            for want, have in zip(rows, got):
                assert have.dtype == np.dtype(base).newbyteorder("=")
                np.testing.assert_array_equal(have, np.asarray(want, dtype=base))


@pytest.mark.parametrize("name", ["twod", "contig", "plain"])
def test_foreign_layouts_refused(peer_file, name):
    path, _ = peer_file
    with File(str(path), "r") as f:
        with pytest.raises(HDF5ExtError):
            VLArray(f.root, name)


def test_missing_node(h5file):
    with pytest.raises(HDF5ExtError, match=r"^Non-existing node ``nope`` under ``/``$"):
        VLArray(h5file.root, "nope")


def test_open_and_closed_as_other_nodes(h5path):
    """An open VLArray is the node its file finds at its path; closing it (once, however often
    asked) ends that, and a file closed with the array still open writes its rows."""
    f = File(str(h5path), "w")
    v = VLArray(f.root, "v", FloatAtom(8))
    v.append(np.arange(3.0))
    assert v._v_isopen and f._get_node("/v") is v
    v.close()
    v.close()
    assert not v._v_isopen
    with pytest.raises(KeyError):
        f._get_node("/v")
    w = VLArray(f.root, "v")
    w.append(np.arange(5.0))
    f.close()
    assert not w._v_isopen
    with File(str(h5path), "r") as f:
        v = VLArray(f.root, "v")
        assert [r.tolist() for r in v.read(0, 2)] == [[0.0, 1.0, 2.0], [0.0, 1.0, 2.0, 3.0, 4.0]]


def test_rows_are_private_and_writeable(h5file):
    v = VLArray(h5file.root, "v", IntAtom(4))
    for r in ([1, 2, 3], [], [4]):
        v.append(r)
    first = v.read()
    for r in first:
        assert r.flags.writeable and r.flags.owndata and r.flags.c_contiguous
    first[0][0] = 99
    first[1].resize(0)
    assert v[0].tolist() == [1, 2, 3]
    v[0] = [7, 8]
    assert first[0].tolist() == [99, 2, 3]
    assert [r.tolist() for r in v.read()] == [[7, 8], [], [4]]


def test_modify(h5path):
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", FloatAtom(8))
        for n in (3, 0, 5, 2):
            v.append(np.arange(float(n)))
        assert v._modify(1, np.array([9.0, 8.0]), 2) == 2
        v[2] = []
        v[0] = np.arange(10.0)
        assert v.nrows == 4 and nrecords(v) == 4
        with pytest.raises(HDF5ExtError, match="^Problems modifying the record.$"):
            v._modify(4, np.array([1.0]), 1)
    rows = run_peer(PEER_READ, path=str(h5path), name="v")["rows"]
    assert [r.tolist() for r in rows] == [list(np.arange(10.0)), [9.0, 8.0], [], [0.0, 1.0]]


def test_truncate_then_append(h5path):
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", IntAtom(4))
        for i in range(5):
            v.append([i] * (i + 1))
        v.truncate(2)
        assert v.nrows == 2
        v.append([42])
        assert v.nrows == 3 and nrecords(v) == 3
        assert [r.tolist() for r in v.read()] == [[0], [1, 1], [42]]
        # A second object on the same dataset appends after the first one's rows.
        w = VLArray(f.root, "v")
        w.append([7, 7])
        v.append([8])
        assert nrecords(v) == 5
    rows = run_peer(PEER_READ, path=str(h5path), name="v")["rows"]
    assert [r.tolist() for r in rows] == [[0], [1, 1], [42], [7, 7], [8]]


def test_failed_append_leaves_no_row_behind(h5path):
    """A row write that fails after the dataset grew gives the dataset its old length, so
    the next append lands right after the last row."""
    import h5lib
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", FloatAtom(8))
        v.append([1.0, 2.0])
        type_id = ctypes.c_int64.from_address(id(v) + 48)      # Leaf's memory type
        rows_type = type_id.value
        type_id.value = h5lib.predefined("H5T_NATIVE_INT")       # no conversion to rows
        try:
            with pytest.raises(HDF5ExtError, match="^Problems appending the records.$"):
                v._append(np.array([]), 0)
        finally:
            type_id.value = rows_type
        assert nrecords(v) == 1
        v.append([4.0])
        assert [r.tolist() for r in v.read()] == [[1.0, 2.0], [4.0]]
    rows = run_peer(PEER_READ, path=str(h5path), name="v")["rows"]
    assert [r.tolist() for r in rows] == [[1.0, 2.0], [4.0]]


def test_rows_given_back_after_a_close_while_they_are_copied(h5path):
    """A close that comes once the rows are read, while they are copied into arrays, closes
    the array's memory type: the rows' data is still given back through the type the read
    used, and the read returns its rows. The close runs from a collection started by the
    read's own allocation of its list (the lists' free list emptied first), at each parity
    of the collector's count (an interpreter that collects only between bytecodes cannot
    show it)."""
    code = f"""
import gc
import numpy as np
from arborix.atom import FloatAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.vlarray import VLArray
path = {str(h5path)!r}
with File(path, "w") as f:
    v = VLArray(f.root, "v", FloatAtom(8))
    for i in range(20):
        v.append(np.arange(float(i)))
class Plain(VLArray):
    nrows = None  # a row count kept plainly: no code of the stand-in runs as the read looks at it
state = {{"armed": False, "fired": False}}
def close_it(phase, info):
    if phase == "start" and state["armed"]:
        state["armed"] = False
        state["fired"] = True
        state["node"]._g_close()
gc.callbacks.append(close_it)
for extra in range(4):
    f = File(path, "r")
    state["node"] = v = Plain(f.root, "v")
    state["fired"] = False
    gc.set_threshold(1)
    hold = [[] for _ in range(100)]
    for _ in range(extra):
        hold.append([])
    state["armed"] = True
    try:
        rows = v._read_array(0, 20, 1)
        fired = state["fired"]
        assert [r.tolist() for r in rows] == [list(np.arange(float(i))) for i in range(20)]
        print("read", "closed during the read" if fired else "")
    except HDF5ExtError as e:
        print("error", str(e).splitlines()[0])
    state["armed"] = False
    gc.set_threshold(700)
    del hold
"""
    rc, out, err = run(code, timeout=120)
    assert rc == 0, err[-3000:]
    lines = out.splitlines()
    assert all(line.startswith("read") for line in lines), out
    if not any(line.endswith("closed during the read") for line in lines):
        pytest.skip("this interpreter runs no collection inside a call of compiled code")


@pytest.fixture
def four_rows(h5file):
    v = VLArray(h5file.root, "v", FloatAtom(8))
    for n in range(4):
        v.append(np.full(n, float(n)))
    return v


@pytest.mark.parametrize("start, stop, step, rows", [
    (0, 4, 2, [0, 2]),
    (1, 4, 1, [1, 2, 3]),
    (3, 4, 5, [3]),
    (0, 4, 3, [0, 3]),
    (2, 2, 1, []),
])
def test_ranges(four_rows, start, stop, step, rows):
    got = four_rows._read_array(start, stop, step)
    assert [len(r) for r in got] == rows
    assert [r.tolist() for r in got] == [[float(n)] * n for n in rows]
    assert [len(r) for r in four_rows[start:stop:step]] == rows


def test_range_errors(four_rows):
    v = four_rows
    with pytest.raises(HDF5ExtError) as e:
        v._read_array(2, 5, 1)
    assert str(e.value) == RANGE_ERROR and e.value.h5backtrace is None
    # Passes the length test (0 + 3 rows) but its last row is past the end.
    with pytest.raises(HDF5ExtError, match="Problems reading the array data"):
        v._read_array(0, 7, 3)
    with pytest.raises(ValueError):
        v._read_array(0, 4, 0)
    with pytest.raises(OverflowError, match="can't convert negative value to hsize_t"):
        v._read_array(-1, 4, 1)
    with pytest.raises(HDF5ExtError) as e:
        v.get_row_size(4)
    assert str(e.value) == RANGE_ERROR and e.value.h5backtrace is None
    with pytest.raises(OverflowError):
        v.get_row_size(-1)
    # A start near 2**64 must not wrap around in the range test.
    with pytest.raises(HDF5ExtError, match=RANGE_ERROR):
        v._read_array(2**64 - 2, 2**64 - 1, 1)


def test_sizes(h5file):
    v = VLArray(h5file.root, "v", FloatAtom(8))
    assert v._get_memory_size() == 0
    v.append(np.ones(3))
    v.append(np.ones(5))
    assert v._get_memory_size() == 64
    assert (v.get_row_size(0), v.get_row_size(1)) == (24, 40)
    v.close()
    # A closed dataset: HDF5 cannot tell, which is an error rather than 2**64 - 1.
    with pytest.raises(HDF5ExtError):
        v._get_memory_size()
    with pytest.raises(HDF5ExtError):
        v.get_row_size(0)


@pytest.mark.parametrize("arr, nobjects, exc", [
    (np.ones(3), -1, ValueError),
    (np.ones(3), 4, ValueError),
    (np.ones(3, dtype=np.float32), 2, ValueError),  # 12 bytes hold one float64 atom
    (np.ones(6)[::2], 3, ValueError),               # not C-contiguous
    ([1.0, 2.0], 2, TypeError),
    (None, 0, TypeError),
    (np.ones(3), 2**31, OverflowError),
])
def test_bad_rows_refused(h5file, arr, nobjects, exc):
    v = VLArray(h5file.root, "v", FloatAtom(8))
    v.append([1.0])
    with pytest.raises(exc):
        v._append(arr, nobjects)
    with pytest.raises(exc):
        v._modify(0, arr, nobjects)
    assert nrecords(v) == 1
    v.append([2.0])
    assert [r.tolist() for r in v.read()] == [[1.0], [2.0]]


def test_fewer_atoms_than_the_array_holds(h5file):
    v = VLArray(h5file.root, "v", IntAtom(2, shape=(2, 3)))
    v._append(np.arange(24, dtype=np.int16).reshape(4, 2, 3), 2)
    v._append(np.empty(0), 0)
    v.nrows = 2
    got = v.read()
    assert got[0].tolist() == np.arange(12).reshape(2, 2, 3).tolist()
    assert got[1].shape == (0, 2, 3)


def test_time64_packing_of_the_callers_array(h5file):
    v = VLArray(h5file.root, "v", TimeAtom(8))
    secs = np.array([1.5, -1.5, 0.25])
    v._append(secs, 3)
    v.nrows += 1
    # Converted in place: whole seconds high, microseconds low.
    assert secs.view(np.int64).tolist() == [(1 << 32) | 500000, (-1 << 32) | (2**32 - 500000), 250000]
    assert v.read()[0].tolist() == [1.5, -1.5, 0.25]
    frozen = np.array([1.0])
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        v._append(frozen, 1)


@pytest.mark.parametrize("order", [">", "<"])
def test_times_written_in_the_stored_order(h5path, order):
    """Rows of 32-bit times from another writer, stored in either byte order."""
    run_peer("""
        import h5py
        with h5py.File(args["path"], "w") as f:
            base = h5py.h5t.UNIX_D32BE if args["order"] == ">" else h5py.h5t.UNIX_D32LE
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk((4,))
            space = h5py.h5s.create_simple((0,), (h5py.h5s.UNLIMITED,))
            h5py.h5d.create(f.id, b"v", h5py.h5t.vlen_create(base), space, dcpl)
    """, path=str(h5path), order=order)
    marks = np.array([0x1A2B3C4D, 0x5E6F7A0B], "i4")
    with File(str(h5path), "a") as f:
        v = VLArray(f.root, "v")
        assert v.atom.type == "time32"
        row = np.array([1, -2, 3], "i4")
        v.append(row)
        v.append([9])
        v[1] = marks
        assert row.tolist() == [1, -2, 3]            # the caller's values stay as they were
    with File(str(h5path), "r") as f:
        assert [r.tolist() for r in VLArray(f.root, "v").read()] == [[1, -2, 3], marks.tolist()]
    # h5py has no NumPy type for times: the row's words are found in the file's heap instead.
    assert marks.astype(order + "i4").tobytes() in h5path.read_bytes()


@pytest.mark.parametrize("attr, value", [("_atomicsize", 4), ("_atomicdtype", np.dtype("f4")),
                                         ("_atomicshape", (2,))])
def test_read_checks_the_atom_size(four_rows, attr, value):
    setattr(four_rows, attr, value)
    with pytest.raises(HDF5ExtError, match="_atomicsize"):
        four_rows._read_array(0, 4, 1)


def test_invalid_base_type(h5file, monkeypatch):
    monkeypatch.setattr(nodecore, "atom_to_hdf5_type", lambda atom, order: -1)
    with pytest.raises(HDF5ExtError, match=r"^Problems creating the VLArray: invalid base type "
                                           r"ID for atom FloatAtom\(itemsize=8, shape=\(\)"):
        VLArray(h5file.root, "v", FloatAtom(8, shape=(2,)))


FILTERS = [
    Filters(complevel=5, complib="zlib", shuffle_bitshuffle=1),
    Filters(complevel=5, complib="blosc:lz4"),
    Filters(complevel=1, complib="bzip2"),
    Filters(complevel=9, complib="blosc", shuffle_bitshuffle=1),
    Filters(complevel=1, complib="blosc:zstd", shuffle_bitshuffle=2),
    Filters(complevel=3, complib="lzo"),
]


@pytest.mark.parametrize("chunkrows", [4, 64])
@pytest.mark.parametrize("filters", FILTERS)
def test_filtered_rows(h5path, filters, chunkrows):
    rows = rows_for(FloatAtom(8), [0, 100, 3] * 50)
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", FloatAtom(8), filters=filters, chunkshape=(chunkrows,))
        for r in rows:
            v.append(r)
    f, v = reopen(h5path, "v", "a")
    with f:
        v.append([1.5])
        v[0] = [2.5, 3.5]
    rows[0] = np.array([2.5, 3.5])
    rows.append(np.array([1.5]))
    f, v = reopen(h5path, "v")
    with f:
        for want, have in zip(rows, v.read()):
            np.testing.assert_array_equal(have, want)
    # The row records (16 bytes each) of a chunk of 64 rows compress: the filter ran on them.
    sizes = [len(raw) for _, raw in h5py_raw_chunks(h5path, "v").values()]
    assert len(sizes) == -(-len(rows) // chunkrows)
    if chunkrows == 64:
        assert min(sizes) < 64 * 16


# Blosc2 is not offered for rows, and HDF5 puts no checksum on variable-length data.
@pytest.mark.parametrize("filters", [Filters(complevel=5, complib="blosc2"),
                                     Filters(complevel=5, complib="blosc2:zstd"),
                                     Filters(fletcher32=True)])
def test_refused_pipelines(h5file, filters):
    with pytest.raises(HDF5ExtError, match="^Problems creating the VLArray.$"):
        VLArray(h5file.root, "v", FloatAtom(8), filters=filters)


def test_append_to_read_only_file(h5path):
    with File(str(h5path), "w") as f:
        VLArray(f.root, "v", FloatAtom(8)).append([1.0])
    f, v = reopen(h5path, "v")
    with f:
        with pytest.raises(HDF5ExtError, match="^Problems appending the records.$"):
            v.append([2.0])
        assert nrecords(v) == 1


# ---- rows by index and slice, as with a list of the same rows -----------------------------

@pytest.fixture
def seven_rows(h5file):
    v = VLArray(h5file.root, "v", IntAtom(2, shape=(2,)))
    rows = [np.arange(2 * n, dtype="i2").reshape(n, 2) for n in range(7)]
    for r in rows:
        v.append(r)
    return v, rows


@pytest.mark.parametrize("key", [0, 6, -1, -7, np.int64(3), np.uint8(2), slice(None), slice(2, 5),
                                 slice(-3, None), slice(None, None, 3), slice(1, 100, 2),
                                 slice(5, 2), slice(10, 20), slice(-100, 2), slice(0, 2**70)])
def test_keys_as_with_a_list(seven_rows, key):
    v, rows = seven_rows
    got, want = v[key], rows[key]
    if isinstance(key, slice):
        assert len(got) == len(want)
    else:
        got, want = [got], [want]
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape and np.array_equal(g, w)
    assert [r.tolist() for r in v] == [r.tolist() for r in rows]


@pytest.mark.parametrize("key", [7, -8, 2**64, -2**63])
def test_index_error_names_the_key_given(seven_rows, key):
    v, _ = seven_rows
    with pytest.raises(IndexError, match=rf"^row index out of range: {key}$"):
        v[key]
    with pytest.raises(IndexError, match=rf"^row index out of range: {key}$"):
        v[key] = [[1, 2]]
