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
import os, time

def fork_children(n, child):
    """(hung, wrong) of n children in turn, the k-th exiting 0 when child(k) is true."""
    hung = wrong = 0
    for k in range(n):
        pid = os.fork()
        if pid == 0:
            os._exit(0 if child(k) else 3)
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
def reader():
    with File(path, "r") as f:
        t, c = Table(f.root, "t"), CArray(f.root, "c")
        while not stop:
            t.read()
            c[...]
threads = [threading.Thread(target=reader) for _ in range(READERS)]
for th in threads:
    th.start()
time.sleep(0.1)
hung, wrong = fork_children(FORKS, lambda k: read_all())
stop = True
for th in threads:
    th.join()
print("hung", hung, "wrong", wrong)
'''


@pytest.mark.parametrize("kind, readers, env", [
    ("zlib", 1, {}),                            # reads through HDF5's pipeline
    ("blosc2", 2, {}),                          # direct chunk reads
    ("blosc2", 1, {"BLOSC_NTHREADS": "4"}),     # Blosc2 decoding with worker threads
    ("blosc2", 0, {"BLOSC_NTHREADS": "4"}),     # the forking thread's own context, made before
])
def test_a_fork_while_threads_read_leaves_the_child_a_working_package(tmp_path, kind, readers, env):
    code = f"KIND = {kind!r}\nREADERS = {readers}\nFORKS = 8\n" + FORK_CHILDREN + textwrap.dedent(SCENARIO)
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
