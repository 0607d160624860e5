"""A condition scan of a Blosc2 table through the row cursor, against python-blosc2 and NumPy
doing the same work on the same stored chunks.

The table holds 10^6 records of four columns in chunks of 8192 rows (BloscLZ level 5,
shuffle). Ours: the row numbers of the rows where column a < 0.01, iterating over
`Table.where` (the condition is evaluated once per buffer, the rows it selects come back
one at a time). The peer: each stored chunk read from the file, decoded by python-blosc2,
the condition evaluated with NumPy and the selected row numbers taken. One thread on every
side.
"""
import os
import tempfile

import numpy as np

from _common import interleaved, local, report, same  # first: the build check
from arborix import toolbelt  # noqa: E402
from arborix.node import File  # noqa: E402
from arborix.table import Filters, Table  # noqa: E402
from peers import run_peer  # noqa: E402

import blosc2  # noqa: E402  (after the package: both use the same C-Blosc2 library)

NROWS, CHUNK, LIMIT = 1_000_000, 8192, 0.01
DTYPE = np.dtype([("a", "f8"), ("b", "i4"), ("c", "f4"), ("d", "i8")])


def condition(a):
    return a < LIMIT


def main():
    toolbelt.set_blosc_max_threads(1)
    blosc2.set_nthreads(1)
    rng = np.random.default_rng(0)
    rows = np.empty(NROWS, DTYPE)
    rows["a"] = rng.random(NROWS)
    rows["b"] = rng.integers(0, 1000, NROWS)
    rows["c"] = rng.random(NROWS)
    rows["d"] = np.arange(NROWS)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "table.h5")
        with File(path, "w") as f:
            Table(f.root, "t", DTYPE, filters=Filters(5, "blosc2", 1), chunkshape=CHUNK).append(rows)
        # Where each stored chunk lies, as HDF5 itself lists them.
        chunks = run_peer("""
            import h5py
            with h5py.File(args["path"], "r") as f:
                d = f["t"].id
                result = [(i.byte_offset, i.size, i.chunk_offset[0])
                          for i in (d.get_chunk_info(k) for k in range(d.get_num_chunks()))]
        """, path=path)

        fd = os.open(path, os.O_RDONLY)
        buf = np.empty(CHUNK, DTYPE)

        def peer():
            found = []
            for offset, size, first in chunks:
                raw = os.pread(fd, size, offset)  # held: the super-chunk reads it in place
                blosc2.schunk_from_cframe(raw).decompress_chunk(0, buf)
                n = min(CHUNK, NROWS - first)
                found.append(np.flatnonzero(condition(buf["a"][:n])) + first)
            return np.concatenate(found)

        with File(path, "r") as f:
            t = Table(f.root, "t")
            r = interleaved({"ours": local(lambda: [row.nrow for row in t.where(condition, ("a",))]),
                             "python-blosc2": local(peer)})
        os.close(fd)
    same("condition scan", r["ours"][1], r["python-blosc2"][1])
    same("condition scan", r["ours"][1], np.flatnonzero(condition(rows["a"])))
    print(f"{NROWS:,} records of 4 columns, Blosc2 chunks of {CHUNK} rows; "
          f"{len(r['ours'][1]):,} rows selected")
    report("condition scan through Row vs python-blosc2 decode + NumPy masking", r["ours"][0],
           r["python-blosc2"][0], "python-blosc2", (1 / 0.7, "at least 0.7x its speed"))


if __name__ == "__main__":
    main()
