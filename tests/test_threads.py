"""The package used from several Python threads at once: the compiled modules release the
interpreter lock around HDF5 transfers and the direct chunk reads, so every answer read in a
thread must equal the one read alone, and the package's choices about HDF5 must hold in every
thread."""
import os

import numpy as np
import pytest

from arborix.array import CArray, EArray, Filters
from arborix.atom import FloatAtom, IntAtom
from arborix.index import Index
from arborix.node import File
from arborix.table import Table
from arborix.vlarray import VLArray
from fresh import run
from threadwork import run_threads, window

FILTERS = {"blosc2": Filters(complevel=5, complib="blosc2", shuffle_bitshuffle=1),
           "blosc": Filters(complevel=5, complib="blosc"),
           "zlib": Filters(complevel=5, complib="zlib"),
           "none": Filters()}
RECORD = np.dtype([("a", "i4"), ("b", "f8")])
APPENDS = 300  # per thread, in the appends to one node


@pytest.fixture(autouse=True)
def direct_paths(monkeypatch):
    monkeypatch.delenv("BLOSC2_FILTER", raising=False)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Two files, each with a CArray per filter, an EArray, three tables and an index; and
    what each holds."""
    rng = np.random.default_rng(5)
    tmp = tmp_path_factory.mktemp("threads")
    made = {}
    for k in range(2):
        path = str(tmp / f"f{k}.h5")
        held = {}
        with File(path, "w") as f:
            for name, filt in FILTERS.items():
                values = rng.integers(-1000, 1000, (150 + 13 * k, 97)).astype("f8" if k == 0 else "i4")
                atom = FloatAtom(8) if k == 0 else IntAtom(4)
                CArray(f.root, name, atom, values.shape, chunkshape=(20, 17), filters=filt)[...] = values
                held[name] = values
            EArray(f.root, "log", IntAtom(4), (0, 6), chunkshape=(16, 6), filters=FILTERS["blosc2"]).close()
            rec = np.zeros(1500, RECORD)
            rec["a"] = rng.integers(0, 100, len(rec))
            rec["b"] = rng.normal(size=len(rec))
            for name in ("blosc2", "zlib", "none"):
                Table(f.root, "t_" + name, RECORD, chunkshape=64, filters=FILTERS[name], obj=rec).close()
            held["rec"] = rec
            held["ix"] = rng.integers(0, 300, 700 + 29 * k).astype("f8")
            Index(f.root, "ix", held["ix"], 64, 16).close()
        made[path] = held
    return made


@pytest.mark.parametrize("mode", ["r", "a"])
def test_windows_of_arrays_read_in_threads(files, mode):
    """Random windows of the same and of different arrays of every filter, from files open
    read-only or for writing, read at once by several threads."""
    handles = [File(p, mode) for p in files]
    try:
        arrays = [(CArray(h.root, name), held[name]) for h, held in zip(handles, files.values())
                  for name in FILTERS]

        def work(i, rng):
            for _ in range(150):
                a, values = arrays[int(rng.integers(len(arrays)))]
                w = window(rng, values.shape)
                np.testing.assert_array_equal(a[w], values[w])

        run_threads(work)
    finally:
        for h in handles:
            h.close()


def test_append_while_other_arrays_of_the_file_are_read(files):
    path, held = next(iter(files.items()))
    with File(path, "a") as f:
        log = EArray(f.root, "log")
        arrays = [(CArray(f.root, name), held[name]) for name in FILTERS]
        blocks = []

        def work(i, rng):
            if i == 0:
                for _ in range(80):
                    block = rng.integers(0, 1000, (int(rng.integers(1, 20)), 6)).astype("i4")
                    log.append(block)
                    blocks.append(block)
                return
            for _ in range(120):
                a, values = arrays[int(rng.integers(len(arrays)))]
                w = window(rng, values.shape)
                np.testing.assert_array_equal(a[w], values[w])

        run_threads(work)
        np.testing.assert_array_equal(log.read(), np.concatenate(blocks))


def _earray(f):
    return EArray(f.root, "x", IntAtom(4), (0, 3), chunkshape=(16, 3), filters=FILTERS["blosc2"])


def _vlarray(f):
    return VLArray(f.root, "x", IntAtom(4), filters=FILTERS["zlib"])


def _table(f):
    return Table(f.root, "x", np.dtype([("v", "i4", (3,))]), chunkshape=16, filters=FILTERS["blosc2"])


@pytest.mark.parametrize("make, put, rows_of", [
    (_earray, lambda n, block: n.append(block), lambda n: n.read()),
    (_vlarray, lambda n, block: [n.append(r) for r in block], lambda n: np.array(n.read())),
    (_table, lambda n, block: n.append(np.rec.fromarrays([block], names="v")), lambda n: n.read()["v"]),
], ids=["earray", "vlarray", "table"])
def test_appends_to_one_node_from_threads(h5file, make, put, rows_of):
    """Every row appended by every thread is kept, once, whole, and the row count says so."""
    node = make(h5file)

    def work(i, rng):
        for k in range(APPENDS):
            n = int(rng.integers(1, 5))
            put(node, np.full((n, 3), 1000 * i + k, dtype="i4"))

    run_threads(work, 4)
    rows = rows_of(node)
    assert len(node) == len(rows)
    assert (rows == rows[:, :1]).all()  # no row mixes two appends
    expected = {}
    for i in range(4):
        rng = np.random.default_rng(1000 + i)  # the draws work made
        for k in range(APPENDS):
            expected[1000 * i + k] = int(rng.integers(1, 5))
    keys, counts = np.unique(rows[:, 0], return_counts=True)
    assert dict(zip(keys.tolist(), counts.tolist())) == expected


def test_appends_through_several_objects_of_one_vlarray(h5file):
    """Each object appends at the dataset's end as it is when its append runs."""
    _vlarray(h5file).close()
    nodes = [VLArray(h5file.root, "x") for _ in range(4)]

    def work(i, rng):
        for k in range(APPENDS):
            nodes[i].append(np.full(3, 1000 * i + k, dtype="i4"))

    run_threads(work, 4)
    rows = np.array(VLArray(h5file.root, "x").read())
    assert sorted(rows[:, 0].tolist()) == sorted(1000 * i + k for i in range(4) for k in range(APPENDS))


def test_tables_scanned_and_read_in_threads(files):
    """Each thread opens tables of its own (a table is used through one object), reads
    ranges and rows, and iterates the rows a condition selects."""
    paths = list(files)

    def work(i, rng):
        for _ in range(6):
            path = paths[int(rng.integers(len(paths)))]
            rec = files[path]["rec"]
            name = ("blosc2", "zlib", "none")[int(rng.integers(3))]
            with File(path, "r") as f:
                t = Table(f.root, "t_" + name)
                lo = int(rng.integers(0, len(rec)))
                hi = int(rng.integers(lo, len(rec) + 1))
                np.testing.assert_array_equal(t.read(lo, hi), rec[lo:hi])
                rows = rng.integers(0, len(rec), 40)
                np.testing.assert_array_equal(t.read_coordinates(rows), rec[rows])
                limit = int(rng.integers(0, 100))
                got = [r["a"] for r in t.where(lambda a: a < limit, ["a"])]
                assert got == rec["a"][rec["a"] < limit].tolist()
                t.close()

    run_threads(work)


def test_indexes_searched_in_threads(files):
    paths = list(files)

    def work(i, rng):
        for _ in range(4):
            path = paths[int(rng.integers(len(paths)))]
            values = files[path]["ix"]
            with File(path, "r") as f:
                ix = Index(f.root, "ix")
                for _ in range(10):
                    lo = float(rng.integers(0, 300))
                    hi = lo + float(rng.integers(0, 40))
                    assert ix.search(lo, hi).tolist() == np.nonzero((values >= lo) & (values <= hi))[0].tolist()
                ix.close()

    run_threads(work)


def test_one_index_searched_from_threads(files):
    """A search is one call: threads sharing an index object each get their own answer,
    though the search leaves its per-slice results on the object."""
    path, held = next(iter(files.items()))
    values = held["ix"]
    with File(path, "r") as f:
        ix = Index(f.root, "ix")

        def work(i, rng):
            for _ in range(150):
                lo = float(rng.integers(0, 300))
                hi = lo + float(rng.integers(0, 40))
                assert ix.search(lo, hi).tolist() == np.nonzero((values >= lo) & (values <= hi))[0].tolist()

        try:
            run_threads(work)
        finally:
            ix.close()


def test_files_opened_and_closed_while_others_are_read(files):
    """Half the threads open a file, read one window and close it again; the others read
    through handles that stay open, some of the same file."""
    paths = list(files)
    with File(paths[0], "r") as kept:
        arrays = [(CArray(kept.root, name), files[paths[0]][name]) for name in FILTERS]

        def work(i, rng):
            for _ in range(40):
                if i % 2:
                    path = paths[int(rng.integers(len(paths)))]
                    name = list(FILTERS)[int(rng.integers(len(FILTERS)))]
                    with File(path, "r") as f:
                        a, values = CArray(f.root, name), files[path][name]
                        w = window(rng, values.shape)
                        np.testing.assert_array_equal(a[w], values[w])
                else:
                    for a, values in arrays:
                        w = window(rng, values.shape)
                        np.testing.assert_array_equal(a[w], values[w])

        run_threads(work)


def test_hdf5_error_printing_follows_the_choice_in_every_thread():
    """HDF5 keeps its automatic error printing per thread: the package's choice holds in
    threads started before and after it is made, as in the thread that made it."""
    rc, out, err = run("""
        import os, sys, tempfile, threading
        import arborix.toolbelt as tb
        from arborix.array import CArray
        from arborix.node import File

        path = os.path.join(tempfile.mkdtemp(), "t.h5")
        File(path, "w").close()
        f = File(path, "r")

        def fail(tag):
            sys.stderr.write(f"<{tag}>\\n")
            sys.stderr.flush()
            try:
                CArray(f.root, "missing")
            except Exception:
                pass
            sys.stderr.flush()

        def in_thread(tag):
            t = threading.Thread(target=fail, args=(tag,))
            t.start()
            t.join()

        waiting = threading.Event()
        late = threading.Thread(target=lambda: (waiting.wait(), fail("late")))
        late.start()
        fail("main")
        in_thread("quiet")
        tb.silence_hdf5_messages(False)
        in_thread("loud")
        waiting.set()
        late.join()
        tb.silence_hdf5_messages()
        in_thread("quiet again")
        f.close()
    """)
    assert rc == 0, err
    parts = {}
    for chunk in err.split("<")[1:]:
        tag, _, text = chunk.partition(">")
        parts[tag] = "HDF5-DIAG" in text
    assert parts == {"main": False, "quiet": False, "loud": True, "late": True, "quiet again": False}
