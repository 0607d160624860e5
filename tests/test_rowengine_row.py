"""Row of rowengine: the record cursor over a table, checked against NumPy on the same records,
with appended rows read back by h5py in a subprocess."""
import gc
import pickle
import re
import sys

import numpy as np
import pytest

import arborix.rowengine as rowengine
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table
from peers import run_peer

DT = np.dtype([("a", "<i4"), ("b", "<f8"), ("v", "<i2", (3,)), ("s", "S4")])


def records(n, first=0):
    r = np.zeros(n, DT)
    r["a"] = np.arange(first, first + n)
    r["b"] = r["a"] * 0.5
    r["v"] = r["a"][:, None] + np.arange(3)
    r["s"] = [b"r%d" % (i % 100) for i in range(first, first + n)]
    return r


class Spy(Table):
    """Records where every buffer read starts."""

    def _read_records(self, start, nrecords, recarr):
        self.reads.append(start)
        return super()._read_records(start, nrecords, recarr)

    def _read_elements(self, coords, recarr):
        self.reads.append(list(coords))
        return super()._read_elements(coords, recarr)


@pytest.fixture
def table(h5file):
    t = Spy(h5file.root, "t", DT, chunkshape=5, obj=records(100), nrowsinbuf=10)
    t.reads = []
    return t


# ---- a stand-in table object for what construction alone reads -----------------------------

class FakeFile:
    mode = "a"
    params = {"ITERSEQ_MAX_ELEMENTS": 1024}

    def __init__(self):
        self.node, self.open = None, True

    def _check_open(self):
        if not self.open:
            raise ValueError("closed file")

    def _get_node(self, path):
        return self.node


class Fake:
    _v_pathname = "/t"
    _chunked = True
    nrowsinbuf = 4
    chunkshape = (2,)
    _v_wdflts = None
    nrows = 0

    def __init__(self, dtype=DT, **kw):
        self._v_file = FakeFile()
        self._v_file.node = self
        self._v_dtype = np.dtype(dtype)
        self._colenums = {}
        self.__dict__.update(kw)

    def _get_container(self, n):
        return np.zeros(n, self._v_dtype)


# ---- construction, buffers, start-up --------------------------------------------------------

def test_new_row_is_idle(table):
    row = rowengine.Row(table=table)
    assert str(row) == repr(row) == "/t.row (Row), pointing to row #0"
    assert row.nrow == 0 and row.table is table
    with pytest.raises(StopIteration):
        next(row)
    assert list(row) == []
    assert row["a"] == 0 and row["b"] == 0.0  # no defaults: zeros


def test_defaults_are_copied():
    dflt = np.zeros(1, DT)
    dflt["a"], dflt["s"] = 7, b"dd"
    row = rowengine.Row(Fake(_v_wdflts=dflt))
    dflt["a"] = 8
    assert row["a"] == 7 and row["s"] == b"dd"


def test_a_table_naming_no_time64_columns_takes_rows():
    row = rowengine.Row(Fake())  # no _time64colnames: a table with no time64 columns to check
    row["a"] = 5
    row.append()
    assert row._get_unsaved_nrows() == 1


@pytest.mark.parametrize("make, exc", [
    (lambda: rowengine.Row(), TypeError),
    (lambda: rowengine.Row(Fake(), Fake()), TypeError),
    (lambda: rowengine.Row(tabel=Fake()), TypeError),
    (lambda: rowengine.Row(object()), AttributeError),
    (lambda: rowengine.Row(Fake(chunkshape=(0,))), ZeroDivisionError),
    (lambda: rowengine.Row(Fake(nrowsinbuf="4")), TypeError),
    (lambda: rowengine.Row(Fake(_get_container=lambda n: [0] * n)), TypeError),
    (lambda: rowengine.Row(Fake(_get_container=lambda n: np.zeros(n + 1, DT))), ValueError),
    (lambda: rowengine.Row(Fake(_time64colnames=["a"])), ValueError),  # not 8-byte values
    (lambda: rowengine.Row(Fake(_time64colnames=["zz"])), ValueError),
])
def test_bad_construction(make, exc):
    with pytest.raises(exc):
        make()


def test_small_buffer_and_subclass():
    finalised = []

    class MyRow(rowengine.Row):
        def __del__(self):
            finalised.append(1)

    row = MyRow(Fake(nrowsinbuf=1, chunkshape=(4,)))
    assert str(row) == "/t.row (MyRow), pointing to row #0"
    refs = sys.getrefcount(MyRow)
    rows = [MyRow(Fake()) for _ in range(50)]
    del rows, row
    gc.collect()
    assert len(finalised) == 51 and sys.getrefcount(MyRow) == refs - 1


def test_pickling_refused(table):
    with pytest.raises(TypeError):
        pickle.dumps(table.row)


def test_slot_table_and_help_texts():
    Row = rowengine.Row
    assert "__ax_vtable__" in Row.__dict__
    assert Row.__iter__.__doc__ == "Iterator that traverses all the data in the Table"
    assert Row.__next__.__doc__ == "next() method for __iter__() that is called on each iteration"
    assert Row.__str__.__doc__ == Row.__repr__.__doc__ == "Represent the record as an string"
    assert object.__str__.__doc__ != Row.__str__.__doc__  # the shared wrapper text is untouched


# ---- field access ---------------------------------------------------------------------------

def test_field_access_while_iterating(table):
    data = records(100)
    seen = []
    for row in table.iterrows(0, 5):
        i = row.nrow
        assert row[0] == row["a"] == data["a"][i]
        assert row[1] == row["b"] and type(row["b"]) is float and type(row["a"]) is int
        assert row["s"] == data["s"][i]
        cell = row["v"]
        assert (cell == data["v"][i]).all()
        cell[0] = 99
        assert row["v"][0] == data["v"][i][0]  # a copy, not a view of the buffer
        values = row[:]
        assert len(values) == 4 and values[0] == i and values[3] == data["s"][i]
        assert list(values[2]) == list(data["v"][i]) and row[1::2][0] == data["b"][i]
        assert row.fetch_all_fields() == data[i]
        seen.append(i)
    assert seen == list(range(5))
    # after the iteration the write record of its cursor holds the last current record
    assert row["a"] == 4
    with pytest.raises(KeyError):
        row[0]
    assert table.row["a"] == 0  # the table's own cursor took no part


@pytest.mark.parametrize("empty", [
    lambda t: t.iterrows(5, 5, -1),
    lambda t: t.row._iter(3, 8, -2),
    lambda t: t.row._iter(100, 95, -1),       # begins past the last row
    lambda t: t.itersequence([7, 3, 9], 1, 1, -1),
])
def test_iteration_without_a_record_leaves_the_write_record(table, empty):
    # the buffer holds rows the write record never showed
    table.row._fill_col(np.zeros(100, DT), 0, 100, 1, None)
    assert list(empty(table)) == []
    row = table.row
    assert (row["a"], row["b"], row["s"]) == (0, 0.0, b"")
    row["a"] = 500
    row.append()
    assert table.read(100)[["a", "b", "s"]].tolist() == [(500, 0.0, b"")]


def test_update_before_the_first_record_of_a_descending_walk(table):
    table.row._fill_col(np.zeros(100, DT), 0, 100, 1, None)
    it = table.row._iter(50, 40, -1)
    with pytest.raises(IndexError, match="not positioned"):
        it.update()
    assert [r.nrow for r in it] == list(range(50, 41, -1))
    assert table.read().tobytes() == records(100).tobytes()


def test_nested_column_path():
    dt = np.dtype([("x", "<i4"), ("n", [("p", "<f4"), ("q", "<i8")])])
    row = rowengine.Row(Fake(dtype=dt))
    row["n/q"] = 12
    assert row["n/q"] == 12 and row[:] == (0, (0.0, 12))
    with pytest.raises(ValueError):
        row["n/zz"]


def test_nested_column_values_stay_as_read(h5file):
    # A nested column's value holds its array members as arrays of their own: the next
    # buffer refill or append must not change a value already handed out.
    dt = np.dtype([("x", "<i4"), ("n", [("p", "<f8"), ("z", "<u2", (2,)), ("r", [("w", "<i1", (3,))])])])
    ref = np.zeros(9, dt)
    ref["x"] = np.arange(9)
    ref["n"]["z"] = np.arange(18).reshape(9, 2)
    ref["n"]["r"]["w"] = np.arange(27).reshape(9, 3)
    t = Table(h5file.root, "t", dt, chunkshape=2, obj=ref, nrowsinbuf=2)
    got = [r["n"] for r in t.iterrows()] + [r["n/r"] for r in t.iterrows()]
    got += [r["n"] for r in t.where(lambda x: x % 2 == 0, ["x"])] + [r["n"] for r in t.itersequence([8, 1])]
    want = ref["n"].tolist() + ref["n"]["r"].tolist() + ref["n"][::2].tolist() + ref["n"][[8, 1]].tolist()
    assert repr(got) == repr(want)
    t.row["n"] = ref["n"][4]
    held = t.row["n"]
    t.row.append()
    assert repr(held) == repr(ref["n"][4].item())


@pytest.mark.parametrize("key, exc, text", [
    ("nope", KeyError, "no such column: nope"),
    (7, KeyError, None),
])
def test_unknown_keys(key, exc, text):
    row = rowengine.Row(Fake())
    with pytest.raises(exc, match=text):
        row[key]
    with pytest.raises(exc):
        row[key] = 1


def test_assignment_errors():
    row = rowengine.Row(Fake())
    with pytest.raises(TypeError, match=r"invalid type \(<class 'NoneType'>\) for column ``a``"):
        row["a"] = None
    with pytest.raises(NotImplementedError, match="Subscript deletion not supported by arborix.rowengine.Row"):
        del row["a"]
    with pytest.raises(TypeError):
        row[1.5] = 3
    row["v"] = [4, 5, 6]
    assert list(row["v"]) == [4, 5, 6]


def test_enumerated_column():
    def colour(v):
        if v not in (0, 1, 2):
            raise ValueError(f"{v} is not a colour")
        return v

    row = rowengine.Row(Fake(_colenums={"v": colour, "a": colour}))
    row["a"] = 2
    with pytest.raises(ValueError, match="3 is not a colour"):
        row["a"] = 3
    with pytest.raises(ValueError, match="5 is not a colour"):
        row["v"] = [1, 5, 0]
    assert row["a"] == 2 and list(row["v"]) == [0, 0, 0]


def test_modified_columns_reported(table):
    def small(v):
        if v > 9:
            raise ValueError("too big")

    table._colenums = {"b": small}
    table._row = None
    for row in table.iterrows(0, 1):
        with pytest.raises(TypeError):
            row["a"] = None  # refused by the column, still counted
        with pytest.raises(ValueError):
            row["b"] = 10  # refused by the enumeration: not counted
        row["s"] = b"ok"
        row.update()
    assert table.dirty_columns == [{"a", "s"}]
    assert table.read(0, 1)["s"][0] == b"ok"


def test_not_initialised_texts(table):
    row = table.row
    row._iter(0, 10, 1)
    row._iter(0, 10, 3)  # cur_nrow = -3 before the first record
    text = str(row)
    assert text.startswith("Warning: Row iterator has not been initialized for table:\n  ")
    assert text.endswith(" You will normally want to use this object in iterator contexts.")
    assert row.fetch_all_fields().endswith("use this method in iterator contexts.")
    assert "Warning" in row


def test_closed_file(h5path):
    f = File(str(h5path), "w")
    t = Table(f.root, "t", DT, chunkshape=4, obj=records(3))
    row = t.row
    f.close()
    with pytest.raises(ValueError):
        row.table
    with pytest.raises(ValueError):
        str(row)


def test_read_only_file(h5path):
    with File(str(h5path), "w") as f:
        Table(f.root, "t", DT, chunkshape=4, obj=records(12))
    with File(str(h5path), "r") as f:
        t = Table(f.root, "t")
        row = t.row
        with pytest.raises(OSError, match="^attempt to write over a file opened in read-only mode"):
            row["a"] = 1
        with pytest.raises(OSError, match="^Attempt to write over a file opened in read-only mode"):
            row.append()
        assert [r["a"] for r in t.iterrows(0, 12, 5)] == [0, 5, 10]
        for r in t.iterrows(0, 2):
            with pytest.raises(OSError, match="^Attempt to write"):
                r.update()


# ---- iteration by range ---------------------------------------------------------------------

@pytest.mark.parametrize("start, stop, step, reads", [
    (0, 100, 1, list(range(0, 100, 10))),
    (0, 100, 5, list(range(0, 100, 10))),
    (0, 100, 3, list(range(0, 100, 10))),
    (0, 100, 25, [0, 20, 50, 70]),
    (7, 43, 4, [7, 17, 27, 37]),
    (95, 100, 1, [95]),
    (5, 5, 1, []),
    (10, 3, 1, []),
])
def test_range_ascending(table, start, stop, step, reads):
    got = [(row.nrow, row["a"], row["b"]) for row in table.iterrows(start, stop, step)]
    want = records(100)[start:stop:step]
    assert got == [(int(r["a"]), int(r["a"]), float(r["b"])) for r in want]
    assert table.reads == reads


@pytest.mark.parametrize("start, stop, step", [(9, -1, -1), (99, 50, -1), (29, -1, -3), (57, 2, -7)])
def test_range_descending(table, start, stop, step):
    row = table.row
    got = [r["a"] for r in row._iter(start, stop, step)]
    # ends when the next row minus one reaches stop
    want = [i for i in range(start, stop, step) if i - 1 > stop]
    assert got == want


def test_range_defaults_and_bad_arguments(table):
    row = table.row
    assert list(row._iter()) == [] and table.reads == []
    assert [r.nrow for r in row._iter(2.9, 4.2)] == [2, 3]
    with pytest.raises(TypeError, match="an integer is required"):
        row._iter("0", 3)
    with pytest.raises(ValueError):
        row._iter(0, 10, 0)
    with pytest.raises(TypeError):
        row._iter(0, 1, 1, None, None, 5)


def test_abandoned_iteration_starts_over(table):
    row = table.row
    it = row._iter(0, 100)
    next(it), next(it)
    assert [r["a"] for r in row._iter(50, 53)] == [50, 51, 52]


# ---- iteration by condition -----------------------------------------------------------------

def test_condition_reads_on_step_grid(table):
    hits = {24, 27, 60, 99}
    got = [r.nrow for r in table.where(lambda a: np.isin(a, list(hits)), ["a"], 0, 100, 3)]
    assert got == [24, 27, 60, 99]
    assert table.reads == [0, 12, 21, 30, 42, 51, 60, 72, 81, 90]
    assert table._where_condition is None


@pytest.mark.parametrize("start, stop, step", [(0, 100, 1), (3, 97, 2), (0, 100, 7), (1, 100, 30)])
def test_condition_matches_numpy(table, start, stop, step):
    data = records(100)
    cond = lambda a, b: (a % 4 == 1) | (b > 45)
    got = [r["a"] for r in table.where(cond, ["a", "b"], start, stop, step)]
    sel = np.arange(start, stop, step)
    assert got == [int(i) for i in sel if cond(data["a"][i], data["b"][i])]


@pytest.mark.parametrize("hits, start, stop, step, last, in_buffer", [
    # rows passed over at buffer and word edges; the buffers read start at 3, 67, 131, 195, 259
    ({5, 63, 64, 130, 191, 250}, 3, 260, 1, 258, False),  # the buffer at 259 selects nothing
    ({3, 10, 11, 18, 19, 66, 67, 259}, 3, 300, 1, 299, True),
    ({34, 35, 36, 66, 98, 130, 259}, 3, 300, 1, 299, True),  # at 32-byte edges of the mask
    ({100}, 0, 101, 1, 100, True),
    (set(), 3, 300, 1, 2, False),  # no buffer selects anything: no row is looked at
    ({6, 63, 66, 129, 192, 249}, 3, 260, 3, 258, True),
])
def test_condition_passes_over_unselected_rows(h5file, hits, start, stop, step, last, in_buffer):
    t = Spy(h5file.root, "t2", DT, chunkshape=16, obj=records(300), nrowsinbuf=64)
    t.reads = []
    row = t.where(lambda a: np.isin(a, list(hits)), ["a"], start, stop, step)
    got = [r.nrow for r in row]
    assert got == sorted(h for h in hits if start <= h < stop and (h - start) % step == 0)
    assert t.reads[0] == start
    # Afterwards the row is the last one looked at; its record is copied into the write
    # record when the buffer still holds it.
    assert row.nrow == last
    if in_buffer:
        assert row["a"] == last


def test_row_number_is_made_by_size_type(table, monkeypatch):
    # SizeType is looked up at each access: NumPy's int64 by default, anything else called.
    it = table.row._iter(5, 7)
    row = next(it)
    assert type(row.nrow) is np.int64 and row.nrow == 5
    monkeypatch.setattr(rowengine, "SizeType", lambda n: ("row", n))
    assert row.nrow == ("row", 5)


def test_condition_with_keywords_and_bad_results(table):
    row = table.row
    table._where_condition = (lambda a, k: a == k, ["a", 5], {})
    assert [r.nrow for r in row._iter(0, 20)] == [5]
    table._where_condition = (lambda a: a, ["a"], None)
    with pytest.raises(TypeError):
        list(row._iter(0, 20))
    table._where_condition = (lambda a: [True] * 10, ["a"], {})
    with pytest.raises(TypeError):
        list(row._iter(0, 20))
    table._where_condition = (lambda a: a > 0, ["a"])
    with pytest.raises(ValueError):
        row._iter(0, 20)
    table._where_condition = (lambda a: np.ones(1, bool), ["a"], {})
    with pytest.raises(ValueError):
        list(row._iter(0, 20))


@pytest.mark.parametrize("cond, params", [
    (lambda v: v > 50, ["v"]),                                   # one result per element
    (lambda a: np.concatenate([a > 1000, a > 50]), ["a"]),       # twice as many results
    (lambda a: np.ones(len(a) + 1, bool), ["a"]),
])
@pytest.mark.parametrize("chunkmap", [None, np.ones(25, np.bool_)])
def test_condition_with_more_results_than_rows_is_refused(h5file, cond, params, chunkmap):
    table = Table(h5file.root, "t", DT, chunkshape=4, obj=records(100), nrowsinbuf=8)
    # NumPy refuses such a mask over the records too; taking its first bytes would pick
    # rows by the wrong results.
    with pytest.raises(ValueError, match="results for"):
        list(table.where(cond, params, chunkmap=chunkmap))
    assert [r.nrow for r in table.where(lambda a: a > 97, ["a"])] == [98, 99]


@pytest.mark.parametrize("chunkmap", [None, np.ones(25, np.bool_)])
@pytest.mark.parametrize("step", [1, 2, 3, 7])
def test_condition_failing_once_is_tried_again_on_the_same_rows(h5file, step, chunkmap):
    table = Table(h5file.root, "t", DT, chunkshape=4, obj=records(100), nrowsinbuf=8)
    calls = []

    def flaky(a):
        calls.append(a[0])
        if len(calls) == 2:
            raise RuntimeError("once")
        return a % 5 == 1

    it, got = table.where(flaky, ["a"], 1, 60, step, chunkmap=chunkmap), []
    while True:
        try:
            got.append(int(next(it).nrow))
        except RuntimeError:
            continue
        except StopIteration:
            break
    # The buffer whose condition failed is read and tested again, as if nothing had failed.
    assert got == [i for i in range(1, 60, step) if i % 5 == 1]


def test_sequence_key_stores_empty_list(table):
    table._where_condition = (lambda a: a < 3, ["a"], {})
    table._seqcache_key = "k"
    assert [r.nrow for r in table.row._iter(0, 100, 1)] == [0, 1, 2]
    slot = table._seqcache.getslot("k")
    assert slot >= 0 and table._seqcache.getitem(slot) == []
    assert table._seqcache_key is None


def test_sequence_needs_object_cache(table):
    table._seqcache = {}
    table._seqcache_key = "k"
    with pytest.raises(TypeError):
        list(table.row._iter(0, 3))


# ---- appends and updates --------------------------------------------------------------------

def peer_rows(path):
    return run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f["t"][...].tobytes()
    """, path=str(path))


def test_appends_seen_by_h5py(h5path):
    dflt = np.zeros(1, DT)
    dflt["b"] = -2.5
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, chunkshape=4, obj=records(3), nrowsinbuf=4)
        t._v_wdflts = dflt
        t._row = None
        row = t.row
        for i in range(9):
            row["a"] = 100 + i
            if i % 2 == 0:
                row["b"] = float(i)
            row["s"] = b"x%d" % i
            row.append()
            assert row._get_unsaved_nrows() == (i + 1) % 4
        row._flush_buffered_rows()
        assert row._get_unsaved_nrows() == 0 and len(t) == 12
        want = np.concatenate([records(3), np.zeros(9, DT)])
        want["a"][3:] = 100 + np.arange(9)
        want["b"][3:] = [float(i) if i % 2 == 0 else -2.5 for i in range(9)]
        want["s"][3:] = [b"x%d" % i for i in range(9)]
        assert (t.read() == want).all()
    assert (np.frombuffer(peer_rows(h5path), DT) == want).all()


def test_append_refusals(table):
    row = table.row
    row._flush_buffered_rows()  # nothing buffered: nothing written
    assert len(table) == 100
    row._iter(0, 5)
    next(row)
    with pytest.raises(NotImplementedError, match="^You cannot append rows when in middle of a table iterator"):
        row.append()
    with pytest.raises(TypeError):
        row.append(1)
    fake = Fake(_chunked=False)
    with pytest.raises(HDF5ExtError, match="You cannot append rows to a non-chunked table."):
        rowengine.Row(fake).append()


def test_failed_flush_keeps_records():
    saved = []

    class Flaky(Fake):
        fail = True

        def _save_buffered_rows(self, buf, n):
            if self.fail:
                raise RuntimeError("disk full")
            saved.append(buf[:n].copy())

    t = Flaky()
    row = rowengine.Row(t)
    for i in range(3):
        row["a"] = i
        row.append()
    row["a"] = 3
    with pytest.raises(RuntimeError):
        row.append()
    assert row._get_unsaved_nrows() == 4
    with pytest.raises(RuntimeError):
        row.append()  # the full buffer is flushed first: nothing is written past it
    t.fail = False
    row["a"] = 4
    row.append()
    assert [list(s["a"]) for s in saved] == [[0, 1, 2, 3]] and row._get_unsaved_nrows() == 1


def test_updates_match_numpy(table):
    data = records(100)
    calls = []
    orig = table._update_elements

    def spy(n, coords, recarr):
        calls.append(n)
        return orig(n, coords, recarr)

    table._update_elements = spy
    for row in table.iterrows(3, 100, 8):  # 13 rows, buffer of 10
        row["b"] = -row["b"]
        row["v"] = [1, 2, 3]
        row.update()
    assert calls == [10, 3]
    assert table.dirty_columns == [{"b", "v"}, {"b", "v"}]
    data["b"][3::8] *= -1
    data["v"][3::8] = [1, 2, 3]
    assert (table.read() == data).all()


def test_update_outside_iteration_and_seq_cache(table):
    with pytest.raises(NotImplementedError, match="^You are only allowed to update rows"):
        table.row.update()
    table._where_condition = (lambda a: a < 5, ["a"], {})
    table._seqcache_key = "u"
    for row in table.row._iter(0, 100, 1):
        row.update()
    assert table._seqcache.getslot("u") == -1
    assert (table.read() == records(100)).all()


# ---- column reads through the row buffer -----------------------------------------------------

@pytest.mark.parametrize("start, stop, step, reads", [
    (0, 100, 25, [0, 20, 50, 70]),
    (0, 100, 3, list(range(0, 100, 10))),
    (0, 15, 7, [0, 10]),
    (4, 97, 1, [4, 14, 24, 34, 44, 54, 64, 74, 84, 94]),
    (29, -1, -2, [20, 10, 0]),
    (29, -1, -1, [20, 10, 0]),
    (99, -1, -25, [90, 70, 40, 20]),
    (95, 60, -4, [86, 76, 66, 56]),
    (5, -1, -3, [0]),
    (5, 9, 1, [5]),
    (9, 5, 1, []),
    (3, 3, -1, []),
])
@pytest.mark.parametrize("field", ["a", "v", None])
def test_fill_col_matches_numpy(table, start, stop, step, reads, field):
    data = records(100)
    sel = [i for i in range(start, stop, step) if step > 0 or i - 1 > stop]
    want = data[sel] if not field else data[field][sel]
    result = np.full_like(want, 77)
    table._where_condition = (lambda a: a > 0, ["a"], {})  # consumed and ignored
    table.row._fill_col(result, start, stop, step, field)
    assert (result == want).all()
    assert table.reads == reads and table._where_condition is None
    assert list(table.row) == []  # idle afterwards


def test_fill_col_nested_column(h5file):
    dt = np.dtype([("x", "<i4"), ("n", [("p", "<f4"), ("q", "<i8")])])
    data = np.zeros(30, dt)
    data["x"] = np.arange(30)
    data["n"]["q"] = np.arange(30) * 10
    t = Table(h5file.root, "n", dt, chunkshape=4, obj=data, nrowsinbuf=7)
    result = np.zeros(10, "i8")
    t.row._fill_col(result, 1, 30, 3, "n/q")
    assert list(result) == list(data["n"]["q"][1:30:3])
    got = [(r["n/q"], r["n"]) for r in t.iterrows(0, 30, 11)]
    assert got == [(int(data["n"]["q"][i]), data["n"][i].item()) for i in (0, 11, 22)]


def test_fill_col_bad_inputs(table):
    row = table.row
    with pytest.raises(ValueError):
        row._fill_col(np.zeros(3, "i4"), 0, 10, 1, "a")   # wrong length
    with pytest.raises(ValueError):
        row._fill_col(np.zeros(10, "i4"), 0, 10, 1, "zz")
    with pytest.raises(TypeError):
        row._fill_col(np.zeros(10, "i4"), "0", 10, 1, "a")
    with pytest.raises(TypeError):
        row._fill_col(np.zeros(10, "i4"), 0, 10, 1)
    result = np.zeros(2, "i4")
    table.reads = []
    with pytest.raises(ValueError, match="^the step of an iteration must not be zero$"):
        row._fill_col(result, 0, 10, 0, "a")  # refused, as by _iter: it would never move
    assert table.reads == [] and list(result) == [0, 0]


# ---- iteration by coordinates ----------------------------------------------------------------

COORDS = [int(x) for x in np.random.default_rng(5).permutation(100)[:25]]


def test_coords_ascending(table):
    got = [(r.nrow, r["a"]) for r in table.itersequence(COORDS)]
    assert got == [(c, c) for c in COORDS]
    assert table.reads == [COORDS[0:10], COORDS[10:20], COORDS[20:25]]


@pytest.mark.parametrize("start, stop, step", [(0, 25, 3), (2, 25, 4), (1, 24, 11), (5, 9, 1), (0, 40, 2)])
def test_coords_with_step_visit_the_grid(table, start, stop, step):
    got = [r["a"] for r in table.itersequence(COORDS, start, stop, step)]
    assert got == COORDS[start:stop:step]


def test_coords_descending(table):
    coords = COORDS[:10]
    table._row = None
    table.nrowsinbuf = 4
    row = table.row
    got = [r.nrow for r in row._iter(9, -1, -1, coords)]
    assert got == coords[::-1]
    assert table.reads == [coords[6:10], coords[2:6], coords[0:2]]
    assert [r.nrow for r in row._iter(9, 2, -3, coords)] == [coords[9], coords[6], coords[3]]
    with pytest.raises(IndexError):
        list(row._iter(12, -1, -1, coords))


# ---- iteration by chunk map ------------------------------------------------------------------

@pytest.fixture
def chunked(h5file):
    t = Spy(h5file.root, "c", DT, chunkshape=10, obj=records(25), nrowsinbuf=20)
    t.reads = []
    return t


def test_chunkmap_reads_marked_chunks_only(chunked):
    cond = lambda a: np.isin(a, [3, 13, 22])
    got = [r.nrow for r in chunked.where(cond, ["a"], chunkmap=np.array([1, 0, 1], bool))]
    assert got == [3, 22] and chunked.reads == []
    assert chunked._use_index is False
    assert [r.nrow for r in chunked.where(cond, ["a"], chunkmap=np.zeros(3, bool))] == []


@pytest.mark.parametrize("start, stop, step", [(0, 100, 1), (13, 100, 1), (0, 77, 1), (5, 95, 3), (0, 100, 7)])
@pytest.mark.parametrize("seed", [1, 2])
def test_chunkmap_matches_numpy(h5file, start, stop, step, seed):
    rng = np.random.default_rng(seed)
    data = records(100)
    data["b"] = rng.random(100)
    t = Table(h5file.root, "m", DT, chunkshape=8, obj=data, nrowsinbuf=16)
    cmap = rng.random(13) < 0.6
    got = [(r.nrow, r["b"]) for r in t.where(lambda b: b > 0.3, ["b"], start, stop, step, chunkmap=cmap)]
    want = [(i, data["b"][i]) for i in range(start, stop, step) if cmap[i // 8] and data["b"][i] > 0.3]
    assert got == want


def test_chunkmap_sequence_cache(h5path):
    with File(str(h5path), "w", ITERSEQ_MAX_ELEMENTS=6) as f:
        t = Table(f.root, "t", DT, chunkshape=10, obj=records(40), nrowsinbuf=20)
        cmap = np.array([1, 1, 0, 1], bool)
        t._where_condition = (lambda a: a % 10 == 0, ["a"], {})
        t._seqcache_key = "s"
        got = [r.nrow for r in t.row._iter(5, 40)]
        assert got == [10, 20, 30]
        t._use_index = True
        got = [r.nrow for r in t.row._iter(5, 40, 1, None, cmap)]  # condition kept from before
        assert got == [10, 30] and t._seqcache.getitem(t._seqcache.getslot("s")) == []
        t._seqcache_key = "k"
        t._where_condition = (lambda a: a % 10 == 0, ["a"], {})
        t._use_index = True
        assert [r.nrow for r in t.row._iter(5, 40, 1, None, cmap)] == [10, 30]
        assert t._seqcache.getitem(t._seqcache.getslot("k")) == [0, 10, 30]  # before the range filter
        assert [r.nrow for r in t.where(lambda a: a % 2 == 0, ["a"], chunkmap=cmap, seqcache_key="big")] \
            == list(range(0, 20, 2)) + list(range(30, 40, 2))
        assert t._seqcache.getslot(t._seqcache_keys["big"]) == -1  # past the limit: nothing cached


def test_chunkmap_update(chunked):
    for r in chunked.where(lambda a: a % 4 == 1, ["a"], chunkmap=np.array([0, 1, 1], bool)):
        r["b"] = -1.0
        r.update()
    data = records(25)
    data["b"][[13, 17, 21]] = -1.0
    assert (chunked.read() == data).all()


def test_chunkmap_bad_inputs(chunked, h5file):
    cond = lambda a: a > 0
    with pytest.raises(TypeError):
        chunked.where(cond, ["a"], chunkmap=[1, 1, 1])
    small = Table(h5file.root, "s", DT, chunkshape=10, obj=records(25), nrowsinbuf=5)
    assert small.nrowsinbuf == 10  # the table keeps a buffer of whole chunks
    small.nrowsinbuf = 5
    with pytest.raises(ValueError, match="5 rows per buffer, 10 rows per chunk"):
        small.where(cond, ["a"], chunkmap=np.ones(3, bool))
    chunked._where_condition = (cond, ["a"], {})
    chunked._use_index = True
    row = chunked.row
    assert [r.nrow for r in row._iter(0, 60, 1, None, np.ones(3, "u1"))] == list(range(1, 25))  # stop past the end


def test_cached_query_comes_from_the_sequence_cache(chunked):
    table = chunked
    cond = lambda a: a % 9 == 0
    got = [r.nrow for r in table.where(cond, ["a"], chunkmap=np.ones(3, bool), seqcache_key="q")]
    assert got == [0, 9, 18]
    table.reads = []
    assert [r.nrow for r in table.where(cond, ["a"], seqcache_key="q")] == got
    assert table.reads == [got]


def _update_through_the_cursor(t):
    for r in t.iterrows(9, 10):
        r["a"] = 1000
        r.update()
    t.row._flush_mod_rows()


@pytest.mark.parametrize("change", [
    lambda t: t.modify_rows(9, 10, 1, np.array([(1000, 0.0, (0, 0, 0), b"x")], DT)),
    lambda t: t.modify_coordinates([18], np.array([(1001, 0.0, (0, 0, 0), b"x")], DT)),
    lambda t: t.remove_rows(0, 1),
    _update_through_the_cursor,
], ids=["modify_rows", "modify_coordinates", "remove_rows", "cursor update"])
def test_keyed_query_after_a_change_equals_a_fresh_one(chunked, change):
    cond = lambda a: a % 9 == 0
    ask = lambda: [r.nrow for r in chunked.where(cond, ["a"], chunkmap=np.ones(3, bool), seqcache_key="q")]
    assert ask() == [0, 9, 18]
    change(chunked)
    fresh = [r.nrow for r in chunked.where(cond, ["a"], chunkmap=np.ones(3, bool))]
    assert ask() == fresh != [0, 9, 18]


# ---- every iteration mode and column read over the same records ------------------------------
# A table of 100 rows in chunks of 5 with a buffer of 10, where every mode can run; each
# entry reads rows through the cursor and gives NumPy's choice of the same rows.

CMAP = np.array([i % 3 != 1 for i in range(21)])  # one flag to spare for appended rows


def cmap_rows(start, stop, step, cond):
    return [i for i in range(start, stop, step) if CMAP[i // 5] and cond(i)]


def selected(start, stop, step):
    """Rows a column read selects: going down, while the row minus 1 is above stop, from row 0 up."""
    if step > 0:
        return list(range(start, stop, step))
    return [i for i in range(start, max(stop, -1), step) if i - 1 > stop]


def column(t, start, stop, step, field="a"):
    result = np.zeros(len(selected(start, stop, step)), "i4")
    t.row._fill_col(result, start, stop, step, field)
    return [int(x) for x in result]


def query(t, cond, start, stop, step, chunkmap=None):
    """The cursor driven as a query is, without the stand-in table's own preparations."""
    t._where_condition = (cond, ["a"], {})
    t._use_index = chunkmap is not None
    return t.row._iter(start, stop, step, None, chunkmap)


A = records(100)["a"]  # the row numbers, as the records hold them


def picked(rows, keep):
    return rows[keep(rows)].tolist()


ITERATIONS = {
    "range": (lambda t: t.row._iter(3, 60, 4), A[3:60:4].tolist()),
    "range down": (lambda t: t.row._iter(57, 2, -5), A[57:3:-5].tolist()),
    "condition": (lambda t: query(t, lambda a: a % 3 == 0, 2, 70, 2), picked(A[2:70:2], lambda a: a % 3 == 0)),
    "coords": (lambda t: t.row._iter(1, 25, 3, COORDS), A[COORDS][1:25:3].tolist()),
    "coords down": (lambda t: t.row._iter(20, 2, -3, COORDS), A[COORDS][20:2:-3].tolist()),
    "chunk map": (lambda t: query(t, lambda a: a % 2 == 0, 6, 90, 3, CMAP),
                  picked(A[6:90:3], lambda a: CMAP[a // 5] & (a % 2 == 0))),
}
COLUMN_READS = {
    "column": (lambda t: column(t, 4, 93, 7), A[4:93:7].tolist()),
    "column down": (lambda t: column(t, 95, 10, -6), A[95:11:-6].tolist()),
}


@pytest.fixture
def grid(h5file):
    t = Spy(h5file.root, "g", DT, chunkshape=5, obj=records(100), nrowsinbuf=10)
    t.reads = []
    return t


def updated(it):
    """Visits every row of `it`, negating its column b through the cursor."""
    seen = []
    for r in it:
        assert r["a"] == r.nrow
        r["b"] = -r["b"] - 0.25
        r.update()
        seen.append(int(r.nrow))
    return seen


@pytest.mark.parametrize("mode", list(ITERATIONS) + list(COLUMN_READS))
def test_pending_appends_survive_every_read(h5path, mode):
    data = records(100)
    extra = records(3, 500)
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, chunkshape=5, obj=data, nrowsinbuf=10)
        row = t.row
        for rec in extra:
            for name in DT.names:
                row[name] = rec[name]
            row.append()
        assert row._get_unsaved_nrows() == 3
        if mode in ITERATIONS:
            run, want = ITERATIONS[mode]
            assert updated(run(t)) == want
        else:
            run, want = COLUMN_READS[mode]
            assert run(t) == want
        assert row._get_unsaved_nrows() == 0 and len(t) == 103
        row._flush_buffered_rows()  # nothing left to flush
        assert len(t) == 103
    expected = np.concatenate([data, extra])
    if mode in ITERATIONS:
        expected["b"][want] = -expected["b"][want] - 0.25
    assert (np.frombuffer(peer_rows(h5path), DT) == expected).all()


def test_default_stop_counts_pending_appends(grid):
    row = grid.row
    row["a"] = 100
    row.append()
    assert [r["a"] for r in grid.iterrows(95)] == [95, 96, 97, 98, 99, 100]
    row["a"] = 101
    row.append()
    assert [r.nrow for r in grid.where(lambda a: a > 98, ["a"])] == [99, 100, 101]


def test_failed_flush_refuses_the_read(h5file):
    class Failing(Table):
        fail = True

        def _save_buffered_rows(self, recarr, nrows):
            if self.fail:
                raise RuntimeError("disk full")
            super()._save_buffered_rows(recarr, nrows)

    t = Failing(h5file.root, "t", DT, chunkshape=5, obj=records(20), nrowsinbuf=10)
    row = t.row
    row["a"] = 77
    row.append()
    with pytest.raises(RuntimeError, match="disk full"):
        row._iter(0, 20)
    with pytest.raises(RuntimeError, match="disk full"):
        row._fill_col(np.zeros(20, "i4"), 0, 20, 1, "a")
    assert row._get_unsaved_nrows() == 1 and list(row) == []  # still idle, the row kept
    t.fail = False
    assert [r["a"] for r in t.iterrows()] == list(range(20)) + [77]


HUGE = 2**63 - 1


@pytest.mark.parametrize("run, want", [
    (lambda t: [r.nrow for r in t.iterrows(5, 40, HUGE)], [5]),
    (lambda t: [r.nrow for r in t.row._iter(40, 5, -HUGE)], [40]),
    (lambda t: [r.nrow for r in t.row._iter(40, -1, -2**63)], [40]),
    (lambda t: [r.nrow for r in t.where(lambda a: a > 0, ["a"], 5, 40, HUGE)], [5]),
    (lambda t: [r.nrow for r in t.where(lambda a: a > 5, ["a"], 5, 40, HUGE)], []),
    (lambda t: [r.nrow for r in t.itersequence(COORDS, 2, 25, HUGE)], [COORDS[2]]),
    (lambda t: [r.nrow for r in t.itersequence([4, 8, 9], 0, 3, HUGE)], [4]),
    (lambda t: [r.nrow for r in t.row._iter(9, -1, -2**63, COORDS)], [COORDS[9]]),
    (lambda t: [r.nrow for r in t.where(lambda a: a > 0, ["a"], 10, 40, HUGE, chunkmap=CMAP)], [10]),
    (lambda t: column(t, 5, 40, HUGE), [5]),
    (lambda t: column(t, 40, -1, -2**63), [40]),
    (lambda t: column(t, 99, -1, -HUGE), [99]),
    # steps larger than the table, far from the 64-bit limit
    (lambda t: [r.nrow for r in t.iterrows(7, 100, 2**40)], [7]),
    (lambda t: [r.nrow for r in t.row._iter(97, 0, -2**40)], [97]),
    (lambda t: column(t, 3, 100, 2**40), [3]),
])
def test_huge_steps_end_after_the_first_row(grid, run, want):
    assert run(grid) == want
    assert len(grid.reads) <= 1  # one window at most, nothing read past the first row


@pytest.mark.parametrize("start, stop, step", [(5, -100, -3), (9, -2**63, -4), (3, -10, -1)])
def test_descending_walks_stop_at_row_zero(grid, start, stop, step):
    want = [i for i in range(start, -1, step)]
    assert [r.nrow for r in grid.row._iter(start, stop, step)] == want
    assert [r.nrow for r in grid.row._iter(start, stop, step, COORDS)] == [COORDS[i] for i in want]
    assert column(grid, start, stop, step) == want


@pytest.mark.parametrize("start, stop, step", [(-3, -1, 1), (-1, 25, 1), (-5, 25, 4), (HUGE, -1, -1), (25, 3, -2)])
def test_coordinate_positions_out_of_range(grid, start, stop, step):
    # never counted from the end of the sequence
    with pytest.raises(IndexError, match="coordinate positions"):
        list(grid.itersequence(COORDS, start, stop, step))
    assert grid.reads == []


def test_coordinates_past_the_end_select_nothing(grid):
    assert list(grid.itersequence(COORDS, HUGE - 1, HUGE)) == list(grid.itersequence(COORDS, 30, 40)) == []


@pytest.mark.parametrize("start, stop, step, exc, text, filled", [
    (95, 110, 1, IndexError, "row 100 is past the end of the table", 0),
    (91, 120, 3, IndexError, "row 100 is past the end of the table", 0),
    (104, 90, -1, IndexError, "row 104 is past the end of the table", 0),
    (81, 110, 7, OverflowError, None, 3),  # the table's reader refuses a window past its end
    (120, 80, -4, OverflowError, None, 0),
])
def test_column_read_past_the_end_is_refused(grid, start, stop, step, exc, text, filled):
    rows = selected(start, stop, step)
    result = np.full(len(rows), -7, "i4")
    with pytest.raises(exc, match=text):
        grid.row._fill_col(result, start, stop, step, "a")  # never the buffer's stale rows
    assert list(result) == rows[:filled] + [-7] * (len(rows) - filled)


@pytest.mark.parametrize("result, field, exc, text", [
    ([0] * 10, "a", TypeError, "Argument 'result' has incorrect type"),
    (np.zeros(20, "i4")[::2], "a", ValueError, "result must be a C-contiguous array"),
    (np.zeros(9, "i4"), "a", ValueError, "result must hold exactly 10 elements, not 9"),
    (np.zeros((10, 2), "i2"), "v", ValueError, "result must hold exactly 30 elements, not 20"),
])
def test_column_read_checks_result_first(grid, result, field, exc, text):
    grid.row["a"] = 1000
    grid.row.append()  # not flushed: the refusal comes before anything moves
    with pytest.raises(exc, match=text):
        grid.row._fill_col(result, 0, 10, 1, field)
    assert grid.reads == [] and grid.row._get_unsaved_nrows() == 1


def test_read_only_result_refused(grid):
    result = np.zeros(10, "i4")
    result.flags.writeable = False
    with pytest.raises(ValueError, match="result is read-only"):
        grid.row._fill_col(result, 0, 10, 1, "a")


@pytest.mark.parametrize("chunkmap, exc", [
    (np.ones(20, "i8"), ValueError),
    ([True] * 20, TypeError),
])
def test_chunk_map_checked(grid, chunkmap, exc):
    with pytest.raises(exc, match="chunkmap"):
        grid.where(lambda a: a > 0, ["a"], chunkmap=chunkmap)


def test_chunk_map_is_the_callers_as_the_query_starts(grid):
    # The cursor reads a copy: a map of any strides, changed during the loop, steers nothing.
    cmap = np.zeros(40, bool)
    cmap[::4] = True  # chunks 0, 2, 4, ... of the view below
    got = []
    for r in grid.where(lambda a: a % 2 == 0, ["a"], chunkmap=cmap[::2]):
        cmap[:] = not cmap[0]
        got.append(int(r.nrow))
    assert got == [i for i in range(100) if (i // 5) % 2 == 0 and i % 2 == 0]


X8 = np.dtype([("x", "<i8")])


@pytest.mark.parametrize("dtype, container, exc, text", [
    (DT, lambda n: np.zeros(2 * n, DT)[::2], ValueError, "the row buffer must be a C-contiguous array"),
    (X8, lambda n: np.zeros(n, [("x", "O")]), TypeError, "the row buffer must not hold Python objects"),
    (X8, lambda n: np.zeros((n, 1), X8), ValueError, "the row buffer must be one-dimensional"),
])
def test_row_buffer_layout_checked(dtype, container, exc, text):
    # records are copied into the buffer as raw bytes
    with pytest.raises(exc, match=text):
        rowengine.Row(Fake(dtype=dtype, _get_container=container))


SWAPPED = DT.newbyteorder()
RENAMED = np.dtype([("x", "<i4"), ("b", "<f8"), ("v", "<i2", (3,)), ("s", "S4")])  # same bytes


class OddCopy(np.ndarray):
    """Records whose copies come in the other byte order."""

    def copy(self, order="C"):
        return np.asarray(self).astype(self.dtype.newbyteorder())


class OddDefaults:
    """Default values that copy right once, then in the other byte order."""

    def copy(self):
        return np.zeros(1, DT).view(OddCopy)


def other_dtype(name, got):
    return re.escape(f"{name} must have dtype {DT}, not {got}")


@pytest.mark.parametrize("table, name, got", [
    (dict(_get_container=lambda n: np.zeros(n, SWAPPED)), "the row buffer", SWAPPED),
    (dict(_get_container=lambda n: np.zeros(n, RENAMED)), "the row buffer", RENAMED),
    (dict(_v_wdflts=np.zeros(1, SWAPPED)), "the write record", SWAPPED),
    (dict(_v_wdflts=OddDefaults()), "the default record", SWAPPED),
])
def test_records_of_another_dtype_refused(table, name, got):
    # copied as raw bytes, they would read as other values
    with pytest.raises(ValueError, match=other_dtype(name, got)):
        rowengine.Row(Fake(**table))


def test_cursor_refuses_buffers_of_the_other_byte_order(h5file):
    class Swapped(Table):
        def _get_container(self, n):
            return np.zeros(n, self._v_dtype.newbyteorder())

    class SwappedCopies(Table):
        def _get_container(self, n):
            return super()._get_container(n).view(OddCopy)

    t = Swapped(h5file.root, "t", DT, chunkshape=4, obj=records(20), nrowsinbuf=10)
    with pytest.raises(ValueError, match=other_dtype("the row buffer", SWAPPED)):
        t.iterrows()
    t = SwappedCopies(h5file.root, "u", DT, chunkshape=4, obj=records(20), nrowsinbuf=10)
    for r in t.iterrows(0, 3):
        r["a"] = -1
        with pytest.raises(ValueError, match=other_dtype("the copy of the row buffer", SWAPPED)):
            r.update()
    assert (t.read() == records(20)).all()  # nothing staged, nothing written


PENDING = (lambda a: a > 0, ["a"], {})


@pytest.mark.parametrize("start, stop, step, want", [
    (0, 10, 0, (ValueError, "^the step of an iteration must not be zero$")),
    (0, 10, -0.5, (ValueError, "^the step of an iteration must not be zero$")),  # truncated to 0
    ("0", 10, 1, (TypeError, "^an integer is required$")),
    (0, None, 1, (TypeError, "^an integer is required$")),
    (0, 2**63, 1, (OverflowError, "^value too large to convert to int64_t$")),
    (0, 10, -2**63 - 1, (OverflowError, "^value too large to convert to int64_t$")),
    (2.9, 8.2, 2.7, [2, 4, 6]),  # floats truncated towards zero
    (np.int16(7), np.uint8(3), -2, [7, 5]),
])
def test_column_read_takes_its_range_as_an_iteration_does(grid, start, stop, step, want):
    row = grid.row
    if isinstance(want, list):
        result = np.zeros(len(want), "i4")
        row._fill_col(result, start, stop, step, "a")
        assert list(result) == [r["a"] for r in row._iter(start, stop, step)] == want
        return
    row["a"] = 1000
    row.append()
    grid._where_condition = PENDING
    result = np.full(10, -7, "i4")
    for call in (lambda: row._iter(start, stop, step), lambda: row._fill_col(result, start, stop, step, "a")):
        with pytest.raises(want[0], match=want[1]):
            call()
    # nothing read, the appended row still waiting
    assert grid.reads == [] and list(result) == [-7] * 10
    # refused before anything moved, and the query set up for it is not left for the next
    assert grid._where_condition is None and row._get_unsaved_nrows() == 1
    assert list(row) == []  # idle


# ---- the sequence cache --------------------------------------------------------------------

@pytest.mark.parametrize("follow", [
    lambda t: list(t.iterrows(0, 30)),
    lambda t: list(t.row._iter(30, 2, -1)),
    lambda t: list(t.where(lambda a: a < 4, ["a"])),
    lambda t: list(t.itersequence(COORDS)),
    lambda t: list(t.row._iter(9, -1, -1, COORDS)),
    lambda t: list(t.where(lambda a: a < 4, ["a"], chunkmap=CMAP)),
    lambda t: column(t, 0, 50, 3),
])
def test_abandoned_query_is_never_cached(grid, follow):
    it = grid.where(lambda a: a % 7 == 0, ["a"], chunkmap=CMAP, seqcache_key="q")
    assert next(it).nrow == 0  # taken, then abandoned
    follow(grid)
    assert grid._seqcache.getslot(grid._seqcache_keys["q"]) == -1
    # the same query run again to its end is cached whole
    want = cmap_rows(0, 100, 1, lambda i: i % 7 == 0)
    assert [r.nrow for r in grid.where(lambda a: a % 7 == 0, ["a"], chunkmap=CMAP, seqcache_key="q")] == want
    assert grid._seqcache.getitem(grid._seqcache.getslot(grid._seqcache_keys["q"])) == want


def fresh(t, cond, start, stop, step, chunkmap):
    return [int(r.nrow) for r in t.where(cond, ["a"], start, stop, step, chunkmap=chunkmap)]


@pytest.mark.parametrize("first, again, served", [
    ((5, 40, 1, CMAP), (5, 40, 1, CMAP), True),      # the range is applied to cached rows
    ((0, None, 1, CMAP), (0, None, 1, CMAP), True),
    ((0, None, 1, CMAP), (12, 80, 3, CMAP), True),   # within the rows collected
    ((7, 90, 2, CMAP), (7, 90, 2, CMAP), True),
    ((20, 60, 1, CMAP), (0, None, 1, CMAP), False),  # wider than what was collected
    ((5, 40, 1, None), (5, 40, 1, None), False),     # a condition query collects no rows
    ((0, None, 1, None), (0, None, 1, CMAP), False),
])
def test_repeated_keyed_query_equals_a_fresh_one(grid, first, again, served):
    cond = lambda a: a % 10 < 3
    got = [int(r.nrow) for r in grid.where(cond, ["a"], *first[:3], seqcache_key="k", chunkmap=first[3])]
    assert got == fresh(grid, cond, *first)
    grid.reads = []
    repeat = [int(r.nrow) for r in grid.where(cond, ["a"], *again[:3], seqcache_key="k", chunkmap=again[3])]
    from_cache = grid.reads == [repeat[i:i + 10] for i in range(0, len(repeat), 10)]
    assert repeat and from_cache == served
    assert repeat == fresh(grid, cond, *again)


def test_keyed_query_after_the_table_grew(grid):
    cond = lambda a: a % 25 == 0
    assert [r.nrow for r in grid.where(cond, ["a"], seqcache_key="g", chunkmap=CMAP)] == [0, 25, 75]
    grid.append(records(5, 100))  # rows 100..104 make chunk 20, marked by the map's spare flag
    assert [r.nrow for r in grid.where(cond, ["a"], seqcache_key="g", chunkmap=CMAP)] == [0, 25, 75, 100]
    assert [r.nrow for r in grid.where(cond, ["a"], 0, 100, seqcache_key="g", chunkmap=CMAP)] == [0, 25, 75]


# ---- updates -------------------------------------------------------------------------------

def test_flush_mod_rows_with_nothing_staged():
    row = rowengine.Row(Fake())  # the table has no _update_elements: nothing may be called
    assert row._flush_mod_rows() is None
    row.table._v_file.open = False
    assert row._flush_mod_rows() is None


def test_flush_mod_rows_after_the_iteration_wrote_everything(grid):
    for r in grid.iterrows(0, 10):  # ten updates: written when the staging buffer fills
        r["a"] = -r["a"]
        r.update()
    assert grid.dirty_columns == [{"a"}]
    grid.row._flush_mod_rows()
    assert grid.dirty_columns == [{"a"}]
    assert list(grid.read(0, 10)["a"]) == [-i for i in range(10)]
