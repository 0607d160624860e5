"""A process that forks while its threads use the package: the child finds HDF5 free (no
thread of the parent held HDF5's lock when it forked) and decodes with contexts of its own
(the parent's may count on Blosc2 worker threads the child does not have). Each scenario runs
in a fresh interpreter; a child that hangs is killed and counted."""
import textwrap

import pytest

from fresh import run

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
