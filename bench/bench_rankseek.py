"""Column-index kernels against NumPy doing the same work: keysort (sort keys, carrying
their positions along) against argsort + take (NumPy in a process of its own, its sort
dispatch held at its baseline), and the range search of an index against a boolean scan of
the values."""
import hashlib
import os
import tempfile

import numpy as np

from _common import Peer, interleaved, local, report, same  # first: the build check
from arborix import rankseek  # noqa: E402
from arborix.index import Index  # noqa: E402
from arborix.node import File  # noqa: E402


# NumPy's side: its sort dispatched no further than the instructions its build assumes of
# every machine (NPY_DISABLE_CPU_FEATURES names every target beyond them), as keysort's own
# build does; the hand-vectorised sorts it dispatches to elsewhere are another algorithm.
NUMPY_PEER = """
import hashlib
import numpy as np
from numpy._core._multiarray_umath import __cpu_dispatch__, __cpu_features__
assert not any(__cpu_features__[f] for f in __cpu_dispatch__), "NumPy's dispatch is not held"
keys = np.random.default_rng(0).integers(0, 1 << 30, args["n"]).astype(args["dtype"])
last = {}
def sort():
    order = np.argsort(keys, kind="quicksort")
    last["sorted"] = keys.take(order), np.arange(len(keys), dtype=np.int64).take(order)
def answer():
    k, v = last["sorted"]
    assert np.array_equal(keys[v], k)
    return hashlib.sha256(k.tobytes()).hexdigest()
"""


def keysort_vs_numpy(n, dtype, goal=None):
    """keysort of n keys carrying their int64 positions, against NumPy's argsort and two
    takes at its baseline dispatch."""
    keys = np.random.default_rng(0).integers(0, 1 << 30, n).astype(dtype)

    def ours():
        k, v = keys.copy(), np.arange(n, dtype=np.int64)
        rankseek.keysort(k, v)
        return k, v

    from numpy._core._multiarray_umath import __cpu_dispatch__
    with Peer(NUMPY_PEER, env={"NPY_DISABLE_CPU_FEATURES": " ".join(__cpu_dispatch__)}, n=n,
              dtype=np.dtype(dtype).str) as numpy_peer:
        r = interleaved({"ours": local(ours), "numpy": numpy_peer.side("sort")})
        theirs = numpy_peer.call("answer")[1]
    # Equal keys may come in either order: our positions must give our keys.
    k, v = r["ours"][1]
    same("keysort", keys[v], k)
    same("keysort", hashlib.sha256(k.tobytes()).hexdigest(), theirs)
    report(f"keysort of {n:,} {np.dtype(dtype).name} with int64 positions vs numpy argsort + 2 takes "
           "(baseline dispatch)", r["ours"][0], r["numpy"][0], "numpy", goal)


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
    keysort_vs_numpy(1_000_000, np.int32)
    keysort_vs_numpy(10_000_000, np.float64, 1.0)
    search_vs_scan()
