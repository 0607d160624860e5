"""A whole read beside a writer: one thread removes and appends rows of a table, or appends to
an array and cuts it, while two threads read it whole (and read ranges that run to its end, and
selections that keep axes whole), through the writer's own object or each through an object of its own File. Every result is one
state the dataset held, and no read raises for the writer's work. Rows carry ids, and the
writer's steps are drawn from a seed, so every state it leaves is known before it starts.
Each case runs in a fresh interpreter with a timeout: a hang fails the test.

Such reads take their bounds against the extent as they run, in Python's meaning of a slice
(left out, negative, past the end); the native reads that take bounds so, and make the array
they return, refuse what does not fit them."""
import numpy as np
import pytest

from arborix.array import CArray, EArray
from arborix.atom import IntAtom
from arborix.table import Table
from arborix.vlarray import VLArray
from fresh import run

SCRIPT = r'''
import os, sys, threading
import numpy as np
from arborix.array import EArray, Filters
from arborix.atom import IntAtom
from arborix.node import File
from arborix.table import Table
from arborix.vlarray import VLArray

KIND, WHERE, path = os.environ["AX_KIND"], os.environ["AX_WHERE"], os.environ["AX_PATH"]
READS = 3000  # per reader, at least: the writer goes on until the readers have made them
sys.setswitchinterval(1e-5)  # the threads take turns often: a stale count has its chance


def plan(rng, seen, steps=40000):
    """The writer's steps; seen(ids) is called with the ids of the rows of every state they
    leave, the first one included. A table loses rows at its front and gains rows at its end;
    an array gains rows at its end and is cut."""
    ids, nxt, steps_ = np.arange(0, 200), 200, []
    seen(ids)
    for _ in range(steps):
        if KIND == "table":
            cut = int(rng.integers(1, 30)) + max(0, len(ids) - 400)
            if len(ids) - cut >= 100:
                ids = ids[cut:]
                steps_.append(("remove", cut))
                seen(ids)
        elif rng.random() < 0.3 or len(ids) > 400:
            keep = int(rng.integers(0, len(ids) + 1))
            ids = ids[:keep]
            steps_.append(("cut", keep))
            seen(ids)
        new = np.arange(nxt, nxt + int(rng.integers(1, 30)))
        nxt += len(new)
        # A variable-length array takes its rows one at a time.
        for add in [new] if KIND != "vlarray" else np.split(new, len(new)):
            ids = np.concatenate([ids, add])
            steps_.append(("add", add))
            seen(ids)
    return steps_


def rows_of(ids):
    if KIND == "table":
        rows = np.zeros(len(ids), [("id", "i8"), ("twice", "i8")])
        rows["id"], rows["twice"] = ids, 2 * ids
        return rows
    if KIND == "earray":
        return np.stack([ids, 2 * ids], axis=1).astype("i8")
    return [np.full(int(i) % 3 + 1, i, "i8") for i in ids]  # rows of 1 to 3 atoms


def ids_of(got):
    """The ids of what a read gave, each row checked whole."""
    if KIND == "table":
        assert (got["twice"] == 2 * got["id"]).all()
        return got["id"]
    if KIND == "earray":
        assert got.shape[1:] == (2,) and (got[:, 1] == 2 * got[:, 0]).all()
        return got[:, 0]
    for r in got:
        assert len(r) == int(r[0]) % 3 + 1 and (r == r[0]).all()
    return np.array([int(r[0]) for r in got], "i8")


# The reads, and what each gives of a state.
if KIND == "table":
    READ = {"whole": (lambda n: n.read(), lambda s: s),
            "from row 20": (lambda n: n.read(20), lambda s: s[20:]),
            "past the end": (lambda n: n.read(0, 10**9), lambda s: s)}
else:
    READ = {"whole": (lambda n: n.read(), lambda s: s),
            "all of it": (lambda n: n[:], lambda s: s),
            "from row 20": (lambda n: n.read(20), lambda s: s[20:]),
            "last 40": (lambda n: n[-40:], lambda s: s[-40:]),
            "past the end": (lambda n: n[0:10**9], lambda s: s)}
    if KIND == "earray":
        READ["all, key"] = (lambda n: n[:, :], lambda s: s)
        READ["ellipsis"] = (lambda n: n[...], lambda s: s)
        # Selections: the axes a step leaves whole, and what NOTB leaves, run to the extent.
        READ["selection, rows left"] = (lambda n: n.read_selection([(0, 3, 1, 0, "NOTB")]).reshape(-1, 2),
                                        lambda s: s[3:])
        READ["selection, every row"] = (lambda n: n.read_selection([(0, 2, 1, 1, "AND")]).reshape(-1, 2),
                                        lambda s: s)

held = {name: set() for name in READ}


def seen(ids):
    for name, (_, see) in READ.items():
        held[name].add(hash(see(ids).tobytes()))


steps = plan(np.random.default_rng(7), seen)
first = np.arange(0, 200)

f = File(path, "w")
if KIND == "table":
    node = Table(f.root, "x", rows_of(first).dtype, chunkshape=32, obj=rows_of(first))
elif KIND == "earray":
    node = EArray(f.root, "x", IntAtom(8), (0, 2), chunkshape=(32, 2), filters=Filters(5, "blosc2"))
    node.append(rows_of(first))
else:
    node = VLArray(f.root, "x", IntAtom(8), chunkshape=(32,))
    for r in rows_of(first):
        node.append(r)
f.flush()


def open_node(g):
    return {"table": Table, "earray": EArray, "vlarray": VLArray}[KIND](g.root, "x")


done = threading.Event()
outcome = {"bad": [], "raised": [], "reads": [0, 0]}


def reader(k):
    g = f if WHERE == "one object" else File(path, "a")
    n = node if WHERE == "one object" else open_node(g)
    names = list(READ)
    i = 0
    try:
        while not done.is_set():
            name = names[i % len(names)]
            i += 1
            try:
                got = READ[name][0](n)
                ids = ids_of(got)
            except Exception as e:
                outcome["raised"].append(f"{name}: {type(e).__name__}: {e}")
                continue
            if hash(ids.astype("i8").tobytes()) not in held[name]:
                outcome["bad"].append(f"{name}: {len(ids)} rows from id {ids[0] if len(ids) else None}")
            outcome["reads"][k] += 1
    finally:
        if g is not f:
            g.close()


readers = [threading.Thread(target=reader, args=(k,)) for k in range(2)]
for t in readers:
    t.start()
try:
    for what, arg in steps:
        if min(outcome["reads"]) >= READS or outcome["bad"] or outcome["raised"]:
            break
        if what == "remove":
            node.remove_rows(0, arg)
        elif what == "cut":
            node.truncate(arg) if KIND == "vlarray" else node._g_truncate(arg)
        elif KIND == "vlarray":
            node.append(rows_of(arg)[0])
        else:
            node.append(rows_of(arg))
finally:
    done.set()
for t in readers:
    t.join()
f.close()
print("reads", sum(outcome["reads"]))
print("bad", len(outcome["bad"]))
print("raised", len(outcome["raised"]))
print(*outcome["bad"][:3], *outcome["raised"][:3], sep="\n")
'''


@pytest.mark.parametrize("where", ["one object", "own Files"])
@pytest.mark.parametrize("kind", ["table", "earray", "vlarray"])
def test_a_whole_read_beside_a_writer_is_one_state_the_dataset_held(tmp_path, kind, where):
    rc, out, err = run(SCRIPT, env={"AX_KIND": kind, "AX_WHERE": where, "AX_PATH": str(tmp_path / "x.h5")},
                       timeout=300)
    assert rc == 0, err[-3000:]
    lines = out.splitlines()
    assert "bad 0" in lines and "raised 0" in lines, out
    assert int(lines[0].split()[1]) >= 2 * 1000, out  # the readers read beside the writer
    assert "Asking for a range" not in out, out


ROWS = np.arange(40, dtype="i8").reshape(20, 2)


@pytest.fixture
def nodes(h5file):
    """An EArray, a VLArray and a table of the 20 rows of ROWS."""
    e = EArray(h5file.root, "e", IntAtom(8), (0, 2), chunkshape=(4, 2))
    e.append(ROWS)
    v = VLArray(h5file.root, "v", IntAtom(8))
    for r in ROWS:
        v.append(r)
    t = Table(h5file.root, "t", np.dtype([("a", "i8"), ("b", "i8")]), chunkshape=4,
              obj=np.rec.fromarrays(ROWS.T, names="a,b"))
    return e, v, t


# Bounds left out, negative, past the end, and beyond 64 bits.
SLICES = [slice(None), slice(3, None), slice(-4, None), slice(None, -3), slice(2, 17, 3), slice(5, 2),
          slice(25, None), slice(2**70, None), slice(-2**70, None), slice(None, 2**64), slice(-2**70, 2**70, 2**65),
          slice(np.int64(-3), None, np.uint8(2))]


@pytest.mark.parametrize("key", SLICES, ids=str)
def test_bounds_are_taken_against_the_rows_as_python_takes_them(nodes, key):
    e, v, t = nodes
    np.testing.assert_array_equal(e[key], ROWS[key])
    np.testing.assert_array_equal(e.read(key.start, key.stop, key.step), ROWS[key])
    np.testing.assert_array_equal(e[key, -1], ROWS[key, -1])
    assert [r.tolist() for r in v[key]] == ROWS[key].tolist()
    assert [r.tolist() for r in v.read(key.start, key.stop, key.step)] == ROWS[key].tolist()


@pytest.mark.parametrize("key", [-1, 19, -20, (1, -1), (-20, 0), (Ellipsis, 1)], ids=str)
def test_an_int_picks_its_row_counted_from_the_end_when_negative(nodes, key):
    e, v, _ = nodes
    np.testing.assert_array_equal(e[key], ROWS[key])
    if isinstance(key, int):
        assert v[key].tolist() == ROWS[key].tolist()


@pytest.mark.parametrize("key", [20, -21, 2**70, (0, 2), (0, -3)], ids=str)
def test_an_int_past_the_rows_is_refused(nodes, key):
    e, v, _ = nodes
    with pytest.raises(IndexError, match="out of range"):
        e[key]
    if isinstance(key, int):
        with pytest.raises(IndexError, match="out of range"):
            v[key]


@pytest.mark.parametrize("start, stop", [(0, None), (5, None), (25, None), (3, 12), (3, 2**63), (7, 3),
                                         (3, 2**64), (2**64, None), (2**70, 2**71), (np.uint64(2**64 - 1), None)])
def test_a_table_reads_the_rows_there_are_of_a_range(nodes, start, stop):
    t = nodes[2]
    got = t.read(start, stop)
    assert got.dtype == t.dtype
    np.testing.assert_array_equal(got["a"], ROWS[start:stop, 0])


I8 = np.dtype("i8")
# The native reads behind those: what they take is checked before it is used, and the array
# made over what they read is checked against the elements before anything reads it.
REFUSALS = [
    ("e", lambda x: x._g_read_slices((slice(None),), I8), TypeError, "a tuple of 2 slices"),
    ("e", lambda x: x._g_read_slices([slice(None)] * 2, I8), TypeError, "a tuple of 2 slices"),
    ("e", lambda x: x._g_read_slices((slice(None), 1), I8), TypeError, "a slice is required"),
    ("e", lambda x: x._g_read_slices((slice(None), slice(0.5)), I8), TypeError, "slice indices must be integers"),
    ("e", lambda x: x._g_read_slices((slice(None, None, 0), slice(None)), I8), ValueError, "step must be 1 or more"),
    ("e", lambda x: x._g_read_slices((slice(None, None, -1), slice(None)), I8), ValueError, "step must be 1 or more"),
    ("e", lambda x: x._g_read_slices((slice(None),) * 2, "i8"), TypeError, "dtype must be a numpy.dtype"),
    ("e", lambda x: x._g_read_slices((slice(None),) * 2, np.dtype("i4")), ValueError, "items of 8 bytes"),
    ("e", lambda x: x._g_read_slices((slice(None),) * 2, np.dtype(("i8", (2,)))), ValueError, "exactly 40 elements"),
    ("e", lambda x: x._g_read_slices((slice(None),) * 2, np.dtype("O")), TypeError, "Python objects"),
    ("e", lambda x: x._g_read_selected([(0, 1, 1, 0, "OR")], I8), ValueError, "mode is \"AND\" or \"NOTB\""),
    ("e", lambda x: x._g_read_selected([(0, 1, 1, 0)], I8), TypeError, "start, count, step, axis and mode"),
    ("e", lambda x: x._g_read_selected([(-1, 1, 1, 0, "AND")], I8), ValueError, "start holds a negative value"),
    ("e", lambda x: x._g_read_selected([(0, 1, 0, 0, "AND")], I8), ValueError, "steps must be 1 or more"),
    ("e", lambda x: x._g_read_selected([], np.dtype("i4")), ValueError, "items of 8 bytes"),
    ("v", lambda x: x._read_slice(3), TypeError, "a slice is required"),
    ("v", lambda x: x._read_slice(slice(None, None, 0)), ValueError, "step must be 1 or more"),
    ("t", lambda x: x._read_rows(0, None, I8), ValueError, "items of 16 bytes"),
    ("t", lambda x: x._read_rows(0, None, np.dtype([("a", "i8"), ("o", "O")])), TypeError, "Python objects"),
    ("t", lambda x: x._read_rows(0, None, "i8"), TypeError, "dtype must be a numpy.dtype"),
    ("t", lambda x: x._read_rows(-1, None, x.dtype), OverflowError, "negative"),
    ("t", lambda x: x._read_rows(0, -1, x.dtype), OverflowError, "negative"),
]


@pytest.mark.parametrize("which, call, error, match", REFUSALS, ids=[f"{r[0]}-{r[3]}" for r in REFUSALS])
def test_native_reads_by_the_extent_refuse_what_does_not_fit(nodes, which, call, error, match):
    node = dict(zip("evt", nodes))[which]
    with pytest.raises(error, match=match):
        call(node)
    np.testing.assert_array_equal(np.asarray(nodes[0][:]), ROWS)  # and the node reads on


@pytest.mark.parametrize("read", [lambda c: c[:], lambda c: c.read(2**60), lambda c: c[::2],
                                  lambda c: c.read_selection([(0, 2**61, 1, 0, "NOTB")])],
                         ids=["whole", "from a row", "stepped", "selection"])
def test_a_read_of_more_than_memory_holds_raises_memory_error(h5file, read):
    """Elements counted once the lock is held, more than can be had: MemoryError, raised once
    the lock is given back, and the array reads and writes on."""
    c = CArray(h5file.root, "c", IntAtom(8), (2**62,), chunkshape=(1024,))
    with pytest.raises(MemoryError):
        read(c)
    c[5] = 7
    np.testing.assert_array_equal(c[3:7], [0, 0, 7, 0])
