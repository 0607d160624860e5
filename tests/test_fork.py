"""A process that forks while its threads use the package: the child finds HDF5 free (no
thread of the parent held HDF5's lock when it forked) and decodes with contexts of its own
(the parent's may count on Blosc2 worker threads the child does not have). Each scenario runs
in a fresh interpreter; a child that hangs is killed and counted."""
import json
import textwrap

import pytest

import failwrite
from fresh import run
from peers import run_peer

# What each scenario ends with: children forked one at a time, each killed (and counted as
# hung) when it has not exited after 10 s.
FORK_CHILDREN = r'''
import os, time, traceback

def fork_children(n, child):
    """(hung, wrong) of n children in turn, the k-th exiting 0 when child(k) is true."""
    hung = wrong = 0
    for k in range(n):
        pid = os.fork()
        if pid == 0:
            try:
                os._exit(0 if child(k) else 3)
            except BaseException:
                traceback.print_exc()
                os._exit(4)
        for _ in range(400):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                wrong += os.waitstatus_to_exitcode(status) != 0
                break
            time.sleep(0.025)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            hung += 1
    return hung, wrong
'''

SCENARIO = r'''
import os, threading, time
import numpy as np
from arborix.array import CArray, Filters as ArrayFilters
from arborix.atom import FloatAtom
from arborix.node import File
from arborix.table import Filters, Table

path = os.environ["AX_PATH"]
rows = np.zeros(200_000, [("a", "f8"), ("b", "i4")])
rows["a"] = np.arange(len(rows))
grid = np.arange(400 * 400, dtype="f8").reshape(400, 400)
with File(path, "w") as f:
    Table(f.root, "t", rows.dtype, filters=Filters(5, KIND), chunkshape=32768).append(rows)
    CArray(f.root, "c", FloatAtom(8), grid.shape, chunkshape=(100, 100),
           filters=ArrayFilters(5, "blosc2"))[...] = grid

def read_all():
    with File(path, "r") as f:
        t, c = Table(f.root, "t"), CArray(f.root, "c")
        return len(t.read()) == len(rows) and np.array_equal(c[...], grid) and np.array_equal(c[7:93, 11:350], grid[7:93, 11:350])

assert read_all()  # this thread's decoding context is made before the forks
stop = False
shared = File(path, "r")  # readers of one node object hold its lock shared together
shared_nodes = Table(shared.root, "t"), CArray(shared.root, "c")
def reader():
    with File(path, "r") as f:
        t, c = shared_nodes if SHARED else (Table(f.root, "t"), CArray(f.root, "c"))
        while not stop:
            t.read()
            c[...]
threads = [threading.Thread(target=reader) for _ in range(READERS)]
child = read_all
'''

# The forks of a scenario, which sets up `threads` and `child` and forks while the threads run.
FORKS_WATCHED = r'''
for th in threads:
    th.start()
time.sleep(0.1)
hung, wrong = fork_children(FORKS, lambda k: time.sleep(0.02) or child())
stop = True
for th in threads:
    th.join()
print("hung", hung, "wrong", wrong)
'''


@pytest.mark.parametrize("kind, readers, shared, env", [
    ("zlib", 1, False, {}),                          # reads through HDF5's pipeline
    ("blosc2", 2, False, {}),                        # direct chunk reads
    ("blosc2", 3, True, {}),                         # readers of one node object, at once
    ("blosc2", 1, False, {"BLOSC_NTHREADS": "4"}),   # Blosc2 decoding with worker threads
    ("blosc2", 0, False, {"BLOSC_NTHREADS": "4"}),   # the forking thread's own context, made before
])
def test_a_fork_while_threads_read_leaves_the_child_a_working_package(tmp_path, kind, readers, shared, env):
    code = (f"KIND = {kind!r}\nREADERS = {readers}\nSHARED = {shared}\nFORKS = 8\n" + FORK_CHILDREN
            + textwrap.dedent(SCENARIO) + FORKS_WATCHED)
    rc, out, err = run(code, env={"AX_PATH": str(tmp_path / "f.h5"), **env}, timeout=240)
    assert rc == 0, err[-2000:]
    assert out.split() == ["hung", "0", "wrong", "0"], out


WRITE_AFTER_FORK = r'''
import os
import numpy as np
from arborix.array import CArray, Filters as ArrayFilters
from arborix.atom import FloatAtom
from arborix.node import File
from arborix.table import Filters, Table

rows = np.zeros(65536, [("a", "f8"), ("b", "i4")])
rows["a"] = np.arange(len(rows)) / 7
grid = np.arange(400 * 400, dtype="f8").reshape(400, 400) / 3

def write_and_read(path):
    with File(path, "w") as f:
        Table(f.root, "t", rows.dtype, filters=Filters(5, "blosc2"), chunkshape=32768).append(rows)
        CArray(f.root, "c", FloatAtom(8), grid.shape, chunkshape=(200, 200),
               filters=ArrayFilters(5, "blosc2"))[...] = grid
    with File(path, "r") as f:
        return np.array_equal(Table(f.root, "t").read(), rows) and np.array_equal(CArray(f.root, "c")[...], grid)

base = os.environ["AX_PATH"]
assert write_and_read(base)  # this thread's compression contexts are made before the forks
hung, wrong = fork_children(4, lambda k: write_and_read(f"{base}.{k}"))
print("hung", hung, "wrong", wrong)
'''


@pytest.mark.parametrize("env", [{}, {"BLOSC_NTHREADS": "4"}])  # compression with worker threads
def test_a_child_writes_blosc2_chunks_with_contexts_of_its_own(tmp_path, env):
    rc, out, err = run(FORK_CHILDREN + WRITE_AFTER_FORK, env={"AX_PATH": str(tmp_path / "f.h5"), **env}, timeout=240)
    assert rc == 0, err[-2000:]
    assert out.split() == ["hung", "0", "wrong", "0"], out


WRITERS = r'''
import os, threading, time
import numpy as np
from arborix.array import EArray, Filters as ArrayFilters
from arborix.atom import IntAtom
from arborix.index import Index
from arborix.node import File
from arborix.table import Filters, Table
from arborix.vlarray import VLArray

# A file in memory: the child writes to its own copy, which the parent's threads never touch.
f = File("w.h5", "w", DRIVER="H5FD_CORE", DRIVER_CORE_BACKING_STORE=0)
t = Table(f.root, "t", np.dtype([("n", "i8")]), chunkshape=256, filters=Filters(5, "blosc2"))
vl = VLArray(f.root, "vl", IntAtom(8))
e = EArray(f.root, "e", IntAtom(8), (0,), chunkshape=(256,), filters=ArrayFilters(5, "blosc2"))
values = np.random.default_rng(1).integers(0, 1000, 5000).astype("f8")
ix = Index(f.root, "ix", values, 256, 64)
expected = np.flatnonzero((values >= 100) & (values <= 200))

def vl_row(k):
    return [k] * (k % 5 + 1)

stop = False
def append_rows():  # through the table's cursor, which stages rows and writes them in batches
    row, n = t.row, 0
    while not stop:
        row["n"] = n
        row.append()
        n += 1
def append_vl():
    k = 0
    while not stop:
        vl.append(vl_row(k))
        k += 1
def append_e():
    k = 0
    while not stop:
        e.append(np.arange(k, k + 7))
        k += 7
def search():
    while not stop:
        assert np.array_equal(np.sort(ix.search(100, 200)), expected)

def child():
    """Reads, appends, flushes, queries and closes everything the parent's threads were
    using: every row is there once, in order."""
    n = t.read()["n"]  # writes the rows the cursor held staged first
    ok = np.array_equal(n, np.arange(len(n)))
    row = t.row
    for i in range(300):
        row["n"] = len(n) + i
        row.append()
    t.flush_rows()
    t.append(np.array([(len(n) + 300,)], t.dtype))
    ok &= np.array_equal(t.read()["n"], np.arange(len(n) + 301))
    ok &= len([r for r in t.where(lambda a: a % 2 == 0, ("n",))]) == (len(n) + 302) // 2
    rows = vl.read()
    ok &= all(list(r) == vl_row(k) for k, r in enumerate(rows)) and len(rows) == vl.nrows
    vl.append(vl_row(len(rows)))
    ok &= list(vl.read(len(rows))[0]) == vl_row(len(rows))
    got = e[:]
    ok &= np.array_equal(got, np.arange(len(got)))
    e.append(np.arange(len(got), len(got) + 3))
    ok &= np.array_equal(e[:], np.arange(len(got) + 3))
    ok &= np.array_equal(np.sort(ix.search(100, 200)), expected)
    f.close()
    return bool(ok)

threads = [threading.Thread(target=w) for w in (append_rows, append_vl, append_e, search)]
'''


def test_a_fork_while_threads_write_leaves_the_child_every_object_whole(tmp_path):
    """Forks while threads append through a table's cursor, to a VLArray and an EArray, and
    search an index: each child reads, appends, flushes, queries and closes all of them, and
    finds every row once: none of the rows a parent thread had staged or was writing is lost
    or written twice, and no lock a parent thread held stays held."""
    code = "FORKS = 12\n" + FORK_CHILDREN + textwrap.dedent(WRITERS) + FORKS_WATCHED
    rc, out, err = run(code, timeout=300)
    assert rc == 0, err[-3000:]
    assert out.split() == ["hung", "0", "wrong", "0"], (out, err[-3000:])


# A parent owes a file data at the fork (`OWES` says what), forks, and then stores newer data,
# flushes and closes; only then does the child end (`ENDINGS`), having read what it sees of
# the file. The child writes nothing of the parent's: the file holds the parent's newer data.
PARENTS_DATA = failwrite.PRELUDE + r'''
import json, os, signal, sys, time
import numpy as np
from arborix.array import CArray
from arborix.atom import IntAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table

OWES, DRIVER = os.environ["AX_OWES"], os.environ["AX_DRIVER"]
ENDINGS = ["exit", "close", "flush", "raise", "_exit", "kill"]
ROW = np.dtype([("n", "i8")])
STAGED = []  # cursors whose loop was left early, kept so that their updates stay staged

def table(f):
    return f.root._v_leaves["t"]

def owe(path):
    """A file holding 1s, flushed, then given 2s it does not hold yet; what the child sees."""
    f = File(path, "w", DRIVER=DRIVER)
    c = CArray(f.root, "c", IntAtom(8), (1000,), chunkshape=(100,))
    c[:] = 1
    t = Table(f.root, "t", ROW, chunkshape=16)
    t.append(np.ones(2, ROW))
    f.flush()
    if OWES == "cache":  # in HDF5's chunk cache
        c[:] = 2
    elif OWES == "driver":  # through the driver, past the chunk cache, never flushed
        CArray(f.root, "big", IntAtom(8), (400000,), chunkshape=(10000,))[:] = 2
        c[:] = 2
    elif OWES == "kept":  # kept by the driver after a flush that failed
        c[:] = 2
        arm(path, budget=0)
        try:
            f.flush()
            raise AssertionError("the flush did not fail")
        except HDF5ExtError:
            pass
    elif OWES == "appended":  # staged in a cursor
        row = t.row
        row["n"] = 2
        row.append()
    elif OWES == "updated":  # staged by a loop left early
        for row in t.iterrows():
            row["n"] = 2
            row.update()
            STAGED.append(row)
            break
    return f

def stored(f):
    """The arrays' values as this process sees them (a read of the table would write the
    rows its cursors stage)."""
    return [sorted(set(CArray(f.root, n)[:].tolist())) for n in ("c", "big") if n in f.root.list_children()[1]]

def store_newer(f):
    disarm()
    t = table(f)
    if OWES in ("appended", "updated"):
        t.flush_rows()
        first = 2 if OWES == "appended" else 0
        t.modify_rows(first, first + 1, 1, np.array([(3,)], ROW))
    else:
        for name in ("c", "big"):
            if name in f.root.list_children()[1]:
                CArray(f.root, name)[:] = 3
    f.flush()
    f.close()

def child(f, ending, read, go):
    disarm()  # the failing writes were the parent's
    seen = stored(f)
    os.write(read, b"x")
    os.read(go, 1)  # the parent has stored its newer data and closed
    if ending == "close":
        f.close()
    elif ending == "flush":
        f.flush()
    elif ending == "raise":
        raise RuntimeError("the child fails")
    elif ending == "_exit":
        os._exit(0)
    elif ending == "kill":
        os.kill(os.getpid(), signal.SIGTERM)
    if seen != SEEN:
        print("child saw", seen, "not", SEEN, file=sys.stderr)
    sys.exit(0 if seen == SEEN else 3)

results = {}
for ending in ENDINGS:
    path = f"{os.environ['AX_DIR']}/{ending}.h5"
    f = owe(path)
    SEEN = stored(f)
    (read, read_done), (go, go_on) = os.pipe(), os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            child(f, ending, read_done, go)
        finally:
            sys.stderr.flush()
    os.read(read, 1)  # the child has read the file, before the parent changes it
    store_newer(f)
    os.write(go_on, b"x")
    for _ in range(400):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.025)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = "hung"
    results[ending] = [path, status if status == "hung" else os.waitstatus_to_exitcode(status)]
print("RESULT", json.dumps(results))
'''

# What a child, its end aside, exits with.
ENDED = {"exit": 0, "close": 0, "flush": 0, "raise": 1, "_exit": 0, "kill": -15}


@pytest.mark.parametrize("owes, driver", [
    ("cache", "H5FD_SEC2"), ("driver", "H5FD_SEC2"), ("kept", "H5FD_SEC2"),
    ("appended", "H5FD_SEC2"), ("updated", "H5FD_SEC2"),
    ("driver", "H5FD_STDIO"), ("updated", "H5FD_STDIO"),  # its writes go through the C library's buffers
    ("driver", "H5FD_CORE"), ("kept", "H5FD_CORE"),
])
def test_a_child_never_writes_what_its_parent_owed_at_the_fork(tmp_path, owes, driver):
    """Data the parent had not written at the fork (in HDF5's caches, through the driver,
    kept after a failed flush, staged in a cursor) is the parent's: a child that ends after
    the parent stored newer data and closed (by exit, close, flush, exception, os._exit or a
    signal) leaves the parent's newer data whole, and read the parent's older data meanwhile."""
    env = {"AX_DIR": str(tmp_path), "AX_OWES": owes, "AX_DRIVER": driver, **failwrite.env()}
    rc, out, err = run(PARENTS_DATA, env=env, timeout=300)
    assert rc == 0, err[-3000:]
    results = json.loads(out.split("RESULT", 1)[1])
    assert {e: code for e, (_, code) in results.items()} == ENDED, err[-3000:]
    rows = {"appended": [1, 1, 3], "updated": [3, 1]}.get(owes, [1, 1])
    want = [[3] if owes not in ("appended", "updated") else [1], [3] if owes == "driver" else None, rows]
    assert read_files([p for p, _ in results.values()]) == [want] * len(results)


def read_files(paths):
    """What h5py finds in each file: (c's values, big's values or None, t's rows)."""
    return run_peer("""
        import h5py
        result = []
        for path in args["paths"]:
            with h5py.File(path, "r") as f:
                result.append([sorted(set(f["c"][:].tolist())),
                               sorted(set(f["big"][:].tolist())) if "big" in f else None,
                               f["t"]["n"].tolist()])
    """, paths=paths)


# A child writes to a file it inherited: from that call on the file is the child's to write,
# with what the parent had not written at the fork (HDF5 cannot tell the two apart). The
# parent writes nothing more to it.
CHILD_WRITES = r'''
import json, os, sys
import numpy as np
from arborix.array import CArray
from arborix.atom import IntAtom
from arborix.link import SoftLink
from arborix.node import File
from arborix.table import Table

ROW = np.dtype([("n", "i8")])
WRITES = {
    "append": lambda f: f.root._v_leaves["t"].append(np.array([(7,)], ROW)),
    "cursor": lambda f: (f.root._v_leaves["t"].row.__setitem__("n", 7), f.root._v_leaves["t"].row.append(),
                         f.root._v_leaves["t"].flush_rows()),
    "write": lambda f: CArray(f.root, "c").__setitem__(slice(0, 500), 5),
    "group": lambda f: f.root.create_group("g"),
    "attribute": lambda f: f.root._v_attrs.__setitem__("a", np.int32(5)),
    "link": lambda f: SoftLink(f.root, "s", "/c"),
}
paths, files = {}, []
for name, write in WRITES.items():
    path = paths[name] = f"{os.environ['AX_DIR']}/{name}.h5"
    f = File(path, "w", DRIVER=os.environ["AX_DRIVER"])
    files.append(f)  # never closed: the parent writes nothing more
    CArray(f.root, "c", IntAtom(8), (1000,), chunkshape=(100,))[:] = 1
    Table(f.root, "t", ROW, chunkshape=16).append(np.ones(1, ROW))
    f.flush()
    CArray(f.root, "c")[500:] = 2  # the parent's, not written at the fork
    pid = os.fork()
    if pid == 0:
        write(f)
        sys.exit(0)  # the child's writes are written as the package's objects go
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
print("RESULT", json.dumps(paths), flush=True)
os._exit(0)
'''


@pytest.mark.parametrize("driver", ["H5FD_SEC2", "H5FD_STDIO", "H5FD_CORE"])
def test_a_child_that_writes_to_a_file_it_inherited_stores_its_writes(tmp_path, driver):
    rc, out, err = run(CHILD_WRITES, env={"AX_DIR": str(tmp_path), "AX_DRIVER": driver}, timeout=300)
    assert rc == 0, err[-3000:]
    paths = json.loads(out.split("RESULT", 1)[1])
    found = run_peer("""
        import h5py
        result = {}
        for name, path in args["paths"].items():
            with h5py.File(path, "r") as f:
                c = f["c"][:].tolist()
                result[name] = [sorted(set(c[:500])), sorted(set(c[500:])), f["t"]["n"].tolist(), sorted(f),
                                int(f.attrs["a"]) if "a" in f.attrs else None]
    """, paths=paths)
    names = ["c", "t"]
    assert found == {
        "append": [[1], [2], [1, 7], names, None],
        "cursor": [[1], [2], [1, 7], names, None],
        "write": [[5], [2], [1], names, None],
        "group": [[1], [2], [1], ["c", "g", "t"], None],
        "attribute": [[1], [2], [1], names, 5],
        "link": [[1], [2], [1], ["c", "s", "t"], None],
    }
