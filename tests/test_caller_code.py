"""Code of the caller's own that runs inside a call: pickling (`__reduce__`), conversions
(`__array__`, `__index__`, `__eq__`, `__hash__`), finalisers, warning hooks, conditions and
overrides of the stand-in classes.

None of it may run while the call holds a node's lock: such code may wait for another node
(or for this one, from another thread) while a thread that holds that node waits for this
one, and both wait for ever. A cursor's own condition runs under the cursor's lock only.

Each case runs in a fresh interpreter. Inside the caller's code a probe touches a node from
another thread and waits for it a while: a probe that could not get on means the call held
that node's lock while it ran the caller's code."""
import pytest

from fresh import run
from peers import run_peer

PRELUDE = """
import os, sys, tempfile, threading, warnings
import numpy as np
from arborix.array import CArray, Filters
from arborix.atom import IntAtom
from arborix.node import File
from arborix.table import Table

WAIT = 10
BLOCKED = []

def probe(label, touch):
    # touch() from another thread, which must end while the caller's code waits for it.
    if BLOCKED:
        return
    done = threading.Event()
    def go():
        try:
            touch()
        finally:
            done.set()
    threading.Thread(target=go, daemon=True).start()
    if not done.wait(WAIT):
        BLOCKED.append(label)

def new_file():
    return File(os.path.join(tempfile.mkdtemp(), "t.h5"), "w")

def carray(f, name="c", cls=CArray):
    a = cls(f.root, name, IntAtom(4), (20,), chunkshape=(5,), filters=Filters(complevel=1, complib="zlib"))
    a[...] = np.arange(20, dtype="i4")
    return a

DT = np.dtype([("a", "i4"), ("b", "f8")])

def table(f, name="t", cls=Table):
    rows = np.zeros(20, DT)
    rows["a"] = np.arange(20)
    return cls(f.root, name, DT, obj=rows, chunkshape=5, nrowsinbuf=5)
"""

# A selection one of whose steps holds an object of the caller's.
SELECTION = """
        f = new_file()
        a = carray(f)
        class Step:{methods}
        print(a.read_selection([{step}]).tolist())
"""

CASES = {
    # A pickled attribute value reads the same node's attributes.
    "__reduce__": """
        f = new_file()
        g = f.root.create_group("g")
        g._v_attrs["x"] = 1
        class Value:
            def __reduce__(self):
                probe("reduce", lambda: g._v_attrs._f_list())
                return (int, (5,))
        g._v_attrs["v"] = Value()
        print(sorted(g._v_attrs._f_list()))
    """,
    # The finaliser of the copy an attribute write makes of an array subclass.
    "__del__": """
        f = new_file()
        g = f.root.create_group("g")
        class Sub(np.ndarray):
            def __del__(self):
                probe("del", lambda: g._v_attrs._f_list())
        g._v_attrs["a"] = np.arange(3, dtype="i4").view(Sub)
        print(g._v_attrs["a"].tolist())
    """,
    # The steps of a selection are converted as the caller's objects say.
    "__index__": SELECTION.format(methods="""
            def __index__(self):
                probe("index", lambda: a.read(0, 1))
                return 2""", step='(Step(), 3, 1, 0, "AND")'),
    "__array__": SELECTION.format(methods="""
            def __index__(self):
                return 2
            def __array__(self, dtype=None, copy=None):
                probe("array", lambda: a.read(0, 1))
                return np.array(2, dtype=dtype)""", step='(Step(), 3, 1, 0, "AND")'),
    "__eq__ of an axis": SELECTION.format(methods="""
            def __index__(self):
                return 0
            def __eq__(self, other):
                probe("eq", lambda: a.read(0, 1))
                return other == 0
            __hash__ = object.__hash__""", step='(2, 3, 1, Step(), "AND")'),
    # The key of the sequence cache is stored at the end of a chunk-map query: only the
    # cursor's own lock is held then.
    "__eq__/__hash__ of a cache key": """
        f = new_file()
        t = table(f)
        g = f.root.create_group("g")
        class Key:
            def __hash__(self):
                probe("hash", lambda: (t._read_records(0, 1, np.empty(1, DT)), g._v_attrs._f_list()))
                return 7
            def __eq__(self, other):
                probe("eq", lambda: (t._read_records(0, 1, np.empty(1, DT)), g._v_attrs._f_list()))
                return self is other
        key = Key()
        cmap = np.ones(4, bool)
        for _ in range(2):
            print([int(r.nrow) for r in t.where(lambda a: a % 4 == 0, ["a"], seqcache_key=key, chunkmap=cmap)])
    """,
    # A condition runs under its cursor's lock alone: the table and other nodes are free.
    "condition": """
        f = new_file()
        t = table(f)
        g = f.root.create_group("g")
        def cond(a):
            probe("condition", lambda: (t._read_records(0, 1, np.empty(1, DT)), g._v_attrs._f_list()))
            return a % 4 == 0
        print([int(r.nrow) for r in t.where(cond, ["a"])])
    """,
    # A warning hook of the caller's, shown an unsupported attribute's warning.
    "warning hook": """
        f = File(PATH, "r")
        g = f.root.open_group("g")
        def show(message, category, filename, lineno, file=None, line=None):
            probe("warning", lambda: g._v_attrs._f_list())
        warnings.showwarning = show
        warnings.simplefilter("always")
        print(g._v_attrs["opaque"])
        # A filter that raises leaves the node free as well.
        warnings.simplefilter("error")
        try:
            g._v_attrs["opaque"]
        except Warning as w:
            print(type(w).__name__)
        probe("after", lambda: g._v_attrs._f_list())
    """,
    # Overrides in subclasses of the stand-in classes: a method and properties.
    "method override": """
        f = new_file()
        carray(f)
        class Peeking(CArray):
            def _g_chunk_info(self, coords):
                probe("override", lambda: self.read(0, 1))
                return super()._g_chunk_info(coords)
        p = Peeking(f.root, "c")
        print(len(p._g_read_chunk(np.array([0], np.uint64), None)) > 0)
    """,
    "property override of an array": """
        f = new_file()
        carray(f)
        class Watched(CArray):
            @property
            def extdim(self):
                probe("extdim", lambda: self._g_chunk_info(np.array([0], np.uint64)))
                return self.__dict__["_extdim"]
            @extdim.setter
            def extdim(self, value):
                self.__dict__["_extdim"] = value
        w = Watched(f.root, "c")
        print(w.read(0, 3).tolist())
    """,
    "property override of a table": """
        f = new_file()
        class Watched(Table):
            @property
            def nrows(self):
                probe("nrows", lambda: self._read_elements(np.array([0], np.uint64), np.empty(1, DT)))
                return self.__dict__["_nrows"]
            @nrows.setter
            def nrows(self, value):
                self.__dict__["_nrows"] = value
        t = table(f, cls=Watched)
        print(t.read(0, 3)["a"].tolist())
        t.append(np.zeros(2, DT))
        print(len(t))
    """,
    # What the caller's code did to the node meanwhile counts: a row count read before rows
    # were added goes after them, and a selection made before the array grew still fits.
    "rows appended while the row count is read": """
        f = new_file()
        class Stale(Table):
            @property
            def nrows(self):
                value = self.__dict__["_nrows"]
                if self.__dict__.get("grow"):
                    self.__dict__["grow"] = False
                    more = np.zeros(5, DT)
                    more["a"] = np.arange(50, 55)
                    probe("nrows", lambda: (self._open_append(more), self._append_records(5), self._close_append()))
                return value
            @nrows.setter
            def nrows(self, value):
                self.__dict__["_nrows"] = value
        t = table(f, cls=Stale)
        t.grow = True
        rows = np.zeros(3, DT)
        rows["a"] = [100, 101, 102]
        t.append(rows)
        print(len(t))
        print(t.read(17)["a"].tolist())
        t.close()
        print(len(Table(f.root, "t")))
    """,
    # The keys of an index search are compared as the caller's objects say, before the
    # index's search lock is taken.
    "comparison of a search key": """
        f = new_file()
        from arborix.index import Index
        ix = Index(f.root, "ix", np.arange(100, dtype="f8"), 20, 10)
        class Key(float):
            def __ne__(self, other):
                probe("key", lambda: ix.search(1, 2))
                return float(self) != float(other)
        print(ix.search(Key(3), 5).tolist())
    """,
    "array grown while a selection is made": """
        f = new_file()
        from arborix.array import EArray
        class Growing(EArray):
            def perform_selection(self, *step):
                if self.__dict__.pop("grow", False):
                    probe("grow", lambda: self.append(np.arange(20, 25, dtype="i4")))
                return super().perform_selection(*step)
        e = Growing(f.root, "e", IntAtom(4), (0,), chunkshape=(5,), filters=Filters(complevel=1, complib="zlib"))
        e.append(np.arange(20, dtype="i4"))
        e.grow = True
        print(e.read_selection([(2, 3, 1, 0, "AND")]).tolist())
        e.grow = True
        e.write_selection([(2, 5, 1, 0, "AND")], np.arange(2, 7, dtype="i4"))
        print(e.read(2, 7).tolist())
        print(len(e))
    """,
    # The class of an error raised while a node is held is the module's, which the caller
    # may replace: the node is given back before it is made.
    "class of an error": """
        f = new_file()
        from arborix import nodecore, rankseek
        from arborix.exceptions import HDF5ExtError
        from arborix.index import Index
        values = np.concatenate([np.arange(8, 0, -1), np.arange(18, 10, -1), [30, 20, 25]])
        ix = Index(f, "ix", values.astype("f8"), 8, 4)
        e = carray(f, "e")
        nodes = [ix.indices, ix.indicesLR, ix.sortedLR, ix.sorted, e]
        class Probing(HDF5ExtError):
            def __init__(self, *args, **kw):
                probe(args[0], lambda: [n._v_attrs._f_list() for n in nodes])
                super().__init__(*args, **kw)
        nodecore.HDF5ExtError = rankseek.HDF5ExtError = Probing
        out = np.empty(8, np.int64)
        for call in (lambda: ix.indices._read_index_slice(5, 0, 3, out),
                     lambda: ix.indicesLR._read_index_slice(2, 5, out),
                     lambda: ix.sortedLR._read_sorted_slice(ix.sorted, 2, 5),
                     lambda: e.read_coordinates([25]),
                     lambda: (ix.bounds.close(), ix.sorted._search_bin_na_d(3.0, 5.0)),
                     lambda: ix.sorted._init_sorted_slice(ix)):
            try:
                call()
            except Probing as err:
                print(str(err).split(chr(10))[0])
    """,
}

EXPECTED = {
    "__reduce__": "['v', 'x']",
    "__del__": "[0, 1, 2]",
    "__index__": "[2, 3, 4]",
    "__array__": "[2, 3, 4]",
    "__eq__ of an axis": "[2, 3, 4]",
    "__eq__/__hash__ of a cache key": "[0, 4, 8, 12, 16]\n[0, 4, 8, 12, 16]",
    "condition": "[0, 4, 8, 12, 16]",
    "warning hook": "None\nDataTypeWarning",
    "method override": "True",
    "property override of an array": "[0, 1, 2]",
    "property override of a table": "[0, 1, 2]\n22",
    "rows appended while the row count is read": "28\n[17, 18, 19, 50, 51, 52, 53, 54, 100, 101, 102]\n28",
    "comparison of a search key": "[3, 4, 5]",
    "array grown while a selection is made": "[2, 3, 4]\n[2, 3, 4, 5, 6]\n30",
    "class of an error": "Problems reading the index indices.\nProblems reading the index data in Last Row.\n"
                         "Problems reading the index data.\nProblems reading the array data.\n"
                         "Problems reading the bounds array data.\nProblems initializing the bounds array data.",
}


@pytest.fixture(scope="module")
def opaque_attr(tmp_path_factory):
    """A file whose group g holds an attribute of a type NumPy has none for."""
    path = tmp_path_factory.mktemp("caller") / "opaque.h5"
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["p"], "w") as f:
            g = f.create_group("g")
            g.attrs["opaque"] = np.void(b"\\x01\\x02\\x03")
            g.attrs["x"] = 1
    """, p=str(path))
    return str(path)


@pytest.mark.parametrize("case", list(CASES))
def test_caller_code_runs_with_no_node_held(case, opaque_attr):
    code = PRELUDE + f"PATH = {opaque_attr!r}\n" + "\n".join(
        line[8:] for line in CASES[case].splitlines()) + "\nprint('blocked:', BLOCKED)\n"
    rc, out, err = run(code, "-X", "faulthandler", timeout=120)
    assert rc == 0, err[-3000:]
    assert out.rstrip("\n").split("\n") == EXPECTED[case].split("\n") + ["blocked: []"]


def test_attribute_values_pickled_by_two_threads_that_read_each_others_node():
    """Each value's pickling reads an attribute of the other thread's group, once both
    threads are inside it: the pickling must hold neither group."""
    rc, out, err = run(PRELUDE + """
for _ in range(10):
    f = new_file()
    groups = [f.root.create_group("a"), f.root.create_group("b")]
    for i, g in enumerate(groups):
        g._v_attrs["x"] = i
    both = threading.Barrier(2)

    class Reads:
        def __init__(self, other):
            self.other = other
        def __reduce__(self):
            both.wait(30)
            return (int, (int(self.other._v_attrs["x"]),))

    def set_on(i):
        groups[i]._v_attrs["v"] = Reads(groups[1 - i])

    threads = [threading.Thread(target=set_on, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    f.close()
print("done")
""", "-X", "faulthandler", timeout=90)
    assert rc == 0, err[-3000:]
    assert out.split() == ["done"]


def test_a_cursor_finalised_while_the_file_lists_its_nodes_finds_its_table():
    """A cursor held only by a reference cycle is finalised whenever the collector runs,
    which may be inside the file's bookkeeping of its open nodes (that allocates); the
    finaliser looks its table up through that bookkeeping, and the lookup gets on."""
    rc, out, err = run(PRELUDE + """
import gc
from arborix.node import Group
from arborix.table import Row
f = new_file()
t = table(f)
for k in range(20):
    f.root.create_group(f"g{k}")
for k in range(300):
    gc.set_threshold(1 + k % 13)  # the collector runs at varying steps of the bookkeeping
    cycle = [Row(t)]
    cycle.append(cycle)
    del cycle
    Group(f.root, f"g{k % 20}/h{k}", new=True).close()
gc.set_threshold(700)
f.close()
print("done")
""", "-X", "faulthandler", timeout=60)
    assert rc == 0, err[-3000:]
    assert out.split() == ["done"]
