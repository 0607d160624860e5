"""A file that another process cuts short or copies another file over while it is open here.

Reads that lose the race raise HDF5ExtError, reads that win it return the right data, none
returns wrong data, every later read of the short file fails, and closing it still works. The
package reads files with positional reads only and takes no signal: whatever the application
does with its signals (faulthandler, handlers, masks, Blosc's threads), a file cut short is an
error, never the end of the process. Every scenario runs in a fresh interpreter, so that a
signal fails the test instead of ending pytest; the file is changed by another process
(truncate, cp) as a user's would be."""
import json
import signal
import textwrap

import pytest

from fresh import run
from peers import run_peer

# The nodes a scenario reads: how one is made (in a file open for writing), and how it is
# read once the file is open again. Those marked "maker" are read by the object that made
# them, in the file open for writing (the table's direct chunk path needs that).
PRELUDE = r'''
import os, signal, subprocess, sys, threading, time
import numpy as np
from arborix.array import Array, CArray, Filters
from arborix.atom import FloatAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Filters as TableFilters, Table
from arborix.vlarray import VLArray

rng = np.random.default_rng(0)
GRID = rng.random((1200, 1200))
RECORDS = np.empty(400_000, [("a", "f8"), ("b", "i4"), ("d", "i8")])
RECORDS["a"] = rng.random(len(RECORDS))
RECORDS["b"] = rng.integers(0, 1000, len(RECORDS))
RECORDS["d"] = np.arange(len(RECORDS))
WINDOWS = [(int(y), int(x)) for y, x in rng.integers(0, 1200 - 256, (20, 2))]


def carray(f, filters, chunk=(150, 150)):
    a = CArray(f.root, "n", FloatAtom(8), GRID.shape, chunkshape=chunk, filters=filters)
    a[...] = GRID
    return a


def table(f):
    t = Table(f.root, "n", RECORDS.dtype, filters=TableFilters(5, "blosc2", 1), chunkshape=8192)
    t.append(RECORDS)
    return t


def windows(a):
    return [a[y:y + 256, x:x + 256] for y, x in WINDOWS]


# kind: (make, open, read, want, mode the reader opens the file in)
KINDS = {
    "b2nd slice": (lambda f: carray(f, Filters(5, "blosc2")), lambda f: CArray(f.root, "n"),
                   lambda n: n[...], lambda: GRID, "r"),
    "b2nd windows": (lambda f: carray(f, Filters(5, "blosc2")), lambda f: CArray(f.root, "n"),
                     windows, lambda: windows(GRID), "r"),
    "raw chunks": (lambda f: carray(f, None), lambda f: CArray(f.root, "n"), lambda n: n[...], lambda: GRID, "r"),
    "zlib": (lambda f: carray(f, Filters(5, "zlib")), lambda f: CArray(f.root, "n"), lambda n: n.read(),
             lambda: GRID, "r"),
    "contiguous": (lambda f: Array(f.root, "n", GRID), lambda f: Array(f.root, "n"), lambda n: n.read(),
                   lambda: GRID, "r"),
    "raw chunk": (lambda f: carray(f, None), lambda f: CArray(f.root, "n"),
                  lambda n: n._g_read_chunk(np.array([150, 300], "u8"), None), lambda: GRID[150:300, 300:450],
                  "r"),
    "vlarray": (lambda f: VLArray(f.root, "n", FloatAtom(8)).append(GRID.ravel()[:800_000]),
                lambda f: VLArray(f.root, "n"), lambda n: n.read()[0], lambda: GRID.ravel()[:800_000], "r"),
    "table": (table, lambda f: Table(f.root, "n"), lambda n: n.read(), lambda: RECORDS, "r"),
    "table rows": (table, lambda f: Table(f.root, "n"), lambda n: [r["d"] for r in n.where(lambda a: a < 0.1, ("a",))],
                   lambda: list(RECORDS["d"][RECORDS["a"] < 0.1]), "r"),
    "table by its maker": (None, table, lambda n: n.read(), lambda: RECORDS, "w"),
}


def same(got, want):
    if isinstance(want, list):
        return len(got) == len(want) and all(same(g, w) for g, w in zip(got, want))
    got = np.asarray(got)
    if got.dtype == np.uint8 and want.dtype != np.uint8:  # a raw chunk's bytes
        return got.tobytes() == np.ascontiguousarray(want).tobytes()
    return got.shape == want.shape and np.array_equal(got, want)


def opened(kind, path, made=False):
    """(file, node, read, want): the node of `kind` in a file at path (made there unless
    `made`), read once."""
    make, open_, read, want, mode = KINDS[kind]
    if make is not None and not made:
        with File(path, "w") as f:
            make(f)
    f = File(path, mode)
    node = open_(f)
    assert same(read(node), want()), "the first read"
    return f, node, read, want()


def attempt(read, node, want):
    """'ok', or 'refused' with the message checked; wrong data stops the run."""
    try:
        got = read(node)
    except HDF5ExtError as e:
        return "refused:" + str(e)
    assert same(got, want), "a read returned wrong data"
    return "ok"


def change(how, path, delay=0.0):
    """Another process changes the file at path after `delay` seconds: cuts it to an eighth,
    or copies a short file over it."""
    size = os.path.getsize(path)
    if how == "truncate":
        cmd = f"sleep {delay}; truncate -s {size // 8} '{path}'"
    else:
        small = path + ".small"
        with File(small, "w") as f:
            Array(f.root, "x", np.arange(10))
        cmd = f"sleep {delay}; cp '{small}' '{path}'"
    return subprocess.Popen(["sh", "-c", cmd])
'''


def _run(body, *flags, env=None):
    return run(PRELUDE + textwrap.dedent(body), *flags, env=env, timeout=300)


BETWEEN = r'''
path = os.environ["AX_PATH"]
f, node, read, want = opened(KIND, path)
change(HOW, path).wait()
outcomes = [attempt(read, node, want) for _ in range(3)]
assert all(o.startswith("refused:") for o in outcomes), outcomes
if KINDS[KIND][4] == "r" or KIND == "table by its maker":  # the maker's reads are direct
    assert all("cut short or overwritten by another process" in o for o in outcomes), outcomes
f.close()
try:
    File(path, "r").close()
    reopened = "opened"
except HDF5ExtError:
    reopened = "refused"
print("reopen", reopened)
'''


@pytest.mark.parametrize("how", ["truncate", "cp"])
@pytest.mark.parametrize("kind", ["b2nd slice", "b2nd windows", "raw chunks", "zlib", "contiguous", "raw chunk",
                                  "vlarray", "table", "table rows", "table by its maker"])
def test_reads_after_the_file_was_cut_short_fail(tmp_path, kind, how):
    """Cut short between two reads: every later read fails (HDF5 1.10 alone reads unfiltered
    data past the new end as zeros), and a file opened read-only says why."""
    rc, out, err = _run(f"KIND = {kind!r}\nHOW = {how!r}\n" + BETWEEN, env={"AX_PATH": str(tmp_path / "f.h5")})
    assert rc == 0, err
    # HDF5 refuses to open a file shorter than it should be; the short copy is a file of its own
    # unless a writer closed over it.
    if kind != "table by its maker":
        assert ("reopen refused" if how == "truncate" else "reopen opened") in out


RACE = r'''
path = os.environ["AX_PATH"]
f, node, read, want = opened(KIND, path)
outcomes = []
def reader():
    if MASKED:  # as worker pools do
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    while changer.poll() is None or len(outcomes) < 2:
        outcomes.append(attempt(read, node, want))
def meddler():  # the application changes its bus-error handling while the reads run
    import faulthandler
    while changer.poll() is None:
        faulthandler.enable()
        faulthandler.disable()
        signal.signal(signal.SIGBUS, signal.SIG_DFL)
changer = change(HOW, path, DELAY)
threads = [threading.Thread(target=reader) for _ in range(THREADS)]
if MEDDLE:
    threads.append(threading.Thread(target=meddler))
for t in threads:
    t.start()
for t in threads:
    t.join()
# The file stays short: no later read of it succeeds.
later = [attempt(read, node, want) for _ in range(2)]
assert all(o.startswith("refused:") for o in later), later
print("refused", sum(o != "ok" for o in outcomes), "of", len(outcomes))
f.close()
print("closed")
'''


@pytest.mark.parametrize("kind, how, threads, extra", [
    ("b2nd slice", "truncate", 1, {}),
    ("b2nd windows", "truncate", 2, {}),
    ("raw chunks", "truncate", 1, {}),
    ("table by its maker", "truncate", 1, {}),
    ("table by its maker", "cp", 2, {}),
    ("b2nd slice", "cp", 1, {}),
    ("table by its maker", "truncate", 1, {"BLOSC_NTHREADS": "4"}),
    ("b2nd windows", "truncate", 2, {"BLOSC_NTHREADS": "4"}),
    ("table by its maker", "truncate", 2, {"MEDDLE": "1"}),
    ("b2nd slice", "truncate", 1, {"MEDDLE": "1"}),
    ("table by its maker", "truncate", 1, {"MASKED": "1"}),
    ("b2nd windows", "truncate", 2, {"MASKED": "1"}),
])
def test_a_file_cut_short_under_a_read_raises_and_the_interpreter_lives(tmp_path, kind, how, threads, extra):
    """Tried until one cut lands inside a read (its trace line says so), each run must end
    normally: no signal, no wrong data, later reads refused; also with Blosc2's own threads,
    with another thread changing the bus-error handler, and with the readers' signals blocked."""
    landed = False
    for n in range(20):
        delay = 0.005 + 0.011 * n % 0.06
        env = {"AX_PATH": str(tmp_path / f"f{n}.h5"), "BLOSC_TRACE": "1", **extra}
        rc, out, err = _run(f"KIND = {kind!r}\nHOW = {how!r}\nDELAY = {delay}\nTHREADS = {threads}\n"
                            f"MEDDLE = {'MEDDLE' in extra}\nMASKED = {'MASKED' in extra}\n" + RACE, env=env)
        assert rc == 0, f"ended by {signal.Signals(-rc).name if rc < 0 else rc}: {err[-2000:]}"
        assert "closed" in out
        landed = "the file ends before it" in err
        if landed:
            break
    assert landed, "no cut landed inside a read"


DISPOSITION = r'''
import ctypes, faulthandler
libc = ctypes.CDLL(None, use_errno=True)
def bus_action():
    # The handler the process has for SIGBUS, as the kernel knows it (struct sigaction
    # begins with it).
    buf = ctypes.create_string_buffer(256)
    assert libc.sigaction(signal.SIGBUS, None, buf) == 0
    return ctypes.c_void_p.from_buffer(buf).value or 0
before = bus_action()
path = os.environ["AX_PATH"]
f, node, read, want = opened("b2nd slice", path)
for _ in range(3):
    attempt(read, node, want)
assert bus_action() == before, "the package changed the SIGBUS handler"
# faulthandler on and off again between reads: the process's own handling is back.
faulthandler.enable()
attempt(read, node, want)
faulthandler.disable()
attempt(read, node, want)
assert bus_action() == before
print("unchanged", flush=True)
if FOREIGN:  # a bus error of the application's own: a mapping of another file cut short
    other = path + ".other"
    with open(other, "wb") as g:
        g.write(b"x" * 65536)
    m = np.memmap(other, np.uint8, "r")
    os.truncate(other, 0)
    print(int(m[-1]))
print("went on")
'''

BARE_BUS_ERROR = r'''
import os, numpy as np
path = os.environ["AX_PATH"]
with open(path, "wb") as g:
    g.write(b"x" * 65536)
m = np.memmap(path, np.uint8, "r")
os.truncate(path, 0)
print(int(m[-1]))
'''


@pytest.mark.parametrize("foreign", [False, True])
def test_the_application_keeps_its_signal_handling(tmp_path, foreign):
    """Importing and reading install no handler: SIGBUS keeps the disposition the application
    gave it, through faulthandler turned on and off; and a bus error of the application's own
    ends the process exactly as it does without the package."""
    rc, out, err = _run(f"FOREIGN = {foreign}\n" + DISPOSITION, env={"AX_PATH": str(tmp_path / "f.h5")})
    if not foreign:
        assert rc == 0, err[-2000:]
        assert "unchanged" in out and "went on" in out
        return
    assert "unchanged" in out and "went on" not in out
    # The same end as without the package: SIGBUS's default action (or a sanitizer's report).
    bare = run(BARE_BUS_ERROR, env={"AX_PATH": str(tmp_path / "bare")}, timeout=60)
    assert rc == bare[0] != 0, (rc, bare[0], err[-2000:])


RESTORED = r'''
import shutil
path = os.environ["AX_PATH"]
f, node, read, want = opened(KIND, path)
others = []
for k in range(OTHERS):  # many other files opened after it, each read
    p = f"{path}.{k}"
    with File(p, "w") as g:
        Array(g.root, "x", np.arange(10))
    g = File(p, "r")
    Array(g.root, "x").read()
    others.append(g)
shutil.copy(path, path + ".orig")
change("truncate", path).wait()
assert attempt(read, node, want).startswith("refused:")
f.close()
if REUSE:  # a new file, which may get the old one's inode number
    os.unlink(path)
shutil.copy(path + ".orig", path)
with File(path, "r") as f:
    node = KINDS[KIND][1](f)
    print(attempt(KINDS[KIND][2], node, want))
for g in others:
    g.close()
'''


@pytest.mark.parametrize("kind", ["b2nd slice", "contiguous", "table"])
@pytest.mark.parametrize("reuse", [False, True])
def test_a_file_put_back_reads_again_once_reopened(tmp_path, kind, reuse):
    """Nothing of a file outlives its closing: put back (or made anew under its name), it reads
    again, however many other files are open."""
    rc, out, err = _run(f"KIND = {kind!r}\nREUSE = {reuse}\nOTHERS = 100\n" + RESTORED,
                        env={"AX_PATH": str(tmp_path / "f.h5")})
    assert rc == 0, err
    assert out.split() == ["ok"]


WRITER = r'''
path = os.environ["AX_PATH"]
f, node, read, want = opened("table by its maker", path)
change(HOW, path).wait()
assert attempt(read, node, want).startswith("refused:")
try:
    f.close()
    print("closed")
except HDF5ExtError as e:
    print("closed, reporting", str(e).splitlines()[0])
print("open after close:", f.isopen)
f.close()  # a second close does nothing
try:
    with File(path, "r") as g:  # what the writer left on disk
        print("reopened", len(Table(g.root, "n").read()))
except HDF5ExtError as e:
    print("refused at reopening", str(e).splitlines()[0])
'''


@pytest.mark.parametrize("how", ["truncate", "cp"])
def test_a_file_open_for_writing_closes_after_a_cut(tmp_path, how):
    """A file cut short under its writer closes, once; what the writer left is then opened, or
    refused clearly."""
    rc, out, err = _run(f"HOW = {how!r}\n" + WRITER, env={"AX_PATH": str(tmp_path / "f.h5")})
    assert rc == 0, err[-2000:]
    assert "open after close: False" in out
    assert "reopened" in out or "refused at reopening" in out


TWO_HANDLES = r'''
path = os.environ["AX_PATH"]
f, node, read, want = opened(KIND, path)
g = File(path, "r")
other = KINDS[KIND][1](g)
assert attempt(read, other, want) == "ok"
change("truncate", path).wait()
f.close()  # the other handle of the file keeps finding it short
print(attempt(read, other, want).split(" (")[-1])
g.close()
'''


@pytest.mark.parametrize("kind", ["b2nd slice", "contiguous", "table"])
def test_a_cut_is_found_whichever_handle_of_the_file_closed(tmp_path, kind):
    rc, out, err = _run(f"KIND = {kind!r}\n" + TWO_HANDLES, env={"AX_PATH": str(tmp_path / "f.h5")})
    assert rc == 0, err[-2000:]
    assert "cut short or overwritten by another process while open)" in out


SHORTENED = r'''
path = os.environ["AX_PATH"]
f, node, read, want = opened(KIND, path)
size = os.path.getsize(path)
subprocess.run(["truncate", "-s", str(size - CUT), path], check=True)
outcomes = [attempt(read, node, want) for _ in range(3)]
print(json.dumps(outcomes))
f.close()
'''

TAIL = r'''
path = os.environ["AX_PATH"]
make, *_ = KINDS[KIND]
with File(path, "w") as f:
    make(f)
with File(path, "a") as f:  # after the node's chunks, which its closing wrote out
    Array(f.root, "tail", np.arange(8192, dtype="f8"))
'''


@pytest.mark.parametrize("cut", [1, 4096])
@pytest.mark.parametrize("kind", ["b2nd slice", "b2nd windows", "raw chunks", "raw chunk", "table"])
def test_a_file_cut_a_few_bytes_short_fails_every_read(tmp_path, kind, cut):
    """Cut short by a byte or a page, below HDF5's end of allocation and past every chunk of
    the node: every read says so, direct or not, as HDF5's own reads do."""
    path = tmp_path / "f.h5"
    rc, out, err = _run(f"KIND = {kind!r}\n" + TAIL, env={"AX_PATH": str(path)})
    assert rc == 0, err[-2000:]
    chunks_end, size = run_peer("""
        import h5py, os
        with h5py.File(args["path"], "r") as f:
            d = f["n"].id
            infos = [d.get_chunk_info(i) for i in range(d.get_num_chunks())]
            result = (max(i.byte_offset + i.size for i in infos), os.path.getsize(args["path"]))
    """, path=str(path))
    assert chunks_end <= size - cut, "the cut would touch a chunk"
    body = "import json\n" + SHORTENED.replace("opened(KIND, path)", "opened(KIND, path, made=True)")
    rc, out, err = _run(f"KIND = {kind!r}\nCUT = {cut}\n" + body, env={"AX_PATH": str(path)})
    assert rc == 0, err[-2000:]
    outcomes = json.loads(out)
    assert all("(the file was cut short or overwritten by another process while open" in o for o in outcomes), outcomes



# Small nodes whose bytes HDF5 would keep (its chunk cache, its sieve buffer, a global heap it
# decodes): how each is made, read, and what the read gives; and where to cut the file.
PUT_BACK = r'''
from arborix.array import EArray
from arborix.atom import IntAtom, StringAtom
path = os.environ["AX_PATH"]
ROWS = [np.array([b"abc"] * 99, "S8"), np.array([b"", b""], "S8")]
with File(path, "w") as f:
    if KIND == "tiny chunks":
        EArray(f.root, "n", FloatAtom(4), (0,), chunkshape=(1,)).append(np.array([1.5, 2.5, 3.5], "f4"))
    elif KIND == "contiguous":
        Array(f.root, "n", np.array([1.5, 2.5, 3.5], "f4"))
    else:
        v = VLArray(f.root, "n", StringAtom(8), chunkshape=(4,))
        v.append([])
        f.flush()
        for r in ROWS:
            v.append(r)
        CArray(f.root, "after", IntAtom(4), (1024,), chunkshape=(1024,))[...] = 7
with open(path, "rb") as h:
    whole = h.read()
# The last byte (the last value's), or, for the rows, inside the heap that holds them.
cut = len(whole) - 1 if KIND != "heap" else whole.index(b"GCOL") + 300
f, g = File(path, "r"), File(path, "r")
cls = {"tiny chunks": EArray, "contiguous": Array, "heap": VLArray}[KIND]
# The node, and other objects of the same dataset through its File and another.
node, *others = cls(f.root, "n"), cls(f.root, "n"), cls(g.root, "n")
def read(n):
    return n[...].tolist() if KIND != "heap" else [r.tolist() for r in n.read()]
want = [1.5, 2.5, 3.5] if KIND != "heap" else [[]] + [r.tolist() for r in ROWS]
os.truncate(path, cut)  # before any read: HDF5 holds none of the node's bytes yet
try:
    read(node)
    print("read")
except HDF5ExtError as e:
    print("refused", "cut short" in str(e))
with open(path, "r+b") as h:
    h.write(whole)
print([read(n) == want for n in others + [node, cls(f.root, "n")]] == [True] * 4)
g.close()
f.close()
'''


@pytest.mark.parametrize("kind", ["tiny chunks", "contiguous", "heap"])
def test_a_file_put_back_after_a_refused_read_reads_right_through_every_object(tmp_path, kind):
    """A read of a file cut short is refused before HDF5 keeps anything of it (zeros in its
    chunk cache or sieve buffer, or a global heap it would decode for ever): once the bytes
    are back, the same node reads right, and so do the other objects of the dataset (through
    its File and another), which share what HDF5 keeps of it, and one opened afterwards."""
    rc, out, err = _run(f"KIND = {kind!r}\n" + PUT_BACK, env={"AX_PATH": str(tmp_path / "f.h5")})
    assert rc == 0, err[-2000:]
    assert out.split() == ["refused", "True", "True"], out
