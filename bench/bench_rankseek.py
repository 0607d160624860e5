"""Column-index kernels against NumPy: keysort (sort keys, carry positions) against
argsort + take, and the range search of an index against a boolean scan of the values.
Ratios above 1 mean the index kernel is slower."""
import os
import tempfile

from _common import best

import numpy as np

from arborix import rankseek
from arborix.index import Index
from arborix.node import File


def keysort_vs_numpy(n, dtype):
    keys = np.random.default_rng(0).integers(0, 1 << 30, n).astype(dtype)

    def ours():
        k, v = keys.copy(), np.arange(n, dtype=np.int64)
        rankseek.keysort(k, v)

    def theirs():
        order = np.argsort(keys, kind="quicksort")
        keys.take(order), np.arange(n, dtype=np.int64).take(order)

    return best(ours) / best(theirs)


def search_vs_scan(n):
    values = np.random.default_rng(1).random(n)
    with tempfile.TemporaryDirectory() as d, File(os.path.join(d, "b.h5"), "w") as f:
        ix = Index(f, "ix", values, 65536, 4096)
        ix.search(0.1, 0.11)  # fill the caches

        def ours():
            for lo in np.linspace(0.1, 0.9, 20):
                ix.sorted._search_bin_na_d(lo, lo + 0.001)

        def theirs():
            for lo in np.linspace(0.1, 0.9, 20):
                np.count_nonzero((values >= lo) & (values <= lo + 0.001))

        ratio = best(ours) / best(theirs)
        ix.close()
    return ratio


if __name__ == "__main__":
    for dtype in (np.int32, np.float64):
        print(f"keysort {np.dtype(dtype).name} 1e6 / numpy argsort+take: "
              f"{keysort_vs_numpy(1_000_000, dtype):.2f}")
    print(f"range search 2e6 float64 (20 ranges) / numpy scan: {search_vs_scan(2_000_000):.3f}")
