"""Reads 100,000 variable-length rows of 0 to 20 float64 values, and appends rows each read
back at once: ours against h5py on the same dataset (h5py in a process of its own)."""
import os
import tempfile

import numpy as np

from _common import Peer, interleaved, local, report, same  # first: the build check
from arborix.atom import FloatAtom  # noqa: E402
from arborix.node import File  # noqa: E402
from arborix.vlarray import VLArray  # noqa: E402

NROWS = 100_000

PEER = """
import h5py, numpy as np
f = h5py.File(args["path"], "r")
d = f["rows"]
last = []
def read():
    last[:] = [d[...]]
def answer():
    rows = last[0]
    return [len(r) for r in rows], np.concatenate(rows)
"""

# Rows appended one at a time, each read back at once (a log read as it grows), in a file
# open for writing: a new dataset each round.
LOOP_ROWS = 2_000

LOOP_PEER = """
import h5py, numpy as np
f = h5py.File(args["path"], "w")
rounds = [0]
def loop(rows):
    rounds[0] += 1
    d = f.create_dataset("r%d" % rounds[0], (0,), maxshape=(None,), chunks=(1024,),
                         dtype=h5py.vlen_dtype("f8"))
    out = []
    for i, r in enumerate(rows):
        d.resize((i + 1,))
        d[i] = r
        out.append(d[i])
    return np.concatenate(out)
"""


def append_then_read(tmp, lengths, data):
    rows, pos = [], 0
    for n in lengths[:LOOP_ROWS]:
        rows.append(data[pos:pos + n])
        pos += n
    rounds = [0]
    with File(os.path.join(tmp, "loop.h5"), "w") as f, \
            Peer(LOOP_PEER, path=os.path.join(tmp, "loop_h5py.h5")) as h5py_peer:
        def ours():
            rounds[0] += 1
            v = VLArray(f.root, f"r{rounds[0]}", FloatAtom(8), chunkshape=(1024,))
            out = []
            for i, r in enumerate(rows):
                v.append(r)
                out.append(v[i])
            return np.concatenate(out)
        r = interleaved({"ours": local(ours), "h5py": h5py_peer.side("loop", rows)})
    same("vlarray append then read (values)", r["ours"][1], np.concatenate(rows))
    same("vlarray append then read (values)", r["h5py"][1], np.concatenate(rows))
    report(f"vlarray append of {LOOP_ROWS:,} rows, each read back at once, vs h5py", r["ours"][0], r["h5py"][0],
           "h5py")


def main():
    rng = np.random.default_rng(1)
    lengths = rng.integers(0, 21, size=NROWS)
    data = rng.normal(size=int(lengths.sum()))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "vl.h5")
        with File(path, "w") as f:
            v = VLArray(f.root, "rows", FloatAtom(8), chunkshape=(1024,))
            pos = 0
            for n in lengths:
                v.append(data[pos:pos + n])
                pos += n
        with File(path, "r") as f, Peer(PEER, path=path) as h5py_peer:
            v = VLArray(f.root, "rows")
            r = interleaved({"ours": local(v.read), "h5py": h5py_peer.side("read")})
            theirs_lengths, theirs_values = h5py_peer.call("answer")[1]
    rows = r["ours"][1]
    same("vlarray read (row lengths)", [len(x) for x in rows], theirs_lengths)
    same("vlarray read (values)", np.concatenate(rows), theirs_values)
    same("vlarray read (values)", theirs_values, data)
    report(f"vlarray read of {NROWS:,} rows ({len(data):,} float64 values) vs h5py", r["ours"][0], r["h5py"][0],
           "h5py")
    with tempfile.TemporaryDirectory() as tmp:
        append_then_read(tmp, lengths, data)


if __name__ == "__main__":
    main()
