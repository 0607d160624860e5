"""Reads 100,000 variable-length rows of 0 to 20 float64 values, ours against h5py on the
same dataset (h5py in a subprocess). One run; prints rows per second and the ratio."""
import os
import tempfile
import time

import numpy as np

import _common  # noqa: F401  (first: puts the package and the test helpers on the path)
from arborix.atom import FloatAtom  # noqa: E402
from arborix.node import File  # noqa: E402
from arborix.vlarray import VLArray  # noqa: E402
from peers import run_peer  # noqa: E402

NROWS = 100_000

H5PY_READ = """
    import time, h5py
    with h5py.File(args["path"], "r") as f:
        d = f["rows"]
        t0 = time.perf_counter()
        rows = d[...]
        elapsed = time.perf_counter() - t0
    result = (elapsed, len(rows), int(sum(len(r) for r in rows)), float(sum(r.sum() for r in rows)))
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
        with File(path, "r") as f:
            v = VLArray(f.root, "rows")
            t0 = time.perf_counter()
            rows = v.read()
            ours = time.perf_counter() - t0
            assert len(rows) == NROWS and sum(len(r) for r in rows) == len(data)
        theirs, n, values, total = run_peer(H5PY_READ, path=path)
        assert n == NROWS and values == len(data) and np.isclose(total, data.sum())
    print(f"vlarray read of {NROWS:,} rows ({len(data):,} float64 values): "
          f"arborix {NROWS / ours:,.0f} rows/s, h5py {NROWS / theirs:,.0f} rows/s, "
          f"ratio {theirs / ours:.2f}x")


if __name__ == "__main__":
    main()
