"""Writes that fail as on a full disk: a file-size limit (SIGXFSZ ignored, so writes past it
fail with EFBIG) set in a fresh interpreter. The error must be a clear HDF5ExtError, the
process must not crash, what was stored before must read back, and shapes must match what
is stored."""
import numpy as np
import pytest
from fresh import run
from peers import run_peer

# Run in the child: `limit(path)` caps the file at its current size, `lift()` ends the cap.
_PRELUDE = """
import os, resource, signal
import numpy as np
from arborix.array import CArray, EArray
from arborix.atom import IntAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table
from arborix.vlarray import Filters, VLArray
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
HARD = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
def limit(path):
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path), HARD))
def lift():
    resource.setrlimit(resource.RLIMIT_FSIZE, (HARD, HARD))
def fails(call, match):
    try:
        call()
    except HDF5ExtError as e:
        assert match in str(e), str(e)
    else:
        raise AssertionError("no error: " + match)
DT = np.dtype([("a", "i4"), ("b", "f8")])
"""


def in_child(code, **args):
    rc, out, err = run(_PRELUDE + "\n".join(f"{k} = {v!r}" for k, v in args.items()) + "\n" + code)
    assert rc == 0, err  # a crash (at the failure or at exit) shows here
    return out, err


# Work that HDF5 keeps in memory until a flush: made after what is already stored (the
# first rows, flushed), then written out under the cap.
PENDING = {
    "earray": "e = EArray(f.root, 'e', IntAtom(4), (0, 256), chunkshape=(16, 256))\n"
              "e.append(np.ones((5, 256), 'i4')); f.flush()\n"
              "e.append(np.full((40, 256), 2, 'i4'))",
    "carray": "c = CArray(f.root, 'c', IntAtom(4), (64, 256), chunkshape=(16, 256))\n"
              "c[0:5] = 1; f.flush()\n"
              "c[5:60] = 2",
    "table rows": "t = Table(f.root, 't', DT, chunkshape=64)\n"
                  "t.append(np.ones(5, DT)); f.flush()\n"
                  "for i in range(50):\n"
                  "    t.row['a'] = i; t.row.append()",
    "vlarray": "v = VLArray(f.root, 'v', IntAtom(4)); [v.append(np.ones(5, 'i4')) for _ in range(5)]\n"
               "f.flush()\n"
               "v.append(np.arange(5000))",
    "groups": "CArray(f.root, 'c', IntAtom(4), (5, 256), chunkshape=(16, 256))[...] = 1; f.flush()\n"
              "[f.root.create_group('g%d' % i) for i in range(50)]",
}


@pytest.mark.parametrize("kind", list(PENDING))
def test_flush_and_close_report_data_that_could_not_be_written(tmp_path, kind):
    path = str(tmp_path / "t.h5")
    out, _ = in_child(f"""
f = File(path, "w")
{PENDING[kind]}
limit(path)
fails(f.flush, "Problems flushing")
fails(f.close, "could not be written")
print("open after a failed close:", f.isopen)
lift()
try:
    f.close()  # HDF5 1.10 cannot always write out what it once failed to
except HDF5ExtError:
    pass
""", path=path)
    assert "open after a failed close: True" in out
    # What was stored before the cap reads back, as another reader sees it.
    first = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            name = [n for n in ("e", "c", "t", "v") if n in f][0]
            d = f[name]
            result = d[:5]["a"].tolist() if name == "t" else \\
                [list(r) for r in d[:5]] if name == "v" else d[:5, 0].tolist()
    """, path=path)
    assert first == ([[1] * 5] * 5 if kind == "vlarray" else [1] * 5)


@pytest.mark.parametrize("how", ["append", "row cursor", "blosc2 append"])
def test_a_table_append_that_fails_keeps_nrows_and_the_stored_extent_equal(tmp_path, how):
    path = str(tmp_path / "t.h5")
    nrows, _ = in_child("""
f = File(path, "w")
# With Blosc2 whole chunks are compressed and written directly.
filters = Filters(5, "blosc2", 1) if how.startswith("blosc2") else None
t = Table(f.root, "t", DT, chunkshape=64, filters=filters)
first = np.zeros(100, DT); first["a"] = np.arange(100)
t.append(first); f.flush()
big = np.ones(200000, DT)
limit(path)
def add():
    if how.endswith("append"):
        t.append(big)
    else:
        for i in range(len(big)):
            t.row["a"] = i; t.row.append()
fails(add, "Problems appending the records.")
nrows = int(t.nrows)
assert how == "row cursor" or nrows == 100, nrows
lift()
t.flush_rows()  # the rows the cursor kept when its write failed go in once there is room
nrows = int(t.nrows)
f.close()
f = File(path, "r")
t = Table(f.root, "t")
assert t.nrows == nrows, (t.nrows, nrows)
assert (t.read()["a"][:100] == np.arange(100)).all()
f.close()
print(nrows)
""", path=path, how=how)
    extent, head = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f["t"]
            result = (d.shape[0], None if args["blosc2"] else d["a"][:100].tolist())
    """, path=path, blosc2=how.startswith("blosc2"))
    assert extent == int(nrows) and head in (None, list(range(100)))


@pytest.mark.parametrize("width,chunk,first,big", [
    (256, 16, [5, 7], 4000),      # rows of 1 KiB, more than the chunk cache holds
    (4, 64, [60, 40], 200000),    # narrow rows ending inside a chunk, as a table's
])
def test_an_earray_append_that_fails_in_the_middle_keeps_what_came_before(tmp_path, width, chunk,
                                                                          first, big):
    path = str(tmp_path / "t.h5")
    in_child("""
f = File(path, "w")
e = EArray(f.root, "e", IntAtom(4), (0, width), chunkshape=(chunk, width))
kept = [np.full((n, width), k, "i4") for k, n in enumerate(first)]
for r in kept:
    e.append(r)
f.flush()
limit(path)
fails(lambda: e.append(np.ones((big, width), "i4")), "Problems appending the elements")
assert e.shape == (sum(first), width), e.shape
lift()
e.append(np.full((3, width), 9, "i4"))
kept.append(np.full((3, width), 9, "i4"))
f.close()
f = File(path, "r")
e = EArray(f.root, "e")
assert e.shape == (sum(first) + 3, width), e.shape
assert (e[...] == np.concatenate(kept)).all()
f.close()
""", path=path, width=width, chunk=chunk, first=first, big=big)
    shape = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f["e"].shape
    """, path=path)
    assert shape == (sum(first) + 3, width)


def _closed_file_nodes(path):
    from arborix.array import EArray
    from arborix.atom import IntAtom
    from arborix.node import File
    from arborix.table import Table
    from arborix.vlarray import VLArray
    dt = np.dtype([("a", "i4")])
    f = File(path, "w")
    nodes = {"earray": EArray(f.root, "e", IntAtom(4), (0, 4), chunkshape=(16, 4)),
             "table": Table(f.root, "t", dt, chunkshape=8),
             "vlarray": VLArray(f.root, "v", IntAtom(4))}
    f.close()
    return f, nodes, dt


@pytest.mark.parametrize("use", [
    lambda f, n, dt: n["earray"].append(np.ones((2, 4), "i4")),
    lambda f, n, dt: n["earray"][...],
    lambda f, n, dt: n["table"].append(np.ones(3, dt)),
    lambda f, n, dt: n["table"].read(),
    lambda f, n, dt: n["vlarray"].append([1, 2]),
    lambda f, n, dt: n["earray"]._v_attrs.__setitem__("x", 1),
    lambda f, n, dt: f.root.create_group("g"),
    lambda f, n, dt: f.flush(),
], ids=["earray append", "earray read", "table append", "table read", "vlarray append",
        "attribute", "group", "flush"])
def test_nodes_of_a_closed_file_refuse_clearly(h5path, use):
    from arborix.exceptions import HDF5ExtError
    f, nodes, dt = _closed_file_nodes(str(h5path))
    with pytest.raises((HDF5ExtError, ValueError)):
        use(f, nodes, dt)


def test_two_file_objects_of_one_path_append_after_each_other(h5path):
    from arborix.array import EArray
    from arborix.atom import IntAtom
    from arborix.node import File
    f = File(str(h5path), "w")
    e = EArray(f.root, "e", IntAtom(4), (0, 4), chunkshape=(16, 4))
    e.append(np.ones((2, 4), "i4"))
    g = File(str(h5path), "a")
    e2 = EArray(g.root, "e")
    e2.append(np.full((3, 4), 2, "i4"))
    e.append(np.full((1, 4), 3, "i4"))
    g.close()
    f.close()
    with File(str(h5path), "r") as f:
        assert EArray(f.root, "e")[:, 0].tolist() == [1, 1, 2, 2, 2, 3]


def test_an_attribute_that_cannot_be_written_keeps_its_old_value(tmp_path):
    path = str(tmp_path / "t.h5")
    in_child("""
f = File(path, "w")
f.root._v_attrs["big"] = np.arange(10)
f.flush()
limit(path)
fails(lambda: f.root._v_attrs.__setitem__("big", np.arange(100000)), "Can't set attribute 'big'")
lift()
f.close()
f = File(path, "r")
assert f.root._v_attrs["big"].tolist() == list(range(10))
f.close()
""", path=path)
    assert run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f.attrs["big"].tolist()
    """, path=path) == list(range(10))
