"""Loops nested over one table, in every mix of iteration: each has a cursor of its own and
sees every row it selects, whatever the loops inside it do (iterate, update, leave early,
append through the table's cursor); what a cursor still holds is written, never dropped."""
import sys

import numpy as np
import pytest

from arborix.node import File
from arborix.table import Table

DT = np.dtype([("a", "<i4"), ("b", "<f8")])
N = 60
CMAP = np.array([i % 3 != 1 for i in range(N // 5)])  # chunks of 5 rows
COORDS = [int(x) for x in np.random.default_rng(3).permutation(N)[:23]]


def records(n):
    r = np.zeros(n, DT)
    r["a"] = np.arange(n)
    r["b"] = np.arange(n) * 0.5
    return r


def make(where):
    return Table(where, "t", DT, chunkshape=5, obj=records(N), nrowsinbuf=10)


@pytest.fixture
def table(h5file):
    return make(h5file.root)


def rows_of(it):
    """The row numbers an iteration visits, each record checked against its row number."""
    got = []
    for r in it:
        assert r["a"] == r.nrow and r["b"] == r.nrow * 0.5
        got.append(int(r.nrow))
    return got


def stored(t):
    """The rows as the file holds them, read without the table writing its cursors' rows."""
    out = np.empty(len(t), DT)
    t._read_records(0, len(t), out)
    return out


def cmap_rows(cond, start=0, stop=N):
    return [i for i in range(start, stop) if CMAP[i // 5] and cond(i)]


# Every way to loop over the table: how to start it, and the rows it visits.
LOOPS = {
    "plain": (lambda t: t.iterrows(), list(range(N))),
    "range": (lambda t: t.iterrows(3, 57, 4), list(range(3, 57, 4))),
    "range down": (lambda t: t.iterrows(55, 2, -3), [i for i in range(55, 2, -3) if i - 1 > 2]),
    "condition": (lambda t: t.where(lambda a: a % 3 == 0, ["a"], 2, N, 2), list(range(6, N, 6))),
    "sequence": (lambda t: t.itersequence(COORDS), COORDS),
    "chunk map": (lambda t: t.where(lambda a: a % 2 == 0, ["a"], chunkmap=CMAP), cmap_rows(lambda i: i % 2 == 0)),
}


# ---- nested loops --------------------------------------------------------------------------

@pytest.mark.parametrize("inner", LOOPS)
@pytest.mark.parametrize("outer", LOOPS)
def test_nested_loops_each_see_every_row(table, outer, inner):
    run_outer, want_outer = LOOPS[outer]
    run_inner, want_inner = LOOPS[inner]
    got = []
    for r in run_outer(table):
        assert rows_of(run_inner(table)) == want_inner
        assert r["a"] == r.nrow  # the outer record is still the one shown
        got.append(int(r.nrow))
    assert got == want_outer


@pytest.mark.parametrize("outer", LOOPS)
def test_loops_three_deep_and_inner_loops_left_early(table, outer):
    run, want = LOOPS[outer]
    got = []
    for r in run(table):
        for s in table.where(lambda a: a > r.nrow, ["a"]):
            assert rows_of(table.itersequence([int(s.nrow), int(r.nrow)])) == [s.nrow, r.nrow]
            break  # this cursor is left iterating, the others go on
        for s in table.iterrows(0, N, 7):
            break
        got.append(int(r.nrow))
    assert got == want
    assert table.row._get_unsaved_nrows() == 0


@pytest.mark.parametrize("inner", list(LOOPS) + ["read", "column read"])
@pytest.mark.parametrize("outer", ["condition", "chunk map"])
def test_condition_that_uses_the_table(table, outer, inner):
    calls = []

    def cond(a):
        calls.append(len(a))
        if inner == "read":
            assert (table.read() == records(N)).all()
        elif inner == "column read":
            col = np.zeros(20, "i4")
            table.row._fill_col(col, 40, 60, 1, "a")
            assert list(col) == list(range(40, 60))
        else:
            assert rows_of(LOOPS[inner][0](table)) == LOOPS[inner][1]
        return a % 4 == 1

    if outer == "condition":
        got, want = table.where(cond, ["a"], 1, N), [i for i in range(1, N) if i % 4 == 1]
    else:
        got, want = table.where(cond, ["a"], chunkmap=CMAP), cmap_rows(lambda i: i % 4 == 1)
    assert rows_of(got) == want and len(calls) > 1


# ---- appends -------------------------------------------------------------------------------

@pytest.mark.parametrize("loop", LOOPS)
def test_append_after_a_loop_left_early(table, loop):
    for r in LOOPS[loop][0](table):
        break
    row = table.row
    row["a"], row["b"] = 1000, 1.5
    row.append()
    assert [int(x["a"]) for x in table.iterrows(N - 1)] == [N - 1, 1000]
    assert table.read(N).tolist() == [(1000, 1.5)]


def test_appends_while_loops_run(table):
    for r in table.iterrows(0, 4):
        for s in table.itersequence([int(r.nrow) + 10]):
            table.row["a"] = 100 + s.nrow
            table.row.append()
    assert table.read(N)["a"].tolist() == [110, 111, 112, 113]
    assert len(table) == N + 4


def test_rows_appended_through_a_loops_cursor_are_written(h5path):
    with File(str(h5path), "w") as f:
        t = make(f.root)
        for r in t.iterrows(0, 1):
            pass
        r["a"] = 77  # the cursor is idle again: it appends like the table's own
        r.append()
        t.row["a"] = 78
        t.row.append()
    with File(str(h5path), "r") as f:
        assert sorted(Table(f.root, "t").read(N)["a"].tolist()) == [77, 78]


# ---- updates -------------------------------------------------------------------------------

@pytest.mark.parametrize("inner", ["range", "sequence", "condition", "chunk map"])
def test_updates_of_a_nested_loop_are_written_when_it_ends(table, inner):
    start = {
        "range": lambda t, i: t.iterrows(i, i + 1),
        "sequence": lambda t, i: t.itersequence([i]),
        "condition": lambda t, i: t.where(lambda a: a == i, ["a"]),
        "chunk map": lambda t, i: t.where(lambda a: a == i, ["a"], chunkmap=np.ones(N // 5, bool)),
    }[inner]
    for r in table.iterrows(0, 10):
        for s in start(table, int(r.nrow) + 30):
            s["b"] = -1.0
            s.update()
        assert stored(table)["b"][int(r.nrow) + 30] == -1.0  # before any flush of the table
        assert r["a"] == r.nrow
    want = records(N)
    want["b"][30:40] = -1.0
    assert (stored(table) == want).all()


def test_a_nested_loop_sees_the_updates_the_outer_staged(table):
    for r in table.iterrows(0, 4):
        r["b"] = 100.0 + r.nrow
        r.update()  # staged: the staging buffer holds ten
        inner = {int(s.nrow): s["b"] for s in table.iterrows(0, 4)}
        assert inner[int(r.nrow)] == 100.0 + r.nrow
    assert table.read(0, 4)["b"].tolist() == [100.0, 101.0, 102.0, 103.0]


def leave_with_updates(t):
    """A loop left early with updates staged; returns its cursor."""
    for r in t.iterrows(5, 50):
        r["b"] = -r["b"]
        r.update()
        if r.nrow == 7:
            break
    assert stored(t)["b"][5] == 2.5  # not written yet
    return r


UPDATED = records(N)
UPDATED["b"][5:8] *= -1


@pytest.mark.parametrize("then", [
    lambda t, r: t.read(),
    lambda t, r: list(t.iterrows(0, 1)),
    lambda t, r: t.flush_rows(),
    lambda t, r: t._v_file.flush(),
], ids=["read", "another loop", "flush_rows", "file flush"])
def test_updates_of_a_loop_left_early_are_written_at_the_next_flush(table, then):
    r = leave_with_updates(table)
    then(table, r)
    assert (stored(table) == UPDATED).all()
    assert r["a"] == 7  # the cursor kept its place


def test_updates_of_a_dropped_cursor_are_written(table):
    leave_with_updates(table)  # nothing keeps the cursor
    assert (stored(table) == UPDATED).all()


def test_a_dropped_cursor_that_cannot_write_says_so(h5file, monkeypatch):
    class Failing(Table):
        def _update_elements(self, nrecords, coords, recarr):
            raise RuntimeError("disk full")

    t = Failing(h5file.root, "t", DT, chunkshape=5, obj=records(N), nrowsinbuf=10)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(str(u.exc_value)))
    leave_with_updates(t)
    assert reported == ["disk full"]


def test_updates_of_a_loop_left_early_are_written_on_close(h5path):
    with File(str(h5path), "w") as f:
        t = make(f.root)
        r = leave_with_updates(t)
    with File(str(h5path), "r") as f:
        assert (Table(f.root, "t").read() == UPDATED).all()
    del r  # nothing is left for it to write in a closed file


# ---- queries kept in the sequence cache ----------------------------------------------------

class Spy(Table):
    def _read_elements(self, coords, recarr):
        self.by_coords = getattr(self, "by_coords", 0) + 1
        return super()._read_elements(coords, recarr)


def keyed(t, cond, start=0, stop=None):
    return rows_of(t.where(cond, ["a"], start, stop, seqcache_key="k", chunkmap=CMAP))


@pytest.mark.parametrize("outer, inner", [((20, 40), (0, None)), ((0, None), (20, 40)), ((0, None), (0, None))])
def test_keyed_queries_nested_under_one_key(h5file, outer, inner):
    t = Spy(h5file.root, "t", DT, chunkshape=5, obj=records(N), nrowsinbuf=10)
    cond = lambda a: a % 4 == 0
    for k, r in enumerate(t.where(cond, ["a"], *outer, seqcache_key="k", chunkmap=CMAP)):
        if k == 1:
            assert keyed(t, cond, *inner) == cmap_rows(lambda i: i % 4 == 0, inner[0], inner[1] or N)
    # the rows kept under the name are those of the query that named them last
    t.by_coords = 0
    assert keyed(t, cond, *inner) == cmap_rows(lambda i: i % 4 == 0, inner[0], inner[1] or N)
    assert t.by_coords > 0  # answered from the sequence cache


def test_keyed_query_begun_before_a_nested_update(table):
    cond = lambda a: a % 4 == 0
    for r in table.where(cond, ["a"], seqcache_key="k", chunkmap=CMAP):
        if r.nrow == 0:
            for s in table.iterrows(0, 10):  # rows the outer query has already selected
                s["a"] = 1
                s.update()
            # asked again in full once the rows changed, and kept
            assert keyed(table, cond) == cmap_rows(lambda i: i % 4 == 0, 10)
    # the outer query, begun before the change, never answers for the name
    assert keyed(table, cond) == cmap_rows(lambda i: i % 4 == 0, 10)
