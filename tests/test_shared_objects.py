"""One object used by several threads at once, callbacks that HDF5 runs holding its own lock,
and arrays a caller changes while a call uses them.

A method that lets the interpreter lock go while it works on its object holds that object's
lock for the whole call, so two threads never interleave on one node: appends each get their
rows in, a close waits for the transfer under way and later ones fail with an error. What a
caller hands in (bounds, counts, coordinates) is copied before it is checked, and HDF5 reads
only the copy. Anything that could crash or hang runs in a fresh interpreter."""
import threading
import time

import numpy as np
import pytest

from arborix import recency
from arborix.array import CArray, EArray, Filters
from arborix.atom import IntAtom
from arborix.index import Index
from arborix.link import SoftLink
from arborix.vlarray import VLArray
from fresh import run
from threadwork import run_threads

ZLIB = Filters(complevel=5, complib="zlib")
BLOSC2 = Filters(complevel=5, complib="blosc2")


def run_script(code, timeout=120):
    """Standard output of code run in a fresh interpreter, which must end well in time."""
    rc, out, err = run(code, timeout=timeout)
    assert rc == 0, f"exit status {rc}\n{err[-3000:]}"
    return out


# ---- HDF5's lock and the interpreter's ------------------------------------------------------

def test_error_stack_walked_while_another_thread_calls_hdf5():
    """One thread raises HDF5ExtError with the backtrace on, which walks HDF5's error stack
    holding HDF5's lock; each object the walk made could start a collection whose callback
    lets the interpreter lock go. Another thread, holding the interpreter lock, reads an
    attribute and waits for HDF5's lock. Both must get on."""
    out = run_script("""
        import gc, os, tempfile, threading, time
        import numpy as np
        from arborix.exceptions import HDF5ExtError
        from arborix.node import File

        HDF5ExtError.DEFAULT_H5_BACKTRACE_POLICY = True
        f = File(os.path.join(tempfile.mkdtemp(), "t.h5"), "w")
        failing, reading = f.root.create_group("a"), f.root.create_group("b")
        reading._v_attrs["x"] = np.int32(1)
        until = time.monotonic() + 1
        stacks = []

        def fail():
            while time.monotonic() < until:
                try:
                    failing._v_attrs["missing"]
                except HDF5ExtError as e:
                    # Held, so that each record's tuple is a new object and may start a collection.
                    stacks.append(e.h5backtrace)

        def read():
            while time.monotonic() < until:
                assert reading._v_attrs["x"] == 1

        gc.callbacks.append(lambda phase, info: time.sleep(0.0001))  # I/O in a collection
        gc.set_threshold(1)
        threads = [threading.Thread(target=fail), threading.Thread(target=read)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        gc.set_threshold(700)
        gc.callbacks.clear()
        f.close()
        print(min(map(len, stacks)) > 0)
    """, timeout=60)
    assert out.split() == ["True"]


# ---- caller arrays changed while a call uses them -----------------------------------------

def test_bounds_changed_after_the_read_is_sized():
    """A property the read consults (the file, for the direct path) changes the caller's
    stop once the output is checked against it: the read still moves what was checked."""
    out = run_script("""
        import os, tempfile
        import numpy as np
        from arborix.array import CArray, Filters
        from arborix.atom import IntAtom
        from arborix.node import File

        f = File(os.path.join(tempfile.mkdtemp(), "t.h5"), "w")
        for comp in ("blosc2", "zlib"):
            CArray(f.root, comp, IntAtom(4), (4000,), chunkshape=(100,),
                   filters=Filters(complevel=5, complib=comp))[...] = np.arange(4000, dtype="i4")

        class Grows(CArray):
            @property
            def _v_file(self):
                if "stop" in self.__dict__:
                    self.stop[0] = 4000
                return self.__dict__["_v_file"]

            @_v_file.setter
            def _v_file(self, value):
                self.__dict__["_v_file"] = value

        for comp in ("blosc2", "zlib"):
            a = Grows(f.root, comp)
            start, a.stop, step = (np.array([v], dtype=np.int64) for v in (0, 10, 1))
            out = np.full(10, -1, dtype="i4")
            a._g_read_slice(start, a.stop, step, out)
            print(comp, out.tolist() == list(range(10)))
        f.close()
    """)
    assert out.split() == ["blosc2", "True", "zlib", "True"]


TOGGLED = """
    import os, tempfile, threading, time
    import numpy as np
    from arborix.array import CArray, Filters
    from arborix.atom import IntAtom
    from arborix.node import File

    which, comp = {which!r}, {comp!r}
    f = File(os.path.join(tempfile.mkdtemp(), "t.h5"), "w")
    n = 20000
    a = CArray(f.root, "c", IntAtom(4), (n,), chunkshape=(500,), filters=Filters(complevel=5, complib=comp))
    values = np.arange(n, dtype="i4")
    values[500:1000] = 0  # a chunk that packs much smaller than its neighbour
    a[...] = values
    start, step = np.zeros(1, np.int64), np.ones(1, np.int64)
    changed = np.array([10], np.int64)  # the stop of a read, the count of a write
    coords = np.array([0], np.uint64)   # the chunk of a raw read
    small = int(a._g_chunk_info(np.array([500], np.uint64))[2])
    out = np.empty(10, "i4")
    raw = np.empty(small, np.uint8)
    src = np.arange(10, dtype="i4")
    done = threading.Event()

    def change():
        while not done.is_set():
            changed[0], coords[0] = n, 0
            changed[0], coords[0] = 10, 500

    t = threading.Thread(target=change)
    t.start()
    until, moved = time.monotonic() + 1, 0
    try:
        while time.monotonic() < until:
            try:
                if which == "read":
                    a._g_read_slice(start, changed, step, out)
                    assert out.tolist() == list(range(10)), out
                elif which == "write":
                    a._g_write_slice(start, step, changed, src)
                else:
                    a._g_read_chunk(coords, raw)
                moved += 1
            except ValueError:
                pass  # sized from the other value: refused before anything moved
    finally:
        done.set()
        t.join()
    assert moved > 0
    assert (a[10:] == values[10:]).all(), "written past the values"
    f.close()
    print("ok")
"""


@pytest.mark.parametrize("which, comp", [("read", "zlib"), ("read", "blosc2"), ("write", "zlib"),
                                         ("raw chunk", "zlib")])
def test_caller_array_changed_by_another_thread(which, comp):
    """Another thread flips the stop of a read, the count of a write or the coordinates of a
    raw chunk read between two values while the call runs: each call moves what it checked,
    or is refused, and never touches memory past the caller's arrays."""
    assert run_script(TOGGLED.format(which=which, comp=comp), timeout=60).split() == ["ok"]


# ---- one node shared by threads -----------------------------------------------------------

@pytest.mark.parametrize("filters", [ZLIB, BLOSC2], ids=["zlib", "blosc2"])
def test_carray_written_and_read_by_threads(h5file, filters):
    """Each thread writes its own rows by slices, points and selections and reads them back,
    while every thread also reads rows nobody writes."""
    nthreads, width = 4, 12
    fixed = np.arange(400 * width, dtype="i4").reshape(400, width)
    a = CArray(h5file.root, "c", IntAtom(4), (400 + 10 * nthreads, width), chunkshape=(7, 5), filters=filters)
    a[:400] = fixed
    model = {}

    def work(i, rng):
        rows = slice(400 + 10 * i, 410 + 10 * i)
        mine = np.zeros((10, width), "i4")
        for k in range(60):
            value = rng.integers(0, 1 << 30, (10, width)).astype("i4")
            how = k % 3
            if how == 0:
                a[rows] = value
                mine[:] = value
            elif how == 1:
                pts = np.array([(rows.start + r, c) for r in range(10) for c in range(0, width, 3)])
                a.write_coordinates(pts, value[:, ::3].ravel())
                mine[:, ::3] = value[:, ::3]
            else:
                sel = [(rows.start, 5, 2, 0, "AND")]
                a.write_selection(sel, value[::2].ravel())
                mine[::2] = value[::2]
            np.testing.assert_array_equal(a[rows], mine)
            r = int(rng.integers(0, 390))
            np.testing.assert_array_equal(a[r:r + 10, 2:9], fixed[r:r + 10, 2:9])
        model[i] = mine

    run_threads(work, nthreads)
    for i, mine in model.items():
        np.testing.assert_array_equal(a[400 + 10 * i:410 + 10 * i], mine)


def test_vlarray_appended_modified_and_read_by_threads(h5file):
    """Two threads append rows, two modify rows of their own and two read; every row appended
    is there once, and every row read is one that was written there."""
    v = VLArray(h5file.root, "v", IntAtom(4), filters=ZLIB)
    for r in range(20):
        v.append(np.full(3, r, "i4"))
    written = {r: {(r,) * 3} for r in range(20)}
    lock = threading.Lock()

    def work(i, rng):
        for k in range(150):
            if i < 2:
                v.append(np.full(int(rng.integers(1, 6)), 1000 * (i + 1) + k, "i4"))
            elif i < 4:
                r = int(rng.integers(0, 10)) + 10 * (i - 2)
                row = np.full(3, int(rng.integers(0, 1 << 20)), "i4")
                with lock:
                    written[r].add(tuple(row))
                v._modify(r, row, 3)
            else:
                r = int(rng.integers(0, 20))
                got = tuple(v._read_array(r, r + 1, 1)[0])
                with lock:
                    assert got in written[r]

    run_threads(work, 6)
    rows = v._read_array(20, len(v), 1)
    assert v.nrows == 20 + 300 == len(v._read_array(0, len(v), 1))
    heads = sorted(int(r[0]) for r in rows)
    assert heads == sorted(1000 * (i + 1) + k for i in range(2) for k in range(150))
    assert all(len(set(r.tolist())) == 1 for r in rows)  # no row mixes two appends


@pytest.mark.parametrize("objects", ["one object", "an object each, through two Files"])
def test_earray_appended_truncated_and_read_by_threads(h5path, capfd, objects):
    """Row r of the array always holds r: one thread appends, one truncates now and then, and
    the others read what rows there are, all through one object or each through its own (the
    readers' through another File). A whole read takes the length under the same hold of the
    lock as the rows: none fails, and each gives rows whole and in place, printing nothing."""
    from arborix.node import File
    f = File(str(h5path), "w")
    g = File(str(h5path), "a") if objects != "one object" else f
    e = EArray(f.root, "e", IntAtom(4), (0, 4), chunkshape=(16, 4), filters=BLOSC2)
    cutter = e if g is f else EArray(f.root, "e")
    readers = {i: e if g is f else EArray(g.root, "e") for i in range(2, 5)}
    lock = threading.Lock()
    reads = []

    def rows(a, b):
        return np.repeat(np.arange(a, b, dtype="i4"), 4).reshape(-1, 4)

    def work(i, rng):
        for _ in range(150):
            if i == 0:
                with lock:  # the caller's own rule: the next rows follow the last ones
                    n = len(e)
                    e.append(rows(n, n + int(rng.integers(1, 30))))
            elif i == 1:
                if rng.random() < 0.1:
                    with lock:
                        cutter._g_truncate(int(rng.integers(0, len(e) + 1)))
            else:
                got = readers[i].read()
                np.testing.assert_array_equal(got, rows(0, len(got)))
                reads.append(len(got))

    try:
        run_threads(work, 5)
        assert reads
        for x in (e, *readers.values()):
            np.testing.assert_array_equal(x.read(), rows(0, len(e)))
    finally:
        if g is not f:
            g.close()
        f.close()
    assert capfd.readouterr() == ("", "")


def test_appends_beside_truncations(h5file):
    """One thread appends while another empties the array again and again: an append goes at
    the end as it is when the append runs, so no row it leaves below its own is unwritten (a
    row of the fill value), as one that took the end before the truncation would leave."""
    e = EArray(h5file.root, "x", IntAtom(4), (0, 3), chunkshape=(16, 3), filters=BLOSC2)
    done = threading.Event()

    def cut():
        while not done.is_set():
            e._g_truncate(0)

    t = threading.Thread(target=cut)
    t.start()
    unwritten, k = 0, 0
    until = time.monotonic() + 1.5
    try:
        while time.monotonic() < until:
            k += 1
            e.append(np.full((3, 3), k, "i4"))
            unwritten += int((e.read() == 0).any())
    finally:
        done.set()
        t.join()
    assert unwritten == 0


def test_attributes_set_and_read_by_threads(h5file):
    """Threads store values of several sizes under names they share on one node and read
    them: each read is a value that was stored under that name, whole."""
    g = h5file.root.create_group("g")
    values = [np.arange(n, dtype="f8") + n for n in (1, 7, 300, 4000)]
    g._v_attrs["shared"] = values[0]

    def work(i, rng):
        for k in range(200):
            if i % 2:
                g._v_attrs["shared"] = values[int(rng.integers(len(values)))]
                g._v_attrs[f"own{i}"] = np.int64(k)
            else:
                got = g._v_attrs["shared"]
                assert any(np.array_equal(got, v) for v in values)
                assert "shared" in g._v_attrs._f_list()

    run_threads(work, 6)
    assert {f"own{i}" for i in (1, 3, 5)} <= set(g._v_attrs._f_list())
    assert all(g._v_attrs[f"own{i}"] == 199 for i in (1, 3, 5))


def test_attributes_changed_through_another_object_of_the_node():
    """A reader finds the shape of an attribute, runs Python code (a property of its node
    object), then reads the value. A writer through the same object waits for that read; one
    through another object of the same group may replace the value meanwhile, and the read
    is refused then, never made past its array."""
    out = run_script("""
        import os, sys, tempfile, threading, time
        import numpy as np
        from arborix.exceptions import HDF5ExtError
        from arborix.node import File, Group

        class Slow(Group):
            @property
            def _v_file(self):
                time.sleep(0)  # lets another thread in
                return self.__dict__["_v_file"]

            @_v_file.setter
            def _v_file(self, value):
                self.__dict__["_v_file"] = value

        f = File(os.path.join(tempfile.mkdtemp(), "t.h5"), "w")
        writer = Slow(f.root, "g", new=True)
        readers = [writer, Slow(f.root, "g")]
        small, big = np.arange(2, dtype="f8"), np.arange(5000, dtype="f8")
        writer._v_attrs["v"] = small
        until = time.monotonic() + 1
        seen, failures = [], []

        def write():
            i = 0
            while time.monotonic() < until:
                writer._v_attrs["v"] = big if i % 2 else small
                i += 1
                time.sleep(0)  # one write for each time a reader lets the interpreter lock go

        def read(node):
            while time.monotonic() < until:
                try:
                    v = node._v_attrs["v"]
                except HDF5ExtError as e:
                    if node is writer:
                        failures.append(e)
                    continue
                seen.append(np.array_equal(v, small) or np.array_equal(v, big))

        threads = [threading.Thread(target=write)] + [threading.Thread(target=read, args=(n,)) for n in readers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        f.close()
        print(len(seen) > 0 and all(seen) and not failures)
    """, timeout=60)
    assert out.split() == ["True"]


def test_links_made_and_read_by_threads(h5file):
    """Threads make soft links of their own in one group, open the others' and list the
    group while they do."""
    g = h5file.root.create_group("g")

    def work(i, rng):
        for k in range(80):
            SoftLink(g, f"l{i}_{k}", f"/target/{i}/{k}")
            j = int(rng.integers(0, k + 1))
            assert SoftLink(g, f"l{i}_{j}").target == f"/target/{i}/{j}"
            links = g.list_children()[2]
            assert f"l{i}_{k}" in links

    run_threads(work, 4)
    assert sorted(g.list_children()[2]) == sorted(f"l{i}_{k}" for i in range(4) for k in range(80))


def test_one_index_array_searched_by_threads(h5file):
    """The sorted array's own range search, called from threads on one object: each search
    counts the values in its range, whatever the others do to the shared buffers and caches,
    while the last rows are read into the shared chunk buffer (the view they come back in is
    that buffer, which the next search refills: only its length is the caller's to keep)."""
    values = np.random.default_rng(3).integers(0, 500, 11 * 256 + 20).astype("f8")
    ix = Index(h5file.root, "ix", values, 256, 32)
    whole = np.sort(values[:ix.nslices * 256].reshape(ix.nslices, 256), axis=1)

    def work(i, rng):
        for _ in range(150):
            lo = float(rng.integers(0, 500))
            hi = lo + float(rng.integers(0, 60))
            assert ix.sorted._search_bin_na_d(lo, hi) == np.count_nonzero((whole >= lo) & (whole <= hi))
            assert len(ix.sortedLR._read_sorted_slice(ix.sorted, 0, ix.nlast)) == ix.nlast

    run_threads(work, 4)


CLOSED = """
    import os, sys, tempfile, threading, time
    import numpy as np
    from arborix.array import CArray, Filters
    from arborix.atom import IntAtom
    from arborix.exceptions import HDF5ExtError
    from arborix.index import Index
    from arborix.node import File
    from arborix.vlarray import VLArray

    kind = {kind!r}
    path = os.path.join(tempfile.mkdtemp(), "t.h5")
    values = np.arange(200 * 50, dtype="i4").reshape(200, 50)
    keys = np.random.default_rng(1).integers(0, 300, 2000).astype("f8")

    def make():
        with File(path, "w") as f:
            if kind == "vlarray":
                v = VLArray(f.root, "node", IntAtom(4), filters=Filters(complevel=5, complib="zlib"))
                for r in range(200):
                    v.append(np.arange(r % 7 + 1, dtype="i4") + r)
            elif kind == "index":
                Index(f.root, "node", keys, 256, 32).close()
            else:
                CArray(f.root, "node", IntAtom(4), values.shape, chunkshape=(20, 10),
                       filters=Filters(complevel=5, complib=kind))[...] = values

    def read(node, rng):
        if kind == "vlarray":
            r = int(rng.integers(0, 199))
            assert node._read_array(r, r + 1, 1)[0].tolist() == list(np.arange(r % 7 + 1) + r)
        elif kind == "index":
            lo = float(rng.integers(0, 300))
            assert node.search(lo, lo + 20).tolist() == np.nonzero((keys >= lo) & (keys <= lo + 20))[0].tolist()
        else:
            r = int(rng.integers(0, 190))
            assert (node[r:r + 10, 3:40] == values[r:r + 10, 3:40]).all()

    refused_after, wrong = 0, []
    for round_ in range(8):
        make()
        f = File(path, "a")
        node = {{"vlarray": VLArray, "index": Index}}.get(kind, CArray)(f.root, "node")
        go = threading.Barrier(5)

        def work(i):
            rng = np.random.default_rng(i)
            go.wait()
            for _ in range(200):
                try:
                    read(node, rng)
                except (HDF5ExtError, ValueError):
                    pass  # the node is closed
                except BaseException as e:
                    wrong.append(repr(e))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        go.wait()
        time.sleep(0.002 * round_)
        if round_ % 2:
            f.root.remove_child("node")
        node.close() if kind == "index" else node._g_close()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads), "a reader hangs"
        try:
            read(node, np.random.default_rng(0))
        except (HDF5ExtError, ValueError):
            refused_after += 1
        f.close()
    print(refused_after, wrong[:3])
"""


@pytest.mark.parametrize("kind", ["blosc2", "zlib", "vlarray", "index"])
def test_node_closed_or_removed_while_threads_read_it(kind):
    """Threads read a node while it is closed (every other round after its name is removed):
    each read made before gives the right values, the close waits for the one under way, and
    every read after it fails with an error."""
    out = run_script(CLOSED.format(kind=kind), timeout=120)
    assert out.split() == ["8", "[]"]


# ---- caches -------------------------------------------------------------------------------

class StoresWhenCompared:
    """A key equal to every other of its class, whose comparison stores into the cache (as a
    thread that got the interpreter lock during it could), pushing the entry compared out."""

    def __init__(self, cache=None):
        self.cache = cache

    def __eq__(self, other):
        cache, self.cache = self.cache, None
        if cache is not None:
            cache.setitem("other", "O", 10)
        return isinstance(other, StoresWhenCompared)

    def __hash__(self):
        return 1


def test_objectcache_lookup_whose_comparison_evicts_the_entry(monkeypatch):
    """getslot compares the key with the entry last used; the comparison stores into the full
    cache and evicts that entry: its slot now holds another object, which the lookup must not
    give back as the key's."""
    monkeypatch.setattr(recency, "LOWEST_HIT_RATIO", 0.0)
    c = recency.ObjectCache(1, 100, "x")
    c.getslot(0)
    assert c.setitem(StoresWhenCompared(c), "K", 10) == 0
    slot = c.getslot(StoresWhenCompared())
    assert slot == -1 or c.getitem(slot) == "K"
    assert c.getitem(c.getslot("other")) == "O"


@pytest.mark.parametrize("kind", ["numcache", "objectcache", "nodecache"])
def test_cache_shared_by_threads(kind, monkeypatch):
    """Threads store, look up and read through one cache with keys whose hashing and
    comparison let the interpreter lock go: the cache stays whole, every row or object it
    holds is the one stored under its key."""
    width, nslots = 8, 16

    class Key(int):
        def __hash__(self):
            time.sleep(0)  # lets the interpreter lock go
            return int.__hash__(self)

        def __eq__(self, other):
            return int(self) == int(other)

    monkeypatch.setattr(recency, "LOWEST_HIT_RATIO", 0.0)  # never switched off (and emptied)
    if kind == "numcache":
        c = recency.NumCache((nslots, width), np.dtype("i8"), "rows")
    elif kind == "objectcache":
        c = recency.ObjectCache(nslots, nslots * 10, "objects")
    else:
        c = recency.NodeCache(nslots)

    def work(i, rng):
        for _ in range(1500):
            k = int(rng.integers(0, 40))
            if kind == "numcache":
                slot = c.getslot(k)
                if slot < 0:
                    c.setitem(k, np.full(width, k, "i8"), 0)
            elif kind == "objectcache":
                if c.getslot(Key(k)) < 0:
                    c.setitem(Key(k), ("value", k), int(rng.integers(1, 20)))
            else:
                path = f"/n{k}"
                if path not in c:
                    c[path] = k

    run_threads(work, 4)
    f = pytest.importorskip("_cacheslots").fields(c) if kind != "nodecache" else None
    if kind == "numcache":
        index = f["key_index"]
        assert len(index) <= nslots and len(set(index.values())) == len(index)
        out = np.empty(width, "i8")
        for k, slot in index.items():
            c.getitem(slot, out, 0)
            assert (out == k).all()
    elif kind == "objectcache":
        assert f["current_size"] == f["slot_sizes"].sum() <= nslots * 10
        held = [k for k in range(40) if Key(k) in c]
        assert held and len(held) <= nslots
        for k in held:
            assert c.getitem(c.getslot(Key(k))) == ("value", k)
    else:
        assert len(c) <= nslots
        for path in list(c):
            assert c.pop(path) == int(path[2:])
