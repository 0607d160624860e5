"""Reads of a Blosc2 table against python-blosc2 and NumPy doing the same work on the same
stored chunks, one thread on every side.

The table holds 10^6 records of 24 bytes (four columns) in chunks of 8192 rows (BloscLZ level
5, shuffle), and is read by the object that made it, which reads its chunks from the file
directly. The peers hold the very chunks the table stores (taken out of the stored frames,
byte for byte), each decoded into one buffer that is made once and reused:
- Whole-table read: ours `Table.read()` (the direct chunk path) against python-blosc2
  reading the chunks from its own file (one contiguous frame on disk, opened with
  `blosc2.open`), and against python-blosc2 decoding them from memory, alone and after a
  positional read of each chunk's stored bytes from our file: each decodes every chunk into
  its place in one reused buffer as large as the table.
- Single rows: ours `Table.read(i, i + 1)` of 300 random rows from a table stored as one
  chunk of all its rows, against python-blosc2 `get_slice(i, i + 1)` of the same chunk from
  its own file, and against the same reads of the table stored in chunks of 10,000 rows.
- Condition scan: ours iterates over `Table.where(a < 0.01)` collecting column a of the rows
  selected (the condition is evaluated once per buffer, the rows come back one at a time);
  the peer decodes each chunk from memory into one reused chunk buffer, evaluates the
  condition with NumPy and takes column a of the rows it selects.
"""
import os
import tempfile

import numpy as np

from _common import interleaved, local, report, same  # first: the build check
from arborix import toolbelt  # noqa: E402
from arborix.node import File  # noqa: E402
from arborix.table import Filters, Table  # noqa: E402
from peers import h5py_raw_chunks, run_peer  # noqa: E402

import blosc2  # noqa: E402  (after the package: both use the same C-Blosc2 library)

NROWS, CHUNK, LIMIT = 1_000_000, 8192, 0.01
SMALL_CHUNK, ROW_READS = 10_000, 300
DTYPE = np.dtype([("a", "f8"), ("b", "i4"), ("c", "f4"), ("d", "i8")])


def condition(a):
    return a < LIMIT


def make_table(f, rows, chunk=CHUNK):
    t = Table(f.root, "t", DTYPE, filters=Filters(5, "blosc2", 1), chunkshape=chunk)
    t.append(rows)
    return t


def stored_chunks(path, rows, chunk=CHUNK):
    """The (filter mask, bytes) of each chunk of the table of `rows`, in chunk order."""
    with File(path, "w") as f:
        make_table(f, rows, chunk)
    chunks = sorted(h5py_raw_chunks(path, "t").items())
    assert [off[0] for off, _ in chunks] == list(range(0, NROWS, chunk)), "the table has gaps"
    return [raw for _, raw in chunks]


def peer_schunk(chunks, urlpath=None, chunk=CHUNK):
    """One super-chunk holding the chunks of the table's stored frames, in chunk order: in
    memory, or in a contiguous frame on disk at urlpath, opened again from there."""
    assert all(mask == 0 for mask, _ in chunks), "a chunk skipped the filter"
    cparams = blosc2.CParams(codec=blosc2.Codec.BLOSCLZ, clevel=5, typesize=DTYPE.itemsize, nthreads=1,
                             filters=[blosc2.Filter.NOFILTER] * 5 + [blosc2.Filter.SHUFFLE])
    dparams = blosc2.DParams(nthreads=1)
    storage = {} if urlpath is None else {"urlpath": urlpath, "contiguous": True, "mode": "w"}
    schunk = blosc2.SChunk(chunksize=chunk * DTYPE.itemsize, cparams=cparams, dparams=dparams, **storage)
    for k, (_, frame) in enumerate(chunks):
        stored = blosc2.schunk_from_cframe(frame, copy=True)
        assert stored.nchunks == 1 and stored.chunksize == chunk * DTYPE.itemsize
        schunk.insert_chunk(k, stored.get_chunk(0))
    if urlpath is None:
        return schunk
    del schunk
    return blosc2.open(urlpath, mode="r", dparams=dparams)


def chunk_places(path):
    """(file offset, bytes) of the Blosc2 chunk inside each stored frame of the table, in
    chunk order: the frame's header comes first."""
    return run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f["t"]
            places = []
            for i in range(d.id.get_num_chunks()):
                info = d.id.get_chunk_info(i)
                head = d.id.read_direct_chunk(info.chunk_offset)[1][:4096]
                header_len = int.from_bytes(head[11:15], "big")
                cbytes = int.from_bytes(head[header_len + 12:header_len + 16], "little")
                places.append((info.chunk_offset[0], info.byte_offset + header_len, cbytes))
            result = [(at, n) for _, at, n in sorted(places)]
    """, path=str(path))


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
        peer_h5 = os.path.join(tmp, "peer.h5")
        chunks = stored_chunks(peer_h5, rows)
        schunk = peer_schunk(chunks)
        on_disk = peer_schunk(chunks, os.path.join(tmp, "peer.b2frame"))
        nchunks = schunk.nchunks
        buf = np.empty(CHUNK, DTYPE)

        # Each peer decodes into a buffer of its own, made once.
        def decode_all(source):
            whole = np.empty(nchunks * CHUNK, DTYPE)

            def read():
                for k in range(nchunks):
                    source.decompress_chunk(k, whole[k * CHUNK:(k + 1) * CHUNK])
                return whole[:NROWS]
            return read

        def pread_and_decode(fd, places):
            whole = np.empty(nchunks * CHUNK, DTYPE)

            def read():
                for k, (at, n) in enumerate(places):
                    blosc2.decompress2(os.pread(fd, n, at), dst=whole[k * CHUNK:(k + 1) * CHUNK])
                return whole[:NROWS]
            return read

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
            # The same stored chunks in the peers' copy of the table's file.
            fd = os.open(peer_h5, os.O_RDONLY)
            try:
                read = interleaved({"ours": local(t.read),
                                    "python-blosc2 file": local(decode_all(on_disk)),
                                    "python-blosc2 memory": local(decode_all(schunk)),
                                    "pread + python-blosc2": local(pread_and_decode(fd, chunk_places(peer_h5)))})
            finally:
                os.close(fd)
            for name, (_, got) in read.items():
                same(f"whole-table read ({name})", got, rows)
            scan = interleaved({"ours": local(lambda: np.array([row["a"] for row in t.where(condition, ("a",))])),
                                "python-blosc2": local(peer_scan)})
        same("stored chunks", [raw for _, raw in sorted(h5py_raw_chunks(path, "t").items())], chunks)
        # Single rows: from one chunk of all the rows (a 24 MB frame), against python-blosc2
        # slicing the same chunk from its own file, and from chunks of 10,000 rows. Each
        # reads the frame's header, the offsets of its blocks and the block the row lies in.
        picked = [int(i) for i in rng.integers(0, NROWS, ROW_READS)]
        single = {}
        for chunk in (NROWS, SMALL_CHUNK):
            peer_path = os.path.join(tmp, f"peer{chunk}.h5")
            peer = peer_schunk(stored_chunks(peer_path, rows, chunk), os.path.join(tmp, f"peer{chunk}.b2frame"),
                               chunk)
            with File(os.path.join(tmp, f"rows{chunk}.h5"), "w") as f:
                t = make_table(f, rows, chunk)
                single[chunk] = interleaved({
                    "ours": local(lambda: [t.read(i, i + 1) for i in picked]),
                    "python-blosc2 file": local(lambda: [peer.get_slice(i, i + 1) for i in picked])})
            got = single[chunk]
            same(f"single rows of {chunk}-row chunks", np.concatenate(got["ours"][1]), rows[picked])
            same(f"single rows of {chunk}-row chunks (python-blosc2)",
                 np.frombuffer(b"".join(got["python-blosc2 file"][1]), DTYPE), rows[picked])
    same("condition scan", scan["ours"][1], scan["python-blosc2"][1])
    same("condition scan", scan["ours"][1], rows["a"][condition(rows["a"])])
    print(f"{NROWS:,} records of {DTYPE.itemsize} bytes, Blosc2 BloscLZ level 5 shuffle, chunks of {CHUNK} rows; "
          f"{len(scan['ours'][1]):,} rows selected; one thread")
    report("whole-table read (direct path) vs python-blosc2 reading the same chunks from its own file",
           read["ours"][0], read["python-blosc2 file"][0], "python-blosc2", 0.7)
    report("whole-table read (direct path) vs python-blosc2 decoding the same chunks from memory",
           read["ours"][0], read["python-blosc2 memory"][0], "python-blosc2", 1.2)
    report("whole-table read (direct path) vs a positional read of each chunk + python-blosc2 decoding it",
           read["ours"][0], read["pread + python-blosc2"][0], "pread + python-blosc2", 1.05)
    report("condition scan through Row vs python-blosc2 decode + NumPy masking", scan["ours"][0],
           scan["python-blosc2"][0], "python-blosc2", (1 / 0.7, "at least 0.7x its speed"))
    report(f"{ROW_READS} single rows from a {NROWS:,}-row chunk (direct path) vs python-blosc2 get_slice from its "
           "own file", single[NROWS]["ours"][0], single[NROWS]["python-blosc2 file"][0], "python-blosc2", 2.0)
    report(f"{ROW_READS} single rows from a {NROWS:,}-row chunk vs the same rows from {SMALL_CHUNK:,}-row chunks "
           "(both direct)", single[NROWS]["ours"][0], single[SMALL_CHUNK]["ours"][0], f"{SMALL_CHUNK:,}-row chunks",
           3.0)


if __name__ == "__main__":
    main()
