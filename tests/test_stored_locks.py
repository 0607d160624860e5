"""Locks that belong to what is stored: every node object of one dataset, through any File of
the path, shares one lock, so a whole read never mixes two writes, even one that fetches chunk
by chunk outside HDF5; reads hold it together, a writer alone, and a read arriving while a
writer waits comes after it; a reader keeps its pace beside a busy writer; a wait that would
close a cycle of waiting threads is refused; a wait answers Ctrl-C. Each case runs in a fresh
interpreter with a timeout: a hang fails the test instead of stalling the suite."""
import textwrap

import pytest

import stallread
from fresh import run

SETUP = r'''
import os, threading, time
import numpy as np
from arborix.array import CArray, Filters
from arborix.atom import FloatAtom
from arborix.node import File
from arborix.table import Filters as TableFilters, Table

path = os.environ["AX_PATH"]
RECORD = np.dtype([("a", "f8"), ("b", "i4")])
NROWS = 40_000

def made(k):
    """What write k puts in the dataset: every value k."""
    if KIND == "table":
        rows = np.zeros(NROWS, RECORD)
        rows["a"], rows["b"] = k, k
        return rows
    return np.full((400, 400), float(k))

with File(path, "w") as f:
    if KIND == "table":
        Table(f.root, "x", RECORD, chunkshape=4096, filters=TableFilters(5, "blosc2"), obj=made(0)).close()
    else:
        CArray(f.root, "x", FloatAtom(8), (400, 400), chunkshape=(100, 100),
               filters=Filters(5, "blosc2") if KIND == "b2nd" else Filters())[...] = made(0)

def open_node(f):
    return Table(f.root, "x") if KIND == "table" else CArray(f.root, "x")

def write(node, k):
    if KIND == "table":
        node.modify_rows(0, NROWS, 1, made(k))
    else:
        node[...] = made(k)

def read(node):
    return node.read()["a"] if KIND == "table" else node[...]

done = False
last = 0
def start_writer(node, until=lambda: True, ready=None):
    """A thread writing 1, 2, ... into the dataset through `node`, as fast as it can (once
    `ready` is set, when given): WRITES writes, and more until `until()` holds. `last` is the
    last one written."""
    def writer():
        global done, last
        if ready is not None:
            ready.wait()
        k = 0
        while k < WRITES or not until():
            k += 1
            write(node, k)
        last = k
        done = True
    th = threading.Thread(target=writer)
    th.start()
    return th
'''

TORN = SETUP + r'''
writer_file = File(path, "a")
reader_file = writer_file if WHERE == "same File" else File(path, "a")
r = open_node(reader_file)
counts = {"reads": 0, "mixed": 0}
def reads_until_done():
    while not done:
        values = np.unique(read(r))
        counts["reads"] += 1
        counts["mixed"] += len(values) > 1
# Readers of the one object read together, between the writes. A write takes a fraction of a
# millisecond: the writer writes on until the readers have read beside it, however late a
# loaded machine runs their threads.
others = [threading.Thread(target=reads_until_done) for _ in range(2)]
th = start_writer(open_node(writer_file), until=lambda: counts["reads"] >= 6)
for o in others:
    o.start()
reads_until_done()
th.join()
for o in others:
    o.join()
assert np.unique(read(r)).tolist() == [last]
print("reads", counts["reads"] >= 6, "mixed", counts["mixed"])
'''


# A File opens a table once, so a table's second object is through a second File.
@pytest.mark.parametrize("kind, where", [("b2nd", "same File"), ("b2nd", "second File"), ("raw", "same File"),
                                         ("raw", "second File"), ("table", "second File")])
def test_a_whole_read_never_mixes_two_writes_through_another_object(tmp_path, kind, where):
    """Whole reads through one node object, by three threads at once, while a thread rewrites
    the dataset through another: each read gets one write or the next, never chunks of
    several, whether it goes through HDF5's pipeline or fetches chunk by chunk directly."""
    code = f"KIND = {kind!r}\nWHERE = {where!r}\nWRITES = 40\n" + textwrap.dedent(TORN)
    rc, out, err = run(code, env={"AX_PATH": str(tmp_path / "f.h5")}, timeout=300)
    assert rc == 0, err[-3000:]
    assert out.split() == ["reads", "True", "mixed", "0"], out


PACE = SETUP + r'''
writer_file, reader_file = File(path, "a"), File(path, "a")
r = open_node(reader_file)
# The writes begin as the reader does: on a loaded machine they could all be over before this
# thread ran again.
reading = threading.Event()
th = start_writer(open_node(writer_file), ready=reading)
reads = 0
reading.set()
while not done:
    read(r)
    reads += 1
th.join()
print(reads)
'''


@pytest.mark.parametrize("kind", ["b2nd", "table"])
def test_a_reader_keeps_the_pipelines_pace_beside_a_busy_writer(tmp_path, kind):
    """Reads done while a writer rewrites the dataset as fast as it can, through another File:
    the direct path gets its turns as HDF5's pipeline does (one per write or more), instead
    of waiting for the writer's whole run."""
    code = f"KIND = {kind!r}\nWRITES = 60\n" + textwrap.dedent(PACE)
    counts = {}
    for mode, env in (("direct", {}), ("pipeline", {"BLOSC2_FILTER": "1"})):
        rc, out, err = run(code, env={"AX_PATH": str(tmp_path / f"{mode}.h5"), **env}, timeout=300)
        assert rc == 0, err[-3000:]
        counts[mode] = int(out)
    # A turn per write or more, as the pipeline gets: how many more depends on how fast each
    # path reads, not on the lock.
    assert counts["direct"] >= min(counts["pipeline"], 60) // 3, counts


CYCLE = r'''
import os, threading
import numpy as np
from arborix.nodecore import Lock
from arborix.node import File
from arborix.table import Table

first, second = Lock("the first lock"), Lock("the second lock")
both_hold = threading.Barrier(2)
outcomes = {}

def take(name, mine, theirs):
    try:
        with mine:
            both_hold.wait()
            with theirs:
                outcomes[name] = "done"
    except RuntimeError as e:
        outcomes[name] = str(e)

threads = [threading.Thread(target=take, args=("a", first, second)),
           threading.Thread(target=take, args=("b", second, first))]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sorted(outcomes.values()))
'''


def test_a_wait_that_would_close_a_cycle_is_refused_naming_both_locks():
    """Two threads, each holding one lock and waiting for the other's: the wait that closes
    the cycle raises RuntimeError naming both, and the other thread then gets its lock."""
    rc, out, err = run(CYCLE, timeout=60)
    assert rc == 0, err[-3000:]
    outcome = eval(out)
    assert outcome[0] == "done", outcome
    assert "would never end" in outcome[1], outcome
    assert "the first lock" in outcome[1] and "the second lock" in outcome[1], outcome


DROPPED = r'''
import sys, threading
from arborix.nodecore import Lock

# Every take holds the Lock, each give lets go of it: a held Lock whose last reference is
# dropped lives on, and no other Lock comes to stand at its address (keyed by it, it would be
# found held).
dropped = Lock("the dropped lock", reentrant=True)
dropped.acquire()
with dropped:
    pass
del dropped
fresh = [Lock(f"lock {k}") for k in range(1000)]
print(all(lock.acquire(False) for lock in fresh))
for lock in fresh:
    lock.release()
others = []
t = threading.Thread(target=lambda: others.extend(lock.acquire(False) for lock in fresh))
t.start()
t.join()
print(all(others))

# The references the takes hold are given back, whichever way the lock was taken or refused.
lock, plain = Lock("reentrant", reentrant=True), Lock("plain")
before = sys.getrefcount(lock), sys.getrefcount(plain)
lock.acquire()
assert lock.acquire(False)
with lock:
    plain.acquire()
    try:
        plain.acquire(False)
    except RuntimeError:
        pass
    plain.release()
lock.release()
lock.release()
try:
    lock.release()
except RuntimeError:
    pass
print((sys.getrefcount(lock), sys.getrefcount(plain)) == before)
'''


def test_a_lock_dropped_while_held_lives_until_given_back():
    rc, out, err = run(DROPPED, "-X", "faulthandler", timeout=60)
    assert rc == 0, err[-3000:]
    assert out.split() == ["True", "True", "True"], out


ENDED = r'''
import os, threading, time
from arborix.nodecore import Lock

# Threads that end holding locks (taken and never given back, once nested) give them back:
# another thread then takes them, none finds them its own, and a fork waits for no one.
locks = [Lock("left held", reentrant=True), Lock("left held too")]
def leave_held():
    locks[0].acquire()
    locks[0].acquire()
    locks[1].acquire()
for _ in range(3):
    t = threading.Thread(target=leave_held)
    t.start()
    t.join()
seen = []
def look():
    seen.extend(lock._is_owned() for lock in locks)
    seen.extend(lock.acquire(False) for lock in locks)
    for lock in locks:
        lock.release()
t = threading.Thread(target=look)
t.start()
t.join()
print(seen == [False, False, True, True])
print([lock._is_owned() for lock in locks], [lock.acquire(False) for lock in locks])
for lock in locks:
    lock.release()
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    os._exit(0 if all(lock.acquire(False) for lock in locks) else 1)
print(os.waitpid(pid, 0)[1] == 0, time.monotonic() - t0 < 1)
'''


def test_a_thread_that_ends_holding_locks_gives_them_back():
    rc, out, err = run(ENDED, "-X", "faulthandler", timeout=60)
    assert rc == 0, err[-3000:]
    assert out.split("\n")[:3] == ["True", "[False, False] [True, True]", "True True"], out


CURSOR_CYCLE = r'''
import os, threading
import numpy as np
from arborix.nodecore import Lock
from arborix.node import File
from arborix.table import Table

path = os.environ["AX_PATH"]
rows = np.zeros(1000, [("a", "f8")])
rows["a"] = np.arange(len(rows))
f = File(path, "w")
t = Table(f.root, "t", rows.dtype, chunkshape=100, obj=rows)
guard = Lock("the guard")
stepping = threading.Event()
guard_held = threading.Event()
errors = []

def condition(a):
    # Runs inside the cursor's step, under the cursor's lock.
    stepping.set()
    guard_held.wait(10)
    with guard:
        return a < 500

it = t.where(condition, ("a",))

def stepper():
    try:
        for r in it:
            pass
    except RuntimeError as e:
        errors.append(str(e))

def guard_then_cursor():
    stepping.wait(10)
    with guard:
        guard_held.set()
        try:
            it["a"]  # waits for the cursor, which the stepping thread holds
        except (RuntimeError, IndexError) as e:
            errors.append(str(e))

threads = [threading.Thread(target=stepper), threading.Thread(target=guard_then_cursor)]
for th in threads:
    th.start()
for th in threads:
    th.join()
refused = [e for e in errors if "would never end" in e]
print(len(refused), "the guard" in "".join(refused), "Row" in "".join(refused))
'''


def test_a_cycle_through_a_cursor_and_a_lock_of_the_layer_is_refused(tmp_path):
    """A condition (run under its cursor's lock) waits for a lock that another thread holds
    while that thread waits for the cursor: one of the two waits is refused with RuntimeError
    naming both, instead of both hanging (the other then finds the iteration over)."""
    rc, out, err = run(CURSOR_CYCLE, env={"AX_PATH": str(tmp_path / "f.h5")}, timeout=60)
    assert rc == 0, err[-3000:]
    assert out.split() == ["1", "True", "True"], out


INTERRUPTED = r'''
import os, signal, threading, time
import numpy as np
from arborix.node import File
from arborix.table import Table

path = os.environ["AX_PATH"]
rows = np.zeros(1000, [("a", "f8")])
f = File(path, "w")
t = Table(f.root, "t", rows.dtype, chunkshape=100, obj=rows)
holding = threading.Event()

if WAIT == "cursor":
    def slow(a):
        # The first buffer holds the cursor 4 s; the others pass at once.
        if not holding.is_set():
            holding.set()
            time.sleep(4)
        return a < 1
    it = t.where(slow, ("a",))
    def hold():
        for r in it:
            pass
    def wait():
        it["a"]
else:  # a lock of the Python layer: the table's append lock
    def hold():
        with t._appending:
            holding.set()
            time.sleep(4)
    def wait():
        t.append(rows[:1])

th = threading.Thread(target=hold)
th.start()
holding.wait(10)
sent = []
def interrupt():
    time.sleep(0.5)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
try:
    wait()
    print("not interrupted")
except KeyboardInterrupt:
    delay = time.monotonic() - sent[0]
    print("interrupted", delay < 1.0, th.is_alive())
th.join()
'''


@pytest.mark.parametrize("wait", ["cursor", "layer lock"])
def test_ctrl_c_ends_a_wait_for_a_lock_at_once(tmp_path, wait):
    """The main thread waits for a lock another thread holds for 4 s: SIGINT at 0.5 s raises
    KeyboardInterrupt at once (measured inside the child, bound generous), while the holder
    still holds it, as threading.Lock.acquire does."""
    code = f"WAIT = {wait!r}\n" + textwrap.dedent(INTERRUPTED)
    rc, out, err = run(code, env={"AX_PATH": str(tmp_path / "f.h5")}, timeout=60)
    assert rc == 0, err[-3000:]
    assert out.split() == ["interrupted", "True", "True"], out


TURNS = r'''
import threading, time
from arborix.nodecore import Lock

lock = Lock("the lock")
started = threading.Barrier(3)
until = time.monotonic() + 4
def take_turns():  # holds the lock 30 ms at a time, longer than the main thread's look at signals
    started.wait()
    while time.monotonic() < until:
        with lock:
            time.sleep(0.03)
threads = [threading.Thread(target=take_turns) for _ in range(2)]
for th in threads:
    th.start()
started.wait()
time.sleep(0.1)
waits = []
for _ in range(5):
    t0 = time.monotonic()
    with lock:
        waits.append(time.monotonic() - t0)
for th in threads:
    th.join()
print(max(waits) < 1)
'''


def test_the_main_thread_gets_its_turn_beside_threads_taking_turns():
    """Two threads take turns holding a lock for longer than the main thread's wait lasts
    between its looks at the signals: the main thread's wait keeps its place in the queue
    across those looks and gets the lock after a turn or two, as any other thread's does."""
    rc, out, err = run(TURNS, timeout=60)
    assert rc == 0, err[-3000:]
    assert out.split() == ["True"], out


PARKED = r'''
import os, signal, threading, time
import numpy as np
from arborix.array import EArray, Filters
from arborix.atom import IntAtom
from arborix.node import File
from arborix.nodecore import Lock

f = File(os.environ["AX_PATH"], "w")
e = EArray(f.root, "e", IntAtom(4), (0,), chunkshape=(4,), filters=Filters(1, "zlib"))
e.append(np.arange(8, dtype="i4"))
group = f.root.create_group("g")

def state():
    return len(e), e[:].tolist(), sorted(group._v_attrs._f_list())
before = state()

# A fork waits for a thread holding one of the package's locks to give it back (a while),
# and meanwhile a thread holding none waits before taking one: the main thread's take waits,
# and SIGINT ends that wait.
guard = Lock("the guard")
holding = threading.Event()
def hold():
    with guard:
        holding.set()
        time.sleep(3)
def fork():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
threads = [threading.Thread(target=hold), threading.Thread(target=fork)]
threads[0].start()
holding.wait()
threads[1].start()
time.sleep(0.3)
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    if OP == "append":
        e.append(np.array([100], "i4"))
    elif OP == "write":
        e[0] = 100
    elif OP == "read":  # a wait to hold it shared
        e[:]
    else:
        group._v_attrs["new"] = 1
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
for th in threads:
    th.join()
print(state() == before)
'''


@pytest.mark.parametrize("op", ["append", "write", "read", "attribute"])
def test_an_interrupted_wait_for_a_node_does_no_work(tmp_path, op):
    """SIGINT ends the main thread's wait for a node's lock with KeyboardInterrupt, and the
    call then does nothing: the lock not taken, the node is as it was."""
    code = f"OP = {op!r}\n" + textwrap.dedent(PARKED)
    rc, out, err = run(code, env={"AX_PATH": str(tmp_path / "f.h5")}, timeout=60)
    assert rc == 0, err[-3000:]
    assert out.split() == ["interrupted", "True"], (out, err[-3000:])


def test_a_read_through_one_object_gets_the_rows_another_left(tmp_path):
    """Two objects of one table through two Files: rows one removed are not read through the
    other, whose row count is older (the read gets the rows the table holds)."""
    import numpy as np
    from arborix.node import File
    from arborix.table import Table
    dtype = np.dtype([("a", "i4")])
    path = str(tmp_path / "t.h5")
    with File(path, "w") as f:
        Table(f.root, "t", dtype, chunkshape=16).append(np.arange(100).astype(dtype))
    with File(path, "a") as f1, File(path, "a") as f2:
        t1, t2 = Table(f1.root, "t"), Table(f2.root, "t")
        t2.remove_rows(0, 10)
        out = np.empty(100, dtype)
        assert t1._read_records(0, 100, out) == 90
        assert out["a"][:90].tolist() == list(range(10, 100))


# ---- readers share ----------------------------------------------------------------------------

HELD_READ = r'''
import os, threading, time
import numpy as np
from arborix.array import CArray, Filters
from arborix.atom import FloatAtom
from arborix.node import File

from arborix.table import Filters as TableFilters, Table

path = os.environ["AX_PATH"]
# Chunks that do not shrink: every read fetches their bytes from the file.
rng = np.random.default_rng(0)
if KIND == "table":
    data = np.zeros(40_000, [("a", "f8"), ("b", "f8")])
    data["a"], data["b"] = rng.random(len(data)), rng.random(len(data))
    # Only the object that made a table reads its chunks directly: kept open.
    maker = File(path, "w")
    made = Table(maker.root, "x", data.dtype, chunkshape=4096, filters=TableFilters(5, "blosc2"), obj=data)
else:
    data = rng.random((400, 400))
    with File(path, "w") as f:
        CArray(f.root, "x", FloatAtom(8), data.shape, chunkshape=(100, 100),
               filters=Filters(5, "blosc2") if KIND == "b2nd" else Filters())[...] = data

def read(node):
    return node.read() if KIND == "table" else node[...]

def soon(cond):
    until = time.monotonic() + 20
    while not cond() and time.monotonic() < until:
        time.sleep(0.002)
    return cond()

def started(fn):
    box = {}
    th = threading.Thread(target=lambda: box.setdefault("value", fn()), daemon=True)
    th.start()
    return th, box

def whole(box, values):
    return np.array_equal(box.get("value"), values)

def held_read(node):
    """A whole read of node started in a thread, which waits inside its first read of the
    file's bytes (with the node's lock held) until release()."""
    read(node)  # what HDF5 keeps of the file is read before, by this thread
    arm(path)
    th, box = started(lambda: read(node))
    assert soon(lambda: held() == 1)
    return th, box

def write(node):
    node[...] = data + 1
'''

OVERLAP = HELD_READ + r'''
if KIND == "table":
    first = made
else:
    first = CArray(File(path, "r").root, "x")
second = first if WHERE == "one object" else CArray(File(path, "r").root, "x")
read(second)
th, box = held_read(first)
other, other_box = started(lambda: read(second))
other.join(10)
print("second read done while the first waits:", not other.is_alive() and held() == 1)
release()
th.join(20)
other.join(20)
print("both whole:", whole(box, data) and whole(other_box, data))
'''


@pytest.mark.parametrize("kind, where", [("b2nd", "second File"), ("b2nd", "one object"), ("raw", "second File"),
                                         ("raw", "one object"), ("table", "one object")])
def test_readers_of_one_dataset_read_at_once(tmp_path, kind, where):
    """A whole read held inside its fetch of the stored bytes (the direct path, with the
    dataset's lock held) does not keep another read of the dataset out, through another File
    or through the same node object (a table's, its maker, the one that reads directly)."""
    code = stallread.PRELUDE + f"KIND = {kind!r}\nWHERE = {where!r}\n" + HELD_READ + OVERLAP[len(HELD_READ):]
    rc, out, err = run(code, env={"AX_PATH": str(tmp_path / "f.h5"), **stallread.env()}, timeout=120)
    assert rc == 0, err[-3000:]
    assert out.splitlines() == ["second read done while the first waits: True", "both whole: True"], out


WRITER = HELD_READ + r'''
reader, writer, late = (CArray(File(path, "a").root, "x") for _ in range(3))
late[...]
th, box = held_read(reader)
w, _ = started(lambda: write(writer))
w.join(0.5)
kept_out = w.is_alive()
if LATE:
    r, late_box = started(lambda: late[...])
    r.join(0.5)
    kept_out = kept_out and r.is_alive()
release()
th.join(20)
w.join(20)
print("kept out:", kept_out, "first read whole:", whole(box, data))
if LATE:
    r.join(20)
    print("the late read came after the write:", whole(late_box, data + 1))
'''


@pytest.mark.parametrize("late", [False, True], ids=["writer", "reader behind a writer"])
def test_a_writer_waits_for_readers_and_readers_wait_behind_it(tmp_path, late):
    """While a whole read is held inside its fetch, a write of the dataset through another
    File waits, and the read gets the dataset as it was; a read that comes while the writer
    waits queues behind it (readers coming one after another would keep a writer out for
    ever), and gets the written values."""
    code = stallread.PRELUDE + f"KIND = 'b2nd'\nLATE = {late}\n" + WRITER
    rc, out, err = run(code, env={"AX_PATH": str(tmp_path / "f.h5"), **stallread.env()}, timeout=120)
    assert rc == 0, err[-3000:]
    want = ["kept out: True first read whole: True"] + (["the late read came after the write: True"] if late else [])
    assert out.splitlines() == want, out
# ---- what another object of the same data sees ----------------------------------------------
# Two objects of one dataset or group, through two Files of the path or through one File: what
# one stores, grows, cuts, moves or removes, the other sees as h5py's second handle would, and
# h5py finds the same in the file once both are closed.

@pytest.fixture(params=["two Files", "one File"])
def two_files(request, tmp_path):
    """(path, opener): opener() gives two link.Files of the path, or one File twice."""
    from arborix.link import File
    path = str(tmp_path / "t.h5")

    def opener():
        a = File(path, "a")
        return a, File(path, "a") if request.param == "two Files" else a
    return path, opener


def closed(*files):
    for f in files:
        f.close()


def h5py_reads(path, names):
    """{name: what h5py reads of the dataset at name}, the file closed here."""
    from peers import run_peer
    return run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "r") as f:
            result = {n: [np.asarray(r) for r in f[n][...]] if f[n].dtype.kind == "O" else f[n][...]
                      for n in args["names"]}
    """, path=path, names=names)


def make_tree(path, depth):
    """/s/x1/.../d (d an EArray of one row 0), x1 holding `depth` groups down to d's."""
    import numpy as np
    from arborix.array import EArray
    from arborix.atom import IntAtom
    from arborix.link import File
    with File(path, "w") as f:
        g = f.root.create_group("s").create_group("x1")
        for _ in range(depth - 1):
            g = g.create_group("y")
        EArray(g, "d", IntAtom(4), (0,)).append(np.zeros(1, "i4"))


def made_again(f, depth, rows):
    """A new /s/x1/.../d of `rows` rows 1, 2, ..., made through f."""
    import numpy as np
    from arborix.array import EArray
    from arborix.atom import IntAtom
    g = f.get_node("/s").create_group("x1")
    for _ in range(depth - 1):
        g = g.create_group("y")
    EArray(g, "d", IntAtom(4), (0,)).append(np.arange(1, rows + 1, dtype="i4"))


@pytest.mark.parametrize("change", ["rename", "remove", "rename, then remove", "re-create in place"])
@pytest.mark.parametrize("depth", [1, 3])
def test_a_path_finds_what_is_there_now(two_files, change, depth):
    """b holds the group /s/x1 (and, deeper, the groups below it) open; through a, x1 is moved
    away or removed and a new /s/x1/.../d made. Looked up through b, the path finds the new d,
    never the old one through the group b holds. Through one File the change goes by another
    name of /s (a hard link), which this File does not see as its own path."""
    from arborix.link import create_hard_link
    path, opener = two_files
    make_tree(path, depth)
    a, b = opener()
    deep = "/s/x1" + "/y" * (depth - 1)
    held = [b.get_node("/s/x1" + "/y" * k) for k in range(depth)]
    assert b.get_node(deep + "/d").shape == (1,)
    s = a.get_node("/s") if a is not b else create_hard_link(a.root, "h", a.get_node("/s"))
    if change == "re-create in place":
        s.remove_child("x1")
    else:
        s.rename_child("x1", "x2")
        if "remove" in change:
            s.remove_child("x2")
    made_again(a, depth, 5)
    found = b.get_node(deep + "/d")
    assert found.shape == (5,), found.shape
    if change == "rename":  # the old one, by its new name
        assert b.get_node(deep.replace("x1", "x2") + "/d").shape == (1,)
        s.remove_child("x2")
        assert b.get_node(deep + "/d").shape == (5,)
    # The held groups keep the path they were found at, as after a move through their own File,
    # and no path finds them any more.
    assert [g._v_pathname for g in held] == ["/s/x1" + "/y" * k for k in range(depth)]
    assert all(b.get_node(g._v_pathname) is not g for g in held)
    closed(*{a, b})
    got = h5py_reads(path, [deep + "/d"])[deep + "/d"]
    assert got.tolist() == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("change", ["rename", "remove"])
def test_a_group_lists_its_own_children_when_another_takes_its_path(two_files, change):
    """b holds the group /g (children a and b); through a, /g is moved away (or removed) and a
    new /g made with a child z. b's group lists its own children, as h5py's handle of the old
    group does (by the group, not by its old name)."""
    path, opener = two_files
    a, b = opener()
    old = a.root.create_group("g")
    old.create_group("a")
    old.create_group("b")
    held = b.get_node("/g")
    if change == "rename":
        a.root.rename_child("g", "h")
    else:
        a.root.remove_child("g")
    a.root.create_group("g").create_group("z")
    assert sorted(held.list_children()[0]) == ["a", "b"]
    assert b.get_node("/g").list_children()[0] == ["z"]
    closed(*{a, b})


@pytest.mark.parametrize("change", ["rename", "remove", None])
def test_a_node_whose_group_closed_never_takes_the_group_now_at_its_path(two_files, change):
    """b holds /s/x1/d, whose group b then closes; through a, x1 is moved away (or removed) and
    a new /s/x1/d made. d's group is its own closed one, never the new x1 (which holds
    another d); with nothing moved, x1 is opened again by its path."""
    from arborix.link import create_hard_link
    path, opener = two_files
    make_tree(path, 1)
    a, b = opener()
    leaf = b.get_node("/s/x1/d")
    leaf._v_parent.close()
    if change is not None:
        s = a.get_node("/s") if a is not b else create_hard_link(a.root, "h", a.get_node("/s"))
        s.rename_child("x1", "x2") if change == "rename" else s.remove_child("x1")
        made_again(a, 1, 5)
    parent = leaf._v_parent
    assert parent._v_isopen == (change is None)
    assert leaf.shape == (1,)
    if change is not None:
        assert b.get_node("/s/x1/d").shape == (5,)
    closed(*{a, b})


@pytest.mark.parametrize("change", ["rename", "remove"])
def test_a_cursor_keeps_to_its_table_when_another_takes_its_path(two_files, change):
    """b holds the table /g/t and a cursor of it with a row appended; through a, /g is moved
    away (or removed) and a new /g/t made, which b opens too. The old table's cursors, the one
    held and those its loops make, work on the old table, as h5py's handle of the old dataset
    does: none writes into, or reads, the table now at the old path."""
    import numpy as np
    from arborix.table import Table
    path, opener = two_files
    dt = np.dtype([("a", "i4")])
    a, b = opener()
    Table(a.root.create_group("g"), "t", dt, chunkshape=4, obj=np.array([(1,), (2,)], dt)).close()
    old = Table(b.get_node("/g"), "t")
    cursor = old.row
    cursor["a"] = 5
    cursor.append()
    if change == "rename":
        a.root.rename_child("g", "h")
    else:
        a.root.remove_child("g")
    Table(a.root.create_group("g"), "t", dt, chunkshape=4, obj=np.array([(7,)], dt)).close()
    new = Table(b.get_node("/g"), "t")
    old.flush_rows()
    assert [r["a"] for r in old.iterrows()] == [1, 2, 5]
    assert cursor.table is old and new.row.table is new
    assert new.read()["a"].tolist() == [7]
    closed(*{a, b})
    stored = h5py_reads(path, ["g/t"] + (["h/t"] if change == "rename" else []))
    assert stored["g/t"]["a"].tolist() == [7]
    if change == "rename":
        assert stored["h/t"]["a"].tolist() == [1, 2, 5]


def test_a_write_through_an_object_whose_row_count_is_old_stores_what_it_addresses(two_files):
    """e2 counts 2 rows while e1 has grown the array to 5: writes through e2 to rows past its
    count store there, as h5py's second handle's do."""
    import numpy as np
    from arborix.array import EArray
    from arborix.atom import IntAtom
    path, opener = two_files
    a, b = opener()
    EArray(a.root, "e", IntAtom(4), (0, 2), chunkshape=(4, 2)).append(np.zeros((2, 2), "i4"))
    e1, e2 = EArray(a.root, "e"), EArray(b.root, "e")
    e1.append(np.ones((3, 2), "i4"))
    e2[3:4] = [[9, 9]]
    e2[1:3] = [[7, 7], [8, 8]]
    e2.write_coordinates([[4, 0]], [5])
    e2.write_selection([(4, 1, 1, 0, "AND"), (1, 1, 1, 1, "AND")], [6])
    want = [[0, 0], [7, 7], [8, 8], [9, 9], [5, 6]]
    assert e1.read().tolist() == want and e2.read().tolist() == want
    assert e2.shape == (5, 2) and e2.nrows == 5
    closed(*{a, b})
    assert h5py_reads(path, ["e"])["e"].tolist() == want


def test_a_vlarray_object_sees_the_rows_others_appended(two_files):
    """v1 and v2 append a row each: each object then counts and reads both rows."""
    from arborix.atom import IntAtom
    from arborix.vlarray import VLArray
    path, opener = two_files
    a, b = opener()
    VLArray(a.root, "v", IntAtom(4))
    v1, v2 = VLArray(a.root, "v"), VLArray(b.root, "v")
    v1.append([1])
    v2.append([2, 2])
    for v in (v1, v2):
        assert v.nrows == 2 and len(v) == 2
        assert [r.tolist() for r in v.read()] == [[1], [2, 2]]
        assert v[-1].tolist() == [2, 2]
    v1[1] = [3, 3, 3]
    assert v2[1].tolist() == [3, 3, 3]
    closed(*{a, b})
    assert [r.tolist() for r in h5py_reads(path, ["v"])["v"]] == [[1], [3, 3, 3]]


SHORTER = "shorter than"


def shrunk_pair(opener, kind):
    """(a, b, stale, cutter): two objects of one dataset of 10 rows (an EArray of rows i, i+100,
    or a VLArray whose row i holds i twice); `cutter` has cut it to 4 rows, `stale` counts 10."""
    import numpy as np
    from arborix.array import EArray
    from arborix.atom import IntAtom
    from arborix.vlarray import VLArray
    a, b = opener()
    if kind == "vlarray":
        v = VLArray(a.root, "x", IntAtom(4))
        for i in range(10):
            v.append([i, i])
        stale, cutter = VLArray(a.root, "x"), VLArray(b.root, "x")
        cutter.truncate(4)
    else:
        EArray(a.root, "x", IntAtom(4), (0, 2), chunkshape=(3, 2)).append(
            np.stack([np.arange(10), np.arange(100, 110)], axis=1).astype("i4"))
        stale, cutter = EArray(a.root, "x"), EArray(b.root, "x")
        cutter._g_truncate(4)
    return a, b, stale, cutter


ARRAY_ROWS = [[i, i + 100] for i in range(4)]

# Reads through the object that still counts 10 rows: by the stand-in (which takes the extent
# first: the rows there are, as h5py gives them) and straight through the native methods with
# the bounds of 10 rows (refused, saying why).
STALE_READS = [
    ("whole", "x.read()", ARRAY_ROWS),
    ("key", "x[...]", ARRAY_ROWS),
    ("slice", "x[2:8]", ARRAY_ROWS[2:]),
    ("steps", "x.read(1, 9, 2)", ARRAY_ROWS[1::2]),
    ("coords", "x.read_coordinates([[1, 0], [3, 1]])", [1, 103]),
    ("coords past the end", "x.read_coordinates([[1, 0], [8, 1]])", SHORTER),
    ("selection", "x.read_selection([(0, 4, 1, 0, 'AND'), (1, 1, 1, 1, 'AND')])", [100, 101, 102, 103]),
    ("selection past the end", "x.read_selection([(2, 4, 1, 0, 'AND')])", IndexError),
    ("native range", "x._read_array(0, 10, 1, np.empty((10, 2), 'i4'))", SHORTER),
    ("native slice", "x._g_read_slice(*b([0, 0], [10, 2], [1, 1]), np.empty((10, 2), 'i4'))", SHORTER),
    ("native coords", "x._g_read_coords(np.array([[8, 0]], 'u8'), np.empty(1, 'i4'))", SHORTER),
    ("native write", "x._g_write_slice(*b([6, 0], [1, 1], [2, 2]), np.zeros((2, 2), 'i4'))", SHORTER),
    ("vlarray whole", "x.read()", [[i, i] for i in range(4)]),
    ("vlarray rows", "x[2:9]", [[2, 2], [3, 3]]),
    ("vlarray row past the end", "x[7]", IndexError),
    ("vlarray native", "x._read_array(0, 10, 1)", SHORTER),
    ("vlarray native modify", "x._modify(7, np.zeros(1, 'i4'), 1)", SHORTER),
]


@pytest.mark.parametrize("what, expr, want", STALE_READS, ids=[r[0] for r in STALE_READS])
def test_reads_through_an_object_whose_dataset_was_shortened(two_files, capfd, what, expr, want):
    """Another object cut the dataset from 10 rows to 4: a read through the object that counted
    10 gets the rows there are or is refused saying the dataset is shorter than the object
    thought, printing nothing."""
    import numpy as np
    from arborix.exceptions import HDF5ExtError
    path, opener = two_files
    a, b, x, _ = shrunk_pair(opener, "vlarray" if what.startswith("vlarray") else "earray")

    def b_(*lists):
        return [np.array(v, dtype=np.int64) for v in lists]

    try:
        scope = {"x": x, "np": np, "b": b_}
        if want is IndexError:
            with pytest.raises(IndexError, match=f"out of range|{SHORTER}"):
                eval(expr, scope)
        elif want == SHORTER:
            with pytest.raises(HDF5ExtError, match=SHORTER):
                eval(expr, scope)
        else:
            got = eval(expr, scope)
            got = [r.tolist() for r in got] if isinstance(got, list) else got.tolist()
            assert got == want
        assert x.nrows == 4 and len(x) == 4
    finally:
        closed(*{a, b})
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("kind", ["earray", "vlarray"])
def test_a_shortened_dataset_reads_alike_through_both_objects_and_h5py(two_files, kind):
    """Once another object cut the dataset, the object that counted more reads what the one
    that cut it reads, and what h5py reads once the file is closed."""
    path, opener = two_files
    a, b, stale, cutter = shrunk_pair(opener, kind)
    try:
        got = [[r.tolist() for r in x.read()] for x in (stale, cutter)]
    finally:
        closed(*{a, b})
    assert got[0] == got[1] == [[r.tolist() for r in h5py_reads(path, ["x"])["x"]]][0]
    assert len(got[0]) == 4

