"""The Blosc filter (32001) with several threads: the threads it keeps (none started for each
chunk), the chunks it makes of runs of blocks coded at once (the very chunks c-blosc makes,
read back by c-blosc's own calls and through h5py), forks, exit, callers at once, and c-blosc's
process-wide settings, which stay the application's. What runs the pool runs in a fresh
interpreter."""
import json

import numpy as np
import pytest

import workcount
from fresh import run
from makers_h5 import blosc_decode
from peers import h5py_raw_chunks

# c-blosc through ctypes, beside the filter called through toolbelt's exports.
CBLOSC = r"""
import ctypes as C
import arborix.toolbelt as toolbelt
from makers_h5 import ax, call_filter, cblosc
cblosc.blosc_compress_ctx.argtypes = [C.c_int, C.c_int, C.c_size_t, C.c_size_t, C.c_char_p, C.c_void_p,
                                      C.c_size_t, C.c_char_p, C.c_size_t, C.c_int]
cblosc.blosc_decompress_ctx.argtypes = [C.c_char_p, C.c_void_p, C.c_size_t, C.c_int]
cblosc.blosc_get_compressor.restype = C.c_char_p
REVERSE, OPTIONAL = 0x100, 0x1
CODES = {n: cblosc.blosc_compname_to_compcode(n.encode()) for n in toolbelt.blosc_compressor_list()}

def theirs(raw, clevel, shuffle, typesize, codec, room):
    dest = C.create_string_buffer(len(raw) + 16)
    n = cblosc.blosc_compress_ctx(clevel, shuffle, typesize, len(raw), raw, dest, room, codec.encode(), 0, 1)
    return dest.raw[:n] if n > 0 else None

def blocks_of(chunk):
    nbytes, cbytes, bsize = C.c_size_t(), C.c_size_t(), C.c_size_t()
    cblosc.blosc_cbuffer_sizes(chunk, C.byref(nbytes), C.byref(cbytes), C.byref(bsize))
    return -(-nbytes.value // bsize.value)
"""

# Every case: our chunk against c-blosc's own (one call, one thread, the same room), and ours
# decoded by c-blosc's context call, by its global call (its own thread pool) and by the filter.
DIFFERENTIAL = CBLOSC + r"""
import json
import numpy as np

toolbelt.set_blosc_max_threads(4)
cblosc.blosc_set_nthreads(3)

def chunk(kind, n):
    rng = np.random.default_rng(n)
    if kind == "random":
        return rng.integers(0, 256, n, dtype="u1").tobytes()
    a = (np.arange(n) // 7 % 13).astype("u1")
    a[n // 3:n // 3 + n // 5] = rng.integers(0, 256, n // 5)  # blocks stored as they are
    return a.tobytes()

SIZES = list(range(1, 17)) + [255, 300]
CASES = [(c, s, t, 1, "mixed", 600011, True) for c in CODES for s in (0, 1, 2) for t in SIZES]
CASES += [(c, s, t, *rest) for c in CODES for s in (0, 1, 2) for t in (1, 8, 300) for rest in [
    (9, "mixed", 2 ** 21, True),       # a whole number of blocks
    (5, "mixed", 2 ** 21 + 24, True),  # a short last block of three items
    (1, "random", 400000, True),       # no shorter: stored unfiltered
    (1, "random", 400000, False),      # mandatory: Blosc's plain copy
    (1, "mixed", 5000, True),          # one block
    (1, "mixed", 50, False),           # smaller than Blosc compresses
    (0, "mixed", 300000, False),       # level 0: a plain copy
]]
failed, split = [], 0
for case in CASES:
    codec, shuffle, typesize, clevel, kind, n, optional = case
    raw = chunk(kind, n)
    cd = [2, 2, typesize, n, clevel, shuffle, CODES[codec]]
    ours, _, stack = call_filter(ax.blosc_filter, OPTIONAL if optional else 0, cd, raw)
    ref = theirs(raw, clevel, shuffle, 1 if typesize > 255 else typesize, codec, n - 1 if optional else n + 16)
    wrong = [] if ours == ref else ["not c-blosc's chunk"]
    if stack:
        wrong.append(str(stack))
    if ours is not None:
        out = C.create_string_buffer(n)
        if cblosc.blosc_decompress_ctx(ours, out, n, 1) != n or out.raw != raw:
            wrong.append("blosc_decompress_ctx")
        if cblosc.blosc_decompress(ours, out, n) != n or out.raw != raw:
            wrong.append("blosc_decompress")
        if call_filter(ax.blosc_filter, REVERSE, cd, ours)[0] != raw:
            wrong.append("filter")
        split += not ours[2] & 2 and blocks_of(ours) >= 2
    if wrong:
        failed.append([list(case), wrong])
print(json.dumps({"failed": failed[:20], "nfailed": len(failed), "split": split, "cases": len(CASES)}))
"""


def test_chunks_of_joined_runs_are_c_blosc_own():
    rc, out, err = run(DIFFERENTIAL, timeout=600)
    assert rc == 0, err
    got = json.loads(out)
    assert got["nfailed"] == 0, got["failed"]
    # Most cases are chunks of several blocks, each coded in runs by the pool.
    assert got["split"] >= got["cases"] // 2, got


# 32 chunks of 2 MiB, written and read back with 4 threads; Zstd at level 5 picks blocks of
# 256 KiB, eight a chunk. Before and after, c-blosc's own settings are the application's.
PER_CHUNK = workcount.PRELUDE + CBLOSC + r"""
import numpy as np
from arborix.array import CArray, Filters
from arborix.atom import FloatAtom
from arborix.node import File

cblosc.blosc_set_nthreads(3)
cblosc.blosc_set_compressor(b"lz4hc")
# The Blosc2 library the modules use, as the application would find it.
cblosc2 = C.CDLL(next(line.split()[-1] for line in open("/proc/self/maps") if "libblosc2.so" in line))
cblosc2.blosc2_set_nthreads(2)
x = np.linspace(0, 20, 1024)
data = np.round(np.sin(x)[None, :] * np.cos(np.linspace(0, 50, 32 * 256))[:, None] * 1000) / 8
with File(PATH, "w", MAX_BLOSC_THREADS=4) as f:
    reset()
    c = CArray(f.root, "c", FloatAtom(8), data.shape, chunkshape=(256, 1024), filters=Filters(5, "blosc:zstd", 1))
    c[...] = data
    f.flush()
    with File(PATH, "r", MAX_BLOSC_THREADS=4) as g:
        back = CArray(g.root, "c")[...]
    started = threads()
assert np.array_equal(back, data)
print(started, cblosc.blosc_get_nthreads(), cblosc.blosc_get_compressor().decode(), toolbelt.set_blosc_max_threads(1),
      cblosc2.blosc2_get_nthreads())
"""


def test_no_threads_start_per_chunk_and_the_blosc_libraries_settings_stay(tmp_path):
    rc, out, err = run(f"PATH = {str(tmp_path / 't.h5')!r}\n" + PER_CHUNK, env=workcount.env(), timeout=300)
    assert rc == 0, err
    started, nthreads, compressor, ours, nthreads2 = out.split()
    assert int(started) <= 4  # the pool's four threads
    assert (int(nthreads), compressor, int(ours), int(nthreads2)) == (3, "lz4hc", 4, 2)


# Several blocks a chunk and a short last one; a stretch of noise, stored as it is.
DATA = r"""
import numpy as np
rng = np.random.default_rng(4)
DATA = np.round(rng.normal(size=(700, 333)).cumsum(axis=1), 1)
DATA[100:200] = rng.normal(size=(100, 333))
CHUNK = (350, 333)
"""

WRITER = DATA + r"""
from arborix.array import CArray, Filters
from arborix.atom import FloatAtom
from arborix.node import File

with File(PATH, "w", MAX_BLOSC_THREADS=4) as f:
    for name, (complib, level, shuffle) in LIBS.items():
        c = CArray(f.root, name, FloatAtom(8), DATA.shape, chunkshape=CHUNK, filters=Filters(level, complib, shuffle))
        c[...] = DATA
        f.flush()
        assert np.array_equal(c[...], DATA)
"""

LIBS = {"lz4": ("blosc:lz4", 1, 1), "zstd": ("blosc:zstd", 5, 2), "zlib": ("blosc:zlib", 3, 0),
        "blosclz": ("blosc", 1, 1)}


def test_files_written_with_threads_read_through_h5py(tmp_path):
    path = tmp_path / "w.h5"
    rc, out, err = run(f"PATH = {str(path)!r}\nLIBS = {LIBS!r}\n" + WRITER, timeout=300)
    assert rc == 0, err
    made = {}
    exec(DATA, made)
    data = made["DATA"]
    for name in LIBS:
        stored = h5py_raw_chunks(path, name)
        assert sorted(stored) == [(0, 0), (350, 0)]
        for (row, col), (mask, raw) in stored.items():
            assert mask == 0
            assert blosc_decode(raw)[0] == data[row:row + 350].tobytes(), name


# A child of a fork works with a pool of its own; its parent's threads are not in it.
FORKS = CBLOSC + r"""
import os
import numpy as np
toolbelt.set_blosc_max_threads(4)
raw = (np.arange(2 ** 19) // 5 % 1000).astype("f8").tobytes()
cd = [2, 2, 8, len(raw), 5, 1, CODES["zstd"]]

def round_trip():
    packed = call_filter(ax.blosc_filter, 0, cd, raw)[0]
    return packed is not None and call_filter(ax.blosc_filter, REVERSE, cd, packed)[0] == raw

def child(depth):
    ok = round_trip()
    if ok and depth < 2:
        pid = os.fork()
        if pid == 0:
            os._exit(child(depth + 1))
        _, status = os.waitpid(pid, 0)
        ok = os.waitstatus_to_exitcode(status) == 0
    return 0 if ok and round_trip() else 3

assert round_trip()
print(child(0))
"""


def test_forked_children_use_pools_of_their_own():
    rc, out, err = run(FORKS, timeout=120)
    assert rc == 0, err
    assert out.split() == ["0"]


# Python threads calling the filter at once (ctypes lets go of the interpreter lock); one
# finds the pool at work and codes alone. Then the interpreter exits while a daemon thread is
# still compressing.
CALLERS = CBLOSC + r"""
import threading
import numpy as np
toolbelt.set_blosc_max_threads(4)
cd = [2, 2, 8, 2 ** 21, 5, 1, CODES["lz4"]]
bad = []

def work(seed, rounds):
    raw = (np.arange(2 ** 18) // (seed + 3) % 997).astype("f8").tobytes()
    for _ in range(rounds):
        packed = call_filter(ax.blosc_filter, 0, cd, raw)[0]
        if packed is None or call_filter(ax.blosc_filter, REVERSE, cd, packed)[0] != raw:
            bad.append(seed)

ts = [threading.Thread(target=work, args=(k, 20)) for k in range(6)]
for t in ts:
    t.start()
for t in ts:
    t.join()
print(len(bad))
threading.Thread(target=work, args=(9, 10 ** 6), daemon=True).start()
"""


def test_callers_at_once_and_exit_while_compressing():
    rc, out, err = run(CALLERS, timeout=180)
    assert rc == 0, err
    assert out.split() == ["0"]


# Damaged block starts and streams: the read by runs of blocks notices what the read in one
# call notices, and nothing crashes.
DAMAGED = CBLOSC + r"""
import json
import numpy as np
rng = np.random.default_rng(11)
raw = (np.arange(2 ** 17) // 5 % 1000).astype("f8").tobytes()
differ, noticed, cases = [], 0, 0
for codec in CODES:
    cd = [2, 2, 8, len(raw), 1, 1, CODES[codec]]
    packed = theirs(raw, 1, 1, 8, codec, len(raw) - 1)
    assert blocks_of(packed) >= 4
    for k in range(150):
        bad = bytearray(packed)
        for pos in rng.integers(16, min(len(bad), 16 + 4 * blocks_of(packed) + 64), 1 + k % 3):
            bad[pos] ^= int(rng.integers(1, 256))
        got = []
        for threads in (1, 4):
            toolbelt.set_blosc_max_threads(threads)
            out, _, stack = call_filter(ax.blosc_filter, REVERSE, cd, bytes(bad))
            got.append((out is None, len(stack), out == raw))
        cases += 1
        noticed += got[0][0]
        if got[0] != got[1]:
            differ.append([codec, k, got])
print(json.dumps({"differ": differ, "noticed": noticed, "cases": cases}))
"""


def test_damaged_chunks_fail_alike_with_threads():
    rc, out, err = run(DAMAGED, timeout=300)
    assert rc == 0, err
    got = json.loads(out)
    assert got["differ"] == [], got
    assert got["noticed"] >= got["cases"] // 4, got
