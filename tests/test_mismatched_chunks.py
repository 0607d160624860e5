"""Stored array chunks that do not match their dataset: frames of items of another size, of
another shape, shorter or longer than the chunk. Every read of such a chunk fails, by the
direct B2ND path and through HDF5's pipeline alike; none hands back bytes that were never
stored (table chunks: test_h5tb).

The frames are made by python-blosc2 and written raw by h5py in a subprocess, into datasets
whose pipeline holds filter 32026 with the client values its set-local step would store."""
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
        # read() reads by the extent, as a[...] does.
        for read in (lambda: a[...], lambda: a[2:5, 3:12], a.read):
            with pytest.raises(HDF5ExtError, match=r"returned errorcode -8\)"):
                read()
        with pytest.raises(HDF5ExtError, match=r"Problems reading the array data\."):
            a._read_array(0, 10, 1, np.empty((10, DATA.shape[1])))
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

