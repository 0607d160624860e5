"""Table operations as a user strings them together, each answer compared with NumPy on the
same records and the file read back by h5py in a subprocess: tables h5py made without
chunks, rows still waiting in the cursor when the table is read, changed or closed, and
reads of ranges that begin past the end."""
import numpy as np
import pytest

from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table
from peers import h5py_raw_chunks, run_peer
from record_fields import field, leaves

DT = np.dtype([("a", "<i4"), ("b", "<f8"), ("v", "<i2", (2,))])


def rows(n, first=0):
    r = np.zeros(n, DT)
    r["a"] = np.arange(first, first + n)
    r["b"] = r["a"] * 0.5
    r["v"] = r["a"][:, None] + np.arange(2)
    return r


def h5py_rows(path, name="t"):
    """The records of a dataset as h5py reads them, and the dataset's extent."""
    raw, n = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f[args["name"]]
            result = (d[...].tobytes(), d.shape[0])
    """, path=str(path), name=name)
    return np.frombuffer(raw, DT), n


# ---- tables stored without chunks ------------------------------------------------------------

@pytest.fixture
def contiguous(h5path):
    """A table of 10 rows that h5py stored contiguously (its default), opened for writing."""
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            f.create_dataset("t", data=np.frombuffer(args["raw"], args["dt"]))
    """, path=str(h5path), raw=rows(10).tobytes(), dt=DT.descr)
    with File(str(h5path), "a") as f:
        yield Table(f.root, "t")


def where_odd(t, start=0, stop=None, step=1):
    return [r["a"] for r in t.where(lambda a: a % 2 == 1, ["a"], start, stop, step)]


def fill_col(t, start, stop, step):
    out = np.zeros(len(range(start, stop, step)), np.int32)
    t.row._fill_col(out, start, stop, step, "a")
    return out.tolist()


@pytest.mark.parametrize("read, want", [
    (lambda t: t.read()["a"].tolist(), list(range(10))),
    (lambda t: [r["a"] for r in t.iterrows()], list(range(10))),
    (lambda t: [r["a"] for r in t.iterrows(1, 9, 3)], [1, 4, 7]),
    (lambda t: [r["a"] for r in t.row._iter(9, 2, -2)], [9, 7, 5]),
    (lambda t: where_odd(t), [1, 3, 5, 7, 9]),
    (lambda t: where_odd(t, 2, 9, 3), [5]),
    (lambda t: [r["a"] for r in t.itersequence([7, 2, 2])], [7, 2, 2]),
    (lambda t: fill_col(t, 0, 10, 4), [0, 4, 8]),
])
def test_unchunked_table_is_read_as_numpy_reads_it(contiguous, read, want):
    assert contiguous._chunked == 0
    assert read(contiguous) == want


def test_unchunked_table_has_no_chunk_map(contiguous):
    with pytest.raises(ValueError, match="not chunked"):
        list(contiguous.where(lambda a: a > 0, ["a"], chunkmap=np.ones(1, np.bool_)))
    assert [r["a"] for r in contiguous.iterrows(0, 2)] == [0, 1]


@pytest.mark.parametrize("change, exc", [
    (lambda t: t.remove_rows(2, 4), HDF5ExtError),
    (lambda t: t.remove_rows(0, 9, 3), HDF5ExtError),
    (lambda t: t.remove_rows(5, 1, -1), HDF5ExtError),
    (lambda t: t.remove_rows(7, 10), HDF5ExtError),
    (lambda t: t.append(rows(2)), HDF5ExtError),
    (lambda t: t.row.append(), HDF5ExtError),
])
def test_unchunked_table_refuses_to_change_its_length_and_keeps_its_rows(contiguous, h5path, change, exc):
    with pytest.raises(exc):
        change(contiguous)
    assert len(contiguous) == 10 and (contiguous.read() == rows(10)).all()
    contiguous._v_file.close()
    got, n = h5py_rows(h5path)
    assert n == 10 and (got == rows(10)).all()


# ---- a query refused at its set-up ----------------------------------------------------------

@pytest.mark.parametrize("refused, exc", [
    (dict(chunkmap=np.ones(10, np.int64)), ValueError),          # not one byte per chunk
    (dict(chunkmap=list(np.ones(10, np.bool_))), TypeError),
])
def test_refused_query_leaves_nothing_for_the_next(h5file, refused, exc):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(40), nrowsinbuf=8)
    with pytest.raises(exc):
        t.where(lambda a: a % 5 == 0, ["a"], seqcache_key="k", **refused)
    assert [r["a"] for r in t.iterrows(0, 3)] == [0, 1, 2]
    got = [r["a"] for r in t.where(lambda a: a % 5 == 0, ["a"], seqcache_key="k", chunkmap=np.ones(10, np.bool_))]
    assert got == list(range(0, 40, 5))
    again = [r["a"] for r in t.where(lambda a: a % 5 == 0, ["a"], seqcache_key="k", chunkmap=np.ones(10, np.bool_))]
    assert again == got


# ---- rows waiting in the cursor ---------------------------------------------------------------

def then(ref, *parts):
    return np.concatenate([ref, *parts])


# (what the table is asked, what NumPy makes of the same records: the answer of a read, the
# records after any other change)
PENDING = {
    "read": (lambda t: t.read(), lambda r: r),
    "read past the stored rows": (lambda t: t.read(6), lambda r: r[6:]),
    "read_coordinates": (lambda t: t.read_coordinates([7, 0, 6]), lambda r: r[[7, 0, 6]]),
    "append": (lambda t: t.append(rows(2, 100)), lambda r: then(r, rows(2, 100))),
    "modify_rows": (lambda t: t.modify_rows(4, 8, 2, rows(2, 200)),
                    lambda r: (r.__setitem__(slice(4, 8, 2), rows(2, 200)), r)[1]),
    "modify_coordinates": (lambda t: t.modify_coordinates([6, 1], rows(2, 300)),
                           lambda r: (r.__setitem__([6, 1], rows(2, 300)), r)[1]),
    "remove_rows": (lambda t: t.remove_rows(3, 7), lambda r: np.delete(r, range(3, 7))),
    "close": (lambda t: t._v_file.close(), lambda r: r),
}


@pytest.mark.parametrize("op", list(PENDING))
def test_rows_appended_through_the_cursor_come_before_what_follows(h5path, op):
    ask, numpy_way = PENDING[op]
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, chunkshape=4, obj=rows(5), nrowsinbuf=8)
        for rec in rows(3, 50):
            t.row["a"], t.row["b"], t.row["v"] = rec["a"], rec["b"], rec["v"]
            t.row.append()
        ref = then(rows(5), rows(3, 50))
        got = ask(t)
        if op.startswith("read"):  # the answer, the table unchanged
            want = numpy_way(ref)
            assert len(got) == len(want) and (got == want).all()
        else:
            ref = numpy_way(ref.copy())
        if op != "close":
            assert len(t) == len(ref) and (t.read() == ref).all()
    got, n = h5py_rows(h5path)
    assert n == len(ref) and (got == ref).all()


@pytest.mark.parametrize("follow", ["read", "close"])
def test_updates_of_a_loop_left_early_are_kept(h5path, follow):
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, chunkshape=4, obj=rows(20), nrowsinbuf=8)
        for r in t.iterrows(0, None, 3):
            r["b"] = -1.0
            r.update()
            if r.nrow == 9:
                break
        ref = rows(20)
        ref["b"][[0, 3, 6, 9]] = -1.0
        if follow == "read":
            assert (t.read() == ref).all()
    got, n = h5py_rows(h5path)
    assert n == 20 and (got == ref).all()


# ---- ranges that begin past the end ----------------------------------------------------------

@pytest.mark.parametrize("nrows, start, stop", [
    (20, 25, 30), (20, 25, None), (20, 20, None), (20, 30, 10), (0, 3, 5), (0, 0, None), (20, 19, 99),
])
def test_read_ranges_as_numpy_slices(h5file, nrows, start, stop):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(nrows) if nrows else None)
    got = t.read(start, stop)
    assert got.dtype == DT and (got == rows(nrows)[start:stop]).all() and len(got) == len(rows(nrows)[start:stop])


@pytest.mark.parametrize("nb", [1, 4, 8])
@pytest.mark.parametrize("nrows, start, stop, step", [
    (20, 20, 15, -1), (20, 21, 15, -1), (20, 25, 15, -3), (20, 24, 10, -3), (20, 100, 0, -7),
    (20, 40, -1, -1), (20, 19, 15, -1), (0, 3, -5, -1), (20, 20, 19, -1),
])
def test_descending_iteration_beginning_past_the_end(h5file, nb, nrows, start, stop, step):
    # the rows of the walk the table holds, as an ascending walk past the end gives them
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(nrows) if nrows else None, nrowsinbuf=nb)
    want = [i for i in range(start, stop, step) if 0 <= i < nrows and i - 1 > stop]
    assert [(r.nrow, r["a"]) for r in t.iterrows(start, stop, step)] == [(i, i) for i in want]


# ---- a table closed and opened again -----------------------------------------------------------

@pytest.mark.parametrize("use", [
    lambda t: [r["a"] for r in t.iterrows()],
    lambda t: [r["a"] for r in t.where(lambda a: a >= 0, ["a"])],
    lambda t: [r["a"] for r in t.itersequence(list(range(len(t))))],
])
def test_table_opened_again_in_the_same_file(h5path, use):
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, chunkshape=4, obj=rows(10), nrowsinbuf=8)
        t.row["a"] = 10
        t.row.append()
        t.close()
        again = Table(f.root, "t")
        assert use(again) == list(range(11))
        again.row["a"] = 11
        again.row.append()
        assert again.read()["a"].tolist() == list(range(12))
    got, n = h5py_rows(h5path)
    assert n == 12 and got["a"].tolist() == list(range(12))


# ---- row numbers given by the user --------------------------------------------------------------

COORD_USES = {
    "read_coordinates": lambda t, c: t.read_coordinates(c)["a"].tolist(),
    "modify_coordinates": lambda t, c: t.modify_coordinates(c, rows(len(c), 100)),
    "itersequence": lambda t, c: [r["a"] for r in t.itersequence(c)],
    "itersequence descending": lambda t, c: [r["a"] for r in t.itersequence(c, len(c) - 1, -1, -1)],
}


@pytest.mark.parametrize("use", list(COORD_USES))
@pytest.mark.parametrize("coords, exc", [
    (np.array([1.9]), TypeError),              # NumPy refuses a float index; truncated it read row 1
    ([3, 1.5], TypeError),
    (np.array([True, False]), TypeError),      # a mask to NumPy, rows 1 and 0 here
    (np.array([4, -1]), ValueError),
    (np.array([-2], ">i2"), ValueError),
])
def test_row_numbers_that_are_no_row_numbers_are_refused(h5file, use, coords, exc):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(10), nrowsinbuf=3)
    with pytest.raises(exc):
        COORD_USES[use](t, coords)
    assert (t.read() == rows(10)).all()


@pytest.mark.parametrize("use, coords", [
    (use, coords) for use in ("read_coordinates", "itersequence")
    for coords in ([7, 0, 7], np.array([7, 0, 7], ">u2"), np.array([7, 0, 7], "i1"), [])
] + [("read_coordinates", 7)])
def test_row_numbers_of_any_integer_kind(h5file, use, coords):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(10), nrowsinbuf=2)
    assert COORD_USES[use](t, coords) == rows(10)["a"][np.atleast_1d(coords).astype(np.int64)].tolist()


@pytest.mark.parametrize("use", [
    lambda t: t.read(),
    lambda t: t.read_coordinates([1]),
    lambda t: t.append(rows(1)),
    lambda t: t.modify_rows(0, 1, 1, rows(1)),
    lambda t: t.modify_coordinates([0], rows(1)),
    lambda t: t.remove_rows(0, 1),
    lambda t: t.remove_rows(3, 1, -1),
    lambda t: t.remove_rows(0, 4, 2),
])
def test_closed_table_says_so(h5path, use):
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, chunkshape=4, obj=rows(10))
    with pytest.raises(ValueError, match="the table has no record type"):
        use(t)
    got, n = h5py_rows(h5path)
    assert n == 10 and (got == rows(10)).all()


# ---- any order of operations ----------------------------------------------------------------------

@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("complib", [None, "zlib", "blosc2"])
def test_interleaved_operations_match_numpy(h5path, seed, complib):
    """Appends (bulk and through the cursor), changes, removals, updates in loops left early,
    queries and reopening, in a seeded order: after each step the table holds what NumPy
    holds, and at the end so does the file."""
    from arborix.table import Filters
    rng = np.random.default_rng(seed)
    cs = int(rng.integers(1, 5))
    nb = cs * int(rng.integers(1, 4))
    made = [0]

    def new(n):
        r = rows(n, made[0])
        made[0] += n
        return r

    f = File(str(h5path), "w")
    filters = Filters(complevel=5, complib=complib) if complib else None
    t = Table(f.root, "t", DT, chunkshape=cs, nrowsinbuf=nb, filters=filters)
    ref = rows(0)
    try:
        for _ in range(40):
            n = len(ref)
            op = int(rng.integers(0, 8)) if n > 1 else 0
            if op == 0:
                r = new(int(rng.integers(0, 2 * nb + 2)))
                t.append(r)
                ref = np.concatenate([ref, r])
            elif op == 1:
                s = int(rng.integers(0, n))
                e, st = int(rng.integers(s, n + 1)), int(rng.integers(1, 4))
                r = new(len(range(s, e, st)))
                t.modify_rows(s, e, st, r)
                ref[s:e:st] = r
            elif op == 2:
                s = int(rng.integers(0, n))
                e = int(rng.integers(s, n + 1))
                t.remove_rows(s, e)
                ref = np.delete(ref, np.arange(s, e))
            elif op == 3:
                r = new(int(rng.integers(0, 2 * nb + 1)))
                for rec in r:
                    t.row["a"], t.row["b"], t.row["v"] = rec["a"], rec["b"], rec["v"]
                    t.row.append()
                ref = np.concatenate([ref, r])
            elif op == 4:
                s, st, end = int(rng.integers(0, n)), int(rng.integers(1, 4)), int(rng.integers(0, n + 1))
                for r in t.iterrows(s, None, st):
                    if r.nrow >= end:
                        break
                    r["b"] = -r["b"] - 1
                    r.update()
                list(t.iterrows(0, 0))  # a loop left early keeps the cursor iterating until the next
                at = np.arange(n)[s::st]
                at = at[at < end]
                ref["b"][at] = -ref["b"][at] - 1
            elif op == 5:
                c = rng.integers(0, n, size=3)
                assert (t.read_coordinates(c) == ref[c]).all()
                c = np.unique(c)
                r = new(len(c))
                t.modify_coordinates(c, r)
                ref[c] = r
            elif op == 6:
                got = [r["a"] for r in t.where(lambda a: a % 3 == 0, ["a"])]
                assert got == ref["a"][ref["a"] % 3 == 0].tolist()
            else:
                f.close()
                f = File(str(h5path), "a")
                t = Table(f.root, "t", nrowsinbuf=nb)
            assert len(t.read()) == len(ref) and (t.read() == ref).all()
    finally:
        f.close()
    with File(str(h5path), "r") as f:
        assert (Table(f.root, "t").read() == ref).all()
    if complib != "blosc2":
        got, n = h5py_rows(h5path)
        assert n == len(ref) and (got == ref).all()


# ---- enumerated columns ---------------------------------------------------------------------------

@pytest.mark.parametrize("write", ["update", "append"])
def test_enumerated_column_takes_only_its_values(h5path, write):
    run_peer("""
        import h5py, numpy as np
        colour = h5py.enum_dtype({"RED": 0, "GREEN": 1, "BLUE": 42}, basetype="i1")
        dt = np.dtype([("c", colour), ("x", "<i4")])
        with h5py.File(args["path"], "w") as f:
            f.create_dataset("t", data=np.array([(0, 1), (42, 2)], dt), chunks=(2,), maxshape=(None,))
    """, path=str(h5path))
    with File(str(h5path), "a") as f:
        t = Table(f.root, "t")
        if write == "update":
            for r in t.iterrows():
                with pytest.raises(KeyError):
                    r["c"] = 5
                r["c"] = 1
                r.update()
            want = [1, 1]
        else:
            with pytest.raises(KeyError):
                t.row["c"] = [1, 5]
            t.row["c"] = 42
            t.row.append()
            want = [0, 42, 42]
        assert t.read()["c"].tolist() == want


# ---- a refused iteration or column read leaves the cursor idle ----------------------------------

@pytest.mark.parametrize("refused, exc", [
    (lambda t: t.where(lambda a: a > 0, ["a"], 5, 0, -1), ValueError),    # a condition walks forwards
    (lambda t: t.where(lambda a: a > 0, ["a"], chunkmap=np.ones(3, np.int64)), ValueError),  # not bytes
    (lambda t: t.where(lambda a: a > 0, ["a"], chunkmap=[1, 1, 1]), TypeError),
    (lambda t: t.row._fill_col(np.zeros(4, np.int32), 0, 4, 1, "nope"), ValueError),
    (lambda t: t.row._fill_col(np.zeros(2, np.int32), 8, 12, 2, "a"), IndexError),  # past the end
])
def test_refused_iteration_leaves_the_cursor_idle(h5file, refused, exc):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(10), nrowsinbuf=8)
    with pytest.raises(exc):
        refused(t)
    t.row["a"] = 10
    assert t.row["a"] == 10
    t.row.append()
    assert t.read()["a"].tolist() == list(range(11))


def test_one_open_object_per_table(h5path):
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, chunkshape=4, obj=rows(3))
        with pytest.raises(ValueError, match="already open"):
            Table(f.root, "t")
        t.close()
        with pytest.raises(HDF5ExtError):  # it exists: made again, it fails
            Table(f.root, "t", DT)
        again = Table(f.root, "t")  # the one its cursor finds, not the failed one
        again.row["a"] = 3
        again.row.append()
        assert [r["a"] for r in again.iterrows()] == [0, 1, 2, 3] and len(again) == 4
    got, n = h5py_rows(h5path)
    assert n == 4 and got["a"].tolist() == [0, 1, 2, 3]


# ---- compressed chunks of several blocks -------------------------------------------------------

@pytest.mark.parametrize("complib", ["blosc2:lz4", "blosc2:zstd", "blosc2:zlib"])
def test_blosc2_table_of_small_blocks_reads_as_numpy(h5path, monkeypatch, complib):
    # 48-byte blocks: three rows each, four blocks to a chunk of ten rows, so that reads
    # begin and end inside blocks.
    from arborix.vlarray import Filters
    monkeypatch.setenv("AX_DEFAULT_B2_BLOCKSIZE", "48")
    ref = rows(40)
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, filters=Filters(5, complib, 1, False), chunkshape=10, nrowsinbuf=3)
        for first in range(0, 40, 4):
            t.append(ref[first:first + 4])
        wrong = [(a, b) for a in range(40) for b in range(a + 1, 41)
                 if t.read(a, b).tobytes() != ref[a:b].tobytes()]
        assert wrong == []
        assert [r["a"] for r in t.iterrows(1, 40, 1)] == ref["a"][1:].tolist()
        assert [r["b"] for r in t.where(lambda a: a % 3 == 1, ["a"], 2)] == ref["b"][4::3].tolist()
        # the rows behind a removal move through the same reads, three at a time
        assert t.remove_rows(1, 3) == 2
        ref = np.delete(ref, [1, 2])
        assert t.read().tobytes() == ref.tobytes()
    # the stored chunks, as h5py finds them and python-blosc2 decodes them
    import blosc2
    chunks = h5py_raw_chunks(str(h5path), "t")
    assert sorted(chunks) == [(0,), (10,), (20,), (30,)]
    for (first,), (mask, frame) in chunks.items():
        sc = blosc2.schunk_from_cframe(frame, copy=True)
        n = min(10, len(ref) - first)
        assert mask == 0 and sc.decompress_chunk(0)[:n * DT.itemsize] == ref[first:first + n].tobytes()


# ---- every kind of column ---------------------------------------------------------------------

KINDS = {
    "ints": [(f"c{t}", t) for t in ("i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8")],
    "floats": [("h", "f2"), ("f", "f4"), ("d", "f8"), ("g", np.longdouble)],
    "complex": [("c8", "c8"), ("c16", "c16")],
    "bool": [("b", "?"), ("i", "i4")],
    "strings": [("s1", "S1"), ("s5", "S5"), ("s300", "S300")],
    "shapes": [("a", "i4", (2, 3)), ("b", "f8", (1,)), ("c", "i2", (30, 20))],
    "nested": [("x", "i4"), ("n", [("p", "f8"), ("q", "S3"), ("r", [("z", "u2", (2,))])])],
    "wide": [("w", "u1", (400,)), ("k", "i8")],
    "tiny": [("b", "u1")],
    "tinybool": [("b", "?")],
    "times": "times",
}


def kind_table(kind):
    """What a table of `kind` is made from (a dtype, or a description for time columns), and
    its record dtype."""
    if KINDS[kind] != "times":
        return np.dtype(KINDS[kind]), np.dtype(KINDS[kind])
    from arborix.atom import Atom
    from arborix.description import Col, Description
    d = Description({"t": Col(Atom.from_kind("time", 8), pos=0), "u": Col(Atom.from_kind("time", 4), pos=1),
                     "v": Col(Atom.from_kind("time", 8, shape=(2, 3)), pos=2),
                     "i": Col.from_dtype(np.dtype("u1"), pos=3)})
    return d, d._v_dtype


def kind_rows(dt, n, seed):
    """`n` records of `dt` with random values over each field's whole range; strings of every
    length up to their size, NULs inside included."""
    rng = np.random.default_rng(seed)
    out = np.zeros(n, dt)

    def fill(arr, d):
        for name in d.names:
            sub, fd = arr[name], d.fields[name][0].base
            if fd.names:
                fill(sub, fd.base)
            elif fd.kind in "iu":
                info = np.iinfo(fd)
                sub[...] = rng.integers(info.min, info.max, sub.shape, fd, endpoint=True)
            elif fd.kind == "f":
                sub[...] = rng.standard_normal(sub.shape) * 100
            elif fd.kind == "c":
                sub[...] = rng.standard_normal(sub.shape) + 1j * rng.standard_normal(sub.shape)
            elif fd.kind == "b":
                sub[...] = rng.integers(0, 2, sub.shape).astype(bool)
            else:
                sizes = rng.integers(0, fd.itemsize + 1, sub.size)
                vals = [bytes(rng.integers(1, 256, k, np.uint8)) for k in sizes]
                sub[...] = np.array([v[:1] + b"\0" + v[2:] if len(v) > 2 else v for v in vals],
                                    fd).reshape(sub.shape)
    fill(out, dt)
    if "t" in dt.names:  # times of whole microseconds that floats hold exactly
        out["t"] = rng.integers(-2**36, 2**36, n) / 64
        out["v"] = rng.integers(-2**30, 2**30, out["v"].shape) / 64
    return out


def same(got, want):
    """Equal records: field by field, bytes for bytes, except long doubles whose padding
    bytes carry no value."""
    assert got.dtype == want.dtype and got.shape == want.shape
    for name in want.dtype.names:
        g, w = got[name], want[name]
        if w.dtype.base.names:
            same(g, w)
        elif w.dtype.base == np.longdouble:
            assert (g == w).all(), name
        else:
            assert g.tobytes() == w.tobytes(), name
    return True


@pytest.mark.parametrize("kind", list(KINDS))
def test_rows_given_as_tuples_are_appended_and_modified_as_numpy_records(h5file, kind):
    made, dt = kind_table(kind)
    ref = kind_rows(dt, 6, 1)
    t = Table(h5file.root, "t", made, chunkshape=4, obj=ref[:2].tolist())
    t.append(ref[2:3].tolist())
    t.append(ref[3].tolist())  # a single record
    t.append(ref[4:])
    new = kind_rows(dt, 3, 2)
    t.modify_rows(0, 3, 2, new[:2].tolist())
    t.modify_coordinates([5], new[2:].tolist())
    ref[[0, 2, 5]] = new
    assert same(t.read(), ref)


@pytest.mark.parametrize("given", [5, np.arange(3), [5, 6], [[1, 2.0, (3, 4)]], "abc", None])
def test_rows_that_are_not_records_are_refused(h5file, given):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(3))
    for write in (t.append, lambda r: t.modify_rows(0, 1, 1, r), lambda r: t.modify_coordinates([0], r)):
        with pytest.raises(TypeError, match="records"):
            write(given)
    assert t.read().tobytes() == rows(3).tobytes()
    if given is not None:  # no initial rows
        with pytest.raises(TypeError, match="records"):
            Table(h5file.root, "u", DT, obj=given)


def picks(col):
    """A condition selecting about half of the rows of `col`, by each row's first element."""
    def first(c):
        return c.reshape(len(c), -1)[:, 0] if c.ndim > 1 else c
    pivot = first(col)[len(col) // 2] if col.dtype.kind in "bSc" else np.median(first(col))
    return lambda c: first(c) == pivot if c.dtype.kind in "bSc" else first(c) >= pivot


@pytest.mark.parametrize("chunks", [1, 7])
@pytest.mark.parametrize("complib", ["none", "zlib", "blosc", "blosc2", "blosc2:zstd"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_every_kind_of_column_reads_and_changes_as_numpy(h5path, kind, complib, chunks):
    from arborix.vlarray import Filters
    made, dt = kind_table(kind)
    filters = None if complib == "none" else Filters(5, complib, 2 if complib.endswith("zstd") else 1)
    ref = kind_rows(dt, 30, 3)
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", made, chunkshape=chunks, filters=filters, nrowsinbuf=4)
        t.append(ref[:4].tolist())
        given = ref[4:20].copy()
        t.append(given)
        for rec in ref[20:]:
            for name in dt.names:
                t.row[name] = rec[name]
            t.row.append()
        assert same(given, ref[4:20])  # the caller's records are left as they were
        assert same(t.read(), ref) and same(t.read(3, 11), ref[3:11])
        assert same(t.read_coordinates([29, 2, 2, 17]), ref[[29, 2, 2, 17]])
        for path in leaves(dt):
            col, cond = field(ref, path), picks(field(ref, path))
            want = np.flatnonzero(cond(col)).tolist()
            assert [r.nrow for r in t.where(cond, [path])] == want, path
            got = np.array([r[path] for r in t.where(cond, [path])], col.dtype)
            assert same(np.rec.fromarrays([got], names="c"), np.rec.fromarrays([col[want]], names="c"))
        new = kind_rows(dt, 30, 4)
        for r in t.iterrows(1, 30, 3):
            for name in dt.names:
                r[name] = new[r.nrow][name]
            r.update()
        ref[1::3] = new[1::3]
        given = new[:4].copy()
        t.modify_rows(2, 10, 2, given)
        ref[2:10:2] = new[:4]
        t.modify_coordinates([25, 0], new[4:6])
        ref[[25, 0]] = new[4:6]
        assert same(given, new[:4]) and same(t.read(), ref)
        t.remove_rows(3, 13, 5)
        ref = np.delete(ref, [3, 8])
    with File(str(h5path), "r") as f:
        t = Table(f.root, "t")
        assert same(t.read(), ref)
        assert same(np.array([r.fetch_all_fields() for r in t.iterrows()], dt), ref)
    if complib in ("none", "zlib") and chunks == 7 and kind != "times":
        raw, hdt = run_peer("""
            import h5py
            with h5py.File(args["path"], "r") as f:
                d = f["t"][...]
                result = (d.tobytes(), d.dtype)
        """, path=str(h5path))
        # HDF5 hands its readers NUL-terminated strings cut at their first NUL
        cut = ref.copy()
        for path in leaves(dt):
            col = field(cut, path)
            if col.dtype.kind == "S":
                col[...] = np.array([v.split(b"\0")[0] for v in col.ravel()], col.dtype).reshape(col.shape)
        assert same(np.frombuffer(raw, hdt).astype(dt), cut)


@pytest.mark.parametrize("change", [
    lambda t: t.modify_rows(0, 2, 1, rows(3, 100)),
    lambda t: t.modify_rows(1, 9, 4, rows(3, 100)),     # rows 1 and 5
    lambda t: t.modify_rows(8, 20, 1, rows(3, 100)),    # rows 8 and 9 only
    lambda t: t.modify_coordinates([4], rows(2, 100)),
    lambda t: t.modify_coordinates([], rows(1, 100)),
])
def test_more_rows_than_the_update_selects_are_refused(h5file, change):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(10))
    with pytest.raises(ValueError, match="rows"):
        change(t)
    assert t.read().tobytes() == rows(10).tobytes()


def test_fewer_rows_than_a_range_selects_write_only_those(h5file):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(10))
    t.modify_rows(8, 20, 1, rows(2, 100))
    t.modify_rows(0, 6, 2, rows(2, 200))
    want = rows(10)
    want[8:10], want[0:4:2] = rows(2, 100), rows(2, 200)
    assert t.read().tobytes() == want.tobytes()


TIME_WRITES = {
    "append": lambda t, v: t.append([(v, 0, np.zeros((2, 3)), 0)]),
    "modify_rows": lambda t, v: t.modify_rows(1, 2, 1, [(v, 0, np.zeros((2, 3)), 0)]),
    "modify_coordinates": lambda t, v: t.modify_coordinates([1], [(v, 0, np.zeros((2, 3)), 0)]),
    "shaped column": lambda t, v: t.append([(0, 0, np.full((2, 3), v), 0)]),
}


@pytest.mark.parametrize("write", list(TIME_WRITES))
@pytest.mark.parametrize("value", [1e10, -3e9, 2.0**31, -2.0**31 - 1, np.nan, np.inf])
def test_time64_values_the_stored_word_cannot_hold_are_refused(h5file, write, value):
    made, dt = kind_table("times")
    ref = kind_rows(dt, 3, 5)
    t = Table(h5file.root, "t", made, chunkshape=2, obj=ref)
    with pytest.raises(ValueError, match="time64"):
        TIME_WRITES[write](t, value)
    assert same(t.read(), ref)


@pytest.mark.parametrize("value", [1e10, np.nan])
def test_time64_initial_rows_the_word_cannot_hold_are_refused(h5file, value):
    made, dt = kind_table("times")
    ref = kind_rows(dt, 3, 5)
    ref["t"][1] = value
    with pytest.raises(ValueError, match="time64"):
        Table(h5file.root, "t", made, chunkshape=2, obj=ref)


@pytest.mark.parametrize("value", [2.0**31 - 0.5, -2.0**31, -2.0**31 - 0.5, 0.25, -1.5])
def test_time64_values_at_the_ends_of_the_stored_range_are_kept(h5file, value):
    made, dt = kind_table("times")
    t = Table(h5file.root, "t", made, chunkshape=2)
    t.append([(value, 0, np.full((2, 3), value), 0)])
    got = t.read()
    assert got["t"][0] == value and (got["v"][0] == value).all()


@pytest.mark.parametrize("given", [
    lambda r: r,                # a record array
    lambda r: r[0],             # one record
    lambda r: list(r),          # a list of records
])
def test_records_of_another_field_order_are_taken_by_name(h5file, given):
    other = np.dtype([("v", "<i2", (2,)), ("b", "<f8"), ("a", "<i4")])
    theirs = np.zeros(2, other)
    theirs["a"], theirs["b"], theirs["v"] = [7, 8], [0.5, 1.5], [[1, 2], [3, 4]]
    t = Table(h5file.root, "t", DT, chunkshape=4)
    t.append(given(theirs))
    got, n = t.read(), len(t)
    assert got["a"].tolist() == [7, 8][:n] and got["b"].tolist() == [0.5, 1.5][:n]
    assert got["v"].tolist() == [[1, 2], [3, 4]][:n]


# ---- 64-bit times written through the cursor -------------------------------------------------

# Times the stored word holds, with the (whole seconds, microseconds) it keeps of each.
TIME_WORDS = {0.0: (0, 0), 0.5: (0, 500000), 0.25: (0, 250000), -1.5: (-1, -500000),
              2.0**31 - 1: (2**31 - 1, 0), -2.0**31: (-2**31, 0), 2.0**31 - 0.5: (2**31 - 1, 500000),
              -2.0**31 - 0.5: (-2**31, -500000), 1750000000.125: (1750000000, 125000)}
GOOD_TIMES = [v for v in TIME_WORDS if v != 0.5]
BAD_TIMES = [1e10, -1e10, np.nan, np.inf, -np.inf, 2.0**31, -2.0**31 - 1]

# key assigned through the cursor, the value assigned for a time v, the time64 column it lands in
CURSOR_TIMES = {
    "scalar": ("t", lambda v: v, "t"),
    "shaped": ("v", lambda v: [0.5, v], "v"),
    "nested by path": ("n/t", lambda v: v, "n/t"),
    "record column": ("n", lambda v: (v, 7), "n/t"),
}


def time_table(f):
    """A table with a time64 column of every form (scalar, shaped, inside a record column),
    three rows per buffer so that the writes cross buffer ends."""
    from arborix.atom import Atom
    from arborix.description import Col, Description
    t8 = Atom.from_kind("time", 8)
    d = Description({"t": Col(t8, pos=0), "v": Col(Atom.from_kind("time", 8, shape=(2,)), pos=1),
                     "n": {"_v_pos": 2, "t": Col(t8, pos=0), "k": Col.from_dtype(np.dtype("<i4"), pos=1)},
                     "i": Col.from_dtype(np.dtype("<i4"), pos=3)})
    return Table(f.root, "t", d, chunkshape=3, nrowsinbuf=3)


def h5py_time_words(path):
    """{leaf path: stored values} of the table as HDF5 keeps it, read by h5py from the raw
    chunks (h5py has no type for time members): a time64 value as its (whole seconds,
    microseconds) pair, any other value as it is."""
    layout, size, n, chunks = run_peer("""
        import h5py
        def leaves(t, base, prefix):
            out = []
            for i in range(t.get_nmembers()):
                name, mt = prefix + t.get_member_name(i).decode(), t.get_member_type(i)
                off = base + t.get_member_offset(i)
                if mt.get_class() == h5py.h5t.COMPOUND:
                    out += leaves(mt, off, name + "/")
                else:
                    cls = mt.get_super().get_class() if mt.get_class() == h5py.h5t.ARRAY else mt.get_class()
                    out.append((name, off, mt.get_size(), cls == h5py.h5t.TIME))
            return out
        with h5py.File(args["path"], "r") as f:
            d = f["t"]
            tid = d.id.get_type()
            chunks = [d.id.read_direct_chunk(d.id.get_chunk_info(i).chunk_offset)
                      for i in range(d.id.get_num_chunks())]
            result = (leaves(tid, 0, ""), tid.get_size(), d.id.get_space().shape[0],
                      b"".join(bytes(raw) for mask, raw in chunks))
    """, path=str(path))
    dt = np.dtype({"names": [p for p, *_ in layout], "offsets": [o for _, o, *_ in layout],
                   "formats": [("=u8", (s // 8,)) if time else "<i4" for _, _, s, time in layout],
                   "itemsize": size})
    rec = np.frombuffer(chunks, dt)[:n]
    out = {}
    for p, *_, time in layout:
        col = rec[p]
        out[p] = ([[(int(np.int32(w >> 32)), int(np.int32(w & 0xFFFFFFFF))) for w in r] for r in col]
                  if time else col.tolist())
    return out


@pytest.mark.parametrize("op", ["append", "update"])
@pytest.mark.parametrize("case", list(CURSOR_TIMES))
def test_cursor_refuses_times_the_stored_word_cannot_hold(h5path, case, op):
    key, value, column = CURSOR_TIMES[case]
    with File(str(h5path), "w") as f:
        t = time_table(f)
        want = np.zeros(len(GOOD_TIMES), t.dtype)
        want["i"] = range(len(want))
        if op == "update":
            t.append(want)
        # what the table's own writers say of each refused value
        said = []
        for bad in BAD_TIMES:
            rec = np.zeros(1, t.dtype)
            field(rec, key)[0] = value(bad)
            with pytest.raises(ValueError, match=f"time64 column ``{column}``") as refused:
                t.append(rec)
            said.append(str(refused.value))
        assert len(t) == (len(want) if op == "update" else 0)

        def write(r, k, stage):
            if k < len(BAD_TIMES):
                r[key] = value(BAD_TIMES[k])
                with pytest.raises(ValueError) as refused:
                    stage()
                assert str(refused.value) == said[k]
            r["i"] = k
            r[key] = value(GOOD_TIMES[k])
            stage()

        if op == "append":
            row = t.row
            for k in range(len(GOOD_TIMES)):
                write(row, k, row.append)
                assert row._get_unsaved_nrows() == (k + 1) % 3  # the refused rows were not taken
        else:
            for r in t.iterrows():
                write(r, int(r["i"]), r.update)
        for k, good in enumerate(GOOD_TIMES):
            field(want, key)[k] = value(good)
        t.flush_rows()
        got = t.read()
        assert len(got) == len(want) and (got == want).all()
    words = h5py_time_words(h5path)
    assert words["i"] == list(range(len(want)))
    assert words["n/k"] == field(want, "n/k").tolist()
    for path in ("t", "v", "n/t"):
        stored = [[TIME_WORDS[x] for x in np.ravel(r)] for r in field(want, path)]
        assert words[path] == stored, path


@pytest.mark.parametrize("kind", ["times", "ints"])
@pytest.mark.parametrize("how", ["create", "append", "modify_rows", "modify_coordinates"])
def test_no_rows_given_leave_the_table_as_it_was(h5file, kind, how):
    made, dt = kind_table(kind)
    ref = kind_rows(dt, 3, 5)
    if how == "create":
        t = Table(h5file.root, "t", made, chunkshape=2, obj=ref[:0])
    else:
        t = Table(h5file.root, "t", made, chunkshape=2, obj=ref)
        {"append": lambda: t.append(ref[:0]),
         "modify_rows": lambda: t.modify_rows(1, 1, 1, ref[:0]),
         "modify_coordinates": lambda: t.modify_coordinates([], ref[:0])}[how]()
    want = ref[:0] if how == "create" else ref
    assert len(t) == len(want) and same(t.read(), want)
    assert same(t.read(2, 2), want[:0]) and same(t.read_coordinates([]), want[:0])
    assert [r.nrow for r in t.where(lambda c: c == c, [dt.names[0]])] == list(range(len(want)))


def test_one_open_object_per_table_whatever_its_name(h5path):
    """The same table under a second name is the same table; a name the table no longer
    has may be given to another one."""
    from arborix import tether
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, chunkshape=4, obj=rows(3))
        tether._g_create_hard_link(f.root, "h", t)
        with pytest.raises(ValueError, match="already open"):
            Table(f.root, "h")
        f.root.remove_child("t")
        f.root.remove_child("h")
        new = Table(f.root, "t", DT, chunkshape=4, obj=rows(2))  # another table, same name
        new.close()
        new = Table(f.root, "t")
        assert len(new) == 2 and len(t) == 3
        assert t.read()["a"].tolist() == [0, 1, 2]  # the unnamed one is still open


@pytest.mark.parametrize("rename", [False, True])
def test_a_cursor_finds_its_own_table_after_the_name_is_reused(h5path, rename):
    """A table removed (or moved away) while open no longer answers to its old name: the
    cursor of the table made there next writes into that one."""
    with File(str(h5path), "w") as f:
        old = Table(f.root, "t", DT, chunkshape=4, obj=rows(2))
        if rename:
            f.root.rename_child("t", "moved")
        else:
            f.root.remove_child("t")
        new = Table(f.root, "t", DT, chunkshape=4, obj=rows(1, 7))
        assert new.row.table is new
        new.row["a"] = 8
        new.row.append()
        new.flush_rows()
        assert new.read()["a"].tolist() == [7, 8]
        assert old.read()["a"].tolist() == [0, 1]
