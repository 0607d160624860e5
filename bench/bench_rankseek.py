"""Column-index kernels against NumPy doing the same work: keysort (sort keys, carrying
their positions along) against argsort + take, and the range search of an index against a
boolean scan of the values."""
import os
import tempfile

import numpy as np

from _common import interleaved, local, report, same  # first: the build check
from arborix import rankseek  # noqa: E402
from arborix.index import Index  # noqa: E402
from arborix.node import File  # noqa: E402


def keysort_vs_numpy(n, dtype):
    keys = np.random.default_rng(0).integers(0, 1 << 30, n).astype(dtype)

    def ours():
        k, v = keys.copy(), np.arange(n, dtype=np.int64)
        rankseek.keysort(k, v)
        return k, v

    def theirs():
        order = np.argsort(keys, kind="quicksort")
        return keys.take(order), np.arange(n, dtype=np.int64).take(order)

    r = interleaved({"ours": local(ours), "numpy": local(theirs)})
    # Equal keys may come in either order: each side's positions must give its keys.
    for side in ("ours", "numpy"):
        k, v = r[side][1]
        same(f"keysort {side}", keys[v], k)
    same("keysort", r["ours"][1][0], r["numpy"][1][0])
    report(f"keysort of {n:,} {np.dtype(dtype).name} vs numpy argsort + take", r["ours"][0], r["numpy"][0],
           "numpy")


def search_vs_scan(slicesize=65536, nslices=32):
    values = np.random.default_rng(1).random(slicesize * nslices)
    lows = np.linspace(0.1, 0.9, 20)
    with tempfile.TemporaryDirectory() as d, File(os.path.join(d, "b.h5"), "w") as f:
        ix = Index(f, "ix", values, slicesize, 4096)
        ix.search(0.1, 0.11)  # fill the caches

        def ours():
            return [ix.sorted._search_bin_na_d(lo, lo + 0.001) for lo in lows]

        def theirs():
            return [np.count_nonzero((values >= lo) & (values <= lo + 0.001)) for lo in lows]

        r = interleaved({"ours": local(ours), "numpy": local(theirs)})
        ix.close()
    same("range search", r["ours"][1], r["numpy"][1])
    report(f"range search of {len(values):,} float64 (20 ranges) vs a numpy scan", r["ours"][0], r["numpy"][0],
           "numpy")


if __name__ == "__main__":
    for dtype in (np.int32, np.float64):
        keysort_vs_numpy(1_000_000, dtype)
    search_vs_scan()
