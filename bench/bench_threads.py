"""Whole reads of one Blosc2 array by 8 threads at once, against one thread reading alone.

A 2000x2000 float64 array in 250x250 chunks (B2ND frames, Blosc2), read whole through the
direct path by 8 threads at once:
- each thread through its own read-only File;
- all of them through one node object of one File.
Each is compared with one thread reading it alone: the speed-up is the 8 threads' throughput
over the one thread's (goal: at least 3 on 8 cores; the reads of one dataset share its lock,
decode apart and meet only in HDF5's own lock for a few lookups per chunk). Beside them, the
same for python-blosc2 decompressing the same stored chunks (one decoding thread each) in 8
threads that share nothing: what the machine and that binding give such threads; and 8
threads hashing as many bytes each (hashlib releases the interpreter lock): what the machine,
shared with whatever else runs on it, gives 8 threads at the time. Every side writes into
arrays each thread made once (the direct read `a[...]` makes, `_g_read_slice`, into the
thread's own array; python-blosc2 into a buffer of the thread's): arrays of fresh pages,
which the kernel zeroes first, would time the allocator and the memory's bandwidth instead,
and the side that came first after others freed theirs would pay for it.
"""
import hashlib
import os
import tempfile
import threading
import time

import numpy as np

from _common import REPEAT, interleaved, local, same  # first: the build check
from arborix.array import CArray, Filters  # noqa: E402
from arborix.atom import FloatAtom  # noqa: E402
from arborix.node import File  # noqa: E402
from peers import h5py_raw_chunks  # noqa: E402

import blosc2  # noqa: E402  (after the package: both use the same C-Blosc2 library)

N, CHUNK = 2000, 250
THREADS = 8
GOAL = 3.0


def at_once(reads):
    """(seconds, results) of the reads run together, one thread each, timed from the moment
    all are ready to start."""
    ready = threading.Barrier(len(reads) + 1)
    results = [None] * len(reads)

    def work(i):
        ready.wait()
        results[i] = reads[i]()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(reads))]
    for th in threads:
        th.start()
    ready.wait()
    t0 = time.perf_counter()
    for th in threads:
        th.join()
    return time.perf_counter() - t0, results


def speedup(what, one, many, peer, machine):
    """One line: the one thread's time, the 8 threads' time, their speed-up against the goal,
    and the peer's and the machine's beside it."""
    s = THREADS * one / many
    line = (f"{what}: 1 thread {one * 1e3:.1f} ms, {THREADS} threads {many * 1e3:.1f} ms, "
            f"speed-up {s:.2f}x  goal >= {GOAL:.1f}x: {'holds' if s >= GOAL else 'MISSED'}"
            f"  (python-blosc2 decompressing the same chunks: {peer:.2f}x; hashing: {machine:.2f}x)")
    print(line, flush=True)
    return s


def main():
    # Whole numbers below 1000: Blosc2 shrinks them to about a quarter, so a read is mostly
    # decoding.
    data = np.random.default_rng(3).integers(0, 1000, (N, N)).astype("f8")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.h5")
        with File(path, "w") as f:
            CArray(f.root, "a", FloatAtom(8), data.shape, chunkshape=(CHUNK, CHUNK),
                   filters=Filters(5, "blosc2", 1))[...] = data
        frames = [raw for _, raw in h5py_raw_chunks(path, "a").values()]
        files = [File(path, "r") for _ in range(THREADS)]
        own = [CArray(f.root, "a") for f in files]
        shared = own[0]
        for a in own:
            same("a whole read", a[...], data)
        start, stop, steps = np.zeros(2, "u8"), np.array(data.shape, "u8"), np.ones(2, "u8")
        outs = [np.zeros_like(data) for _ in range(THREADS)]  # each thread's, written through once

        def read_into(a, out):
            a._g_read_slice(start, stop, steps, out)
            return out

        # The Blosc2 chunk inside each stored frame, decompressed whole by python-blosc2 (one
        # decoding thread: BLOSC_NTHREADS is left unset).
        arrays = [blosc2.ndarray_from_cframe(fr, copy=True) for fr in frames]  # alive while their chunks are taken
        chunks = [nd.schunk.get_chunk(0) for nd in arrays]
        # (A chunk holds its blocks, padded, one after the other: the frames are checked whole.)
        same("python-blosc2's read of a stored frame",
             np.frombuffer(arrays[0][...].tobytes(), "f8").reshape(CHUNK, CHUNK), data[:CHUNK, :CHUNK])

        chunk_bytes = len(blosc2.decompress2(chunks[0]))
        buffers = [np.zeros(chunk_bytes, np.uint8) for _ in range(THREADS)]

        def peer_read(buf):
            for c in chunks:
                blosc2.decompress2(c, dst=buf)
            return len(chunks)

        block = data.tobytes()

        def hash_block():
            return hashlib.sha256(block).hexdigest()

        r = interleaved({
            "one": local(lambda: read_into(shared, outs[0])),
            "own Files": lambda: at_once([lambda a=a, o=o: read_into(a, o) for a, o in zip(own, outs)]),
            "one object": lambda: at_once([lambda o=o: read_into(shared, o) for o in outs]),
            "peer one": local(lambda: peer_read(buffers[0])),
            "peer many": lambda: at_once([lambda b=b: peer_read(b) for b in buffers]),
            "hash one": local(hash_block),
            "hash many": lambda: at_once([hash_block] * THREADS),
        }, repeat=REPEAT)
        for name in ("own Files", "one object"):
            for got in r[name][1]:
                same(f"a whole read by {THREADS} threads ({name})", got, data)
        for f in files:
            f.close()
    peer = THREADS * r["peer one"][0] / r["peer many"][0]
    machine = THREADS * r["hash one"][0] / r["hash many"][0]
    mib = data.nbytes / 2**20
    speedup(f"{THREADS} threads each reading a {mib:.0f} MiB Blosc2 array whole through its own read-only File",
            r["one"][0], r["own Files"][0], peer, machine)
    speedup(f"{THREADS} threads each reading a {mib:.0f} MiB Blosc2 array whole through one node object",
            r["one"][0], r["one object"][0], peer, machine)


if __name__ == "__main__":
    main()
