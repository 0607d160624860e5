"""Attribute writes and reads (1,000 small numeric and string attributes) and listing a group
of 10,000 children, ours against h5py (in a process of its own) doing the same work.

Both sides store the same types: float64 scalars, int32 arrays of 3, and text as scalar
fixed-length UTF-8 strings (as we store NumPy str values), which the benchmark checks by
comparing the stored types of the two files.

Then costs that must grow only with the count: closing a file with 8,000 groups open,
opening 8,000 tables and keeping them open, and a path lookup 4,000 groups deep. Only that
step is timed on each side; its set-up is not."""
import os
import tempfile

import numpy as np

from _common import Peer, interleaved, local, report, same, timed  # first: the build check
from arborix.link import File  # noqa: E402
from arborix.table import Table  # noqa: E402
from peers import run_peer  # noqa: E402

NATTRS = 1000
NCHILDREN = 10_000
NOPEN = 8000
DEPTH = 4000
ROW = np.dtype([("x", "i4")])


def values():
    out = {}
    for i in range(NATTRS):
        if i % 2:
            out[f"num{i}"] = np.float64(i) if i % 4 == 1 else np.arange(3, dtype="i4") + i
        else:
            out[f"str{i}"] = np.str_(f"text number {i}")
    return out


def plain(value):
    """A value as both sides give it back, in one comparable form."""
    if isinstance(value, (bytes, np.bytes_)):
        return value.decode()
    if isinstance(value, np.str_):
        return str(value)
    return np.asarray(value).tolist()


PEER = """
import h5py, numpy as np
vals = {}
for i in range(args["n"]):
    if i % 2:
        vals[f"num{i}"] = np.float64(i) if i % 4 == 1 else np.arange(3, dtype="i4") + i
    else:
        text = f"text number {i}".encode()
        # A scalar fixed-length UTF-8 string, as the other side stores NumPy text.
        vals[f"str{i}"] = (np.bytes_(text), h5py.string_dtype("utf-8", len(text)))
last = {}

def write(path):
    with h5py.File(path, "w") as f:
        a = f.create_group("g").attrs
        for k, v in vals.items():
            if isinstance(v, tuple):
                a.create(k, v[0], dtype=v[1])
            else:
                a[k] = v

def read(path):
    with h5py.File(path, "r") as f:
        a = f["g"].attrs
        last["read"] = {k: a[k] for k in a.keys()}

def listing(path):
    # The names of the child groups: each child sorted by kind, as the other side does.
    with h5py.File(path, "r") as f:
        g = f["g"]
        last["listing"] = [k for k in g if g.get(k, getclass=True) is h5py.Group]

def answer(name):
    return last[name]
"""

TYPES = """
import h5py
def types(path):
    with h5py.File(path, "r") as f:
        a = f["g"].attrs
        out = {}
        for k in a.keys():
            aid = a.get_id(k)
            t = aid.get_type()
            out[k] = (t.get_class(), t.get_size(), aid.shape,
                      t.get_cset() if t.get_class() == h5py.h5t.STRING else None,
                      t.is_variable_str() if t.get_class() == h5py.h5t.STRING else None)
        return out
result = (types(args["ours"]), types(args["theirs"]))
"""


SCALE_PEER = """
import h5py
kept = {}

def groups_open(path, n):
    kept["f"] = f = h5py.File(path, "w")
    kept["groups"] = [f.create_group(f"g{i}") for i in range(n)]

def close():
    # h5py closes every object still open in the file, as the other side does.
    kept["f"].close()
    kept.clear()

def open_tables(path, n):
    kept["f"] = f = h5py.File(path, "r")
    kept["tables"] = [f[f"t{i}"] for i in range(n)]
    return sum(t.shape[0] for t in kept["tables"])

def file_open(path):
    kept["f"] = h5py.File(path, "r")

def lookup(path):
    return kept["f"][path].name
"""


def scale(tmp):
    """(label, ours, h5py) rows: each step on a file prepared (untimed) just before it."""
    tables, deep = os.path.join(tmp, "tables.h5"), os.path.join(tmp, "deep.h5")
    with File(tables, "w") as f:
        for i in range(NOPEN):
            Table(f.root, f"t{i}", ROW, obj=np.zeros(1, ROW)).close()
    with File(deep, "w") as f:
        g = f.root
        for _ in range(DEPTH):
            g = g.create_group("g")
    path = "/g" * DEPTH

    def ours_close():
        f = File(os.path.join(tmp, "groups_ours.h5"), "w")
        for i in range(NOPEN):
            f.root.create_group(f"g{i}")
        return timed(f.close)

    def ours_tables():
        with File(tables, "r") as f:
            return timed(lambda: sum(len(t) for t in [Table(f.root, f"t{i}") for i in range(NOPEN)]))

    def ours_lookup():
        with File(deep, "r") as f:
            return timed(lambda: f.get_node(path)._v_pathname)

    with Peer(SCALE_PEER) as peer:
        def theirs_close():
            peer.call("groups_open", os.path.join(tmp, "groups_h5py.h5"), NOPEN)
            return peer.call("close")

        def theirs_tables():
            out = peer.call("open_tables", tables, NOPEN)
            peer.call("close")
            return out

        def theirs_lookup():
            peer.call("file_open", deep)
            out = peer.call("lookup", path)
            peer.call("close")
            return out

        c = interleaved({"ours": ours_close, "h5py": theirs_close}, repeat=3)
        t = interleaved({"ours": ours_tables, "h5py": theirs_tables}, repeat=3)
        same("rows of the tables opened", t["ours"][1], t["h5py"][1])
        d = interleaved({"ours": ours_lookup, "h5py": theirs_lookup})
        same("node found", d["ours"][1], d["h5py"][1])
    return [
        (f"close a file with {NOPEN:,} groups open vs h5py", c,
         (2.0, "closing each node is a few steps of Python")),
        (f"open {NOPEN:,} tables and keep them open vs h5py", t,
         (3.0, "each table's columns and caches are set up in Python")),
        (f"get_node {DEPTH:,} groups deep vs h5py", d,
         (6.0, "each level is a node of the Python layer, where h5py makes one HDF5 call")),
    ]


def main():
    vals = values()
    with tempfile.TemporaryDirectory() as tmp:
        ours_path, theirs_path = os.path.join(tmp, "attrs_ours.h5"), os.path.join(tmp, "attrs_h5py.h5")
        lpath = os.path.join(tmp, "children.h5")
        with File(lpath, "w") as f:
            g = f.root.create_group("g")
            for i in range(NCHILDREN):
                g.create_group(f"c{i:05d}").close()

        def write():
            with File(ours_path, "w") as f:
                a = f.root.create_group("g")._v_attrs
                for k, v in vals.items():
                    a[k] = v

        def read():
            with File(ours_path, "r") as f:
                a = f.root.open_group("g")._v_attrs
                return {k: a[k] for k in a._f_list()}

        def listing():
            with File(lpath, "r") as f:
                return f.root.open_group("g").list_children()[0]

        with Peer(PEER, n=NATTRS) as h5py_peer:
            w = interleaved({"ours": local(write), "h5py": h5py_peer.side("write", theirs_path)})
            ours_types, theirs_types = run_peer(TYPES, ours=ours_path, theirs=theirs_path)
            same("attribute types", sorted(ours_types.items()), sorted(theirs_types.items()))
            # Both read the attributes we wrote.
            r = interleaved({"ours": local(read), "h5py": h5py_peer.side("read", ours_path)})
            theirs = h5py_peer.call("answer", "read")[1]
            same("attribute names", sorted(r["ours"][1]), sorted(theirs))
            for k, v in r["ours"][1].items():
                same(f"attribute {k}", plain(v), plain(theirs[k]))
            lst = interleaved({"ours": local(listing), "h5py": h5py_peer.side("listing", lpath)})
            same("group listing", sorted(lst["ours"][1]), sorted(h5py_peer.call("answer", "listing")[1]))
        rows = scale(tmp)
    report(f"write {NATTRS:,} attributes vs h5py", w["ours"][0], w["h5py"][0], "h5py")
    report(f"read {NATTRS:,} attributes vs h5py", r["ours"][0], r["h5py"][0], "h5py")
    report(f"list the child groups of a group of {NCHILDREN:,} children vs h5py", lst["ours"][0], lst["h5py"][0], "h5py")
    for what, r, goal in rows:
        report(what, r["ours"][0], r["h5py"][0], "h5py", goal)


if __name__ == "__main__":
    main()
