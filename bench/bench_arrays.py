"""Array reads and appends, one run, as ratios against peers on the same data.

* A 4000x4000 float64 array in 500x500 chunks, compressed with Blosc2 (B2ND chunks):
  1000 random 64x64 windows and a few 2000x2000 windows, read through the direct B2ND path,
  through HDF5's filter pipeline (BLOSC2_FILTER=1), and by python-blosc2 slicing the same
  data as an NDArray with the same chunks and blocks (one thread everywhere).
* The same array uncompressed: the same windows, and appends of 100-row blocks, against
  h5py (run in a subprocess, so that its HDF5 library stays out of this process).
"""
import os
import tempfile

import blosc2
import numpy as np

from _common import best  # first: puts the package and the test helpers on the path
from arborix.array import CArray, EArray, Filters  # noqa: E402
from arborix.atom import FloatAtom  # noqa: E402
from arborix.node import File  # noqa: E402
from peers import h5py_raw_chunks, run_peer  # noqa: E402

N, CHUNK = 4000, 500
SMALL, NSMALL = 64, 1000
BIG, NBIG = 2000, 4
APPEND_ROWS, APPEND_BLOCKS = 100, 40


def windows(size, count, seed):
    rng = np.random.default_rng(seed)
    return [(int(r), int(c)) for r, c in rng.integers(0, N - size + 1, size=(count, 2))]


def read_windows(arr, wins, size):
    def run():
        for r, c in wins:
            arr[r:r + size, c:c + size]
    return run


def main():
    tmp = tempfile.mkdtemp(prefix="bench_arrays_")
    comp = os.path.join(tmp, "blosc2.h5")
    plain = os.path.join(tmp, "plain.h5")
    x = np.linspace(0, 40, N)
    data = np.round(np.sin(x)[:, None] * np.cos(x)[None, :] * 1000, 2)
    data += np.random.default_rng(0).integers(0, 4, size=data.shape) * 0.01
    small, big = windows(SMALL, NSMALL, 1), windows(BIG, NBIG, 2)

    with File(comp, "w") as f:
        CArray(f.root, "c", FloatAtom(8), (N, N), chunkshape=(CHUNK, CHUNK),
               filters=Filters(5, "blosc2", 1))[...] = data
    with File(plain, "w") as f:
        CArray(f.root, "c", FloatAtom(8), (N, N), chunkshape=(CHUNK, CHUNK))[...] = data

    # python-blosc2 on the same data, chunks and blocks, in memory.
    raw = next(iter(h5py_raw_chunks(comp, "c").values()))[1]
    blocks = blosc2.ndarray_from_cframe(raw).blocks
    blosc2.set_nthreads(1)
    nd = blosc2.asarray(data, chunks=(CHUNK, CHUNK), blocks=blocks,
                        cparams=blosc2.CParams(clevel=5, nthreads=1))
    ratio = nd.schunk.cratio

    results = {}
    with File(comp, "r") as f:
        c = CArray(f.root, "c")
        assert np.array_equal(c[100:164, 900:964], data[100:164, 900:964])
        for label, env in (("direct", "0"), ("pipeline", "1")):
            os.environ["BLOSC2_FILTER"] = env
            results[label, "small"] = best(read_windows(c, small, SMALL))
            results[label, "big"] = best(read_windows(c, big, BIG), 2)
        del os.environ["BLOSC2_FILTER"]
    results["blosc2", "small"] = best(read_windows(nd, small, SMALL))
    results["blosc2", "big"] = best(read_windows(nd, big, BIG), 2)

    with File(plain, "r") as f:
        c = CArray(f.root, "c")
        results["plain", "small"] = best(read_windows(c, small, SMALL))
        results["plain", "big"] = best(read_windows(c, big, BIG), 2)

    block = data[:APPEND_ROWS]

    def append_ours():
        path = os.path.join(tmp, "append.h5")
        with File(path, "w") as f:
            e = EArray(f.root, "e", FloatAtom(8), (0, N), chunkshape=(CHUNK, CHUNK))
            for _ in range(APPEND_BLOCKS):
                e.append(block)
    results["plain", "append"] = best(append_ours)

    peer = run_peer("""
        import time, h5py, numpy as np
        def best(fn, repeat):
            out = []
            for _ in range(repeat):
                t0 = time.perf_counter(); fn(); out.append(time.perf_counter() - t0)
            return min(out)
        result = {}
        with h5py.File(args["plain"], "r") as f:
            d = f["c"]
            def reads(wins, size):
                def run():
                    for r, c in wins:
                        d[r:r + size, c:c + size]
                return run
            def reads_direct(wins, size):
                def run():
                    for r, c in wins:
                        out = np.empty((size, size))
                        d.read_direct(out, np.s_[r:r + size, c:c + size])
                return run
            # The faster of h5py's two ways of reading a window.
            for kind, wins, size, rep in (("small", args["small"], args["SMALL"], 3),
                                          ("big", args["big"], args["BIG"], 2)):
                result[kind] = min(best(reads(wins, size), rep),
                                   best(reads_direct(wins, size), rep))
        block = args["block"]
        def appends():
            with h5py.File(args["tmp"] + "/append_h5py.h5", "w") as f:
                d = f.create_dataset("e", shape=(0, args["N"]), maxshape=(None, args["N"]),
                                     chunks=(args["CHUNK"], args["CHUNK"]), dtype="f8")
                for _ in range(args["APPEND_BLOCKS"]):
                    n = d.shape[0]
                    d.resize(n + len(block), axis=0)
                    d[n:n + len(block)] = block
        result["append"] = best(appends, 3)
    """, plain=plain, small=small, big=big, block=block, tmp=tmp, N=N, CHUNK=CHUNK,
                    SMALL=SMALL, BIG=BIG, APPEND_BLOCKS=APPEND_BLOCKS)

    print(f"Blosc2 4000x4000 float64, 500x500 chunks, blocks {blocks}, "
          f"compression ratio {ratio:.2f}")
    for kind, n, size in (("small", NSMALL, SMALL), ("big", NBIG, BIG)):
        d, p, b2 = results["direct", kind], results["pipeline", kind], results["blosc2", kind]
        print(f"  {n} windows {size}x{size}: direct {d * 1e3:8.1f} ms  pipeline {p * 1e3:8.1f} ms"
              f"  python-blosc2 {b2 * 1e3:8.1f} ms  | pipeline/direct {p / d:5.2f}x"
              f"  direct/python-blosc2 {d / b2:5.2f}x")
    print("Uncompressed, same data and chunks, against h5py:")
    for kind, what in (("small", f"{NSMALL} windows {SMALL}x{SMALL}"),
                       ("big", f"{NBIG} windows {BIG}x{BIG}"),
                       ("append", f"{APPEND_BLOCKS} appends of {APPEND_ROWS} rows")):
        ours, theirs = results["plain", kind], peer[kind]
        print(f"  {what:28s}: ours {ours * 1e3:8.1f} ms  h5py {theirs * 1e3:8.1f} ms"
              f"  ours/h5py {ours / theirs:5.2f}x")


if __name__ == "__main__":
    main()
