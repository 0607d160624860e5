"""Stored chunks that do not match their dataset: frames of items of another size, of another
shape, shorter or longer than the chunk. Every read of such a chunk fails, by the direct
Blosc2 paths and through HDF5's pipeline alike; none hands back bytes that were never stored.

The frames are made by python-blosc2 and written raw by h5py in a subprocess, into datasets
whose pipeline holds filter 32026 with the client values its set-local step would store."""
import contextlib
import ctypes as C

import blosc2
import numpy as np
import pytest

from arborix.array import CArray
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from peers import run_peer

import h5lib

DATA = np.arange(400, dtype="f8").reshape(20, 20) * 0.5
CHUNK = (10, 10)
ARRAY_CD = (1, 0, 8, 800, 5, 1, 0, 2, 10, 10)   # what set-local leaves for this chunk


def b2nd_frame(a):
    return blosc2.asarray(np.ascontiguousarray(a), chunks=a.shape, blocks=(5, 5)).to_cframe()


def plain_frame(raw, typesize):
    sc = blosc2.SChunk(chunksize=len(raw), cparams={"typesize": typesize})
    sc.append_data(raw)
    return sc.to_cframe()


def chunk_of(data, off):
    return data[off[0]:off[0] + CHUNK[0], off[1]:off[1] + CHUNK[1]]


# The chunk at (0, 0) as each case stores it; the other three chunks are sound.
ODD_ARRAY_CHUNKS = {
    "f4-items": b2nd_frame(chunk_of(DATA, (0, 0)).astype("f4")),
    "other-shape": b2nd_frame(DATA[:10, :5]),
    "half-frame": plain_frame(chunk_of(DATA, (0, 0)).tobytes()[:400], 8),
    "long-frame": plain_frame(chunk_of(DATA, (0, 0)).tobytes() + bytes(8), 8),
}


def write_arrays(path, chunks):
    run_peer("""
        import h5py
        with h5py.File(args["path"], "w") as f:
            for name, raw in args["chunks"].items():
                d = f.create_dataset(name, shape=(20, 20), dtype="f8", chunks=(10, 10), compression=32026,
                                     compression_opts=args["cd"], allow_unknown_filter=True)
                for off, frame in raw.items():
                    d.id.write_direct_chunk(off, frame)
    """, path=str(path), chunks=chunks, cd=ARRAY_CD)


@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    path = tmp_path_factory.mktemp("odd") / "arrays.h5"
    sound = {off: b2nd_frame(chunk_of(DATA, off)) for off in [(0, 0), (0, 10), (10, 0), (10, 10)]}
    chunks = {"sound": sound}
    for name, frame in ODD_ARRAY_CHUNKS.items():
        chunks[name] = {**sound, (0, 0): frame}
    write_arrays(path, chunks)
    return str(path)


@pytest.fixture(params=["0", "1"], ids=["direct", "pipeline"])
def blosc2_filter_env(request, monkeypatch):
    monkeypatch.setenv("BLOSC2_FILTER", request.param)
    return request.param


def test_sound_chunks_read_by_every_path(arrays, blosc2_filter_env):
    with File(arrays, "r") as f:
        a = CArray(f.root, "sound")
        np.testing.assert_array_equal(a[...], DATA)
        np.testing.assert_array_equal(a[3:17, 2:19], DATA[3:17, 2:19])
        np.testing.assert_array_equal(a.read(), DATA)


@pytest.mark.parametrize("name", list(ODD_ARRAY_CHUNKS))
def test_mismatched_array_chunk_fails_every_read(arrays, blosc2_filter_env, name):
    with File(arrays, "r") as f:
        a = CArray(f.root, name)
        with pytest.raises(HDF5ExtError, match=r"returned errorcode -8\)"):
            a[...]
        with pytest.raises(HDF5ExtError, match=r"returned errorcode -8\)"):
            a[2:5, 3:12]
        with pytest.raises(HDF5ExtError, match=r"Problems reading the array data\."):
            a.read()
        # The sound chunks still read.
        np.testing.assert_array_equal(a[10:, :], DATA[10:, :])


@pytest.mark.parametrize("name", list(ODD_ARRAY_CHUNKS))
def test_direct_path_refuses_mismatched_array_chunk(arrays, name):
    import arborix.nodecore as nodecore
    lib = C.CDLL(nodecore.__file__)
    P = C.POINTER(C.c_uint64)
    lib.get_blosc2_slice.argtypes = [C.c_char_p, C.c_int64, C.c_int64, C.c_int, P, P, C.c_void_p]
    h5 = h5lib.lib
    h5.H5Dget_type.restype, h5.H5Dget_type.argtypes = h5lib.hid_t, [h5lib.hid_t]
    with File(arrays, "r") as f:
        a = CArray(f.root, name)
        tid = h5.H5Dget_type(a._v_objectid)
        try:
            for stop in [(10, 10), (3, 4)]:
                out = np.empty(stop)
                rc = lib.get_blosc2_slice(arrays.encode(), a._v_objectid, tid, 2, (C.c_uint64 * 2)(0, 0),
                                          (C.c_uint64 * 2)(*stop), out.ctypes.data)
                assert rc < 0
        finally:
            h5.H5Tclose(tid)


# ---- table chunks -------------------------------------------------------------------------------

from test_h5tb import DT, ChunkOp, compound, rows, tb  # noqa: E402  (the table helpers' probe)

TABLE_CD = (1, 0, DT.itemsize, DT.itemsize * 10, 5, 1, 0)   # ten records per chunk
RECORDS = rows(30)


def short_chunk_frame(raw):
    """A frame whose super-chunk declares whole chunks but whose one chunk is shorter."""
    sc = blosc2.SChunk(chunksize=DT.itemsize * 10, cparams={"typesize": DT.itemsize})
    sc.append_data(raw)
    return sc.to_cframe()


ODD_TABLE_CHUNKS = {
    "half-frame": plain_frame(RECORDS[:5].tobytes(), DT.itemsize),
    "short-chunk": short_chunk_frame(RECORDS[:5].tobytes()),
    "long-frame": plain_frame(RECORDS[:11].tobytes(), DT.itemsize),
}


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    path = tmp_path_factory.mktemp("odd") / "tables.h5"
    sound = {(r,): plain_frame(RECORDS[r:r + 10].tobytes(), DT.itemsize) for r in (0, 10, 20)}
    chunks = {"sound": sound}
    for name, frame in ODD_TABLE_CHUNKS.items():
        chunks[name] = {**sound, (0,): frame}
    run_peer("""
        import h5py, numpy as np
        dt = np.dtype(args["dtype"])
        with h5py.File(args["path"], "w") as f:
            for name, raw in args["chunks"].items():
                d = f.create_dataset(name, shape=(30,), maxshape=(None,), dtype=dt, chunks=(10,),
                                     compression=32026, compression_opts=args["cd"], allow_unknown_filter=True)
                for off, frame in raw.items():
                    d.id.write_direct_chunk(off, frame)
    """, path=str(path), chunks=chunks, cd=TABLE_CD, dtype=DT.descr)
    return str(path)


class TableReader:
    def __init__(self, path, name):
        self.h5 = h5lib.lib
        self.path = path.encode()
        self.stack = contextlib.ExitStack()
        self.f = self.stack.enter_context(h5lib.h5file(path))
        self.d = self.stack.enter_context(h5lib.dataset(self.f, name))
        self.type = compound()
        self.op = ChunkOp(DT.itemsize, 10, None)

    def read(self, start, n, direct):
        out = np.zeros(n, DT)
        rc = tb.H5TBOread_records(self.path, direct, self.d, self.type, start, n, self.op, out.ctypes.data)
        return rc, out

    def direct(self, start, n):
        out = np.zeros(n, DT)
        space = self.h5.H5Dget_space(self.d)
        rc = tb.read_records_blosc2(self.path, self.d, space, start, n, self.op, out.ctypes.data)
        self.h5.H5Sclose(space)
        return rc

    def close(self):
        self.h5.H5Tclose(self.type)
        self.stack.close()


@pytest.fixture
def table_reader(tables):
    opened = []

    def open_(name):
        opened.append(TableReader(tables, name))
        return opened[-1]
    yield open_
    for t in opened:
        t.close()


@pytest.mark.parametrize("direct", [True, False])
def test_sound_table_chunks_read(table_reader, direct):
    t = table_reader("sound")
    for start, n in [(0, 30), (3, 4), (8, 15)]:
        rc, out = t.read(start, n, direct)
        assert rc == 0 and out.tobytes() == RECORDS[start:start + n].tobytes()
    assert t.direct(0, 30) == 0 and t.direct(2, 3) == 0


@pytest.mark.parametrize("name", list(ODD_TABLE_CHUNKS))
@pytest.mark.parametrize("direct", [True, False])
def test_mismatched_table_chunk_fails_every_read(table_reader, name, direct):
    h5lib.silence_errors()
    t = table_reader(name)
    for start, n in [(0, 10), (2, 3), (0, 30), (8, 4)]:
        rc, _ = t.read(start, n, direct)
        assert rc < 0, (start, n)
        assert t.direct(start, n) < 0, (start, n)
    rc, out = t.read(10, 20, direct)   # the sound chunks still read
    assert rc == 0 and out.tobytes() == RECORDS[10:].tobytes()
