"""Table cursors used from several threads and re-entered from their own callbacks: a cursor is
stepped by one thread at a time (another waits its turn, its own thread is refused as a
running generator is), flushes never take a cursor from under the thread using it, no staged
update or appended row is lost or written twice, and a query that fails to start leaves
nothing behind. What can crash or hang runs in a fresh interpreter (`in_child`), which calls
the `case_*` function of this module named and hands back what it printed."""
import json
import os
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

from arborix.node import File
from arborix.table import Row, Table
from fresh import run
from threadwork import run_threads
from test_row_nesting import CMAP, COORDS, DT, N, stored

CHUNK, NB = 5, 10  # as the nested loops' table has them


def records(n, first=0):
    r = np.zeros(n, DT)
    r["a"] = np.arange(first, first + n)
    r["b"] = r["a"] * 0.5
    return r


def cond3(a):
    return a % 3 == 0


# Every way to loop over a table of N rows: how to start it, and the rows it visits.
MODES = {
    "range": (lambda t: t.iterrows(), list(range(N))),
    "condition": (lambda t: t.where(cond3, ["a"]), list(range(0, N, 3))),
    "sequence": (lambda t: t.itersequence(COORDS), COORDS),
    "chunk map": (lambda t: t.where(cond3, ["a"], chunkmap=CMAP),
                  [i for i in range(0, N, 3) if CMAP[i // CHUNK]]),
}


def in_child(case, *args, flags=(), timeout=120):
    """What case(*args) of this module printed, run in a fresh interpreter: a crash or a hang
    fails the test rather than pytest."""
    code = f"import test_cursor_threads as m; m.{case}(*{args!r})"
    rc, out, err = run(code, "-X", "faulthandler", *flags, timeout=timeout)
    assert rc == 0, err[-4000:]
    return out


def drain(it):
    """(rows visited, refusals met) of an iteration stepped to its end past refused steps."""
    rows, errors = [], []
    while True:
        try:
            rows.append(int(next(it).nrow))
        except StopIteration:
            return rows, errors
        except RuntimeError as e:
            errors.append(str(e))


def new_file():
    return File(os.path.join(tempfile.mkdtemp(), "t.h5"), "w")


class Yielding(Table):
    """Lets other threads in (releases the interpreter lock) inside every refill."""

    def _read_records(self, start, nrecords, recarr):
        time.sleep(0)
        return super()._read_records(start, nrecords, recarr)

    def _read_elements(self, coords, recarr):
        time.sleep(0)
        return super()._read_elements(coords, recarr)

    def _convert_types(self, recarr, nrecords, sense):
        time.sleep(0)
        return super()._convert_types(recarr, nrecords, sense)


# ---- a step re-entered from its own thread --------------------------------------------------

REENTRIES = {
    "next": lambda it, t: next(it),
    "restart": lambda it, t: it._iter(0, 10),
    "column read": lambda it, t: it._fill_col(np.zeros(10, "i4"), 0, 10, 1, "a"),
}


def case_step_from_own_condition():
    """A condition that steps, restarts or reads through its own cursor: refused each time
    with RuntimeError, the rows still all those the condition selects."""
    out = []
    for mode in ("condition", "chunk map"):
        for action in REENTRIES:
            with new_file() as f:
                t = Table(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)
                it, refused = None, []

                def cond(a):
                    try:
                        REENTRIES[action](it, t)
                    except RuntimeError as e:
                        refused.append(str(e))
                    return a % 2 == 0

                it = t.where(cond, ["a"], chunkmap=CMAP if mode == "chunk map" else None)
                rows = [int(r.nrow) for r in it]
                out.append({"mode": mode, "action": action, "rows": rows, "refused": refused})
    print(json.dumps(out))


def test_a_step_reentered_from_its_condition_is_refused():
    for got in json.loads(in_child("case_step_from_own_condition")):
        want = [i for i in range(0, N, 2) if got["mode"] == "condition" or CMAP[i // CHUNK]]
        assert got["rows"] == want, got
        assert got["refused"] and all("already running in this thread" in m for m in got["refused"]), got


def case_condition_error_then_go_on():
    """A re-entry refused out of the condition ends that step with the error; the loop then
    goes on and hands out every row once."""
    out = []
    for mode in ("condition", "chunk map"):
        with new_file() as f:
            t = Table(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)
            it, calls = None, []

            def cond(a):
                calls.append(1)
                if len(calls) == 3:
                    next(it)
                return a % 2 == 0

            it = t.where(cond, ["a"], chunkmap=CMAP if mode == "chunk map" else None)
            rows, errors = drain(it)
            out.append({"mode": mode, "rows": rows, "errors": len(errors)})
    print(json.dumps(out))


def test_a_refused_reentry_loses_no_row():
    for got in json.loads(in_child("case_condition_error_then_go_on")):
        want = [i for i in range(0, N, 2) if got["mode"] == "condition" or CMAP[i // CHUNK]]
        assert got["rows"] == want and got["errors"] == 1, got


class Hooked(Table):
    """Runs `hook` once, from inside the method it names, while armed."""
    hook = None

    def fire(self, where):
        if self.hook is not None and self.hook[0] == where:
            action, self.hook = self.hook[1], None
            action()

    def _read_records(self, start, nrecords, recarr):
        self.fire("_read_records")
        return super()._read_records(start, nrecords, recarr)

    def _read_elements(self, coords, recarr):
        self.fire("_read_elements")
        return super()._read_elements(coords, recarr)

    def _convert_types(self, recarr, nrecords, sense):
        self.fire("_convert_types")
        return super()._convert_types(recarr, nrecords, sense)

    def _get_container(self, n):
        self.fire("_get_container")
        return super()._get_container(n)


class HookedRow(Row):
    """A cursor whose every fetch of its table runs the table's hook for "table"."""

    @property
    def table(self):
        table = Row.table.__get__(self)
        if isinstance(table, Hooked):
            table.fire("table")
        return table


class HookedCursors(Hooked):
    def _cursor(self):
        row = HookedRow(self)
        self._cursors[row] = None
        return row


HOOKS = {  # where a hook runs, and the modes that call it during their steps
    "_read_records": ("range", "condition"),
    "_read_elements": ("sequence",),
    "_convert_types": tuple(MODES),
    "table": tuple(MODES),
}
ACTIONS = {  # what the hook does, and whether it re-enters the cursor being stepped
    **{name: (fn, True) for name, fn in REENTRIES.items()},
    "nested loop": (lambda it, t: [int(r.nrow) for r in t.iterrows()] == list(range(N)) or 1 / 0, False),
    "nested query": (lambda it, t: [int(r.nrow) for r in t.where(cond3, ["a"], chunkmap=CMAP)]
                     == MODES["chunk map"][1] or 1 / 0, False),
    "flush": (lambda it, t: t.flush_rows(), False),
    "read": (lambda it, t: (t.read() == records(N)).all() or 1 / 0, False),
}


def case_overrides_reenter():
    """Every override the cursor calls during a step, re-entering the cursor or the table: a
    re-entry of the cursor is refused with RuntimeError (the loop then goes on and hands out
    every row), anything else runs and the loop's rows are right."""
    out = []
    path = os.path.join(tempfile.mkdtemp(), "t.h5")
    with File(path, "w") as f:
        t = HookedCursors(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)
        for where, modes in HOOKS.items():
            for mode in modes:
                for action, (fn, own) in ACTIONS.items():
                    it = MODES[mode][0](t)
                    t.hook = (where, lambda: fn(it, t))
                    rows, errors = [], []
                    while True:
                        try:
                            rows.append(int(next(it).nrow))
                        except StopIteration:
                            break
                        except Exception as e:  # noqa: BLE001 - reported
                            errors.append(f"{type(e).__name__}: {e}")
                    out.append({"where": where, "mode": mode, "action": action, "own": own,
                                "fired": t.hook is None, "rows": rows == MODES[mode][1], "errors": errors,
                                "left": [t._where_condition, t._use_index, t._seqcache_key],
                                "table": bool((stored(t) == records(N)).all())})
                    t.hook = None
    print(json.dumps(out))


def test_overrides_that_reenter_the_cursor():
    results = json.loads(in_child("case_overrides_reenter"))
    assert len(results) == sum(len(m) for m in HOOKS.values()) * len(ACTIONS)
    for got in results:
        assert got["fired"] and got["rows"] and got["table"], got
        assert got["left"] == [None, False, None], got
        if got["own"]:
            assert len(got["errors"]) == 1 and got["errors"][0].startswith("RuntimeError"), got
        else:
            assert got["errors"] == [], got


def case_container_reenters():
    """A subclass's _get_container, called when a loop nested in a condition makes its cursor,
    steps the cursor running that condition (refused) or loops over the table itself."""
    out = []
    with new_file() as f:
        t = Hooked(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)
        for action in ("next", "nested loop"):
            it, calls = None, []

            def cond(a):
                calls.append(1)
                if len(calls) == 1:
                    t.hook = ("_get_container", lambda: ACTIONS[action][0](it, t))
                inner = [int(r.nrow) for r in t.iterrows(0, 3)]
                return (a % 2 == 0) & (inner == [0, 1, 2])

            it = t.where(cond, ["a"])
            rows, errors = drain(it)
            out.append({"action": action, "rows": rows, "errors": len(errors)})
    print(json.dumps(out))


def test_container_of_a_subclass_that_reenters():
    got = {r["action"]: r for r in json.loads(in_child("case_container_reenters"))}
    assert got["next"] == {"action": "next", "rows": list(range(0, N, 2)), "errors": 1}
    assert got["nested loop"] == {"action": "nested loop", "rows": list(range(0, N, 2)), "errors": 0}


# ---- one cursor, several threads ---------------------------------------------------------

def case_threads_share_a_cursor(nthreads, rounds):
    """Threads stepping one cursor in every mode: each row is handed out by exactly one step,
    every row shown is one the loop selects."""
    out = []
    with new_file() as f:
        t = Yielding(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)
        for _ in range(rounds):
            for mode, (start, want) in MODES.items():
                it, steps, seen = start(t), [0] * nthreads, set()

                def work(i, _rng):
                    for r in it:
                        steps[i] += 1
                        seen.add(int(r.nrow))

                run_threads(work, nthreads)
                out.append({"mode": mode, "steps": sum(steps), "want": len(want), "bad": sorted(seen - set(want))})
    print(json.dumps(out))


def test_threads_stepping_one_cursor():
    for got in json.loads(in_child("case_threads_share_a_cursor", 4, 3)):
        assert got["steps"] == got["want"] and got["bad"] == [], got


def case_restart_while_refilling():
    """One thread loops over a cursor while another restarts it again and again: each restart
    waits for the step running."""
    with new_file() as f:
        t = Yielding(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)
        for mode, (start, want) in MODES.items():
            it, seen = start(t), []

            def work(i, _rng):
                if i == 0:
                    seen.extend(int(r.nrow) for r in it)
                else:
                    for k in range(50):  # into every mode, from another place
                        if k % 3 == 2:
                            t._where_condition, t._use_index = (cond3, ["a"], {}), True
                            it._iter(k % N, N, 1, None, CMAP)
                        else:
                            it._iter(k % 23, 23 if k % 3 else N, 1 + k % 4, COORDS if k % 3 else None)
                        time.sleep(0)

            run_threads(work, 2)
            assert set(seen) <= set(range(N)), (mode, seen)  # whatever mode a restart made it
            print(mode)


def test_cursor_restarted_by_another_thread_while_it_refills():
    assert in_child("case_restart_while_refilling").splitlines() == list(MODES)


# ---- staged updates and appended rows -----------------------------------------------------

def case_updates_from_threads(nthreads, rounds, passes=4):
    """Threads each running loops of their own over one table, one after the other (so that
    each loop starts, and flushes every cursor, while the others run), updating disjoint rows:
    every update is stored."""
    lost = []
    for _ in range(rounds):
        with new_file() as f:
            t = Table(f.root, "t", DT, chunkshape=50, obj=records(2000), nrowsinbuf=100)

            def work(i, _rng):
                for p in range(passes):
                    mine = i * passes + p
                    for r in t.iterrows():
                        if r.nrow % (nthreads * passes) == mine:
                            r["b"] = -1.0 - r.nrow
                            r.update()

            run_threads(work, nthreads)
            t.flush_rows()
            b = stored(t)["b"]
            lost.append(int((b != -1.0 - np.arange(2000)).sum()))
    print(json.dumps(lost))


def test_no_update_lost_between_threads():
    assert json.loads(in_child("case_updates_from_threads", 4, 5)) == [0] * 5


def case_appends_through_one_cursor(nthreads, per_thread, locked):
    """Threads appending through table.row: the table ends with one row per append; with the
    caller's lock around each row's fields and append, with exactly the rows appended."""
    with new_file() as f:
        t = Table(f.root, "t", DT, chunkshape=50, nrowsinbuf=100)
        lock = threading.Lock() if locked else None

        def work(i, _rng):
            row = t.row
            for k in range(per_thread):
                if lock:
                    with lock:
                        row["a"], row["b"] = i * 100000 + k, 1.0
                        row.append()
                else:
                    row["a"], row["b"] = i * 100000 + k, 1.0
                    row.append()

        run_threads(work, nthreads)
        t.flush_rows()
        rows = stored(t)
        print(json.dumps({"nrows": len(t), "stored": len(rows),
                          "values": sorted(rows["a"].tolist()) if locked else None}))


@pytest.mark.parametrize("locked", [False, True], ids=["no lock", "caller's lock"])
def test_appends_through_one_cursor_from_threads(locked):
    got = json.loads(in_child("case_appends_through_one_cursor", 4, 2000, locked))
    assert got["nrows"] == got["stored"] == 8000
    if locked:
        assert got["values"] == sorted(i * 100000 + k for i in range(4) for k in range(2000))


def case_flush_waits_for_a_step():
    """A flush of the table's cursors waits while another thread's cursor is inside a step,
    then writes what that cursor had staged."""
    with new_file() as f:
        entered, go = threading.Event(), threading.Event()

        class Slow(Table):
            def _read_records(self, start, nrecords, recarr):
                if start == 10:
                    entered.set()
                    go.wait(30)
                return super()._read_records(start, nrecords, recarr)

        t = Slow(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)

        def loop():
            for r in t.iterrows(0, 20):
                if r.nrow < 3:
                    r["b"] = -1.0
                    r.update()

        stepping = threading.Thread(target=loop)
        stepping.start()
        assert entered.wait(30)
        flushing = threading.Thread(target=t.flush_rows)
        flushing.start()
        flushing.join(0.3)
        waited = flushing.is_alive()
        go.set()
        flushing.join(30)
        stepping.join(30)
        print(json.dumps({"waited": waited, "b": stored(t)["b"][:4].tolist()}))


def test_a_flush_waits_for_another_threads_step():
    got = json.loads(in_child("case_flush_waits_for_a_step"))
    assert got == {"waited": True, "b": [-1.0, -1.0, -1.0, 1.5]}


def case_conditions_of_two_threads_use_the_table():
    """Two threads each inside a step of their own cursor (in its condition) at once, each
    looping over the table there: neither waits for the other's cursor (that would be a
    circle), and every row and update comes out right."""
    with new_file() as f:
        t = Table(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)
        started, inside = threading.Barrier(2, timeout=30), threading.Barrier(2, timeout=30)
        got = [None, None]

        def work(i, _rng):
            calls = []

            def cond(a):
                calls.append(1)
                if len(calls) == 1:
                    inside.wait()  # the other thread is inside a step of its own too
                assert [int(r.nrow) for r in t.iterrows(0, 5)] == list(range(5))
                return a % 2 == i

            rows, it = [], t.where(cond, ["a"])
            started.wait()  # both queries set up (each flushed the table) before either steps
            for r in it:
                r["b"] = -1.0 - r.nrow
                r.update()
                rows.append(int(r.nrow))
            got[i] = rows

        run_threads(work, 2)
        print(json.dumps({"rows": got, "b": stored(t)["b"].tolist()}))


def test_conditions_of_two_threads_loop_over_the_table():
    got = json.loads(in_child("case_conditions_of_two_threads_use_the_table", timeout=60))
    assert got["rows"] == [list(range(0, N, 2)), list(range(1, N, 2))]
    assert got["b"] == [-1.0 - i for i in range(N)]


class Restaging(Table):
    """Stages once more through `cursor` while a flush of it writes (from the flush's own
    call of the table), as a callback of the writing thread can."""
    cursor = None

    def _update_elements(self, nrecords, coords, recarr):
        if self.cursor is not None:
            r, self.cursor = self.cursor, None
            r["b"] = -2.0
            r.update()
        return super()._update_elements(nrecords, coords, recarr)

    def _save_buffered_rows(self, recarr, nrows):
        if self.cursor is not None:
            r, self.cursor = self.cursor, None
            r["a"] = 1000
            r.append()
        return super()._save_buffered_rows(recarr, nrows)


def test_rows_staged_while_a_flush_writes_stay_staged(h5file):
    t = Restaging(h5file.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)
    for r in t.iterrows(0, NB):
        r["b"] = -1.0
        r.update()
        if r.nrow == 4:
            break  # five updates staged, the loop left on row 4
    t.cursor = r
    t.flush_rows()  # writes the five, while row 4 is staged once more
    want = records(N)
    want["b"][:5] = -1.0
    assert (stored(t) == want).all()
    t.flush_rows()
    want["b"][4] = -2.0
    assert (stored(t) == want).all()

    for k in range(3):
        t.row["a"] = 100 + k
        t.row.append()
    t.cursor = t.row
    t.flush_rows()  # writes the three, while a fourth is appended
    assert t.row._get_unsaved_nrows() == 1 and stored(t)["a"][N:].tolist() == [100, 101, 102]
    t.flush_rows()
    assert stored(t)["a"][N:].tolist() == [100, 101, 102, 1000]


# ---- a seeded model ------------------------------------------------------------------------

def case_threads_follow_the_model(seed, nthreads, ops):
    """Threads each running random loops of every mode over one table (nested ones too),
    updating the rows they own (a % nthreads == i) and appending rows of their own, checked
    against a NumPy model of each thread's rows as they go and of the whole table at the end."""
    rng0 = np.random.default_rng(seed)
    n0 = int(rng0.integers(40, 120))
    with new_file() as f:
        t = Yielding(f.root, "t", DT, chunkshape=CHUNK, obj=records(n0), nrowsinbuf=NB)
        model = {int(a): float(a) * 0.5 for a in range(n0)}  # a -> b
        lock = threading.Lock()  # guards the model only

        def owned(i, a):
            return a % nthreads == i

        def update(i, r, k):
            a = int(r["a"])
            if owned(i, a):
                r["b"] = float(k * 1000 + a)
                r.update()
                with lock:
                    model[a] = float(k * 1000 + a)

        def loop(i, rng, k, depth=0):
            n = len(t)
            kind = int(rng.integers(0, 5 if depth == 0 else 4))
            start = int(rng.integers(0, n + 1))
            stop = int(rng.integers(start, n + 3))
            step = int(rng.integers(1, 2 * NB + 2))
            if kind == 0:
                it = t.iterrows(start, stop, step)
            elif kind == 1:
                lim = int(rng.integers(0, n))
                it = t.where(lambda a: a < lim, ["a"], start, stop, step)
            elif kind == 2:
                it = t.itersequence([int(x) for x in rng.integers(0, n, int(rng.integers(0, 3 * NB)))])
            elif kind == 3:
                # long enough for the rows other threads append before the query starts
                cmap = rng.random((n + 4000) // CHUNK) < 0.7
                it = t.where(lambda a: a % 2 == k % 2, ["a"], start, stop, step, chunkmap=cmap)
            else:
                it = t.iterrows(max(stop - 1, 0), start - 1, -step)
            leave = rng.random() < 0.2
            for r in it:
                update(i, r, k)
                if depth == 0 and rng.random() < 0.05:
                    loop(i, rng, k + 1, depth + 1)
                if leave and rng.random() < 0.3:
                    break

        def check_own(i):
            got = t.read()  # writes every cursor's rows first
            with lock:
                want = {a: b for a, b in model.items() if owned(i, a)}
            have = {int(a): float(b) for a, b in zip(got["a"], got["b"]) if owned(i, int(a))}
            assert have == want, f"thread {i}: {sorted(set(have.items()) ^ set(want.items()))[:5]}"

        def work(i, _rng):
            rng = np.random.default_rng(seed * 100 + i)
            for k in range(ops):
                op = rng.random()
                if op < 0.6:
                    loop(i, rng, k)
                elif op < 0.8:
                    new = records(int(rng.integers(1, 2 * NB)))
                    new["a"] = nthreads * (10**5 + 1000 * k + new["a"]) + i  # rows of this thread's own
                    new["b"] = new["a"] * 0.5
                    t.append(new)
                    with lock:
                        model.update({int(a): float(b) for a, b in zip(new["a"], new["b"])})
                else:
                    check_own(i)
            check_own(i)

        run_threads(work, nthreads)
        t.flush_rows()
        got = stored(t)
        print(json.dumps({"rows": len(got), "model": len(model), "unique": len(set(got["a"].tolist())),
                          "same": {int(a): float(b) for a, b in zip(got["a"], got["b"])} == model}))


@pytest.mark.parametrize("seed", [1, 2])
def test_threads_follow_the_model(seed):
    got = json.loads(in_child("case_threads_follow_the_model", seed, 4, 25, timeout=300))
    assert got["rows"] == got["model"] == got["unique"] and got["same"], got


# ---- queries that fail to start -------------------------------------------------------------

@pytest.fixture
def table(h5file):
    return Table(h5file.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)


REFUSED = {
    "step 0": (lambda t: t.where(lambda a: a > 2, ["a"], 0, 10, 0), ValueError),
    "chunk map, step 0": (lambda t: t.where(lambda a: a > 2, ["a"], 0, 10, 0, chunkmap=CMAP), ValueError),
    "keyed chunk map, step 0": (lambda t: t.where(lambda a: a > 2, ["a"], 0, 10, 0, seqcache_key="k",
                                                  chunkmap=CMAP), ValueError),
    "chunk map of no array": (lambda t: t.where(lambda a: a > 2, ["a"], chunkmap=list(CMAP)), TypeError),
    "descending condition": (lambda t: t.where(lambda a: a > 2, ["a"], 30, 0, -1), ValueError),
    "step of no integer": (lambda t: t.where(lambda a: a > 2, ["a"], 0, 10, "1"), TypeError),
}


@pytest.mark.parametrize("query", REFUSED)
def test_a_refused_query_leaves_nothing_behind(table, query):
    start, exc = REFUSED[query]
    with pytest.raises(exc):
        start(table)
    assert (table._where_condition, table._use_index, table._seqcache_key) == (None, False, None)
    assert table._seqcache_keys == {}
    assert [int(r.nrow) for r in table.iterrows(0, 10)] == list(range(10))
    assert [int(r.nrow) for r in table.where(cond3, ["a"], 0, 10)] == [0, 3, 6, 9]


def test_a_query_set_up_inside_another_takes_only_its_own(tmp_path):
    """The query a set-up has yet to take stays the one it takes, whatever iteration starts
    in between (from the table's callbacks) and whether that one fails."""
    nested = []

    def start_others():
        nested.append([int(r.nrow) for r in t.iterrows(0, 4)])
        with pytest.raises(ValueError):
            t.where(lambda a: a > 0, ["a"], 0, 4, 0)

    with File(str(tmp_path / "t.h5"), "w") as f:
        t = HookedCursors(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=NB)
        t.hook = ("table", start_others)  # called as the query's set-up fetches the table
        assert [int(r.nrow) for r in t.where(cond3, ["a"], chunkmap=CMAP)] == MODES["chunk map"][1]
    assert nested == [[0, 1, 2, 3]]


def test_a_query_is_taken_by_its_own_thread_only(table):
    """The query another thread has yet to start is not the one an iteration here takes."""
    table._where_condition = (lambda a: a < 0, ["a"], {})
    seen = []
    th = threading.Thread(target=lambda: seen.extend(int(r.nrow) for r in table.iterrows(0, 5)))
    th.start()
    th.join(30)
    assert seen == [0, 1, 2, 3, 4]
    assert [int(r.nrow) for r in table.row._iter(0, 10)] == []  # this thread's is still there
    assert table._where_condition is None


# ---- buffers of whole chunks --------------------------------------------------------------

@pytest.mark.parametrize("chunk, asked, kept", [(3, 5, 6), (4, 10, 12), (10, 5, 10), (5, 10, 10), (3, None, 3)])
def test_the_table_keeps_a_buffer_of_whole_chunks(h5file, chunk, asked, kept):
    t = Table(h5file.root, "t", DT, chunkshape=chunk, obj=records(20), nrowsinbuf=asked)
    assert t.nrowsinbuf == kept
    got = [int(r.nrow) for r in t.where(lambda a: a % 2 == 1, ["a"], 11, 20, chunkmap=np.ones(7, bool))]
    assert got == list(range(11, 20, 2))


def case_chunk_map_with_a_buffer_of_part_chunks():
    with new_file() as f:
        t = Table(f.root, "t", DT, chunkshape=3, obj=records(20))
        t.nrowsinbuf = 5
        for start, stop in [(11, 12), (0, 20), (3, 7)]:
            try:
                print(list(t.where(lambda a: a >= 0, ["a"], start, stop, chunkmap=np.ones(7, bool))))
            except ValueError as e:
                print(e)


@pytest.mark.parametrize("flags", [(), ("-O",)], ids=["assertions", "-O"])
def test_a_chunk_map_refuses_a_buffer_of_part_chunks(flags):
    out = in_child("case_chunk_map_with_a_buffer_of_part_chunks", flags=flags).splitlines()
    assert out == ["a chunk map needs a row buffer of whole chunks: 5 rows per buffer, 3 rows per chunk"] * 3


# ---- rows appended during a loop -----------------------------------------------------------

def first_or_new(a):
    return (a == 0) | (a >= 1000)  # row 0, and every row appended below


def past_the_end(t, chunkmap=None):
    """A cursor's own loop asked for rows far past the table's end."""
    if chunkmap is not None:
        t._where_condition, t._use_index = (first_or_new, ["a"], {}), True
    return t._cursor()._iter(0, 10**6, 1, None, chunkmap)


N0 = N - 2  # the last chunk holds three rows: rows appended go into it first
GROWING = {
    "range": lambda t: t.iterrows(),
    "condition": lambda t: t.where(first_or_new, ["a"]),
    "sequence": lambda t: t.itersequence(list(range(0, N0, 4))),
    "chunk map": lambda t: t.where(first_or_new, ["a"], chunkmap=np.ones(N // CHUNK, bool)),
    "range past the end": past_the_end,
    "chunk map past the end": lambda t: past_the_end(t, np.ones(N // CHUNK, bool)),
}


@pytest.mark.parametrize("mode", GROWING)
@pytest.mark.parametrize("how", ["table", "cursor"])
def test_rows_appended_during_a_loop_are_not_visited(h5file, mode, how):
    t = Table(h5file.root, "t", DT, chunkshape=CHUNK, obj=records(N0), nrowsinbuf=NB)
    seen = []
    for r in GROWING[mode](t):
        seen.append(int(r.nrow))
        if len(seen) == 1:
            more = records(9, 1000)
            if how == "table":
                t.append(more)
            else:
                for rec in more:
                    t.row["a"], t.row["b"] = rec["a"], rec["b"]
                    t.row.append()
                t.flush_rows()
    assert seen and all(i < N0 for i in seen), seen
    assert len(t) == N0 + 9


# ---- flushes inside a step of the same thread ---------------------------------------------

def test_a_flush_inside_a_step_leaves_that_cursors_updates_for_later(table):
    inside = []

    def cond(a):
        table.flush_rows()  # from inside this very cursor's step
        inside.append(stored(table)["b"][:4].tolist())
        return a < 25

    for r in table.where(cond, ["a"]):
        if r.nrow < 3:
            r["b"] = -1.0
            r.update()
    assert inside[1] == [0.0, 0.5, 1.0, 1.5]  # staged at the second refill, and left staged
    want = records(N)
    want["b"][:3] = -1.0
    assert (stored(table) == want).all()
