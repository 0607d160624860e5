"""Writes and reads a 4000x4000 float64 array in 500x500 chunks through our Blosc2 and Blosc
HDF5 filters, against the compression libraries' own interfaces doing the same work on the
same chunks: python-blosc2 making and reading the same B2ND frames (one thread each side),
and c-blosc's buffer calls (ctypes, one thread). One run; prints times and ratios."""
import ctypes as C
import os
import tempfile

import numpy as np

from _common import best  # first: puts the package and the test helpers on the path
import arborix.toolbelt as toolbelt  # noqa: E402
from makers_h5 import (H5P_DEFAULT, NATIVE, ax, cblosc, check, closing, h5, h5file,  # noqa: E402
                       make_carray, read, write)

import blosc2  # noqa: E402  (after toolbelt: both use the same C-Blosc2 library)

SHAPE, CHUNK, LEVEL, REPEAT = (4000, 4000), (500, 500), 5, 3


def chunks(data):
    for i in range(0, SHAPE[0], CHUNK[0]):
        for j in range(0, SHAPE[1], CHUNK[1]):
            yield data[i:i + CHUNK[0], j:j + CHUNK[1]]


def ours(path, data, complib):
    """(write seconds, read seconds, stored bytes) through the HDF5 filter."""
    state = {}

    def do_write():
        with h5file(path) as f:
            d = check(make_carray(f, None, CHUNK, complib=complib, compress=LEVEL, shuffle=1,
                                  type_id=NATIVE[data.dtype], shape=SHAPE), "make")
            with closing(d, h5.H5Dclose):
                check(write(d, data), "write")

    def do_read():
        with h5file(path, "r") as f, closing(check(h5.H5Dopen2(f, b"data", H5P_DEFAULT), "open"),
                                             h5.H5Dclose) as d:
            state["out"] = read(d, data.dtype, SHAPE)

    w = best(do_write, REPEAT)
    r = best(do_read, REPEAT)
    assert np.array_equal(state["out"], data)
    return w, r, os.path.getsize(path)


def peer_blosc2(data):
    """The same B2ND frames, made and read by python-blosc2."""
    typesize = data.itemsize
    target = ax.compute_blosc2_blocksize(CHUNK[0] * CHUNK[1] * typesize, typesize, LEVEL, -1)
    blocks = (C.c_int32 * 2)()
    ax.compute_b2nd_block_shape(target, typesize, 2, (C.c_int32 * 2)(*CHUNK), blocks)
    cparams = blosc2.CParams(codec=blosc2.Codec.BLOSCLZ, clevel=LEVEL, typesize=typesize, nthreads=1,
                             filters=[blosc2.Filter.NOFILTER] * 5 + [blosc2.Filter.SHUFFLE],
                             splitmode=blosc2.SplitMode.FORWARD_COMPAT_SPLIT)
    dparams = blosc2.DParams(nthreads=1)
    state = {}

    def do_write():
        state["frames"] = [blosc2.asarray(np.ascontiguousarray(c), chunks=CHUNK, blocks=tuple(blocks),
                                          cparams=cparams, dparams=dparams).to_cframe() for c in chunks(data)]

    def do_read():
        out = np.empty(SHAPE, dtype=data.dtype)
        for c, frame in zip(chunks(out), state["frames"]):
            c[...] = blosc2.ndarray_from_cframe(frame)[...]
        state["out"] = out

    w = best(do_write, REPEAT)
    r = best(do_read, REPEAT)
    assert np.array_equal(state["out"], data)
    return w, r, sum(len(f) for f in state["frames"])


def peer_blosc(data):
    """The same chunks through c-blosc's own buffer calls."""
    cblosc.blosc_compress.argtypes = [C.c_int, C.c_int, C.c_size_t, C.c_size_t, C.c_void_p, C.c_void_p,
                                      C.c_size_t]
    cblosc.blosc_decompress.argtypes = [C.c_void_p, C.c_void_p, C.c_size_t]
    cblosc.blosc_set_compressor(b"blosclz")
    nbytes = CHUNK[0] * CHUNK[1] * data.itemsize
    state = {}

    def do_write():
        frames = []
        for c in chunks(data):
            c = np.ascontiguousarray(c)
            dest = C.create_string_buffer(nbytes + 16)
            n = cblosc.blosc_compress(LEVEL, 1, data.itemsize, nbytes, c.ctypes.data, dest, nbytes + 16)
            frames.append(dest.raw[:n])
        state["frames"] = frames

    def do_read():
        out = np.empty(SHAPE, dtype=data.dtype)
        tmp = np.empty(CHUNK, dtype=data.dtype)
        for c, frame in zip(chunks(out), state["frames"]):
            cblosc.blosc_decompress(frame, tmp.ctypes.data, nbytes)
            c[...] = tmp
        state["out"] = out

    w = best(do_write, REPEAT)
    r = best(do_read, REPEAT)
    assert np.array_equal(state["out"], data)
    return w, r, sum(len(f) for f in state["frames"])


def main():
    x = np.linspace(0, 20, SHAPE[1])
    data = np.round(np.sin(x)[None, :] * np.cos(x[:SHAPE[0]])[:, None] * 1000) / 8
    toolbelt.set_blosc_max_threads(1)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.h5")
        # One untimed round of each first: the allocator settles how it serves chunk-sized
        # buffers during the first writes and reads of a process, whichever side runs first.
        ours(path, data, "blosc2")
        peer_blosc2(data)
        rows = [("Blosc2 (B2ND frames)", ours(path, data, "blosc2"), peer_blosc2(data), "python-blosc2"),
                ("Blosc", ours(path, data, "blosc"), peer_blosc(data), "c-blosc")]
    print(f"{SHAPE[0]}x{SHAPE[1]} float64, {CHUNK[0]}x{CHUNK[1]} chunks, level {LEVEL}, shuffle, one thread; "
          f"best of {REPEAT}")
    for name, (w, r, size), (pw, pr, psize), peer in rows:
        print(f"{name}: write {w:.3f}s vs {peer} {pw:.3f}s (ratio {w / pw:.2f}), "
              f"read {r:.3f}s vs {pr:.3f}s (ratio {r / pr:.2f}); "
              f"file {size / 1e6:.1f} MB vs frames {psize / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
