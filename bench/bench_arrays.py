"""Array reads and appends against peers doing the same work on the same data.

A 4000x4000 float64 array in 500x500 chunks:
- compressed with Blosc2 (B2ND chunks): 1000 random 64x64 windows read through the direct
  B2ND path, against python-blosc2 slicing its own B2ND file made with the same chunks,
  blocks, codec, level, shuffle and split (one thread on every side), and against our own
  HDF5 filter pipeline (BLOSC2_FILTER=1);
- uncompressed: the whole array, the same windows, and appends of 100-row blocks, against
  h5py on the same file layout;
- zlib-compressed: 300 random 64x64 windows of a 1000x2000 float64 array in 100x200 chunks,
  the file opened afresh for each round on both sides, each with its default chunk cache
  (the stand-in's file parameters against h5py's own): windows span chunks, so what the
  cache keeps decides how often a chunk is decompressed again; and 2000 such windows of a
  1000x1000 array in 16x32 chunks (4 KiB each, some 2000 of them: the cache's slots, not its
  bytes, bound how many it keeps);
- tiny reads (one row of a small array) of 100 files open at once, read in turn, against h5py
  doing the same: what a read costs must not grow with the number of files open;
- whole reads of a 16000x16 float64 array in 16,000 one-row chunks (more than the places of
  chunks a dataset keeps), with Blosc2 (B2ND chunks) against our own HDF5 filter pipeline,
  and uncompressed against h5py on the same file layout: finding each chunk must not cost
  more as the chunks grow in number;
- the same Blosc2 chunks read raw one by one (_g_read_chunk), against h5py's read_direct_chunk
  of each: what one call costs over the chunk it reads.
"""
import hashlib
import os
import shutil
import tempfile

import numpy as np

from _common import Peer, interleaved, local, report, same  # first: the build check
from arborix import toolbelt  # noqa: E402
from arborix.array import CArray, EArray, Filters  # noqa: E402
from arborix.atom import FloatAtom  # noqa: E402
from arborix.node import File  # noqa: E402
from peers import h5py_raw_chunks  # noqa: E402

import blosc2  # noqa: E402  (after the package: both use the same C-Blosc2 library)

N, CHUNK = 4000, 500
SMALL, NSMALL = 64, 1000
APPEND_ROWS, APPEND_BLOCKS = 100, 40
NFILES, TINY_ROUNDS = 100, 20
NROW_CHUNKS, ROW_WIDTH = 16_000, 16
ZSHAPE, ZCHUNK, NZWIN = (1000, 2000), (100, 200), 300
ZSMALL_SHAPE, ZSMALL_CHUNK, NZSMALL = (1000, 1000), (16, 32), 2000


def digest(arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def read_windows(arr, wins):
    return [arr[r:r + SMALL, c:c + SMALL] for r, c in wins]


def with_env(value, fn):
    def run():
        os.environ["BLOSC2_FILTER"] = value
        try:
            return fn()
        finally:
            del os.environ["BLOSC2_FILTER"]
    return run


def peer_array(comp, path, data):
    """python-blosc2's own B2ND file of `data` with the parameters of our stored chunks."""
    frame = next(iter(h5py_raw_chunks(comp, "c").values()))[1]
    ref = blosc2.ndarray_from_cframe(frame, copy=True)
    cp = ref.schunk.cparams
    cparams = blosc2.CParams(codec=cp.codec, clevel=cp.clevel, typesize=cp.typesize, nthreads=1,
                             filters=cp.filters, filters_meta=cp.filters_meta, splitmode=cp.splitmode)
    blosc2.asarray(data, chunks=(CHUNK, CHUNK), blocks=ref.blocks, urlpath=path, mode="w",
                   cparams=cparams, dparams=blosc2.DParams(nthreads=1))
    nd = blosc2.open(path, mode="r", dparams=blosc2.DParams(nthreads=1))
    got = nd.schunk.cparams
    assert (nd.chunks, nd.blocks, got.codec, got.clevel, got.filters, got.splitmode, got.blocksize) == \
        ((CHUNK, CHUNK), ref.blocks, cp.codec, cp.clevel, cp.filters, cp.splitmode, cp.blocksize), \
        "python-blosc2's file does not have our chunks' parameters"
    return nd, f"{cp.codec.name} level {cp.clevel}, {cp.filters[-1].name}, blocks {ref.blocks}"


PEER = """
import hashlib, h5py, numpy as np
S, N, CHUNK = args["SMALL"], args["N"], args["CHUNK"]
f = h5py.File(args["plain"], "r")
d = f["c"]
last = {}
def digest(arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()
def whole():
    last["whole"] = [d[...]]
def windows():
    last["windows"] = [d[r:r + S, c:c + S] for r, c in args["wins"]]
def appends(path):
    block = args["block"]
    with h5py.File(path, "w") as g:
        e = g.create_dataset("e", shape=(0, N), maxshape=(None, N), chunks=(CHUNK, CHUNK), dtype="f8")
        for _ in range(args["APPEND_BLOCKS"]):
            n = e.shape[0]
            e.resize(n + len(block), axis=0)
            e[n:n + len(block)] = block
    last["appends"] = path
rows_file = h5py.File(args["rows"], "r")
def row_chunks():
    last["row_chunks"] = [rows_file["c"][...]]
def zlib_windows(name, path, wins):
    with h5py.File(path, "r") as z:  # h5py's default chunk cache
        zd = z["c"]
        last[name] = [zd[r:r + S, c:c + S] for r, c in wins]
raw_file = h5py.File(args["raw"], "r")
def raw_chunks():
    d = raw_file["c"]
    last["raw_chunks"] = [np.frombuffer(d.id.read_direct_chunk((i, 0))[1], np.uint8) for i in range(d.shape[0])]
tiny_files = [h5py.File(p, "r") for p in args["tiny"]]
tiny_arrays = [t["x"] for t in tiny_files]
def tiny():
    last["tiny"] = [a[3] for _ in range(args["TINY_ROUNDS"]) for a in tiny_arrays]
def answer(name):
    if name == "tiny":
        return [float(v) for row in last[name] for v in row]
    if name == "appends":  # what the appends left in the file, read outside their time
        with h5py.File(last[name], "r") as g:
            return digest([g["e"][...]])
    return digest(last[name])
"""


def main():
    os.environ.pop("BLOSC2_FILTER", None)  # the direct path on, unless a side turns it off
    blosc2.set_nthreads(1)
    toolbelt.set_blosc_max_threads(1)
    tmp = tempfile.mkdtemp(prefix="bench_arrays_")
    comp, plain = os.path.join(tmp, "blosc2.h5"), os.path.join(tmp, "plain.h5")
    x = np.linspace(0, 40, N)
    data = np.round(np.sin(x)[:, None] * np.cos(x)[None, :] * 1000, 2)
    data += np.random.default_rng(0).integers(0, 4, size=data.shape) * 0.01
    rng = np.random.default_rng(1)
    wins = [(int(r), int(c)) for r, c in rng.integers(0, N - SMALL + 1, size=(NSMALL, 2))]
    with File(comp, "w") as f:
        CArray(f.root, "c", FloatAtom(8), (N, N), chunkshape=(CHUNK, CHUNK),
               filters=Filters(5, "blosc2", 1))[...] = data
    with File(plain, "w") as f:
        CArray(f.root, "c", FloatAtom(8), (N, N), chunkshape=(CHUNK, CHUNK))[...] = data
    nd, params = peer_array(comp, os.path.join(tmp, "peer.b2nd"), data)
    tiny_paths = [os.path.join(tmp, f"tiny{k}.h5") for k in range(NFILES)]
    for k, p in enumerate(tiny_paths):
        with File(p, "w") as f:
            CArray(f.root, "x", FloatAtom(8), (64, 8), chunkshape=(16, 8))[...] = k + np.zeros((64, 8))
    expected = digest(read_windows(data, wins))
    row_data = np.arange(NROW_CHUNKS * ROW_WIDTH, dtype="f8").reshape(NROW_CHUNKS, ROW_WIDTH) * 0.5
    rows_b2nd, rows_plain = os.path.join(tmp, "rows_b2nd.h5"), os.path.join(tmp, "rows_plain.h5")
    for path, filters in ((rows_b2nd, Filters(5, "blosc2", 1)), (rows_plain, None)):
        with File(path, "w") as f:
            c = CArray(f.root, "c", FloatAtom(8), row_data.shape, chunkshape=(1, ROW_WIDTH), filters=filters)
            c[...] = row_data

    # zlib arrays: (path, data, windows, chunk shape) by row name.
    zlib = {}
    for name, shape, chunk, nwin in (("zlib", ZSHAPE, ZCHUNK, NZWIN),
                                     ("zlib small", ZSMALL_SHAPE, ZSMALL_CHUNK, NZSMALL)):
        zpath = os.path.join(tmp, name.replace(" ", "_") + ".h5")
        zdata = data[:shape[0], :shape[1]]
        zwins = [(int(r), int(c)) for r, c in zip(rng.integers(0, shape[0] - SMALL + 1, nwin),
                                                  rng.integers(0, shape[1] - SMALL + 1, nwin))]
        with File(zpath, "w") as f:
            CArray(f.root, "c", FloatAtom(8), shape, chunkshape=chunk, filters=Filters(5, "zlib"))[...] = zdata
        zlib[name] = (zpath, zdata, zwins, chunk)

    def zlib_windows_ours(zpath, zwins):
        with File(zpath, "r") as f:  # the stand-in's default chunk cache
            return read_windows(CArray(f.root, "c"), zwins)

    print(f"{N}x{N} float64, {CHUNK}x{CHUNK} chunks; {NSMALL} random {SMALL}x{SMALL} windows; "
          f"Blosc2: {params}, one thread")
    with File(comp, "r") as f:
        c = CArray(f.root, "c")
        r = interleaved({"direct": local(lambda: read_windows(c, wins)),
                         "pipeline": with_env("1", local(lambda: read_windows(c, wins))),
                         "python-blosc2": local(lambda: read_windows(nd, wins))})
    for name, (_, got) in r.items():
        same(f"Blosc2 windows ({name})", digest(got), expected)
    report("B2ND windows, direct path vs python-blosc2 slicing its own file", r["direct"][0],
           r["python-blosc2"][0], "python-blosc2", 0.65)
    report("B2ND windows, direct path vs our HDF5 filter pipeline", r["direct"][0], r["pipeline"][0],
           "pipeline", (1 / 3, "3x faster or more"))
    with File(rows_b2nd, "r") as f:
        c = CArray(f.root, "c")
        r = interleaved({"direct": local(lambda: c[...]), "pipeline": with_env("1", local(lambda: c[...]))})
    for name, (_, got) in r.items():
        same(f"B2ND whole read of {NROW_CHUNKS} one-row chunks ({name})", got, row_data)
    report(f"B2ND whole read of {NROW_CHUNKS} one-row chunks, direct path vs our HDF5 filter pipeline",
           r["direct"][0], r["pipeline"][0], "pipeline", (1 / 3, "3x faster or more"))

    block = data[:APPEND_ROWS]
    with Peer(PEER, plain=plain, rows=rows_plain, raw=rows_b2nd, wins=wins, block=block, SMALL=SMALL, N=N,
              CHUNK=CHUNK, APPEND_BLOCKS=APPEND_BLOCKS, tiny=tiny_paths, TINY_ROUNDS=TINY_ROUNDS) as h5py_peer, \
            File(plain, "r") as f:
        c = CArray(f.root, "c")
        r = interleaved({"ours": local(lambda: c[...]), "h5py": h5py_peer.side("whole")})
        same("uncompressed whole read", digest([r["ours"][1]]), h5py_peer.call("answer", "whole")[1])
        report("uncompressed whole read vs h5py", r["ours"][0], r["h5py"][0], "h5py", 1.0)
        del r

        r = interleaved({"ours": local(lambda: read_windows(c, wins)), "h5py": h5py_peer.side("windows")})
        same("uncompressed windows", digest(r["ours"][1]), h5py_peer.call("answer", "windows")[1])
        report("uncompressed windows vs h5py", r["ours"][0], r["h5py"][0], "h5py", 1.0)

        for name, (zpath, zdata, zwins, chunk) in zlib.items():
            r = interleaved({"ours": local(lambda p=zpath, w=zwins: zlib_windows_ours(p, w)),
                             "h5py": h5py_peer.side("zlib_windows", name, zpath, zwins)})
            same("zlib windows", digest(r["ours"][1]), h5py_peer.call("answer", name)[1])
            same("zlib windows", digest(r["ours"][1]), digest(read_windows(zdata, zwins)))
            report(f"zlib windows ({len(zwins)} of {SMALL}x{SMALL}, {chunk[0]}x{chunk[1]} chunks), default chunk "
                   "caches, vs h5py", r["ours"][0], r["h5py"][0], "h5py", 1.0)

        with File(rows_plain, "r") as g:
            rc = CArray(g.root, "c")
            r = interleaved({"ours": local(lambda: rc[...]), "h5py": h5py_peer.side("row_chunks")})
            same("uncompressed one-row chunks", digest([r["ours"][1]]), h5py_peer.call("answer", "row_chunks")[1])
        report(f"uncompressed whole read of {NROW_CHUNKS} one-row chunks vs h5py", r["ours"][0], r["h5py"][0],
               "h5py", 1.0)

        with File(rows_b2nd, "r") as g:
            rc = CArray(g.root, "c")
            offsets = [np.array([i, 0], np.uint64) for i in range(NROW_CHUNKS)]
            r = interleaved({"ours": local(lambda: [rc._g_read_chunk(o, None) for o in offsets]),
                             "h5py": h5py_peer.side("raw_chunks")})
            same("raw chunks one by one", digest(r["ours"][1]), h5py_peer.call("answer", "raw_chunks")[1])
        report(f"{NROW_CHUNKS} Blosc2 chunks read raw one by one vs h5py's read_direct_chunk", r["ours"][0],
               r["h5py"][0], "h5py", 1.0)

        ours_path, theirs_path = os.path.join(tmp, "append.h5"), os.path.join(tmp, "append_h5py.h5")

        def append_ours():
            with File(ours_path, "w") as g:
                e = EArray(g.root, "e", FloatAtom(8), (0, N), chunkshape=(CHUNK, CHUNK))
                for _ in range(APPEND_BLOCKS):
                    e.append(block)

        r = interleaved({"ours": local(append_ours), "h5py": h5py_peer.side("appends", theirs_path)})
        with File(ours_path, "r") as g:
            same("appends", digest([EArray(g.root, "e")[...]]), h5py_peer.call("answer", "appends")[1])
        tiny_files = [File(p, "r") for p in tiny_paths]
        tiny_arrays = [CArray(t.root, "x") for t in tiny_files]
        t = interleaved({"ours": local(lambda: [a[3] for _ in range(TINY_ROUNDS) for a in tiny_arrays]),
                         "h5py": h5py_peer.side("tiny")})
        same("tiny reads", [float(v) for row in t["ours"][1] for v in row], h5py_peer.call("answer", "tiny")[1])
        for g in tiny_files:
            g.close()
    report(f"uncompressed appends ({APPEND_BLOCKS} x {APPEND_ROWS} rows) vs h5py", r["ours"][0], r["h5py"][0],
           "h5py", 1.0)
    # A read of one row is mostly the stand-in layer's indexing, in Python, where h5py's is
    # compiled: the goal is that the cost does not grow with the files open.
    report(f"tiny reads of {NFILES} open files in turn ({TINY_ROUNDS} rounds) vs h5py", t["ours"][0], t["h5py"][0],
           "h5py", (2.0, "as many files open costs no more per read"))
    shutil.rmtree(tmp, ignore_errors=True)

if __name__ == "__main__":
    main()
