"""Leaf and UnImplemented: raw chunk access, truncation, storage size, time tracking."""
import zlib

import numpy as np
import pytest

from arborix import nodecore as nc, toolbelt
from arborix.exceptions import HDF5ExtError
from arborix.node import File, UnImplemented
from peers import h5py_raw_chunks, run_peer
from test_rewritten_chunks import INDEXES

H5PY_DATA = """
import h5py, numpy as np
with h5py.File(args["p"], "w") as f:
    d = f.create_dataset("data", shape=(40, 10), maxshape=(None, 10), chunks=(10, 5),
                         dtype="i4", compression="gzip", shuffle=True)
    d[:25] = np.arange(250).reshape(25, 10)          # chunks of rows 30.. stay unwritten
    f.create_dataset("be", data=np.arange(6, dtype=">i2").reshape(2, 3))
    f.create_dataset("rec", data=np.zeros(3, dtype=[("a", "i4")]))
    f.create_dataset("scalar", data=np.float32(1.0))
    f.create_dataset("rows", data=np.arange(8), maxshape=(None,), chunks=(4,))
"""


@pytest.fixture
def h5py_file(tmp_path):
    path = tmp_path / "data.h5"
    run_peer(H5PY_DATA, p=str(path))
    return path


def coords(*c):
    return np.array(c, dtype=np.uint64)


def test_raw_chunks_equal_h5py(h5py_file):
    peer = h5py_raw_chunks(h5py_file)
    with File(str(h5py_file), "r") as f:
        d = f.root.open_leaf("data")
        assert d.shape == (40, 10) and d.byteorder == "little"
        for offset, (mask, raw) in peer.items():
            c = coords(*offset)
            info = d._g_chunk_info(c)
            assert info[0] == mask and info[2] == len(raw)
            assert d._g_chunk_info(c.astype(np.int64)) == info  # the layer's SizeType
            got = d._g_read_chunk(c, None)
            assert got.dtype == np.uint8 and got.ndim == 1 and got.tobytes() == raw
            out = np.zeros(len(raw), np.uint8)
            assert d._g_read_chunk(c, out) is out and out.tobytes() == raw
        missing = coords(30, 0)
        assert d._g_chunk_info(missing) == (None, None, None)
        out = np.full(8, 7, np.uint8)
        assert d._g_read_chunk(missing, out) is None and (out == 7).all()
        assert d._get_storage_size() == sum(len(r) for _, r in peer.values())
        assert d._get_obj_track_times() is True


@pytest.mark.parametrize("mode", ["r", "r+"])
@pytest.mark.parametrize("userblock", [0, 1024])
def test_a_chunk_address_is_where_its_bytes_lie(tmp_path, userblock, mode):
    """HDF5 1.10 counts a chunk's address from the end of the file's user block (later
    versions from the file's start)."""
    path = tmp_path / "ub.h5"
    run_peer("""
        import h5py, numpy as np
        kw = {"userblock_size": args["ub"]} if args["ub"] else {}
        with h5py.File(args["p"], "w", **kw) as f:
            f.create_dataset("d", data=np.arange(400).reshape(20, 20), chunks=(5, 5), compression="gzip")
    """, p=str(path), ub=userblock)
    version = tuple(int(v) for v in toolbelt.get_hdf5_version().split(".")[:3])
    base = userblock if version < (1, 14, 4) else 0
    stored, peer = path.read_bytes(), h5py_raw_chunks(path, "d")
    with File(str(path), mode) as f:
        d = f.root.open_leaf("d")
        for offset, (mask, raw) in peer.items():
            got_mask, addr, size = d._g_chunk_info(coords(*offset))
            assert (got_mask, size) == (mask, len(raw))
            assert stored[base + addr:base + addr + size] == raw, offset


def test_raw_chunk_write_back_and_h5py_sees_it(h5py_file):
    with File(str(h5py_file), "r+") as f:
        d = f.root.open_leaf("data")
        mask, _, size = d._g_chunk_info(coords(0, 0))
        raw = d._g_read_chunk(coords(0, 0), None)
        d._g_write_chunk(coords(10, 5), raw, mask)          # copy chunk (0,0) over (10,5)
        d._g_write_chunk(coords(30, 0), raw, mask)          # into a chunk never written
        d._g_flush()
    seen = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            d = f["data"][:]
            result = (d[10:20, 5:10].tolist(), d[30:40, 0:5].tolist(), d[0:10, 0:5].tolist())
    """, p=str(h5py_file))
    assert seen[0] == seen[2] and seen[1] == seen[2]


def test_raw_chunk_read_checks_the_size_stored_now(h5py_file):
    """The size the chunk has when it is read bounds the write, not an earlier answer."""
    with File(str(h5py_file), "r") as f:
        d = f.root.open_leaf("data")
        _, _, size = d._g_chunk_info(coords(0, 0))
        d.__class__ = type("Stale", (type(d),), {"_g_chunk_info": lambda self, c: (0, 1, 8)})
        big = np.full(size + 64, 7, np.uint8)
        with pytest.raises(ValueError, match=f"Output buffer is too short: 8 < {size}"):
            d._g_read_chunk(coords(0, 0), big[:8])
        assert (big == 7).all()


def test_raw_chunk_bad_inputs(h5py_file):
    with File(str(h5py_file), "r+") as f:
        d = f.root.open_leaf("data")
        _, _, size = d._g_chunk_info(coords(0, 0))
        for bad, error, match in (
                (np.array([0, -10], dtype=np.int64), ValueError, "coords holds a negative value"),
                (np.array([0, 0], dtype=np.int32), TypeError, "coords must have dtype int64"),
                (coords(0, 0, 0), ValueError, "coords must hold exactly 2 elements, not 3"),
                (coords(0), ValueError, "coords must hold exactly 2 elements, not 1"),
                (np.array([0, 0], dtype=">u8"), TypeError, "coords must have dtype uint64 in the machine's"),
                (np.zeros((2, 2), np.uint64)[:, 0], ValueError, "coords must be a C-contiguous array")):
            with pytest.raises(error, match=match):
                d._g_chunk_info(bad)
        for bad in (None, [0, 0], b"xx"):
            with pytest.raises(TypeError, match="Argument 'coords' has incorrect type"):
                d._g_chunk_info(bad)
        with pytest.raises(ValueError, match=f"Output buffer is too short: {size - 1} < {size}"):
            d._g_read_chunk(coords(0, 0), np.zeros(size - 1, np.uint8))
        for out in (np.zeros(2 * size, np.uint8)[::2], np.zeros((size, 2), np.uint8)[:, 0]):
            with pytest.raises(ValueError, match="out must be a C-contiguous array"):
                d._g_read_chunk(coords(0, 0), out)
        ro = np.zeros(size, np.uint8)
        ro.flags.writeable = False
        with pytest.raises(ValueError, match="out is read-only"):
            d._g_read_chunk(coords(0, 0), ro)
        with pytest.raises(TypeError, match="Argument 'out' has incorrect type"):
            d._g_read_chunk(coords(0, 0), bytearray(size))
        raw = d._g_read_chunk(coords(0, 0), None)
        with pytest.raises(OverflowError, match="can't convert negative value to uint32_t"):
            d._g_write_chunk(coords(0, 0), raw, -1)
        with pytest.raises(OverflowError, match="value too large to convert to uint32_t"):
            d._g_write_chunk(coords(0, 0), raw, 2**32)
        with pytest.raises(ValueError, match="data must be a C-contiguous array"):
            d._g_write_chunk(coords(0, 0), np.repeat(raw, 2)[::2], 0)
        with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
            d._g_write_chunk(coords(0, 0), raw.tobytes(), 0)
        with pytest.raises(ValueError, match="coords must hold exactly 2 elements"):
            d._g_write_chunk(coords(0, 0, 0), raw, 0)
        # The data's bytes, not its element count, go to the file.
        d._g_write_chunk(coords(20, 0), raw.view(np.uint32) if raw.size % 4 == 0 else raw, 0)
        assert d._g_chunk_info(coords(20, 0))[2] == raw.size
        gone = Other()
        gone._g_new(f.root, "x", True)
        gone._v_pathname = "/x"
        with pytest.raises(HDF5ExtError, match="Problems getting chunk info for ``/x``"):
            gone._g_chunk_info(coords(0, 0))


# ---- raw chunks that no filter decodes ---------------------------------------------------------

BOTH_SKIPPED = 0b11  # the mask that skips shuffle and zlib, the "zlib" array's two filters
CHUNK = (4, 3)       # of int32 values: 48 bytes


@pytest.fixture
def arrays(h5file):
    """Two (8, 6) int32 arrays in chunks of 48 bytes: "plain" stores them as they are,
    "zlib" through shuffle and zlib."""
    from arborix.array import CArray, Filters
    from arborix.atom import IntAtom
    data = np.arange(48, dtype="i4").reshape(8, 6)
    made = {}
    for name, filters in (("plain", None), ("zlib", Filters(complevel=5, shuffle_bitshuffle=1))):
        made[name] = CArray(h5file.root, name, IntAtom(4), data.shape, filters=filters, chunkshape=CHUNK)
        made[name][...] = data
    return made, data


@pytest.mark.parametrize("name, mask", [("plain", 0), ("plain", 1), ("zlib", BOTH_SKIPPED), ("zlib", 2**32 - 1)])
@pytest.mark.parametrize("size", [0, 10, 47, 49, 64])
def test_unfiltered_raw_chunk_of_another_size_is_refused(arrays, name, mask, size):
    """HDF5 reads such a chunk back as the chunk's 48 bytes: a shorter one would give bytes
    that were never stored, a longer one would be cut short. Nothing is written."""
    made, data = arrays
    a = made[name]
    before = a._g_chunk_info(coords(4, 3))
    with pytest.raises(ValueError, match=f"^data must hold exactly 48 bytes, not {size}$"):
        a._g_write_chunk(coords(4, 3), np.full(size, 0xEE, np.uint8), mask)
    assert a._g_chunk_info(coords(4, 3)) == before
    assert (a[...] == data).all()
    # A later whole write of that chunk reads back as written.
    a[4:8, 3:6] = -data[4:8, 3:6]
    data[4:8, 3:6] *= -1
    assert (a[...] == data).all()


def test_unfiltered_raw_chunk_of_its_size_reads_back(arrays):
    made, data = arrays
    chunk = -data[4:8, 3:6]
    want = data.copy()
    want[4:8, 3:6] = chunk
    for name, mask in (("plain", 0), ("zlib", BOTH_SKIPPED)):
        a = made[name]
        a._g_write_chunk(coords(4, 3), chunk.copy(), mask)  # its bytes count, whatever its element type
        assert a._g_chunk_info(coords(4, 3))[::2] == (mask, 48)
        assert (a[...] == want).all()


def shuffled(raw, itemsize=4):
    """HDF5's shuffle: the first bytes of every item, then the second bytes, ..."""
    return np.frombuffer(raw, np.uint8).reshape(-1, itemsize).T.tobytes()


@pytest.mark.parametrize("mask, encode", [
    (0, lambda raw: zlib.compress(shuffled(raw), 5)),  # both filters ran
    (0b01, lambda raw: zlib.compress(raw, 5)),          # shuffle skipped, zlib ran
])
def test_filtered_raw_chunk_is_written_as_given(arrays, mask, encode):
    made, data = arrays
    a = made["zlib"]
    chunk = -data[4:8, 3:6]
    stored = encode(np.ascontiguousarray(chunk).tobytes())
    assert len(stored) != 48
    a._g_write_chunk(coords(4, 3), np.frombuffer(stored, np.uint8).copy(), mask)
    assert a._g_chunk_info(coords(4, 3))[::2] == (mask, len(stored))
    data[4:8, 3:6] = chunk
    assert (a[...] == data).all()


H5PY_VARIABLE = """
import h5py, numpy as np
for addr, path in args["paths"].items():
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(addr, 8)
    with h5py.File(h5py.h5f.create(path.encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)) as f:
        f.create_dataset("str", data=np.array(["a", "bb", "ccc", "d"], dtype=object),
                         dtype=h5py.string_dtype(), chunks=(2,))
        v = np.empty(3, object)
        v[:] = [np.arange(k, dtype="i2") for k in range(3)]
        f.create_dataset("vlen", data=v, dtype=h5py.vlen_dtype("i2"), chunks=(3,))
        rec = np.dtype([("a", "i4"), ("s", h5py.string_dtype()), ("v", h5py.vlen_dtype("i4")),
                        ("pair", h5py.string_dtype(), (2,))])
        d = f.create_dataset("record", shape=(4,), dtype=rec, chunks=(2,))
        d[0] = (1, "x", np.arange(3, dtype="i4"), ["p", "q"])
"""


@pytest.fixture(scope="module")
def variable_files(tmp_path_factory):
    """Unfiltered datasets of variable-length parts written by h5py, in a file with addresses
    of 8 bytes and in one with addresses of 4, by address size."""
    where = tmp_path_factory.mktemp("variable")
    paths = {addr: str(where / f"addr{addr}.h5") for addr in (8, 4)}
    run_peer(H5PY_VARIABLE, paths=paths)
    return paths


def package_leaves(f):
    from arborix.atom import IntAtom
    from arborix.table import Table
    from arborix.vlarray import VLArray
    v = VLArray(f.root, "vl", IntAtom(4))
    for n in range(5):
        v.append(np.arange(n, dtype="i4"))
    row = np.dtype([("a", "i4"), ("b", "f8"), ("c", "S3")])
    return {"vl": v, "table": Table(f.root, "table", row, obj=np.zeros(7, row))}


@pytest.mark.parametrize("name", ["str", "vlen", "record"])
@pytest.mark.parametrize("addr", [8, 4])
def test_unfiltered_raw_chunk_written_back_as_read(variable_files, addr, name):
    """A chunk's size counts each element as the file stores it: a variable-length part as a
    length and a heap reference, whose address has the file's own size."""
    with File(variable_files[addr], "r+") as f:
        check_written_back(f.root.open_leaf(name))


@pytest.mark.parametrize("name", ["vl", "table"])
def test_unfiltered_raw_chunk_of_the_package_written_back_as_read(h5file, name):
    leaf = package_leaves(h5file)[name]
    h5file.flush()
    check_written_back(leaf)


def check_written_back(leaf):
    mask, _, size = leaf._g_chunk_info(coords(0))
    raw = leaf._g_read_chunk(coords(0), None)
    leaf._g_write_chunk(coords(0), raw, mask)
    with pytest.raises(ValueError, match=f"^data must hold exactly {size} bytes, not {size - 1}$"):
        leaf._g_write_chunk(coords(0), raw[:-1].copy(), mask)
    assert leaf._g_chunk_info(coords(0))[2] == size
    assert leaf._g_read_chunk(coords(0), None).tobytes() == raw.tobytes()


@pytest.mark.parametrize("out, match", [
    (np.zeros(48, np.uint16), "out must hold items of 1 byte, not 2"),  # as many items as bytes
    (np.zeros(24, np.uint16), "out must hold items of 1 byte, not 2"),  # its bytes, as many items
    (np.zeros((48, 2), np.uint8), "out must have 1 dimension, not 2"),  # as many rows as bytes
    (np.zeros((12, 4), np.uint8), "out must have 1 dimension, not 2"),
    (np.zeros((), np.uint8), "out must have 1 dimension, not 0"),
])
def test_raw_chunk_read_fills_a_row_of_bytes_only(arrays, out, match):
    """The stored bytes fill the front of `out` one per element: an array whose length counts
    anything but bytes would be half used, or refused while it holds enough."""
    a = arrays[0]["plain"]
    with pytest.raises(ValueError, match=f"^{match}$"):
        a._g_read_chunk(coords(0, 0), out)
    assert not out.any()


def test_raw_chunk_read_into_a_longer_row_fills_its_front(arrays):
    made, data = arrays
    out = np.full(60, 0xEE, np.uint8)
    assert made["plain"]._g_read_chunk(coords(4, 3), out) is out
    assert out[:48].tobytes() == np.ascontiguousarray(data[4:8, 3:6]).tobytes()
    assert (out[48:] == 0xEE).all()


@pytest.mark.parametrize("name,shape,order", [
    ("be", (2, 3), "big"), ("rec", (3,), "irrelevant"), ("scalar", (), "little"),
])
def test_unimplemented(h5py_file, name, shape, order):
    with File(str(h5py_file), "r") as f:
        leaf = UnImplemented(f.root, name)
        assert leaf.shape == shape and leaf.byteorder == order and leaf._v_objectid > 0
        assert all(type(s) is np.int64 for s in leaf.shape)
        leaf.close()
        leaf._g_close()  # a second close is not reported
        with pytest.raises(TypeError):
            UnImplemented(f.root, "missing")


class Table(nc.UnImplemented):
    maindim = 0


class EArray(nc.Array):
    maindim = 0


class Other(nc.UnImplemented):
    maindim = 0


def open_as(cls, f, name):
    leaf = cls()
    leaf._g_new(f.root, name, True)
    leaf._v_pathname = "/" + name
    if isinstance(leaf, nc.UnImplemented):
        leaf._v_objectid = leaf._open_unimplemented()[2]
        f._v_opened.append(type("C", (), {"close": lambda s: leaf._g_close()})())
    return leaf


def test_truncate(h5py_file):
    with File(str(h5py_file), "r+") as f:
        t = open_as(Table, f, "rows")
        t._g_truncate(5)
        assert t.nrows == 5
        with pytest.raises(OverflowError, match="can't convert negative value to hsize_t"):
            t._g_truncate(-1)
        t.maindim = 1
        with pytest.raises(ValueError, match="maindim 1 is out of range for a dataset of rank 1"):
            t._g_truncate(3)
        o = open_as(Other, f, "data")
        with pytest.raises(ValueError, match="Unexpected classname: Other"):
            o._g_truncate(20)      # resized all the same
        # An array without its shape arrays is refused before anything changes.
        e = open_as(EArray, f, "data")
        with pytest.raises(ValueError, match="EArray object holds no shape to truncate"):
            e._g_truncate(2)
        s = open_as(Table, f, "scalar")
        with pytest.raises(HDF5ExtError, match="Problems truncating the leaf: /scalar"):
            s._g_truncate(0)
    seen = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            result = (f["rows"][:].tolist(), f["data"].shape)
    """, p=str(h5py_file))
    assert seen == ([0, 1, 2, 3, 4], (20, 10))


@pytest.mark.parametrize("ext", [0, 1])
def test_truncate_extendable_array_then_append(h5path, ext):
    from arborix.array import EArray
    from arborix.atom import IntAtom
    shape = (0, 3) if ext == 0 else (3, 0)
    rows = np.arange(15, dtype="i4").reshape(5, 3)
    rows = rows if ext == 0 else rows.T.copy()
    with File(str(h5path), "w") as f:
        e = EArray(f.root, "e", IntAtom(4), shape, chunkshape=(2, 2))
        e.append(rows)
        e._g_truncate(2)
        assert e.shape[ext] == 2 and e.shape[1 - ext] == 3 and type(e.shape[ext]) is np.int64
        e.append(-rows)  # lands right after the two rows kept
    kept = rows[:2] if ext == 0 else rows[:, :2]
    seen = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            result = f["e"][:].tolist()
    """, p=str(h5path))
    assert seen == np.concatenate([kept, -rows], axis=ext).tolist()


def open_objects():
    from h5lib import lib
    return lib.H5Fget_obj_count(0x1F, 0x1F)  # every kind of object, in every file


def failed_creations():
    from arborix.array import Array, CArray, EArray
    from arborix.atom import IntAtom
    from arborix.table import Table
    from arborix.vlarray import VLArray
    row = np.dtype([("x", "i4")])
    return {
        "Array": lambda p: Array(p, "taken", np.arange(3)),
        "CArray": lambda p: CArray(p, "taken", IntAtom(4), (4,)),
        "EArray": lambda p: EArray(p, "taken", IntAtom(4), (0,)),
        "VLArray": lambda p: VLArray(p, "taken", IntAtom(4)),
        "Table": lambda p: Table(p, "taken", row, obj=np.zeros(2, row)),
        "Group": lambda p: p.create_group("taken"),
        "open Array": lambda p: Array(p, "taken"),
        "open VLArray": lambda p: VLArray(p, "taken"),
        "open Table": lambda p: Table(p, "taken"),
        "open UnImplemented": lambda p: UnImplemented(p, "missing"),
    }


@pytest.mark.parametrize("case", list(failed_creations()))
def test_a_failed_creation_leaves_nothing_open(h5file, case):
    """What a creation or an opening had opened before it failed is closed, and the file no
    longer lists the node."""
    h5file.root.create_group("taken")
    listed, before = list(h5file._v_opened), open_objects()
    with pytest.raises(Exception):
        failed_creations()[case](h5file.root)
    assert open_objects() == before
    assert h5file._v_opened == listed


# ---- offsets that name no chunk, under every chunk index ---------------------------------------

def _offsets_naming_no_chunk(shape, maxshape):
    """Past the extent along each dimension, far past it, and off the grid of 64 by 64."""
    rows, cols = shape
    past = [(rows, 0), (0, cols), (rows, cols), (rows - 64, cols), (100_000 * 64, 100_000 * 64),
            (2**63, 0), (0, 2**64 - 64)]
    if maxshape[0] is None or maxshape[0] > rows:
        past.append((rows + 64, 0))  # within the maximum extent, where the index has room
    return past + [(1, 0), (0, 63), (rows - 1, cols - 1), (2**64 - 1, 0)]


@pytest.fixture(scope="module", params=list(INDEXES))
def indexed(request, tmp_path_factory):
    """(path, shape, maxshape, the chunks h5py reads) of a dataset "c" that h5py wrote with one
    chunk index, of uint8 in chunks of 64 by 64, every chunk stored."""
    libver, shape, maxshape = INDEXES[request.param]
    path = tmp_path_factory.mktemp(request.param) / "c.h5"
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w", libver=(args["libver"], "v110")) as f:
            d = f.create_dataset("c", args["shape"], "u1", chunks=(64, 64), maxshape=args["maxshape"])
            d[...] = np.arange(np.prod(args["shape"])).reshape(args["shape"]) % 251
    """, path=str(path), libver=libver, shape=shape, maxshape=maxshape)
    return path, shape, maxshape, h5py_raw_chunks(path, "c")


def test_chunks_within_the_extent_read_as_h5py_reads_them(indexed):
    path, shape, _, peer = indexed
    with File(str(path), "r") as f:
        c = f.root.open_leaf("c")
        assert {(0, 0), (shape[0] - 64, shape[1] - 64)} <= set(peer)
        for offset, (mask, raw) in peer.items():
            assert c._g_chunk_info(coords(*offset))[::2] == (mask, len(raw))
            assert c._g_read_chunk(coords(*offset), None).tobytes() == raw


def test_an_offset_that_names_no_chunk_reads_as_a_chunk_never_written(indexed):
    """HDF5 1.10 looks such an offset up unchecked: its index answered with another chunk's
    entry, with bytes of the superblock, or read past its own arrays."""
    path, shape, maxshape, _ = indexed
    with File(str(path), "r") as f:
        c = f.root.open_leaf("c")
        for offset in _offsets_naming_no_chunk(shape, maxshape):
            assert c._g_chunk_info(coords(*offset)) == (None, None, None), offset
            out = np.full(64 * 64, 7, np.uint8)
            assert c._g_read_chunk(coords(*offset), out) is None and (out == 7).all(), offset
        # Even when _g_chunk_info is made to answer otherwise, the read reads nothing.
        c.__class__ = type("Told", (type(c),), {"_g_chunk_info": lambda self, at: (0, 1, 64 * 64)})
        for offset in _offsets_naming_no_chunk(shape, maxshape):
            out = np.full(64 * 64, 7, np.uint8)
            with pytest.raises(HDF5ExtError, match="Problems reading chunk from ``/c``"):
                c._g_read_chunk(coords(*offset), out)
            assert (out == 7).all(), offset


def test_a_raw_write_to_an_offset_that_names_no_chunk_is_refused(indexed, tmp_path):
    """Nothing is written: h5py reads the same chunks and data after the refusals (HDF5 1.10
    wrote a chunk past the extent over another chunk's entry, or over the dataset's header).
    A write to the last chunk within the extent is stored."""
    import shutil
    original, shape, maxshape, peer = indexed
    path = tmp_path / "c.h5"
    shutil.copy(original, path)
    with File(str(path), "a") as f:
        c = f.root.open_leaf("c")
        mask, _, _ = c._g_chunk_info(coords(0, 0))
        raw = c._g_read_chunk(coords(0, 0), None)
        for offset in _offsets_naming_no_chunk(shape, maxshape):
            with pytest.raises(HDF5ExtError, match="Problems writing chunk to ``/c``"):
                c._g_write_chunk(coords(*offset), raw, mask)
        last = (shape[0] - 64, shape[1] - 64)
        c._g_write_chunk(coords(*last), raw, mask)
    want = dict(peer)
    want[last] = peer[(0, 0)]
    assert h5py_raw_chunks(path, "c") == want
    data = np.arange(np.prod(shape)).reshape(shape) % 251
    data[-64:, -64:] = data[:64, :64]
    assert run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f["c"][...].tolist()
    """, path=str(path)) == data.tolist()
