"""Reads 100,000 variable-length rows of 0 to 20 float64 values: ours against h5py on the
same dataset (h5py in a process of its own)."""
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


if __name__ == "__main__":
    main()
