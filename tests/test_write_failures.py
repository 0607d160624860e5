"""Writes that fail as on a full disk: a file-size limit (SIGXFSZ ignored, so writes past it
fail with EFBIG) set in a fresh interpreter. The error must be a clear HDF5ExtError, the
process must not crash, what was stored before must read back, and shapes must match what
is stored."""
import json
import textwrap

import numpy as np
import pytest
from failwrite import SMALL_CACHE_PRELUDE
from fresh import run
from peers import run_peer

# Run in the child: `limit(path)` caps the file at its current size, `lift()` ends the cap.
_PRELUDE = SMALL_CACHE_PRELUDE + """
import os, resource, signal
import numpy as np
from arborix.array import Array, CArray, EArray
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
def close_after_failed_writes(f, room):
    # With room again the file's close stores all it kept; without, it says what it lost.
    if room:
        lift()
        f.close()
    else:
        fails(f.close, "could not be written")
        lift()
def closes_saying_data_may_be_lost(f):
    # HDF5 may have dropped data whose write failed: the file says so at its close.
    fails(f.close, "an earlier write failed and data may be lost")
DT = np.dtype([("a", "i4"), ("b", "f8")])
"""


def in_child(code, **args):
    rc, out, err = run(_PRELUDE + "\n".join(f"{k} = {v!r}" for k, v in args.items()) + "\n" + code)
    assert rc == 0, err  # a crash (at the failure or at exit) shows here
    return out, err


# Work that HDF5 keeps in memory until a flush: made after what is already stored (the
# first rows, flushed), then written out under the cap. It needs new space in the file: the
# table's rows run past the chunk already stored.
PENDING = {
    "earray": "e = EArray(f.root, 'e', IntAtom(4), (0, 256), chunkshape=(16, 256))\n"
              "e.append(np.ones((5, 256), 'i4')); f.flush()\n"
              "e.append(np.full((40, 256), 2, 'i4'))",
    "carray": "c = CArray(f.root, 'c', IntAtom(4), (64, 256), chunkshape=(16, 256))\n"
              "c[0:5] = 1; f.flush()\n"
              "c[5:60] = 2",
    "table rows": "t = Table(f.root, 't', DT, chunkshape=64)\n"
                  "t.append(np.ones(5, DT)); f.flush()\n"
                  "for i in range(100):\n"
                  "    t.row['a'] = i; t.row.append()",
    "vlarray": "v = VLArray(f.root, 'v', IntAtom(4)); [v.append(np.ones(5, 'i4')) for _ in range(5)]\n"
               "f.flush()\n"
               "v.append(np.arange(5000))",
    "groups": "CArray(f.root, 'c', IntAtom(4), (5, 256), chunkshape=(16, 256))[...] = 1; f.flush()\n"
              "[f.root.create_group('g%d' % i) for i in range(50)]",
}


@pytest.mark.parametrize("kind", list(PENDING))
def test_flush_and_close_report_data_that_could_not_be_written(tmp_path, kind):
    """A close whose data cannot be written raises once and closes all the same: the file and
    its nodes are closed, a second close does nothing, and the process ends cleanly. Nothing
    more is written to the file: opened again, it holds what reached the disk, or refuses to
    open when that is not a whole file."""
    path = str(tmp_path / "t.h5")
    out, _ = in_child(f"""
f = File(path, "w")
{PENDING[kind]}
nodes = list(f._v_opened)
limit(path)
fails(f.flush, "Problems flushing")
fails(f.close, "could not be written")
print("open after a failed close:", f.isopen, any(n._v_isopen for n in nodes))
f.close()
lift()
try:
    with File(path, "r") as g:
        print("opened again:", sorted(g.root.list_children()[1]))
except HDF5ExtError:
    print("opened again: refused")
""", path=path)
    assert "open after a failed close: False False" in out
    assert "opened again:" in out
    # What was stored before the cap reads back, as another reader sees it, when the file
    # opens.
    first = run_peer("""
        import h5py
        try:
            with h5py.File(args["path"], "r") as f:
                name = [n for n in ("e", "c", "t", "v") if n in f][0]
                d = f[name]
                result = d[:5]["a"].tolist() if name == "t" else \\
                    [list(r) for r in d[:5]] if name == "v" else d[:5, 0].tolist()
        except (OSError, RuntimeError, KeyError):
            result = "refused"
    """, path=path)
    assert first in ("refused", [[1] * 5] * 5 if kind == "vlarray" else [1] * 5)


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
f.close()  # what failed was kept, and written once there was room: nothing was lost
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
f.close()  # what the failed append wrote was kept, then given back: nothing is lost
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


def _big_attributes(paths):
    """The length of attribute `big` of the root of each file, as h5py reads it."""
    return run_peer("""
        import h5py
        result = []
        for path in args["paths"]:
            with h5py.File(path, "r") as f:
                result.append(len(f.attrs["big"]))
    """, paths=paths)


def test_an_attribute_that_cannot_be_written_keeps_its_old_value(tmp_path):
    """An attribute too big for an object header goes to the dense storage of a file of the
    newest format, and is written while it is set. When one of those writes fails (once, at
    each write the call makes, or on a full disk), the call raises and the attribute keeps
    its old value: now, and once the file is closed and read again, by arborix and h5py. A
    retry with room stores the new value."""
    import failwrite
    template = str(tmp_path / "template.h5")
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w", libver="latest") as f:
            f.attrs["big"] = np.arange(10)
    """, path=template)
    set_big = """
import json, shutil
import numpy as np
from arborix.exceptions import HDF5ExtError
from arborix.node import File
old, new = list(range(10)), np.arange(100000)
def value(f):
    return f.root._v_attrs["big"].tolist()
def attempt(f):
    try:
        f.root._v_attrs["big"] = new
        return False
    except HDF5ExtError as e:
        assert "Can't set attribute 'big'" in str(e), str(e)
        return True
"""
    rc, out, err = run(failwrite.PRELUDE + set_big + f"""
runs, reached = [], True
for mode, k in [("at", k) for k in range(1, 6)] + [("budget", b) for b in (0, 4096, 500000)]:
    if mode == "at" and not reached:
        continue  # past the writes of the call
    path = "{tmp_path}/a-%s-%d.h5" % (mode, k)
    shutil.copy({template!r}, path)
    f = File(path, "a")
    arm(path, **{{mode: k}})
    raised = attempt(f)
    failed = disarm()
    assert value(f) == (old if raised else new.tolist()), (mode, k, raised)
    f.close()
    with File(path, "r") as g:
        assert value(g) == (old if raised else new.tolist()), (mode, k, "reopened")
    runs.append([path, failed, raised])
    reached = failed > 0
print(json.dumps(runs))
""", env=failwrite.env(), timeout=300)
    assert rc == 0, err[-3000:]
    runs = json.loads(out.splitlines()[-1])
    assert all(raised == (failed > 0) for _, failed, raised in runs), runs
    assert sum(raised for *_, raised in runs) >= 3, runs  # the failures reached the call
    paths = [path for path, *_ in runs]
    assert _big_attributes(paths) == [10 if raised else 100000 for *_, raised in runs], runs
    rc, out, err = run(set_big + f"""
for path in {paths!r}:
    with File(path, "a") as f:
        assert not attempt(f) and value(f) == new.tolist()
""")
    assert rc == 0, err[-3000:]
    assert _big_attributes(paths) == [100000] * len(paths)


# Data HDF5 caches for the dataset `n` after the file's last flush: (what opens the file and
# makes it, the objects then closed under the cap in that order, what must read back once `n`
# is opened again, the same as h5py reads it as `d`). Every kind of write is listed, and writes
# closed through another object of the dataset first. "unallocated" datasets are made by
# another writer, contiguous with no storage yet, so that writes in place cannot reach the file
# before the close either.
CACHED = {
    "earray append": ("f = File(path, 'w')\n"
                      "w = EArray(f.root, 'n', IntAtom(4), (0, 256), chunkshape=(16, 256))\n"
                      "w.append(np.ones((4, 256), 'i4')); f.flush()\n"
                      "w.append(np.full((40, 256), 2, 'i4'))",
                      "[w]", "(EArray(f.root, 'n')[:4] == 1).all() and (EArray(f.root, 'n')[4:] == 2).all()",
                      "d.shape == (44, 256) and (d[:4] == 1).all() and (d[4:] == 2).all()"),
    "carray slice": ("f = File(path, 'w')\n"
                     "w = CArray(f.root, 'n', IntAtom(4), (64, 256), chunkshape=(16, 256))\n"
                     "w[0:4] = 1; f.flush()\n"
                     "w[4:60] = 2",
                     "[w]", "(CArray(f.root, 'n')[:4] == 1).all() and (CArray(f.root, 'n')[4:60] == 2).all()",
                     "(d[:4] == 1).all() and (d[4:60] == 2).all() and (d[60:] == 0).all()"),
    "table append": ("f = File(path, 'w')\n"
                     "w = Table(f.root, 'n', DT, chunkshape=64)\n"
                     "w.append(np.ones(4, DT)); f.flush()\n"
                     "w.append(np.full(5000, 2, DT))",
                     "[w]", "(Table(f.root, 'n').read()['a'] == [1] * 4 + [2] * 5000).all()",
                     "d.shape == (5004,) and (d['a'][:4] == 1).all() and (d['a'][4:] == 2).all()"),
    "vlarray append": ("f = File(path, 'w')\n"
                       "w = VLArray(f.root, 'n', IntAtom(4), chunkshape=(4,))\n"
                       "[w.append(np.ones(5, 'i4')) for _ in range(4)]; f.flush()\n"
                       "w.append(np.arange(5000))",
                       "[w]", "[r.tolist() for r in VLArray(f.root, 'n').read(0, 4)] == [[1] * 5] * 4 and "
                              "VLArray(f.root, 'n').read(4, 5)[0].tolist() == list(range(5000))",
                       "len(d) == 5 and [r.tolist() for r in d[:4]] == [[1] * 5] * 4 and "
                       "d[4].tolist() == list(range(5000))"),
    "earray, closed through another object first": (
        "f = File(path, 'w')\n"
        "w = EArray(f.root, 'n', IntAtom(4), (0, 256), chunkshape=(16, 256))\n"
        "w.append(np.ones((4, 256), 'i4')); f.flush()\n"
        "w.append(np.full((40, 256), 2, 'i4'))\n"
        "other = EArray(f.root, 'n')",
        "[other, w]", "(EArray(f.root, 'n')[:4] == 1).all() and (EArray(f.root, 'n')[4:] == 2).all()",
        "d.shape == (44, 256) and (d[:4] == 1).all() and (d[4:] == 2).all()"),
    "array created": ("f = File(path, 'w'); f.flush()\n"
                      "w = Array(f.root, 'n', np.ones((16, 16), 'i4'))",
                      "[w]", "(Array(f.root, 'n')[...] == 1).all()", "(d[...] == 1).all()"),
    "array created, closed through another object first": (
        "f = File(path, 'w'); f.flush()\n"
        "w = Array(f.root, 'n', np.ones((16, 16), 'i4'))\n"
        "other = Array(f.root, 'n')",
        "[other, w]", "(Array(f.root, 'n')[...] == 1).all()", "(d[...] == 1).all()"),
    "unallocated array slice": ("f = File(path, 'a'); w = Array(f.root, 'n')\n"
                                "w[4:] = 2",
                                "[w]", "(Array(f.root, 'n')[4:] == 2).all()",
                                "(d[4:] == 2).all() and (d[:4] == 0).all()"),
    "unallocated array coordinates": ("f = File(path, 'a'); w = Array(f.root, 'n')\n"
                                      "w.write_coordinates([[9, 9], [15, 0]], [2, 2])",
                                      "[w]", "Array(f.root, 'n').read_coordinates([[9, 9], [15, 0]]).tolist() == [2, 2]",
                                      "d[9, 9] == 2 and d[15, 0] == 2 and (d[...] != 0).sum() == 2"),
    "unallocated array selection": ("f = File(path, 'a'); w = Array(f.root, 'n')\n"
                                    "w.write_selection([(8, 8, 1, 0, 'AND')], np.full(128, 2, 'i4'))",
                                    "[w]", "(Array(f.root, 'n')[8:] == 2).all()",
                                    "(d[8:] == 2).all() and (d[:8] == 0).all()"),
    "unallocated array, closed through another object first": (
        "f = File(path, 'a'); w = Array(f.root, 'n'); other = Array(f.root, 'n')\n"
        "w[4:] = 2",
        "[other, w]", "(Array(f.root, 'n')[4:] == 2).all()", "(d[4:] == 2).all() and (d[:4] == 0).all()"),
}


@pytest.mark.parametrize("room", [True, False], ids=["file closes with room", "file closes without room"])
@pytest.mark.parametrize("kind", list(CACHED))
def test_closing_a_dataset_whose_writes_the_file_keeps_is_quiet_and_the_file_stores_them(tmp_path, kind, room):
    """The writes of the dataset's close fail, but the file keeps their bytes: nothing is lost
    yet, so the node's close says nothing. The file's close then stores everything once there
    is room (as h5py reads it too), or says its data could not be written."""
    setup, closed, stored, seen = CACHED[kind]
    path = str(tmp_path / "t.h5")
    if kind.startswith("unallocated"):
        run_peer("""
            import h5py
            with h5py.File(args["path"], "w") as f:
                f.create_dataset("n", shape=(16, 16), dtype="i4")
        """, path=path)
    out, _ = in_child(f"""
{setup}
limit(path)
for node in {closed}:
    node.close()  # nothing lost yet: no error
close_after_failed_writes(f, {room!r})
if {room!r}:
    f = File(path, "r")
    assert {stored}
    f.close()
print("closed")
""", path=path)
    assert "closed" in out
    if room:
        assert run_peer(f"""
            import h5py, numpy as np
            with h5py.File(args["path"], "r") as f:
                d = f["n"]
                result = bool({seen})
        """, path=path)


# Datasets whose close has nothing to write, though the file has their metadata still to
# write: (what makes them, what must read back once `n` is opened again).
NOTHING_CACHED = {
    "carray with a fill value": ("f.flush()\n"
                                 "n = CArray(f.root, 'n', IntAtom(4, dflt=7), (64, 256), chunkshape=(16, 256))",
                                 "(CArray(f.root, 'n')[...] == 7).all()"),
    "empty earray": ("f.flush()\n"
                     "n = EArray(f.root, 'n', IntAtom(4), (0, 256), chunkshape=(16, 256))",
                     "EArray(f.root, 'n').shape == (0, 256)"),
    "carray read": ("w = CArray(f.root, 'n', IntAtom(4), (64, 256), chunkshape=(16, 256))\n"
                    "w[...] = 3; w.close(); f.flush()\n"
                    "n = CArray(f.root, 'n'); n[...]\n"
                    "f.root.create_group('g')",
                    "(CArray(f.root, 'n')[...] == 3).all() and 'g' in f.root.list_children()[0]"),
    "array read": ("w = Array(f.root, 'n', np.full((16, 16), 3, 'i4')); w.close(); f.flush()\n"
                   "n = Array(f.root, 'n'); n[...]\n"
                   "f.root.create_group('g')",
                   "(Array(f.root, 'n')[...] == 3).all() and 'g' in f.root.list_children()[0]"),
    "attribute written": ("n = EArray(f.root, 'n', IntAtom(4), (0, 256), chunkshape=(16, 256))\n"
                          "n.append(np.ones((4, 256), 'i4')); f.flush()\n"
                          "n._v_attrs['x'] = np.arange(8)",
                          "EArray(f.root, 'n')._v_attrs['x'].tolist() == list(range(8))"),
}


@pytest.mark.parametrize("kind", list(NOTHING_CACHED))
def test_a_dataset_with_nothing_cached_closes_without_room_and_the_file_writes_the_rest(tmp_path,
                                                                                       kind):
    setup, stored = NOTHING_CACHED[kind]
    path = str(tmp_path / "t.h5")
    in_child(f"""
f = File(path, "w")
{setup}
limit(path)
n.close()
assert not n._v_isopen
lift()
f.close()
f = File(path, "r")
assert {stored}
f.close()
""", path=path)



def test_the_failing_writes_fixture_fails_only_its_file(tmp_path):
    """The preload library cuts a write at its budget and fails the next with ENOSPC, fails the
    k-th write once with EIO, and leaves other files alone."""
    import failwrite
    rc, out, err = run(failwrite.PRELUDE + f"""
import errno, os
def attempt(fd, data):
    try:
        return os.write(fd, data)
    except OSError as e:
        return errno.errorcode[e.errno]
target, elsewhere = {str(tmp_path / "f")!r}, {str(tmp_path / "g")!r}
fd, other = (os.open(p, os.O_RDWR | os.O_CREAT) for p in (target, elsewhere))
arm(target, budget=10)
print(attempt(fd, b"x" * 8), attempt(fd, b"y" * 8), attempt(fd, b"z"), attempt(other, b"o" * 20))
print(disarm(), attempt(fd, b"ok"))
arm(target, at=2)
print(attempt(fd, b"a"), attempt(fd, b"b"), attempt(fd, b"c"), disarm())
""", env=failwrite.env())
    assert rc == 0, err
    assert out.split("\n")[:3] == ["8 2 ENOSPC 20", "1 2", "1 EIO 1 1"]


# Nodes whose close cannot write their data, and what makes them: `n`, with data cached; then
# the sum of each row h5py reads once everything is stored, and once only what was flushed is.
UNWRITTEN = {
    "earray": ("n = EArray(f.root, 'n', IntAtom(4), (0, 256), chunkshape=(16, 256))\n"
               "n.append(np.ones((4, 256), 'i4')); f.flush()\n"
               "n.append(np.full((40, 256), 2, 'i4'))",
               [256] * 4 + [512] * 40, [256] * 4),
    "carray": ("n = CArray(f.root, 'n', IntAtom(4), (64, 256), chunkshape=(16, 256))\n"
               "n[0:4] = 1; f.flush()\n"
               "n[4:60] = 2",
               [256] * 4 + [512] * 56 + [0] * 4, [256] * 4),
    "vlarray": ("n = VLArray(f.root, 'n', IntAtom(4), chunkshape=(4,))\n"
                "[n.append(np.ones(5, 'i4')) for _ in range(4)]; f.flush()\n"
                "n.append(np.arange(5000))",
                [5] * 4 + [sum(range(5000))], [5] * 4),
}


@pytest.mark.parametrize("then", ["file closes with room", "file closes without room"])
@pytest.mark.parametrize("kind", list(UNWRITTEN))
def test_a_close_that_could_not_write_leaves_no_identifier_open(tmp_path, kind, then):
    """The node's close finds its writes failed and kept by the file: nothing is lost yet, and
    it says nothing. The file's close then stores everything once there is room, or raises
    (its data could not be written): no identifier the node or the file held (its types
    included) stays open."""
    setup, whole, flushed = UNWRITTEN[kind]
    path = str(tmp_path / "t.h5")
    out, _ = in_child(f"""
from helpers_lib import no_leaks
# What the first file of the process sets up stays, and so does the thread's list for
# reading heap ids, made at its first row of variable length.
with File(path, "w") as f:
    VLArray(f.root, "w", IntAtom(4)).append([1])
with no_leaks():
    f = File(path, "w")
{textwrap.indent(setup, "    ")}
    limit(path)
    n.close()  # no error: the file keeps what it could not write
    close_after_failed_writes(f, {then == "file closes with room"!r})
print("no leaks")
""", path=path)
    assert "no leaks" in out
    rows = run_peer("""
        import h5py
        try:
            with h5py.File(args["path"], "r") as f:
                result = [int(r.sum()) for r in f["n"]]
        except (OSError, RuntimeError, KeyError):
            result = "refused"
    """, path=path)
    if then == "file closes with room":
        assert rows == whole
    else:  # what was flushed before, when the file opens
        assert rows == "refused" or rows[:len(flushed)] == flushed, rows


@pytest.mark.parametrize("then", ["retried", "file closes without room"])
def test_an_index_build_that_could_not_write_leaves_no_identifier_open(tmp_path, then):
    """A build whose arrays cannot be written raises; retried once there is room it stores
    the index, or the file's close raises while the disk stays full: no identifier the
    build, its arrays or the file held stays open."""
    path = str(tmp_path / "t.h5")
    out, _ = in_child(f"""
from arborix.index import Index
from helpers_lib import no_leaks
values = np.random.default_rng(5).permutation(300000).astype("i8")
File(path, "w").close()  # what the first file of the process sets up stays
with no_leaks():
    f = File(path, "w")
    f.root.create_group("other")
    f.flush()
    limit(path)
    fails(lambda: Index(f.root, "idx", values, 4096, 512), "")
    if {then == "retried"!r}:
        lift()
        Index(f.root, "idx", values, 4096, 512).close()
        f.close()
    else:
        fails(f.close, "")
        lift()
print("no leaks")
""", path=path)
    assert "no leaks" in out
