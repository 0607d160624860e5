"""Our Blosc2 and Blosc HDF5 filters writing and reading a 4000x4000 float64 array in 500x500
chunks through HDF5's pipeline, against the compression libraries doing the same work on
the same chunks, one thread on every side:
- Blosc2 write: python-blosc2 building the same B2ND frames (same codec, level, shuffle,
  split and blocks) from the same chunks, each gathered from the array as HDF5 gathers it;
- Blosc2 read, through HDF5's pipeline and through the package's default read path (which
  decodes the stored chunks itself): python-blosc2 `decompress2` of the same stored chunks,
  read from the same file, each into its place in one new output as large as ours;
- Blosc: c-blosc's buffer calls on the same chunks (ctypes);
- Blosc2 write of many small chunks: the Blosc filter writing the same chunks through the
  same pipeline, where a fixed cost per chunk (a context, a thread start) shows;
- Blosc with 4 threads on chunks of 2 MiB: the filter's own callback compressing and
  decompressing them, against c-blosc's global calls with its own pool of 4 threads.
"""
import ctypes as C
import os
import tempfile

import numpy as np

from _common import interleaved, local, report, same  # first: the build check
import arborix.toolbelt as toolbelt  # noqa: E402
from arborix.array import CArray  # noqa: E402
from arborix.node import File  # noqa: E402
from makers_h5 import (H5P_DEFAULT, NATIVE, _libc, ax, cblosc, check, closing, h5, h5file,  # noqa: E402
                       make_carray, raw_chunk, read, write)

import blosc2  # noqa: E402  (after toolbelt: both use the same C-Blosc2 library)

SHAPE, CHUNK, LEVEL = (4000, 4000), (500, 500), 5
OFFSETS = [(i, j) for i in range(0, SHAPE[0], CHUNK[0]) for j in range(0, SHAPE[1], CHUNK[1])]


def chunks(data):
    for i, j in OFFSETS:
        yield data[i:i + CHUNK[0], j:j + CHUNK[1]]


class Ours:
    """Writes and reads through the HDF5 filter."""

    def __init__(self, path, data, complib, chunk=CHUNK):
        self.path, self.data, self.complib, self.chunk = path, data, complib, chunk

    def write(self):
        with h5file(self.path) as f:
            d = check(make_carray(f, None, self.chunk, complib=self.complib, compress=LEVEL, shuffle=1,
                                  type_id=NATIVE[self.data.dtype], shape=self.data.shape), "make")
            with closing(d, h5.H5Dclose):
                check(write(d, self.data), "write")

    def read(self):
        with h5file(self.path, "r") as f, closing(check(h5.H5Dopen2(f, b"data", H5P_DEFAULT), "open"),
                                                  h5.H5Dclose) as d:
            return read(d, self.data.dtype, self.data.shape)

    def stored(self):
        """{chunk offset: stored bytes}, with each chunk's address in the file."""
        h5.H5Dget_chunk_info_by_coord.argtypes = [C.c_int64, C.POINTER(C.c_uint64), C.POINTER(C.c_uint),
                                                   C.POINTER(C.c_uint64), C.POINTER(C.c_uint64)]
        out = {}
        with h5file(self.path, "r") as f, closing(check(h5.H5Dopen2(f, b"data", H5P_DEFAULT), "open"),
                                                  h5.H5Dclose) as d:
            for off in OFFSETS:
                mask, addr, size = C.c_uint(), C.c_uint64(), C.c_uint64()
                check(h5.H5Dget_chunk_info_by_coord(d, (C.c_uint64 * 2)(*off), C.byref(mask), C.byref(addr),
                                                    C.byref(size)), "chunk info")
                out[off] = (addr.value, raw_chunk(d, off)[1])
        return out


def blosc2_cparams(data):
    typesize = data.itemsize
    target = ax.compute_blosc2_blocksize(CHUNK[0] * CHUNK[1] * typesize, typesize, LEVEL, -1)
    blocks = (C.c_int32 * 2)()
    ax.compute_b2nd_block_shape(target, typesize, 2, (C.c_int32 * 2)(*CHUNK), blocks)
    cparams = blosc2.CParams(codec=blosc2.Codec.BLOSCLZ, clevel=LEVEL, typesize=typesize, nthreads=1,
                             filters=[blosc2.Filter.NOFILTER] * 5 + [blosc2.Filter.SHUFFLE],
                             splitmode=blosc2.SplitMode.FORWARD_COMPAT_SPLIT)
    return cparams, tuple(blocks)


def frame_chunk(frame):
    """(offset, bytes) of the one chunk of a Blosc2 frame, which follows its header."""
    header_len = int.from_bytes(frame[11:15], "big")
    cbytes = int.from_bytes(frame[header_len + 12:header_len + 16], "little")
    return header_len, frame[header_len:header_len + cbytes]


def rows_from_blocks(decoded, blocks):
    """A chunk decoded in its padded block layout, as the chunk's rows."""
    nb = [-(-c // b) for c, b in zip(CHUNK, blocks)]
    a = np.frombuffer(decoded, np.float64).reshape(nb[0], nb[1], blocks[0], blocks[1])
    return a.transpose(0, 2, 1, 3).reshape(nb[0] * blocks[0], nb[1] * blocks[1])[:CHUNK[0], :CHUNK[1]]


def bench_blosc2(tmp, data):
    ours = Ours(os.path.join(tmp, "blosc2.h5"), data, "blosc2")
    cparams, blocks = blosc2_cparams(data)
    dparams = blosc2.DParams(nthreads=1)

    def peer_write():
        # Each chunk gathered from the array, as HDF5 gathers it for the filter.
        return [blosc2.asarray(np.ascontiguousarray(c), chunks=CHUNK, blocks=blocks, cparams=cparams,
                               dparams=dparams).to_cframe() for c in chunks(data)]

    r = interleaved({"ours": local(ours.write), "python-blosc2": local(peer_write)})
    stored = ours.stored()
    frames = r["python-blosc2"][1]
    # The same chunks inside the frames, byte for byte.
    same("Blosc2 write", [frame_chunk(stored[off][1])[1] for off in OFFSETS], [frame_chunk(f)[1] for f in frames])
    report("Blosc2 filter write vs python-blosc2 building the same B2ND frames", r["ours"][0],
           r["python-blosc2"][0], "python-blosc2", 1.05)

    # The stored chunks, where they lie in the file.
    where = []
    for off in OFFSETS:
        addr, frame = stored[off]
        at, chunk = frame_chunk(frame)
        where.append((addr + at, len(chunk)))
    padded = blosc2.decompress2(frame_chunk(stored[OFFSETS[0]][1])[1]).__len__()
    fd = os.open(ours.path, os.O_RDONLY)

    def peer_read():
        out = np.empty(len(where) * padded, np.uint8)
        for k, (addr, n) in enumerate(where):
            blosc2.decompress2(os.pread(fd, n, addr), dst=out[k * padded:(k + 1) * padded])
        return out

    os.environ.pop("BLOSC2_FILTER", None)  # the default path: chunks decoded directly
    try:
        with File(ours.path, "r") as f:
            c = CArray(f.root, "data")
            r = interleaved({"ours": local(ours.read), "default": local(lambda: c[...]),
                             "python-blosc2": local(peer_read)})
    finally:
        os.close(fd)
    decoded = r["python-blosc2"][1]
    theirs = np.empty(SHAPE)
    for k, (i, j) in enumerate(OFFSETS):
        theirs[i:i + CHUNK[0], j:j + CHUNK[1]] = rows_from_blocks(decoded[k * padded:(k + 1) * padded], blocks)
    same("Blosc2 read", r["ours"][1], theirs)
    same("Blosc2 read", r["ours"][1], data)
    same("Blosc2 read", r["default"][1], data)
    # HDF5 1.10 copies each chunk the filter hands back once more, about a quarter of the
    # peer's time: the pipeline's goal leaves room for it, the default path's does not.
    report("Blosc2 filter read through the pipeline vs python-blosc2 decompress2 of the same chunks",
           r["ours"][0], r["python-blosc2"][0], "python-blosc2", 1.3)
    report("Blosc2 read through the default path vs python-blosc2 decompress2 of the same chunks",
           r["default"][0], r["python-blosc2"][0], "python-blosc2", 1.15)


def bench_blosc(tmp, data):
    ours = Ours(os.path.join(tmp, "blosc.h5"), data, "blosc")
    cblosc.blosc_compress.argtypes = [C.c_int, C.c_int, C.c_size_t, C.c_size_t, C.c_void_p, C.c_void_p,
                                      C.c_size_t]
    cblosc.blosc_decompress.argtypes = [C.c_void_p, C.c_void_p, C.c_size_t]
    cblosc.blosc_set_compressor(b"blosclz")
    nbytes = CHUNK[0] * CHUNK[1] * data.itemsize

    def peer_write():
        frames = []
        for c in chunks(data):
            c = np.ascontiguousarray(c)
            dest = C.create_string_buffer(nbytes + 16)
            n = cblosc.blosc_compress(LEVEL, 1, data.itemsize, nbytes, c.ctypes.data, dest, nbytes + 16)
            frames.append(dest.raw[:n])
        return frames

    r = interleaved({"ours": local(ours.write), "c-blosc": local(peer_write)})
    frames = r["c-blosc"][1]
    report("Blosc filter write vs c-blosc compressing the same chunks", r["ours"][0], r["c-blosc"][0], "c-blosc")

    def peer_read():
        out = np.empty(SHAPE, dtype=data.dtype)
        tmp_chunk = np.empty(CHUNK, dtype=data.dtype)
        for c, frame in zip(chunks(out), frames):
            cblosc.blosc_decompress(frame, tmp_chunk.ctypes.data, nbytes)
            c[...] = tmp_chunk
        return out

    r = interleaved({"ours": local(ours.read), "c-blosc": local(peer_read)})
    same("Blosc read", r["ours"][1], r["c-blosc"][1])
    report("Blosc filter read vs c-blosc decompressing the same chunks", r["ours"][0], r["c-blosc"][0], "c-blosc")


SMALL_SHAPE, SMALL_CHUNK = (2000, 256), (4, 256)  # 500 chunks of 8 KiB


def bench_small_chunks(tmp, data):
    data = np.ascontiguousarray(data[:SMALL_SHAPE[0], :SMALL_SHAPE[1]])
    b2 = Ours(os.path.join(tmp, "small2.h5"), data, "blosc2", SMALL_CHUNK)
    b1 = Ours(os.path.join(tmp, "small1.h5"), data, "blosc", SMALL_CHUNK)
    r = interleaved({"ours": local(b2.write), "blosc": local(b1.write)})
    same("Blosc2 small-chunk write", b2.read(), data)
    same("Blosc small-chunk write", b1.read(), data)
    # Blosc2 frames carry a header, a chunk index and a trailer that Blosc buffers do not.
    report(f"Blosc2 filter write of {len(range(0, SMALL_SHAPE[0], SMALL_CHUNK[0]))} chunks of "
           f"{SMALL_CHUNK[0] * SMALL_CHUNK[1] * 8 // 1024} KiB vs the Blosc filter writing them", r["ours"][0],
           r["blosc"][0], "Blosc filter", 2.0)


BIG_SHAPE, BIG_CHUNK, THREADS = (2048, 4096), (256, 1024), 4  # 32 chunks of 2 MiB of float64
REVERSE = 0x100


def bench_blosc_threads(data):
    """The filter's callback on each chunk, as HDF5 calls it (a malloc'ed buffer it replaces),
    against c-blosc's global calls; both sides gather each chunk from the array and put each
    decoded chunk in its place."""
    nbytes = BIG_CHUNK[0] * BIG_CHUNK[1] * data.itemsize
    offsets = [(i, j) for i in range(0, BIG_SHAPE[0], BIG_CHUNK[0]) for j in range(0, BIG_SHAPE[1], BIG_CHUNK[1])]
    parts = lambda a: (a[i:i + BIG_CHUNK[0], j:j + BIG_CHUNK[1]] for i, j in offsets)  # noqa: E731
    cd = (C.c_uint * 6)(2, 2, data.itemsize, nbytes, LEVEL, 1)
    cblosc.blosc_compress.argtypes = [C.c_int, C.c_int, C.c_size_t, C.c_size_t, C.c_void_p, C.c_void_p,
                                      C.c_size_t]
    cblosc.blosc_decompress.argtypes = [C.c_void_p, C.c_void_p, C.c_size_t]
    toolbelt.set_blosc_max_threads(THREADS)
    cblosc.blosc_set_nthreads(THREADS)
    cblosc.blosc_set_compressor(b"blosclz")

    def call(flags, buf, n):
        buf = C.c_void_p(buf)
        size = C.c_size_t(n)
        got = ax.blosc_filter(flags, 6, cd, n, C.byref(size), C.byref(buf))
        return buf, got

    def as_array(buf, n, dtype, shape):
        return np.frombuffer((C.c_char * n).from_address(buf), dtype).reshape(shape)

    def ours_compress():
        out = []
        for c in parts(data):
            buf = _libc.malloc(nbytes)
            as_array(buf, nbytes, data.dtype, BIG_CHUNK)[...] = c  # HDF5 gathers the chunk so
            buf, n = call(0, buf, nbytes)
            out.append(C.string_at(buf, n))
            _libc.free(buf)
        return out

    def peer_compress():
        out = []
        for c in parts(data):
            c = np.ascontiguousarray(c)
            dest = np.empty(nbytes + 16, np.uint8)
            n = cblosc.blosc_compress(LEVEL, 1, data.itemsize, nbytes, c.ctypes.data, dest.ctypes.data, nbytes + 16)
            out.append(dest[:n].tobytes())
        return out

    r = interleaved({"ours": local(ours_compress), "c-blosc": local(peer_compress)})
    ours, theirs = r["ours"][1], r["c-blosc"][1]
    # The same blocks (header bytes 8-11), and both read back to the data.
    same("Blosc 4-thread compression", [c[8:12] for c in ours], [c[8:12] for c in theirs])
    report(f"Blosc filter compressing {len(offsets)} chunks of 2 MiB with {THREADS} threads vs c-blosc's "
           f"global blosc_compress", r["ours"][0], r["c-blosc"][0], "c-blosc", 1.15)

    def ours_decompress():
        out = np.empty(BIG_SHAPE, dtype=data.dtype)
        for c, chunk in zip(parts(out), theirs):
            buf = _libc.malloc(len(chunk))
            C.memmove(buf, chunk, len(chunk))
            buf, n = call(REVERSE, buf, len(chunk))
            c[...] = as_array(buf.value, n, data.dtype, BIG_CHUNK)
            _libc.free(buf)
        return out

    def peer_decompress():
        out = np.empty(BIG_SHAPE, dtype=data.dtype)
        for c, chunk in zip(parts(out), theirs):
            tmp_chunk = np.empty(BIG_CHUNK, dtype=data.dtype)
            cblosc.blosc_decompress(chunk, tmp_chunk.ctypes.data, nbytes)
            c[...] = tmp_chunk
        return out

    r = interleaved({"ours": local(ours_decompress), "c-blosc": local(peer_decompress)})
    same("Blosc 4-thread decompression", r["ours"][1], r["c-blosc"][1])
    same("Blosc 4-thread decompression", r["ours"][1], data)
    report(f"Blosc filter decompressing {len(offsets)} chunks of 2 MiB with {THREADS} threads vs c-blosc's "
           f"global blosc_decompress", r["ours"][0], r["c-blosc"][0], "c-blosc", 1.15)
    toolbelt.set_blosc_max_threads(1)
    cblosc.blosc_set_nthreads(1)


def main():
    x = np.linspace(0, 20, SHAPE[1])
    data = np.round(np.sin(x)[None, :] * np.cos(x[:SHAPE[0]])[:, None] * 1000) / 8
    toolbelt.set_blosc_max_threads(1)
    blosc2.set_nthreads(1)
    print(f"{SHAPE[0]}x{SHAPE[1]} float64, {CHUNK[0]}x{CHUNK[1]} chunks, level {LEVEL}, shuffle, BloscLZ, "
          f"one thread")
    with tempfile.TemporaryDirectory() as tmp:
        bench_blosc2(tmp, data)
        bench_blosc(tmp, data)
        bench_small_chunks(tmp, data)
    x = np.linspace(0, 20, BIG_SHAPE[1])
    bench_blosc_threads(np.round(np.sin(x)[None, :] * np.cos(x[:BIG_SHAPE[0]])[:, None] * 1000) / 8)


if __name__ == "__main__":
    main()
