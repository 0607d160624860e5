"""Chunks rewritten in place. HDF5 1.10 rewrites a chunk of unchanged size where it lies and
keeps the filter mask it was stored with: a compressed chunk of exactly the size of one stored
unfiltered before (or the reverse) would be read back through the wrong filters. So no filter
hands back a chunk of its input's size, and direct chunk writes leave the mask they give.

The data that compresses to exactly its own size is found with the codecs' own libraries
(c-blosc, bzip2, LZO through ctypes or Python's bz2), independently of the filters."""
import bz2
import ctypes as C
import ctypes.util

import numpy as np
import pytest

from arborix.array import CArray, EArray, Filters
from arborix.atom import ComplexAtom, IntAtom, UIntAtom
from arborix.node import File
from makers_h5 import ax, blosc_decode, call_filter, cblosc
from peers import h5py_raw_chunks, run_peer

cblosc.blosc_compress.argtypes = [C.c_int, C.c_int, C.c_size_t, C.c_size_t, C.c_void_p, C.c_void_p, C.c_size_t]
_lzo = C.CDLL(ctypes.util.find_library("lzo2"))
_lzo.lzo1x_1_compress.argtypes = [C.c_char_p, C.c_size_t, C.c_void_p, C.POINTER(C.c_size_t), C.c_void_p]
ax.ax_blosc2_plain_frame.restype = C.c_int64
ax.ax_blosc2_plain_frame.argtypes = [C.c_uint8, C.c_uint8, C.c_int32, C.c_uint8, C.c_void_p, C.c_size_t,
                                     C.POINTER(C.c_void_p)]
_libc = C.CDLL(None)
_libc.free.argtypes = [C.c_void_p]


def blosc_size(data):
    """Bytes c-blosc gives `data` as filter 32001 compresses it (level 5, byte shuffle,
    BloscLZ, the item size), with room for any result."""
    raw = data.tobytes()
    out = C.create_string_buffer(len(raw) + 64)
    cblosc.blosc_set_compressor(b"blosclz")
    return cblosc.blosc_compress(5, 1, data.dtype.itemsize, len(raw), raw, out, len(raw) + 64)


def lzo_size(raw):
    out = C.create_string_buffer(len(raw) + len(raw) // 8 + 131)
    n = C.c_size_t(len(out))
    work = C.create_string_buffer(1 << 18)
    assert _lzo.lzo1x_1_compress(raw, len(raw), out, C.byref(n), work) == 0
    return n.value


def mixed_bytes(n, seed):
    """Random bytes followed by zeros: compresses to about the share of random bytes."""
    rng = np.random.default_rng(seed)
    r = int(rng.integers(n // 2, n))
    return np.concatenate([rng.integers(0, 256, r, dtype=np.uint8), np.zeros(n - r, np.uint8)])


def repeated_runs(n, seed):
    """Random bytes with some 4-byte runs copied from elsewhere in them: LZO shrinks each
    copy by a little."""
    rng = np.random.default_rng(seed)
    data = rng.integers(0, 256, n, dtype=np.uint8)
    for p in rng.integers(0, n - 1100, int(rng.integers(0, n // 10))):
        data[p:p + 4] = data[p + 1000:p + 1004]
    return data


def complex_items(seed):
    """204 complex128 of 57-bit integers: Blosc shrinks them by about the unused bits."""
    return np.random.default_rng(seed).integers(0, 2**57, 408, dtype="<u8").view("<c16")


def equal_size(make, size_of, seeds=range(5000), also=lambda d: True):
    for seed in seeds:
        data = make(seed)
        if size_of(data) == data.nbytes and also(data):
            return data
    pytest.fail("no data compresses to its own size")


# The one-chunk arrays of each filter: (filters, atom, data that compresses to its own size,
# data that does not compress at all).
CASES = {
    "blosc": lambda: (Filters(5, "blosc", 1), ComplexAtom(16),
                      equal_size(complex_items, blosc_size),
                      np.random.default_rng(1).integers(0, 2**64, 408, dtype="<u8").view("<c16")),
    "bzip2": lambda: (Filters(9, "bzip2", 0), UIntAtom(1),
                      equal_size(lambda s: mixed_bytes(4096, s), lambda d: len(bz2.compress(d.tobytes(), 9))),
                      np.random.default_rng(1).integers(0, 256, 4096, dtype=np.uint8)),
    "lzo": lambda: (Filters(5, "lzo", 0), UIntAtom(1),
                    equal_size(lambda s: repeated_runs(4096, s), lambda d: lzo_size(d.tobytes())),
                    np.random.default_rng(1).integers(0, 256, 4096, dtype=np.uint8)),
}


def peer_chunk(path, decode):
    """(mask, decoded values) of the one chunk of /c as h5py reads it: the raw bytes when the
    mask says the filter was skipped, else the bytes the codec's own library decodes."""
    (mask, raw), = h5py_raw_chunks(path, "c").values()
    return mask, raw if mask & 1 else decode(raw)


def lzo_decode(raw):
    pytest.fail("LZO stored a chunk that does not shrink")


DECODE = {"blosc": lambda raw: blosc_decode(raw)[0], "bzip2": bz2.decompress, "lzo": lzo_decode}


@pytest.mark.parametrize("name", list(CASES))
def test_chunk_compressing_to_its_own_size_over_an_unfiltered_one(h5path, name):
    filters, atom, same, other = CASES[name]()
    origin = np.zeros(1, np.uint64)
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", atom, same.shape, chunkshape=same.shape, filters=filters)
        c._g_write_chunk(origin, other.view(np.uint8).copy(), 1)  # stored unfiltered
    with File(str(h5path), "a") as f:
        c = CArray(f.root, "c")
        c[:] = same
        np.testing.assert_array_equal(c[:], same)
    with File(str(h5path), "r") as f:
        np.testing.assert_array_equal(CArray(f.root, "c")[:], same)
    mask, values = peer_chunk(h5path, DECODE[name])
    assert values == same.tobytes()


def test_blosc_chunk_written_twice_in_one_session(h5path):
    # Blosc cannot shrink the first data, so HDF5 stores it unfiltered, with the filter's bit
    # in the chunk's mask; the second compresses to exactly its own size.
    filters, atom, same, incompressible = CASES["blosc"]()
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", atom, same.shape, chunkshape=same.shape, filters=filters)
        c[:] = incompressible
        f.flush()  # the chunk reaches the file, not only HDF5's chunk cache
        c[:] = same
        np.testing.assert_array_equal(c[:], same)
    with File(str(h5path), "r") as f:
        np.testing.assert_array_equal(CArray(f.root, "c")[:], same)
    assert peer_chunk(h5path, DECODE["blosc"])[1] == same.tobytes()


def test_earray_appends_meet_the_same_chunk(h5path):
    # The first append leaves the chunk's tail zero and Blosc cannot shrink it; the second
    # completes it, and the whole compresses to exactly its own size.
    def tail_incompressible(d):
        z = d.copy()
        z[191:] = 0
        return blosc_size(z) <= 0 or blosc_size(z) >= z.nbytes
    data = equal_size(complex_items, blosc_size, also=tail_incompressible)
    with File(str(h5path), "w") as f:
        e = EArray(f.root, "c", ComplexAtom(16), (0,), chunkshape=(204,), filters=Filters(5, "blosc", 1))
        e.append(data[:191])
        f.flush()
        e.append(data[191:])
        np.testing.assert_array_equal(e.read(), data)
    with File(str(h5path), "r") as f:
        np.testing.assert_array_equal(EArray(f.root, "c").read(), data)
    mask, values = peer_chunk(h5path, DECODE["blosc"])
    assert values == data.tobytes()


def _frame_of_zeros_len(shape):
    """The length of the frame filter 32026 made of a zero chunk before: it does not depend
    on the chunk's size, whose fields in the frame have fixed widths."""
    cd = [1, 0, 1, int(np.prod(shape)), 5, 1, 0] + ([len(shape), *shape] if len(shape) > 1 else [])
    out, _, _ = call_filter(ax.blosc2_filter_function, 0, cd, bytes(int(np.prod(shape))))
    return len(out), cd


@pytest.mark.parametrize("rank", [1, 2])
def test_blosc2_frame_never_has_the_chunks_size(rank):
    n, _ = _frame_of_zeros_len((1, 300) if rank == 2 else (300,))
    shape = (1, n) if rank == 2 else (n,)
    cd = [1, 0, 1, n, 5, 1, 0] + ([2, 1, n] if rank == 2 else [])
    out, _, _ = call_filter(ax.blosc2_filter_function, 0, cd, bytes(n))
    assert out is not None and len(out) != n
    back, _, _ = call_filter(ax.blosc2_filter_function, 0x100, cd, out)
    assert back == bytes(n)
    # The frames that the table's direct chunk writes make follow the same rule.
    frame = C.c_void_p()
    length = ax.ax_blosc2_plain_frame(0, 5, 1, 1, bytes(n), n, C.byref(frame))
    _libc.free(frame)
    assert length > 0 and length != n, shape


@pytest.mark.parametrize("rank", [1, 2])
def test_blosc2_zero_chunk_over_an_unfiltered_one(h5path, rank):
    n, _ = _frame_of_zeros_len((1, 300) if rank == 2 else (300,))
    shape = (1, n) if rank == 2 else (n,)
    data = np.arange(n, dtype=np.uint8).reshape(shape)
    origin = np.zeros(rank, np.uint64)
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", UIntAtom(1), shape, chunkshape=shape, filters=Filters(5, "blosc2", 1))
        c._g_write_chunk(origin, data.reshape(-1).copy(), 1)  # unfiltered, n bytes
    with File(str(h5path), "a") as f:
        c = CArray(f.root, "c")
        c[...] = np.zeros(shape, np.uint8)
    with File(str(h5path), "r") as f:
        c = CArray(f.root, "c")
        np.testing.assert_array_equal(c[...], np.zeros(shape, np.uint8))
        assert c._g_chunk_info(origin)[0] == 0
    (mask, raw), = h5py_raw_chunks(h5path, "c").values()
    assert mask == 0 and len(raw) != n


def _zero_frame(n):
    """A plain Blosc2 frame of n zero bytes as python-blosc2 writes it: its length does not
    depend on n."""
    import blosc2
    return np.frombuffer(blosc2.SChunk(chunksize=n, data=bytes(n), cparams={"typesize": 1, "nthreads": 1})
                         .to_cframe(), np.uint8)


@pytest.mark.parametrize("first_mask", [1, 0])
def test_direct_writes_of_the_same_size_record_their_mask(h5path, first_mask):
    n = len(_zero_frame(300))
    frame = _zero_frame(n)  # a chunk of n bytes: stored raw or as this frame, it has the same size
    assert len(frame) == n
    data = (np.arange(n) % 251).astype(np.uint8)
    first, second = ((data, 1), (frame, 0)) if first_mask else ((frame, 0), (data, 1))
    origin = np.zeros(1, np.uint64)
    with File(str(h5path), "w") as f:
        c = CArray(f.root, "c", UIntAtom(1), (n,), chunkshape=(n,), filters=Filters(5, "blosc2", 1))
        c._g_write_chunk(origin, first[0].copy(), first[1])
    with File(str(h5path), "a") as f:
        CArray(f.root, "c")._g_write_chunk(origin, second[0].copy(), second[1])
    want = np.zeros(n, np.uint8) if second[1] == 0 else data
    with File(str(h5path), "r") as f:
        c = CArray(f.root, "c")
        assert c._g_chunk_info(origin)[0] == second[1]
        np.testing.assert_array_equal(c[:], want)
    (mask, raw), = h5py_raw_chunks(h5path, "c").values()
    assert (mask, raw) == (second[1], second[0].tobytes())


# --- direct chunk writes read in the same session ------------------------------------------
# HDF5 1.10 keeps what it found of the chunk it looked up last, filter mask included, and a
# direct chunk write leaves there the mask the chunk had before (none for a new chunk): the
# reads and partial writes that follow in the session would decode the new bytes with the
# old mask.
SESSION_FILTERS = {"blosc": ((4096,), "blosc"), "blosc2": ((4096,), "blosc2"), "b2nd": ((64, 64), "blosc2")}


def _stored_frame(path, shape, lib, data):
    """The bytes the filter stores for `data`, one chunk of `shape`."""
    with File(str(path), "w") as f:
        c = CArray(f.root, "c", UIntAtom(1), shape, chunkshape=shape, filters=Filters(5, lib, 1))
        c[...] = data
        assert c._g_chunk_info(np.zeros(len(shape), np.uint64))[0] == 0
        return c._g_read_chunk(np.zeros(len(shape), np.uint64), None).copy()


@pytest.mark.parametrize("order", ["frame_over_unfiltered", "unfiltered_over_frame", "unfiltered_new"])
@pytest.mark.parametrize("name", list(SESSION_FILTERS))
def test_direct_write_read_in_the_same_session(tmp_path, name, order):
    shape, lib = SESSION_FILTERS[name]
    origin = np.zeros(len(shape), np.uint64)
    noise = np.random.default_rng(3).integers(0, 256, shape, dtype=np.uint8)
    smooth = (np.arange(noise.size) % 7).astype(np.uint8).reshape(shape)
    frame = _stored_frame(tmp_path / "frame.h5", shape, lib, smooth)
    stored = {"frame": (frame, 0, smooth), "unfiltered": (noise.reshape(-1).copy(), 1, noise)}
    first, second = {"frame_over_unfiltered": ("unfiltered", "frame"),
                     "unfiltered_over_frame": ("frame", "unfiltered"),
                     "unfiltered_new": (None, "unfiltered")}[order]
    path = str(tmp_path / "c.h5")
    with File(path, "w") as f:
        c = CArray(f.root, "c", UIntAtom(1), shape, chunkshape=shape, filters=Filters(5, lib, 1))
        if first:
            c._g_write_chunk(origin, stored[first][0], stored[first][1])
    with File(path, "a") as f:
        c = CArray(f.root, "c")
        raw, mask, want = stored[second]
        c._g_write_chunk(origin, raw, mask)
        np.testing.assert_array_equal(c[...], want)
        # A partial write reads the chunk back through HDF5 and stores it whole again.
        want = want.copy()
        want[(0,) * len(shape)] = 200
        c[(0,) * len(shape)] = 200
        np.testing.assert_array_equal(c[...], want)
    with File(path, "r") as f:
        np.testing.assert_array_equal(CArray(f.root, "c")[...], want)


# Datasets of every chunk index HDF5 1.10 writes: (format, shape, maximum shape).
INDEXES = {
    "v1_btree": ("earliest", (128, 64), (128, 64)),
    "single_chunk": ("v110", (64, 64), (64, 64)),
    "fixed_array": ("v110", (128, 64), (128, 64)),
    "fixed_array_past_extent": ("v110", (64, 64), (128, 64)),
    "extensible_array": ("v110", (128, 64), (None, 64)),
    "v2_btree": ("v110", (64, 128), (None, None)),
}


@pytest.mark.parametrize("index", list(INDEXES))
def test_direct_writes_read_in_the_same_session_under_every_chunk_index(tmp_path, index):
    libver, shape, maxshape = INDEXES[index]
    chunk = (64, 64)
    path = str(tmp_path / "c.h5")
    run_peer("""
        import h5py
        with h5py.File(args["path"], "w", libver=(args["libver"], "v110")) as f:
            f.create_dataset("c", args["shape"], "u1", chunks=(64, 64), maxshape=args["maxshape"],
                             compression=32026, compression_opts=(1, 0, 1, 4096, 5, 1, 0, 2, 64, 64),
                             allow_unknown_filter=True)
    """, path=path, libver=libver, shape=shape, maxshape=maxshape)
    noise = np.random.default_rng(4).integers(0, 256, chunk, dtype=np.uint8)
    smooth = (np.arange(noise.size) % 7).astype(np.uint8).reshape(chunk)
    frame = _stored_frame(tmp_path / "frame.h5", chunk, "blosc2", smooth)
    cls = CArray if maxshape == shape else EArray
    want = np.zeros(shape, np.uint8)
    with File(path, "a") as f:
        c = cls(f.root, "c")
        for corner in {(0, 0), (shape[0] - 64, shape[1] - 64)}:
            at = np.array(corner, np.uint64)
            box = (slice(corner[0], corner[0] + 64), slice(corner[1], corner[1] + 64))
            for raw, mask, values in [(noise.reshape(-1).copy(), 1, noise), (frame, 0, smooth)]:
                c._g_write_chunk(at, raw, mask)
                want[box] = values
                np.testing.assert_array_equal(c[...], want, err_msg=f"{corner} {mask}")
            c[corner] = want[corner] = 200
            np.testing.assert_array_equal(c[...], want)
    with File(path, "r") as f:
        np.testing.assert_array_equal(cls(f.root, "c")[...], want)
