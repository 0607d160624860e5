"""Datasets of billions of rows and more, kept cheap: chunked datasets of a huge extent with a
few chunks written (the rest read as the fill value), so that row numbers past 2**31 and 2**32
go through every read and write path without the disk or memory they would otherwise take.
Each answer is the one NumPy gives on the few rows that hold data; h5py reads the same rows
in a subprocess."""
import threading

import numpy as np
import pytest
from peers import run_peer

import arborix.index as index_mod
from arborix.array import CArray, EArray, Filters
from arborix.atom import IntAtom
from arborix.exceptions import HDF5ExtError
from arborix.index import Index
from arborix.node import File, Group
from arborix.table import Table
from arborix.vlarray import VLArray

N = 5_000_000_000
T = 2 ** 32
ROWS = (4_500_000_000, T - 1, T, T + 1, N - 1)
FILTERS = {
    "none": Filters(),
    "blosc2": Filters(5, "blosc2", 1),  # 2-D chunks: B2ND frames, read directly
    "blosc": Filters(5, "blosc", 1),
    "zlib": Filters(1, "zlib"),
}
LIMIT = 2 ** 63 - 1  # elements or bytes a dataset may hold


def h5py_rows(path, name, rows):
    """The rows of dataset `name` as h5py reads them."""
    return run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f[args["name"]]
            result = (d.shape, [d[r].tolist() for r in args["rows"]])
    """, path=str(path), name=name, rows=list(rows))


def h5py_shape(path, name):
    return run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f[args["name"]].shape
    """, path=str(path), name=name)


# ---- arrays of 5e9 rows ---------------------------------------------------------------------

def row_value(r):
    return [10 * r, 10 * r + 1, 10 * r + 2]


def expected_rows(rows):
    """What the rows hold: the written ones their values, every other one the fill value 0."""
    return np.array([row_value(r) if r in ROWS else [0, 0, 0] for r in rows], dtype="i8")


@pytest.fixture(params=list(FILTERS))
def big_earray(request, tmp_path):
    """An EArray of N rows of 3 int64 with the rows of ROWS written."""
    path = tmp_path / "big.h5"
    with File(str(path), "w") as f:
        e = EArray(f.root, "e", IntAtom(8), (0, 3), chunkshape=(1024, 3), filters=FILTERS[request.param])
        e.append(np.zeros((2, 3), "i8"))
        e._g_truncate(N)
        for r in ROWS:
            e[r:r + 1] = [row_value(r)]
    return path


READS = [
    ("slice", lambda e, r: e[r:r + 2], lambda r: expected_rows([r, r + 1][:N - r])),
    ("read", lambda e, r: e.read(r, r + 2), lambda r: expected_rows([r, r + 1][:N - r])),
    ("point", lambda e, r: e[r, 1], lambda r: np.int64(10 * r + 1)),
    ("coords", lambda e, r: e.read_coordinates([[r, 0], [r, 2], [1, 1]]),
     lambda r: np.array([10 * r, 10 * r + 2, 0])),
    ("selection", lambda e, r: e.read_selection([(r, 1, 1, 0, "AND"), (1, 2, 1, 1, "AND")]),
     lambda r: np.array([10 * r + 1, 10 * r + 2])),
    ("columns", lambda e, r: e[r - 1:r + 1, 1:], lambda r: expected_rows([r - 1, r])[:, 1:]),
]


@pytest.mark.parametrize("name,read,expect", READS, ids=[c[0] for c in READS])
def test_array_rows_past_2_32(big_earray, name, read, expect):
    with File(str(big_earray), "r") as f:
        e = EArray(f.root, "e")
        assert int(e.nrows) == N
        for r in ROWS:
            np.testing.assert_array_equal(read(e, r), expect(r))


@pytest.mark.parametrize("key,rows", [
    (slice(T - 3, T + 4, 2), range(T - 3, T + 4, 2)),
    (slice(0, N, 2 ** 31), range(0, N, 2 ** 31)),
    (slice(T - 1, None, 500_000_001), range(T - 1, N, 500_000_001)),
    (slice(-1, None), [N - 1]),
])
def test_array_steps_past_2_32(big_earray, key, rows):
    with File(str(big_earray), "r") as f:
        np.testing.assert_array_equal(EArray(f.root, "e")[key], expected_rows(rows))


# Selections built axis by axis: (start, count, step, axis, mode) steps narrowing the whole
# array. Each case names the rows and columns NumPy would keep; the elements come row-major.
M = 2 ** 63 - 1
SELECTIONS = [
    ("start 2**32-1 count 3", [(T - 1, 3, 1, 0, "AND")], [T - 1, T, T + 1], [0, 1, 2]),
    ("and a column step", [(T - 1, 3, 1, 0, "AND"), (0, 2, 2, 1, "AND")], [T - 1, T, T + 1], [0, 2]),
    ("step 2**32", [(0, 2, T, 0, "AND")], [0, T], [0, 1, 2]),
    ("step 2**31 from 2**31-1", [(2 ** 31 - 1, 2, 2 ** 31, 0, "AND"), (1, 1, 1, 1, "AND")], [2 ** 31 - 1, T - 1], [1]),
    ("step to the last row", [(4_500_000_000, 2, N - 1 - 4_500_000_000, 0, "AND")], [4_500_000_000, N - 1], [0, 1, 2]),
    ("last row", [(N - 1, 1, 1, 0, "AND"), (1, 2, 1, 1, "AND")], [N - 1], [1, 2]),
    ("whole axis narrowed", [(0, N, 1, 0, "AND"), (T - 1, 3, 2, 0, "AND")], [T - 1, T + 1, T + 3], [0, 1, 2]),
    ("slab past the end narrowed", [(0, M, 1, 0, "AND"), (T, 1, 1, 0, "AND")], [T], [0, 1, 2]),
    ("row removed", [(T - 1, 3, 1, 0, "AND"), (T, 1, 1, 0, "NOTB")], [T - 1, T + 1], [0, 1, 2]),
    ("columns removed", [(0, 2, 1, 1, "NOTB"), (T - 1, 3, 1, 0, "AND")], [T - 1, T, T + 1], [2]),
    ("nothing", [(T - 1, 0, 1, 0, "AND")], [], [0, 1, 2]),
    # Counted without listing the billions of rows the steps name.
    ("nearly all removed, steps mixed", [(0, N - 3, 1, 0, "NOTB"), (N - 3, 1, 2, 0, "NOTB")], [N - 2, N - 1],
     [0, 1, 2]),
]


def selected(rows, cols):
    return expected_rows(rows).reshape(-1, 3)[:, cols].ravel()


@pytest.mark.parametrize("sel,rows,cols", [c[1:] for c in SELECTIONS], ids=[c[0] for c in SELECTIONS])
def test_array_selections_past_2_32(big_earray, sel, rows, cols):
    with File(str(big_earray), "r") as f:
        np.testing.assert_array_equal(EArray(f.root, "e").read_selection(sel), selected(rows, cols))


@pytest.mark.parametrize("sel,rows,cols", [c[1:] for c in SELECTIONS], ids=[c[0] for c in SELECTIONS])
def test_array_selection_writes_past_2_32(big_earray, sel, rows, cols):
    values = -1 - np.arange(len(rows) * len(cols))
    with File(str(big_earray), "a") as f:
        EArray(f.root, "e").write_selection(sel, values)
    with File(str(big_earray), "r") as f:
        e = EArray(f.root, "e")
        assert e.shape == (N, 3)
        touched = sorted(set(rows) | set(ROWS))
        want = expected_rows(touched)
        for k, r in enumerate(rows):
            want[touched.index(r), cols] = values[k * len(cols):(k + 1) * len(cols)]
        np.testing.assert_array_equal(e.read_coordinates([[r, c] for r in touched for c in range(3)]),
                                      want.ravel())


# Selections reaching past the extent, or whose bounds overflow 64 bits, with the element
# count they would hold as given: refused before a byte moves.
BAD_SELECTIONS = [
    ("count past the end", [(N - 1, 2, 1, 0, "AND")], 6, HDF5ExtError),
    ("start at the end", [(N, 1, 1, 0, "AND")], 3, HDF5ExtError),
    ("step past the end", [(T - 1, 2, T, 0, "AND")], 6, HDF5ExtError),
    ("column past the end", [(T, 1, 1, 0, "AND"), (3, 1, 1, 1, "AND")], 1, HDF5ExtError),
    ("largest start", [(M, 1, 1, 0, "AND")], 3, HDF5ExtError),
    ("last index wraps to 0", [(2, 3, M, 0, "AND")], 9, HDF5ExtError),
    ("span overflows", [(0, 2 ** 62 + 1, 4, 0, "AND")], 6, HDF5ExtError),
    ("too few elements", [(T - 1, 3, 1, 0, "AND")], 8, HDF5ExtError),
    ("too many elements", [(T - 1, 3, 1, 0, "AND")], 10, HDF5ExtError),
    ("negative start", [(-1, 1, 1, 0, "AND")], 3, ValueError),
    ("negative count", [(T, -1, 1, 0, "AND")], 3, ValueError),
    ("zero step", [(T, 1, 0, 0, "AND")], 3, ValueError),
    ("negative step", [(T, 1, -1, 0, "AND")], 3, ValueError),
    ("start of 2**63", [(2 ** 63, 1, 1, 0, "AND")], 3, OverflowError),
]


@pytest.mark.parametrize("sel,n,error", [c[1:] for c in BAD_SELECTIONS], ids=[c[0] for c in BAD_SELECTIONS])
def test_array_bad_selections_refused(big_earray, sel, n, error):
    with File(str(big_earray), "a") as f:
        e = EArray(f.root, "e")
        with pytest.raises(error):
            e._g_read_selection(sel, np.zeros(n, "i8"))
        with pytest.raises(error):
            e._g_write_selection(sel, np.full(n, 7, "i8"))
    with File(str(big_earray), "r") as f:
        e = EArray(f.root, "e")
        assert e.shape == (N, 3)
        rows = [0, 1, 2, T - 1, T, T + 1, N - 1]
        np.testing.assert_array_equal(e.read_coordinates([[r, c] for r in rows for c in range(3)]),
                                      expected_rows(rows).ravel())


@pytest.mark.parametrize("sel,want", [
    ([(T - 2, 4, 1, 1, "AND"), (0, 2, 2, 0, "AND")], [0, 0, 1, 2, 0, 6, 7, 8]),
    ([(T - 1, 2, T, 1, "AND")], HDF5ExtError),
    ([(1, 1, 1, 0, "NOTB"), (T - 1, 3, 2, 1, "AND")], [0, 2, 0, 6, 8, 0]),
    ([(N - 1, 1, 1, 1, "AND")], [0, 0, 0]),
    ([(N - 3, 3, 1, 1, "AND"), (N - 2, 1, 1, 1, "NOTB"), (2, 1, 1, 0, "AND")], [0, 0]),
])
def test_array_selections_along_a_later_dimension(tmp_path, sel, want):
    path = tmp_path / "wide.h5"
    with File(str(path), "w") as f:
        e = EArray(f.root, "e", IntAtom(4), (3, 0), chunkshape=(2, 1024), filters=FILTERS["blosc2"])
        e._g_truncate(N)
        e[:, T - 1:T + 2] = np.arange(9, dtype="i4").reshape(3, 3)
    with File(str(path), "r") as f:
        e = EArray(f.root, "e")
        if isinstance(want, type):
            with pytest.raises(want):
                e._g_read_selection(sel, np.zeros(6, "i4"))
        else:
            np.testing.assert_array_equal(e.read_selection(sel), want)


def test_array_rows_as_h5py_reads_them(tmp_path):
    path = tmp_path / "big.h5"
    with File(str(path), "w") as f:
        e = EArray(f.root, "e", IntAtom(8), (0, 3), chunkshape=(1024, 3), filters=FILTERS["zlib"])
        e._g_truncate(N)
        for r in ROWS:
            e[r] = row_value(r)
    shape, rows = h5py_rows(path, "e", list(ROWS) + [T - 2])
    assert shape == (N, 3)
    np.testing.assert_array_equal(rows, expected_rows(list(ROWS) + [T - 2]))


@pytest.mark.parametrize("filt", ["none", "blosc2"])
def test_array_append_and_truncate_at_the_far_end(tmp_path, filt):
    path = tmp_path / "big.h5"
    with File(str(path), "w") as f:
        e = EArray(f.root, "e", IntAtom(8), (0, 3), chunkshape=(1024, 3), filters=FILTERS[filt])
        e._g_truncate(T - 1)
        e.append([row_value(T - 1), row_value(T)])
        assert len(e) == T + 1
        e.append([row_value(T + 1)])
        e._g_truncate(T + 1)  # drops row T + 1 again
        assert len(e) == T + 1
        e.append([[7, 8, 9]])
    with File(str(path), "r") as f:
        e = EArray(f.root, "e")
        assert len(e) == T + 2
        np.testing.assert_array_equal(e[T - 1:], [row_value(T - 1), row_value(T), [7, 8, 9]])
    assert h5py_shape(path, "e") == (T + 2, 3)


def test_array_extent_past_2_32_along_a_later_dimension(tmp_path):
    path = tmp_path / "big.h5"
    with File(str(path), "w") as f:
        e = EArray(f.root, "e", IntAtom(4), (3, 0), chunkshape=(2, 1024), filters=FILTERS["blosc2"])
        e._g_truncate(N)
        e[:, T - 1:T + 2] = np.arange(9, dtype="i4").reshape(3, 3)
        e.append(np.full((3, 1), 99, "i4"))
    with File(str(path), "r") as f:
        e = EArray(f.root, "e")
        want = np.zeros((3, 5), "i4")
        want[:, 1:4] = np.arange(9).reshape(3, 3)
        np.testing.assert_array_equal(e.read(T - 2, T + 3), want)
        np.testing.assert_array_equal(e[:, T - 2:T + 3], want)
        np.testing.assert_array_equal(e.read_coordinates([[0, T - 1], [2, T + 1]]), [0, 8])
        np.testing.assert_array_equal(e[:, -1], [99, 99, 99])


# ---- tables of 5e9 rows ---------------------------------------------------------------------

RECORD = np.dtype([("a", "i8"), ("b", "f8")])


@pytest.fixture(params=["none", "blosc2"])
def big_table(request, tmp_path):
    """A table of N rows whose rows T - 5 .. T + 4 and ROWS hold a = row number."""
    path = tmp_path / "big.h5"
    with File(str(path), "w") as f:
        t = Table(f.root, "t", RECORD, chunkshape=64, filters=FILTERS[request.param])
        t.append([(1, 1.0), (2, 2.0)])
        t.maindim = 0
        t._g_truncate(N)
        for r in sorted(set(range(T - 5, T + 5)) | set(ROWS)):
            t.modify_rows(r, r + 1, 1, [(r, r / 2)])
    return path


def held(rows):
    """Column a of rows T - 5 .. T + 4 and ROWS (their row numbers), 0 elsewhere."""
    written = set(range(T - 5, T + 5)) | set(ROWS) | {0, 1}
    return [(r if r > 1 else r + 1) if r in written else 0 for r in rows]


ITERATIONS = [
    ("range", lambda t: t.iterrows(T - 2, T + 3), range(T - 2, T + 3)),
    ("step", lambda t: t.iterrows(T - 5, T + 5, 3), range(T - 5, T + 5, 3)),
    ("wide step", lambda t: t.iterrows(0, N, T - 1), range(0, N, T - 1)),
    ("condition", lambda t: t.where(lambda a: a > 0, ["a"], start=T - 3, stop=T + 7), range(T - 3, T + 5)),
    ("condition at the end", lambda t: t.where(lambda a: a > 0, ["a"], start=N - 10, stop=N), [N - 1]),
    ("condition step", lambda t: t.where(lambda a: a % 2 == 0, ["a"], start=T - 5, stop=T + 5, step=3),
     [r for r in range(T - 5, T + 5, 3) if r % 2 == 0]),
    ("coordinates", lambda t: t.itersequence([T + 1, T - 1, 5, N - 1]), [T + 1, T - 1, 5, N - 1]),
    ("descending", lambda t: t.row._iter(T + 2, T - 3, -1), range(T + 2, T - 2, -1)),
]


@pytest.mark.parametrize("name,iterate,rows", ITERATIONS, ids=[c[0] for c in ITERATIONS])
def test_table_iteration_past_2_32(big_table, name, iterate, rows):
    with File(str(big_table), "r") as f:
        t = Table(f.root, "t")
        got = [(int(r.nrow), int(r["a"])) for r in iterate(t)]
    rows = list(rows)
    assert got == list(zip(rows, held(rows)))


@pytest.mark.parametrize("start,step", [(0, 1), (T - 3, 1), (T - 3, 2)])
def test_table_chunk_map_past_2_32(big_table, start, step):
    with File(str(big_table), "r") as f:
        t = Table(f.root, "t")
        chunkmap = np.zeros(-(-N // 64), dtype=bool)
        chunkmap[[0, T // 64 - 1, T // 64, (N - 1) // 64]] = True
        got = [(int(r.nrow), int(r["a"])) for r in
               t.where(lambda a: a > 0, ["a"], start=start, stop=N, step=step, chunkmap=chunkmap)]
    # Only these rows hold a > 0; the rest of the N rows need not be walked to know it.
    rows = sorted(r for r in {0, 1, N - 1} | set(range(T - 5, T + 5)) | set(ROWS)
                  if r >= start and (r - start) % step == 0 and chunkmap[r // 64])
    assert got == list(zip(rows, held(rows)))


def test_table_reads_and_writes_past_2_32(big_table, request):
    with File(str(big_table), "a") as f:
        t = Table(f.root, "t")
        assert len(t) == N
        for r in ROWS:
            np.testing.assert_array_equal(t.read(r, r + 2)["a"], held([r, r + 1][:N - r]))
        np.testing.assert_array_equal(t.read_coordinates([T + 1, 0, N - 1, T - 1])["a"],
                                      held([T + 1, 0, N - 1, T - 1]))
        t.modify_rows(T - 4, T + 4, 3, [(100, 0), (101, 0), (102, 0)])
        t.modify_coordinates([T + 3], [(103, 0)])
        for r in t.iterrows(T + 4, T + 5):
            r["a"] = 104
            r.update()
        t.flush_rows()
        np.testing.assert_array_equal(t.read(T - 4, T + 5)["a"],
                                      [100, T - 3, T - 2, 101, T, T + 1, 102, 103, 104])
        # Removal moves the rows after the removed ones: a short tail only.
        assert t.remove_rows(N - 10, N - 1) == 9
        assert len(t) == N - 9
        t.append([(5, 5.0)])
        row = t.row
        row["a"] = 6
        row.append()
        t.flush_rows()
        np.testing.assert_array_equal(t.read(N - 11, N)["a"], [0, N - 1, 5, 6])
    assert h5py_shape(big_table, "t") == (N - 7,)
    if request.node.callspec.params["big_table"] == "none":  # h5py has no Blosc2 filter here
        shape, rows = h5py_rows(big_table, "t", [N - 10, N - 9, T + 3])
        assert [r[0] for r in rows] == [N - 1, 5, 103]


# ---- variable-length rows -------------------------------------------------------------------

VL_ROWS = (2 ** 31 - 1, 2 ** 31, T - 1, T, T + 1, N - 1)


def test_vlarray_rows_past_2_32(tmp_path):
    path = tmp_path / "vl.h5"
    with File(str(path), "w") as f:
        v = VLArray(f.root, "v", IntAtom(8), filters=Filters(1, "zlib"))
        v.append([1, 2])
        v.truncate(N)
        for r in VL_ROWS:
            v[r] = np.arange(r % 5 + 1) + r
        v.append([42])
    with File(str(path), "a") as f:
        v = VLArray(f.root, "v")
        assert len(v) == N + 1
        for r in VL_ROWS:
            np.testing.assert_array_equal(v[r], np.arange(r % 5 + 1) + r)
            assert v.get_row_size(r) == 8 * (r % 5 + 1)
        assert [x.tolist() for x in v[T - 1:T + 3:2]] == [[T - 1], [T + 1, T + 2, T + 3]]
        assert [len(x) for x in v[N - 2:]] == [0, 5, 1]
        assert [x.tolist() for x in v[0:N:T]] == [[1, 2], [T, T + 1]]
        v.truncate(T + 1)
        v.append([43, 44])
        assert [x.tolist() for x in v[-2:]] == [[T, T + 1], [43, 44]]
    assert h5py_shape(path, "v") == (T + 2,)


# ---- index positions past 2**32 -------------------------------------------------------------

def test_index_positions_past_2_32(h5path):
    values = np.array([5, 3, 9, 1, 7, 3, 8, 2, 6, 4], dtype="i8")
    base = 3 * T  # positions as a table of more than 2**33 rows gives them
    with File(str(h5path), "w") as f:
        ix = Index(f.root, "ix", values, 4, 2)
        ix.indices[...] = ix.indices[...] + base
        ix.indicesLR[...] = ix.indicesLR[...] + base
        ix.close()
    with File(str(h5path), "r") as f:
        ix = Index(f.root, "ix")
        for lo, hi in [(3, 7), (0, 100), (9, 9), (4, 4)]:
            want = np.flatnonzero((values >= lo) & (values <= hi)) + base
            np.testing.assert_array_equal(ix.search(lo, hi), want)


def test_index_slices_too_long_for_the_search_refused_every_time(h5path):
    """A slice of more than 2**31 - 1 values cannot be searched (its starts and lengths are
    32-bit): preparing it is refused, and a second try must not leave it searchable."""
    slicesize, chunksize = 2 ** 31 + 2 ** 20, 2 ** 20
    with File(str(h5path), "w") as f:
        g = Group(f.root, "ix", new=True)
        for name, shape, chunk in [("sorted", (1, slicesize), (1, chunksize)),
                                   ("indices", (1, slicesize), (1, chunksize)),
                                   ("bounds", (1, 2047), (1, 2047)), ("ranges", (1, 2), (1, 2))]:
            CArray(g, name, IntAtom(8, dflt=5), shape, chunkshape=chunk).close()
        g.close()
    with File(str(h5path), "r") as f:
        with pytest.raises(OverflowError):
            Index(f.root, "ix")
        ix = index_mod.Index.__new__(index_mod.Index)
        ix._searching = threading.Lock()
        ix.group = g = Group(f.root, "ix")
        g.opt_search_types = index_mod.OPT_SEARCH_TYPES
        ix.sorted = index_mod.IndexArray(g, "sorted")
        ix.bounds = index_mod.CacheArray(g, "bounds")
        ix.nslices, ix.nlast = 1, 0
        ix.ranges = np.array([[5, 5]], dtype="i8")
        ix.starts, ix.lengths = np.zeros(1, np.int32), np.zeros(1, np.int32)
        for _ in range(2):
            with pytest.raises(OverflowError):
                ix.sorted._init_sorted_slice(ix)


# ---- extents HDF5 cannot hold ---------------------------------------------------------------

MOST = 2 ** 63 - 1  # rows a dataset may be given: HDF5 stores more and cannot open it again

KINDS = {
    "EArray": (lambda f: EArray(f.root, "d", IntAtom(8), (0, 3), chunkshape=(4, 3)),
               lambda o: o.append(np.ones((1, 3), "i8"))),
    "Table": (lambda f: Table(f.root, "d", RECORD, chunkshape=4), lambda o: o.append([(1, 1.0)])),
    "VLArray": (lambda f: VLArray(f.root, "d", IntAtom(8)), lambda o: o.append([1, 2])),
}


def _length(o):
    return (o.shape, o.nrows) if hasattr(o, "shape") else o.nrows


def _reopened(path, kind):
    """The length the package and h5py find after the file closed."""
    with File(str(path), "r") as f:
        mine = _length(globals()[kind](f.root, "d"))
    return mine, h5py_shape(path, "d")


@pytest.mark.parametrize("kind, how", [(k, "_g_truncate") for k in KINDS] + [("VLArray", "truncate")])
@pytest.mark.parametrize("size", [2 ** 63, 2 ** 64 - 1])
def test_a_truncation_past_what_hdf5_holds_is_refused_before_it_writes(tmp_path, kind, size, how):
    """HDF5 1.10 wrote such an extent, then neither it nor h5py could open the dataset
    ("unable to get the next power of 2"); an EArray raised only once it was written."""
    make, grow = KINDS[kind]
    path = tmp_path / "x.h5"
    with File(str(path), "w") as f:
        o = make(f)
        grow(o)
        before = _length(o)
        # The shape of an array holds 64-bit signed lengths: the value is refused converting.
        with pytest.raises(OverflowError if kind == "EArray" else HDF5ExtError):
            getattr(o, how)(size)
        assert _length(o) == before
        grow(o)
        after = _length(o)
    mine, peer = _reopened(path, kind)
    assert mine == after and peer[0] == 2


@pytest.mark.parametrize("kind", list(KINDS))
def test_growth_past_what_hdf5_holds_is_refused_before_it_writes(tmp_path, kind):
    make, grow = KINDS[kind]
    path = tmp_path / "x.h5"
    with File(str(path), "w") as f:
        o = make(f)
        grow(o)
        o._g_truncate(MOST)  # the longest extent HDF5 opens again
        before = _length(o)
        with pytest.raises(HDF5ExtError):
            grow(o)
        assert _length(o) == before
    mine, peer = _reopened(path, kind)
    assert mine == before and peer[0] == MOST

