"""Attribute writes and reads (1,000 small numeric and string attributes) and listing a group
of 10,000 children, here and in h5py (in a subprocess) on the same files. Prints times and
ratios (h5py time / our time: above 1 means we are faster)."""
import os
import tempfile

import numpy as np

from _common import best  # first: puts the package and the test helpers on the path
from arborix.node import File  # noqa: E402
from peers import run_peer  # noqa: E402

NATTRS = 1000
NCHILDREN = 10_000
REPEAT = 3


def values():
    out = {}
    for i in range(NATTRS):
        if i % 2:
            out[f"num{i}"] = np.float64(i) if i % 4 == 1 else np.arange(3, dtype="i4") + i
        else:
            out[f"str{i}"] = np.str_(f"text number {i}")
    return out


def ours(tmp):
    vals = values()
    apath = os.path.join(tmp, "attrs_ours.h5")

    def write():
        with File(apath, "w") as f:
            a = f.root.create_group("g")._v_attrs
            for k, v in vals.items():
                a[k] = v

    def read():
        with File(apath, "r") as f:
            a = f.root.open_group("g")._v_attrs
            for k in a._f_list():
                a[k]

    lpath = os.path.join(tmp, "children.h5")
    with File(lpath, "w") as f:
        g = f.root.create_group("g")
        for i in range(NCHILDREN):
            g.create_group(f"c{i:05d}").close()

    def listing():
        with File(lpath, "r") as f:
            groups = f.root.open_group("g").list_children()[0]
            assert len(groups) == NCHILDREN

    return {"attr write": best(write, REPEAT), "attr read": best(read, REPEAT),
            "list group": best(listing, REPEAT)}


PEER = """
import time, numpy as np, h5py
vals = {}
for i in range(args["n"]):
    if i % 2:
        vals[f"num{i}"] = np.float64(i) if i % 4 == 1 else np.arange(3, dtype="i4") + i
    else:
        vals[f"str{i}"] = f"text number {i}"  # h5py stores text given as str

def best(fn):
    ts = []
    for _ in range(args["repeat"]):
        t0 = time.perf_counter(); fn(); ts.append(time.perf_counter() - t0)
    return min(ts)

def write():
    with h5py.File(args["apath"], "w") as f:
        a = f.create_group("g").attrs
        for k, v in vals.items():
            a[k] = v

def read():
    with h5py.File(args["apath"], "r") as f:
        a = f["g"].attrs
        for k in a.keys():
            a[k]

def listing():
    with h5py.File(args["lpath"], "r") as f:
        assert len(list(f["g"].keys())) == args["nchildren"]

def classify():
    with h5py.File(args["lpath"], "r") as f:
        g = f["g"]
        kinds = [type(g.get(k, getlink=True)).__name__ for k in g]
        assert len(kinds) == args["nchildren"]

result = {"attr write": best(write), "attr read": best(read), "list group": best(listing),
          "classified": best(classify)}
"""


def main():
    with tempfile.TemporaryDirectory() as tmp:
        mine = ours(tmp)
        peer = run_peer(PEER, n=NATTRS, repeat=REPEAT, apath=os.path.join(tmp, "attrs_h5py.h5"),
                        lpath=os.path.join(tmp, "children.h5"), nchildren=NCHILDREN)
    print(f"{'operation':<12} {'arborix':>10} {'h5py':>10} {'h5py/arborix':>13}")
    for k in mine:
        print(f"{k:<12} {mine[k] * 1e3:>8.1f}ms {peer[k] * 1e3:>8.1f}ms {peer[k] / mine[k]:>12.2f}x")
    # Our listing also sorts every child by kind; h5py's keys() only names them.
    k = "list group"
    print(f"{k:<12} {mine[k] * 1e3:>8.1f}ms {peer['classified'] * 1e3:>8.1f}ms "
          f"{peer['classified'] / mine[k]:>12.2f}x  (h5py: names with each link's kind)")


if __name__ == "__main__":
    main()
