"""Reads of a Blosc2 table against python-blosc2 and NumPy doing the same work on the same
stored chunks, one thread on every side.

The table holds 10^6 records of 24 bytes (four columns) in chunks of 8192 rows (BloscLZ level
5, shuffle), and is read by the object that made it, which reads its chunks directly. The peer is python-blosc2 at its fastest plain way: one super-chunk holding the
very chunks the table stores (taken out of the stored frames, byte for byte), each decoded
into one buffer that is made once and reused.
- Whole-table read: ours `Table.read()` (the direct chunk path); the peer decodes every chunk
  into its place in one reused buffer as large as the table.
- Condition scan: ours iterates over `Table.where(a < 0.01)` collecting column a of the rows
  selected (the condition is evaluated once per buffer, the rows come back one at a time);
  the peer decodes each chunk into one reused chunk buffer, evaluates the condition with
  NumPy and takes column a of the rows it selects.
"""
import os
import tempfile

import numpy as np

from _common import interleaved, local, report, same  # first: the build check
from arborix import toolbelt  # noqa: E402
from arborix.node import File  # noqa: E402
from arborix.table import Filters, Table  # noqa: E402
from peers import h5py_raw_chunks  # noqa: E402

import blosc2  # noqa: E402  (after the package: both use the same C-Blosc2 library)

NROWS, CHUNK, LIMIT = 1_000_000, 8192, 0.01
DTYPE = np.dtype([("a", "f8"), ("b", "i4"), ("c", "f4"), ("d", "i8")])


def condition(a):
    return a < LIMIT


def make_table(f, rows):
    t = Table(f.root, "t", DTYPE, filters=Filters(5, "blosc2", 1), chunkshape=CHUNK)
    t.append(rows)
    return t


def stored_chunks(path, rows):
    """The (filter mask, bytes) of each chunk of the table of `rows`, in chunk order."""
    with File(path, "w") as f:
        make_table(f, rows)
    chunks = sorted(h5py_raw_chunks(path, "t").items())
    assert [off[0] for off, _ in chunks] == list(range(0, NROWS, CHUNK)), "the table has gaps"
    return [raw for _, raw in chunks]


def peer_schunk(chunks):
    """One super-chunk holding the chunks of the table's stored frames, in chunk order."""
    assert all(mask == 0 for mask, _ in chunks), "a chunk skipped the filter"
    cparams = blosc2.CParams(codec=blosc2.Codec.BLOSCLZ, clevel=5, typesize=DTYPE.itemsize, nthreads=1,
                             filters=[blosc2.Filter.NOFILTER] * 5 + [blosc2.Filter.SHUFFLE])
    schunk = blosc2.SChunk(chunksize=CHUNK * DTYPE.itemsize, cparams=cparams,
                           dparams=blosc2.DParams(nthreads=1))
    for k, (_, frame) in enumerate(chunks):
        stored = blosc2.schunk_from_cframe(frame, copy=True)
        assert stored.nchunks == 1 and stored.chunksize == CHUNK * DTYPE.itemsize
        schunk.insert_chunk(k, stored.get_chunk(0))
    return schunk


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
        # The peer's chunks come from a table written as ours is below, and are checked to be
        # the very chunks ours holds once it is closed.
        chunks = stored_chunks(os.path.join(tmp, "peer.h5"), rows)
        schunk = peer_schunk(chunks)
        nchunks = schunk.nchunks
        whole = np.empty(nchunks * CHUNK, DTYPE)
        buf = np.empty(CHUNK, DTYPE)

        def peer_read():
            for k in range(nchunks):
                schunk.decompress_chunk(k, whole[k * CHUNK:(k + 1) * CHUNK])
            return whole[:NROWS]

        def peer_scan():
            found = []
            for k in range(nchunks):
                schunk.decompress_chunk(k, buf)
                a = buf["a"][:min(CHUNK, NROWS - k * CHUNK)]
                found.append(a[condition(a)])
            return np.concatenate(found)

        # Only the table object that made its dataset reads its chunks directly (an opened
        # one reads through HDF5's pipeline).
        path = os.path.join(tmp, "table.h5")
        with File(path, "w") as f:
            t = make_table(f, rows)
            read = interleaved({"ours": local(t.read), "python-blosc2": local(peer_read)})
            same("whole-table read", read["ours"][1], read["python-blosc2"][1])
            same("whole-table read", read["ours"][1], rows)
            scan = interleaved({"ours": local(lambda: np.array([row["a"] for row in t.where(condition, ("a",))])),
                                "python-blosc2": local(peer_scan)})
        same("stored chunks", [raw for _, raw in sorted(h5py_raw_chunks(path, "t").items())], chunks)
    same("condition scan", scan["ours"][1], scan["python-blosc2"][1])
    same("condition scan", scan["ours"][1], rows["a"][condition(rows["a"])])
    print(f"{NROWS:,} records of {DTYPE.itemsize} bytes, Blosc2 BloscLZ level 5 shuffle, chunks of {CHUNK} rows; "
          f"{len(scan['ours'][1]):,} rows selected; one thread")
    report("whole-table read (direct path) vs python-blosc2 decoding the same chunks into one buffer",
           read["ours"][0], read["python-blosc2"][0], "python-blosc2", 1.1)
    report("condition scan through Row vs python-blosc2 decode + NumPy masking", scan["ours"][0],
           scan["python-blosc2"][0], "python-blosc2", (1 / 0.7, "at least 0.7x its speed"))


if __name__ == "__main__":
    main()
