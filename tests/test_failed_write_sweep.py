"""Every table, array and VLArray operation, under every filter, whose writes fail: once
(EIO) at the k-th write, for k over the writes the call makes and those of the flush after
it, and for good past a byte budget (a full disk) spread over the bytes they write, with a
read and a flush while the disk is full, then room again.

Each case is checked against a NumPy model of the node: after a raise the node shows what it
held before the call (appends, removals), or each row its old or its new value (rewrites in
place), or the whole before or after (truncation); a call returns normally only over what it
stored; a retry with room stores exactly what was asked; reads never raise; no flush or close
says data may be lost (room is always given back before the close); the close leaves no HDF5
identifier open; the file opened again holds what was asked, read by the package and by h5py
(chunks h5py has no filter for decoded by decoders of their own: failharness.peer_read), and
the process ends cleanly.

The writes each call makes are counted first, in a run where none fails. Normal runs sample k
and the budgets (every operation and filter still runs both ways); AX_SWEEP=full sweeps every
k, up to a bound, and more budgets. A failing case prints the line that replays it:
`python3 tests/test_failed_write_sweep.py <operation> <filter> at=<k>|budget=<bytes>`."""
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import failharness

FULL = os.environ.get("AX_SWEEP") == "full"

# complevel, complib, shuffle of each filter; VLArrays take no Blosc2.
FILTERS = {"none": None, "zlib": (3, "zlib", 1), "blosc": (5, "blosc", 1), "blosc2": (5, "blosc2", 1),
           "bzip2": (3, "bzip2", 1), "lzo": (3, "lzo", 1)}

DT = np.dtype([("a", "<i4"), ("b", "<f8")])
WIDTH = 16


def records(first, n):
    """Rows that compress differently wherever a chunk starts."""
    r = np.zeros(n, DT)
    r["a"] = np.arange(first, first + n)
    r["b"] = np.random.default_rng(abs(first)).integers(0, 1000, n) / 8
    return r


def block(first, n):
    rng = np.random.default_rng(abs(first) + 7)
    return (np.arange(first, first + n, dtype="i4")[:, None] * 100 + rng.integers(0, 50, (n, WIDTH))).astype("i4")


def vrows(first, n):
    return [np.arange(first + i, first + i + (first + 7 * i) % 23, dtype="i4") for i in range(n)]


# ---- the nodes ------------------------------------------------------------------------------

# The bytes of a chunk of each kind. HDF5's chunk cache holds three of an operation's node
# (Op.cached), so that the calls write chunks out as they go and leave some cached for the
# flush.
CHUNK_BYTES = {"table": 64 * DT.itemsize, "earray": 32 * WIDTH * 4, "carray": 32 * WIDTH * 4, "vlarray": 16 * 16}


def make(kind, f, filters):
    """(node, what it holds) of a new node `n` of `kind` with its first rows."""
    from arborix.array import CArray, EArray
    from arborix.atom import IntAtom
    from arborix.table import Table
    from arborix.vlarray import Filters, VLArray
    flt = Filters(*FILTERS[filters]) if FILTERS[filters] else None
    if kind == "table":
        n = Table(f.root, "n", DT, chunkshape=64, filters=flt)
        rows = records(0, 1500)
        n.append(rows)
    elif kind == "earray":
        n = EArray(f.root, "n", IntAtom(4), (0, WIDTH), chunkshape=(32, WIDTH), filters=flt)
        rows = block(0, 800)
        n.append(rows)
    elif kind == "carray":
        n = CArray(f.root, "n", IntAtom(4), (800, WIDTH), chunkshape=(32, WIDTH), filters=flt)
        rows = block(0, 800)
        n[:] = rows
    else:
        n = VLArray(f.root, "n", IntAtom(4), filters=flt, chunkshape=(16,))
        rows = vrows(0, 200)
        for r in rows:
            n.append(r)
    return n, rows


def held(n):
    """What the node shows: its rows, read as a user reads them, as many as it counts."""
    if type(n).__name__ in ("Table", "VLArray"):
        rows = n.read()
        assert len(rows) == n.nrows, (len(rows), n.nrows)
        return rows
    rows = n[...]
    assert rows.shape == tuple(n.shape), (rows.shape, n.shape)
    return rows


def reopened(n, f):
    return type(n)(f.root, "n")


def as_lists(rows):
    return [r.tolist() for r in rows] if isinstance(rows, list) else rows.tolist()


def row_equal(rows, other):
    """Per row: whether `rows` and `other` (as long) hold the same values."""
    if isinstance(rows, list):
        return np.array([np.array_equal(a, b) for a, b in zip(rows, other)], bool)
    eq = rows == other
    return eq.all(axis=tuple(range(1, eq.ndim)))


def same(rows, other):
    return len(rows) == len(other) and bool(row_equal(rows, other).all())


def differ(rows, want):
    """Where `rows` first differs from `want`, briefly."""
    if len(rows) != len(want):
        return f"{len(rows)} rows where {len(want)} were due"
    bad = np.flatnonzero(~row_equal(rows, want))
    i = int(bad[0])
    return f"{len(bad)} rows differ, the first row {i}: {as_lists(rows[i:i + 1])} where {as_lists(want[i:i + 1])} was due"


# ---- the operations ---------------------------------------------------------------------------

# How the node must look after a call raised: "before" (as before the call), "rows" (each row
# its old or its new value), "whole" (as before, or complete), "prefix" (the calls of a loop
# that returned are stored, the one that raised left nothing), "read" (a read: nothing changes).


class Op:
    """One operation: `call(n, step)` makes it (its steps numbered, so that a loop of calls
    knows where it stopped: the loop sets step[0] to the index of the call under way);
    `expect(before)` is what the node holds after it; `retry(n, step)` makes it again after a
    raise, from where it stopped."""
    kind = "table"
    after_raise = "before"
    cached = 3  # chunks HDF5's chunk cache holds
    # Whether the call may return normally over a failed write, which a read made: a read
    # goes on (the layer keeps what failed for the next flush).
    reads_too = False
    setup = None  # prepare(n, rows) -> rows: work done before the call, left in HDF5's caches

    def retry(self, n, step):
        self.call(n, [0])


class TableAppend(Op):
    def call(self, n, step):
        n.append(records(1500, 700))

    def expect(self, rows):
        return np.concatenate([rows, records(1500, 700)])


class RowAppend(Op):
    after_raise = "prefix"
    NEW = 300

    def call(self, n, step, first=0):
        new = records(1500, self.NEW)
        row = n.row
        for i in range(first, self.NEW):
            step[0] = i
            row["a"], row["b"] = new["a"][i], new["b"][i]
            row.append()
        step[0] = self.NEW
        n.flush_rows()

    def retry(self, n, step):
        # The row whose append raised was taken (the cursor keeps it for the next flush).
        n.flush_rows()
        self.call(n, [0], min(step[0] + 1, self.NEW))

    def expect(self, rows):
        return np.concatenate([rows, records(1500, self.NEW)])


class ModifyRows(Op):
    after_raise = "rows"

    def call(self, n, step):
        n.modify_rows(100, 1300, 1, records(-5000, 1200))

    def expect(self, rows):
        out = rows.copy()
        out[100:1300] = records(-5000, 1200)
        return out


class RowUpdate(Op):
    """The iteration's reads write out the chunks the updates left in HDF5's cache."""
    after_raise = "rows"
    reads_too = True

    def call(self, n, step):
        for r in n.iterrows(200, 1200):
            r["b"] = r["a"] * 0.5 + 7
            r.update()
        n.flush_rows()

    def expect(self, rows):
        out = rows.copy()
        out["b"][200:1200] = out["a"][200:1200] * 0.5 + 7
        return out


class RemoveRows(Op):
    def call(self, n, step):
        n.remove_rows(100, 400)

    def expect(self, rows):
        return np.concatenate([rows[:100], rows[400:]])


class TableTruncate(Op):
    after_raise = "whole"

    def call(self, n, step):
        n.maindim = 0  # the Python layer's, which this stand-in leaves out
        n._g_truncate(700)

    def expect(self, rows):
        return rows[:700]


class TableRead(Op):
    """Rows added through the cursor and acknowledged by flush_rows, and rows rewritten, wait
    in HDF5's chunk cache; the read writes them out first (HDF5 evicts them: its cache holds one
    chunk, and a direct read writes out what it holds)."""
    after_raise = "read"
    cached = 1

    def setup(self, n, rows):
        new = records(1500, 40)
        for r in new:
            n.row["a"], n.row["b"] = r["a"], r["b"]
            n.row.append()
        n.flush_rows()
        n.modify_rows(10, 20, 1, records(-10, 10))
        rows = np.concatenate([rows, new])
        rows[10:20] = records(-10, 10)
        return rows

    def call(self, n, step):
        return n.read()

    def expect(self, rows):
        return rows


class ArrayAppend(Op):
    kind = "earray"

    def call(self, n, step):
        n.append(block(800, 300))

    def expect(self, rows):
        return np.concatenate([rows, block(800, 300)])


class SliceWrite(Op):
    kind = "earray"
    after_raise = "rows"

    def call(self, n, step):
        n[50:700, 3:13] = -block(50, 650)[:, 3:13]

    def expect(self, rows):
        out = rows.copy()
        out[50:700, 3:13] = -block(50, 650)[:, 3:13]
        return out


class CArraySliceWrite(SliceWrite):
    kind = "carray"


POINTS = np.array([(r, (r * 5) % WIDTH) for r in range(0, 750, 3)], np.uint64)


class CoordinateWrite(Op):
    kind = "earray"
    after_raise = "rows"

    def call(self, n, step):
        n.write_coordinates(POINTS, -np.arange(1, len(POINTS) + 1, dtype="i4"))

    def expect(self, rows):
        out = rows.copy()
        out[POINTS[:, 0].astype(int), POINTS[:, 1].astype(int)] = -np.arange(1, len(POINTS) + 1)
        return out


SELECTION = [(40, 200, 3, 0, "AND"), (2, 6, 2, 1, "AND")]


class SelectionWrite(Op):
    kind = "earray"
    after_raise = "rows"

    def call(self, n, step):
        n.write_selection(SELECTION, -np.arange(1, 1201, dtype="i4"))

    def expect(self, rows):
        out = rows.copy()
        out[np.ix_(range(40, 640, 3), range(2, 14, 2))] = -np.arange(1, 1201).reshape(200, 6)
        return out


class ArrayTruncate(Op):
    kind = "earray"
    after_raise = "whole"

    def call(self, n, step):
        n._g_truncate(300)

    def expect(self, rows):
        return rows[:300]


class WriteChunk(Op):
    """The stored bytes of the first chunk written over four others, one call each."""
    kind = "earray"
    after_raise = "rows"
    AT = (3, 9, 15, 21)

    def call(self, n, step):
        origin = np.zeros(2, np.uint64)
        mask, _, _ = n._g_chunk_info(origin)
        raw = n._g_read_chunk(origin, None)
        for i, c in enumerate(self.AT):
            step[0] = i
            n._g_write_chunk(np.array([32 * c, 0], np.uint64), raw, mask)

    def expect(self, rows):
        out = rows.copy()
        for c in self.AT:
            out[32 * c:32 * c + 32] = rows[0:32]
        return out


class ArrayRead(Op):
    """Rows appended and rewritten that wait in HDF5's chunk cache; the read writes them out
    first (as the table's read does)."""
    kind = "earray"
    after_raise = "read"
    cached = 1

    def setup(self, n, rows):
        n.append(block(800, 10))
        n[5:20] = -block(5, 15)
        rows = np.concatenate([rows, block(800, 10)])
        rows[5:20] = -block(5, 15)
        return rows

    def call(self, n, step):
        return n[...]

    def expect(self, rows):
        return rows


class VLAppend(Op):
    kind = "vlarray"
    cached = 1  # the calls write few chunks
    after_raise = "prefix"

    def call(self, n, step, first=0):
        new = vrows(200, 40)
        for i in range(first, len(new)):
            step[0] = i
            n.append(new[i])

    def retry(self, n, step):
        self.call(n, [0], step[0])  # the row whose append raised was not taken

    def expect(self, rows):
        return rows + vrows(200, 40)


VL_MODIFIED = range(10, 190, 9)


class VLModify(Op):
    kind = "vlarray"
    cached = 1
    after_raise = "rows"

    def call(self, n, step):
        for j, i in enumerate(VL_MODIFIED):
            step[0] = j
            n[i] = vrows(1000 + i, 1)[0]

    def expect(self, rows):
        out = list(rows)
        for i in VL_MODIFIED:
            out[i] = vrows(1000 + i, 1)[0]
        return out


class VLTruncate(Op):
    kind = "vlarray"
    cached = 1
    after_raise = "whole"

    def call(self, n, step):
        n.truncate(80)

    def expect(self, rows):
        return rows[:80]


OPS = {
    "table append": TableAppend(),
    "table row append": RowAppend(),
    "table modify_rows": ModifyRows(),
    "table row update": RowUpdate(),
    "table remove_rows": RemoveRows(),
    "table truncate": TableTruncate(),
    "table read": TableRead(),
    "earray append": ArrayAppend(),
    "earray slice write": SliceWrite(),
    "carray slice write": CArraySliceWrite(),
    "earray coordinate write": CoordinateWrite(),
    "earray selection write": SelectionWrite(),
    "earray truncate": ArrayTruncate(),
    "earray write_chunk": WriteChunk(),
    "earray read": ArrayRead(),
    "vlarray append": VLAppend(),
    "vlarray modify": VLModify(),
    "vlarray truncate": VLTruncate(),
}


def filters_of(op):
    return [f for f in FILTERS if not (OPS[op].kind == "vlarray" and f == "blosc2")]


# ---- one case, in the child ---------------------------------------------------------------

class Failed(Exception):
    """A check of the case did not hold: why."""


# What a flush or a close says when it dropped data.
LOSS = ("data may be lost", "its data could not be written")


def attempt(call, *args):
    """(the exception's text, or None; what the call returned). An error that says data is
    lost fails the case: room is always given back before any data could be dropped."""
    from arborix.exceptions import HDF5ExtError
    try:
        return None, call(*args)
    except HDF5ExtError as e:
        if any(t in str(e) for t in LOSS):
            raise Failed(f"a false alarm from {getattr(call, '__name__', call)}: {e}") from None
        return str(e), None
    except Exception as e:  # noqa: BLE001 - a failed write is told by HDF5ExtError only
        raise Failed(f"{getattr(call, '__name__', call)} raised {type(e).__name__}: {e}") from None


def shown(n, what):
    """What the node shows, read at the moment `what`; a read that raises fails the case."""
    try:
        return held(n)
    except Exception as e:  # noqa: BLE001
        raise Failed(f"a read {what} raised {type(e).__name__}: {e}") from None


def check_after_raise(op, now, before, after, step):
    how = op.after_raise
    if how == "before" and not same(now, before):
        raise Failed("after the raise the node is not as before: " + differ(now, before))
    if how == "whole" and not (same(now, before) or same(now, after)):
        raise Failed("after the raise the node is neither as before nor complete: " + differ(now, before))
    if how == "rows":
        if len(now) != len(before):
            raise Failed("after the raise: " + differ(now, before))
        mixed = np.flatnonzero(~(row_equal(now, before) | row_equal(now, after)))
        if len(mixed):
            i = int(mixed[0])
            raise Failed(f"after the raise {len(mixed)} rows hold neither their old nor their new value, the "
                         f"first row {i}: {as_lists(now[i:i + 1])}")
    if how == "prefix":
        # The calls before the one that raised are stored, and nothing of that one. Rows
        # appended through the cursor are stored by its flushes (one of which raised): any
        # number of them, in order.
        least = most = len(before) + step[0]
        if isinstance(op, RowAppend):
            least, most = len(before), most + 1
        if not (least <= len(now) <= most and same(now, after[:len(now)])):
            raise Failed(f"after the raise at call {step[0]}: {differ(now, after[:most])}")


_warm = set()


def _probes():
    from helpers_lib import _file_objects, _probes as probes
    return probes(), _file_objects()


def _leaked(before):
    import h5lib
    from helpers_lib import _file_objects, _probes as probes
    ids, objects = before
    after = probes()
    leaked = [i for b, a in zip(ids, after) for i in range(b + 1, a) if h5lib.lib.H5Iis_valid(i) > 0]
    now = _file_objects()
    return leaked, now - objects


def case_path(op, filters, mode, value):
    folder = os.environ["AX_SWEEP_DIR"]
    return os.path.join(folder, f"{op.replace(' ', '_')}-{filters}-{mode}{value}.h5")


def cache_of(op):
    return {"CHUNK_CACHE_SIZE": op.cached * CHUNK_BYTES[op.kind], "CHUNK_CACHE_NELMTS": 521}


def run_case(case):
    """Runs one case, [operation, filter, mode, value, what the call writes (writes for "at",
    bytes for "budget")]. Modes: "at", the value-th write fails once; "budget", value bytes
    may be written, then none until the room is given back; "count", none fails, and the
    result tells the writes and bytes of the call and of the flush after it ("warm": the same,
    first in a process). Returns (why it failed, None) or (None, [path, rows, digest, ...])."""
    from arborix.node import File
    import failwrite
    arm, disarm, counts = failwrite.controls()
    name, filters, mode, value, made = case
    op = OPS[name]
    if (name, filters) not in _warm:  # what a first use keeps for the process is made first
        _warm.add((name, filters))
        run_case([name, filters, "warm", 0, 0])
    path = case_path(name, filters, mode, value)
    probes = _probes()
    f = File(path, "w", **cache_of(op))
    try:
        n, rows = make(op.kind, f, filters)
        f.flush()
        if op.setup:
            rows = op.setup(n, rows)
        before, after = rows, op.expect(rows)
        return None, sweep_case(op, f, n, path, mode, value, made, before, after, probes, arm, disarm, counts)
    except Failed as e:
        return str(e), None
    finally:
        disarm()
        if f.isopen:
            try:
                f.close()
            except Exception:  # noqa: BLE001 - the case has failed already
                pass


def sweep_case(op, f, n, path, mode, value, made, before, after, probes, arm, disarm, counts):
    """The case from the call on (see run_case); `made`: what the call writes, in writes for
    mode "at", in bytes for mode "budget"."""
    from arborix.node import File
    step = [0]
    unit = "writes" if mode == "at" else "bytes"
    if mode == "at":
        arm(path, at=value)
    elif mode == "budget":
        arm(path, budget=value)
    else:
        arm(path)
    why, got = attempt(op.call, n, step)
    writes = counts()
    raised = why is not None
    if op.after_raise == "read":
        if raised:
            raise Failed(f"the read raised: {why}")
        if not same(got, after):
            raise Failed("the read returned " + differ(got, after))
    elif mode in ("count", "warm") and raised:
        raise Failed(f"the call raised with no write failing: {why}")
    elif mode in ("at", "budget") and not raised and (value <= made if mode == "at" else value < made) \
            and not op.reads_too:
        raise Failed(f"the call returned normally over its failed write (it writes {made} {unit})")
    elif mode in ("at", "budget") and raised and (value > made if mode == "at" else value >= made):
        raise Failed(f"the call raised though it writes {made} {unit}, and none failed: {why}")
    now = shown(n, "after the call")
    if not raised:
        if not same(now, after):
            raise Failed("the call returned normally, and the node is wrong: " + differ(now, after))
    else:
        check_after_raise(op, now, before, after, step)
    if mode == "budget":
        again = shown(n, "while the disk is full")
        if not same(again, now):
            raise Failed("a read while the disk is full changed the rows: " + differ(again, now))
        failures = counts()[2]
        full, _ = attempt(f.flush)
        if full is None and counts()[2] > failures:
            raise Failed("a flush returned normally while the disk was full and its writes failed")
        disarm()
    if raised or not same(now, after):
        retried, _ = attempt(op.retry, n, step)
        if retried is not None:
            raise Failed(f"the retry raised: {retried}")
        now = shown(n, "after the retry")
        if not same(now, after):
            raise Failed("after the retry: " + differ(now, after))
    flushed, _ = attempt(f.flush)
    if flushed is not None:
        if mode != "at":
            raise Failed(f"the flush with room raised: {flushed}")
        again, _ = attempt(f.flush)  # the write that failed was the flush's
        if again is not None:
            raise Failed(f"the flush raised twice: {flushed} / {again}")
    flushed_writes = counts()
    failed = disarm()
    if mode == "at" and value <= made and failed == 0:
        raise Failed("no write failed: the call made fewer writes than counted")
    now = shown(n, "after the flush")
    if not same(now, after):
        raise Failed("after the flush: " + differ(now, after))
    closed, _ = attempt(f.close)
    if closed is not None:
        raise Failed(f"the close raised: {closed}")
    leaked, objects = _leaked(probes)
    if leaked or objects:
        raise Failed(f"the close left HDF5 identifiers open: {leaked} and {objects} objects of files")
    with File(path, "r") as g:
        again = shown(reopened(n, g), "of the file opened again")
    if not same(again, after):
        raise Failed("the file opened again holds " + differ(again, after))
    result = [path, len(after), failharness.digest(as_lists(after))]
    if mode == "count":
        result += [list(writes[:2]), list(flushed_writes[:2])]
    return result


# ---- the plan -----------------------------------------------------------------------------

def spread(lo, hi, count):
    """`count` integers spread evenly over [lo, hi], ends included (all when fewer)."""
    if hi < lo:
        return []
    if hi - lo + 1 <= count:
        return list(range(lo, hi + 1))
    return sorted({lo + round(i * (hi - lo) / (count - 1)) for i in range(count)})


def plan(name, filters, counted):
    """The cases of one operation and filter, from what its run without failure wrote:
    ((writes, bytes) after the call, (writes, bytes) after the flush)."""
    (ncall, bcall), (nall, ball) = counted
    if FULL:
        ks = spread(1, nall, 400)
        budgets = [0] + spread(1, max(1, ball - 1), 100)
    else:
        # The first writes, the last of the call and the first of the flush, some between.
        ks = [1, 2, 3, ncall - 1, ncall, ncall + 1, nall] + spread(4, ncall - 2, 6)
        budgets = [0] + (spread(1, bcall - 1, 6) if bcall else []) + [bcall + (ball - bcall) // 2]
    ks = sorted({k for k in ks if 1 <= k <= nall})
    budgets = sorted({b for b in budgets if 0 <= b < ball})
    return ([[name, filters, "at", k, ncall] for k in ks]
            + [[name, filters, "budget", b, bcall] for b in budgets])


# Children running at once, each over the cases of some of the filters.
JOBS = int(os.environ.get("AX_SWEEP_JOBS", "3"))
ENTRY = "test_failed_write_sweep:run_case"


def sweep(name, folder, filters=None, cases=None):
    """({case: why} of the cases of operation `name` that failed, the cases run): each
    filter's writes counted first, then the plan of each; or the `cases` given, counted
    again first."""
    env = {"AX_SWEEP_DIR": str(folder)}
    counting = [[name, flt, "count", 0, 0] for flt in (filters or filters_of(name))]
    done, failed = failharness.run_cases(ENTRY, counting, env)
    planned = []
    for case in counting:
        if tuple(case) in done:
            *_, writes, flushed = done[tuple(case)]
            planned += plan(name, case[1], (writes, flushed))
    if cases is not None:  # as given, with what the call writes counted now
        made = {(c[1], c[2]): c[4] for c in planned}
        planned = [[n, flt, mode, value, made.get((flt, mode), 0)] for n, flt, mode, value, _ in cases]
    names = sorted({c[1] for c in planned})
    groups = [[c for c in planned if c[1] in names[i::JOBS]] for i in range(min(JOBS, len(names)))]
    with ThreadPoolExecutor(JOBS) as pool:
        for more, more_failed in pool.map(lambda g: failharness.run_cases(ENTRY, g, env), groups):
            done.update(more)
            failed.update(more_failed)
    seen = failharness.peer_read([(r[0], "n") for r in done.values()])
    for case, result in done.items():
        path, rows, dig = result[:3]
        if seen[path] != [rows, dig]:
            got = seen[path] if isinstance(seen[path], str) else f"{seen[path][0]} rows, other values"
            failed[case] = f"h5py reads the file as {got}; {rows} rows were due"
    return failed, counting + planned


def replay_line(case):
    name, filters, mode, value, _ = case
    return f"python3 tests/test_failed_write_sweep.py {name!r} {filters} {mode}={value}"


def report(failed):
    lines = []
    for case, why in sorted(failed.items()):
        lines.append(f"{case[0]} | {case[1]} | {case[2]} {case[3]}: {why}\n    {replay_line(case)}")
    return "\n".join(lines)


@pytest.mark.parametrize("name", list(OPS))
def test_a_call_whose_writes_fail_leaves_what_it_promises(tmp_path, name):
    failed, cases = sweep(name, tmp_path)
    assert len(cases) > len(filters_of(name))
    if failed:
        pytest.fail(f"{len(failed)} of {len(cases)} cases failed:\n" + report(failed), pytrace=False)


def test_the_failing_writes_library_counts_the_writes_bytes_and_failures_of_its_file(tmp_path):
    """What the plan is made from: writes to the file armed (cut ones and failed ones too) and
    the bytes they wrote, from the arming on; other files are not counted."""
    from fresh import run
    import failwrite
    rc, out, err = run(failwrite.PRELUDE + f"""
import os
target, elsewhere = {str(tmp_path / "f")!r}, {str(tmp_path / "g")!r}
fd, other = (os.open(p, os.O_RDWR | os.O_CREAT) for p in (target, elsewhere))
os.write(fd, b"before")
arm(target)
os.write(fd, b"abc"); os.write(other, b"xyz"); os.pwrite(fd, b"de", 10)
print(counts())
arm(target, budget=4)
os.write(fd, b"abc")
os.write(fd, b"abc")
try:
    os.write(fd, b"abc")
except OSError:
    pass
print(counts(), disarm())
""", env=failwrite.env())
    assert rc == 0, err
    assert out.split("\n")[:2] == ["(2, 5, 0)", "(3, 4, 1) 1"]


def main(argv):
    """Replays cases of one operation and filter, and prints what failed:
    <operation> <filter> [at=<k>|budget=<bytes>] ... (none: the planned ones)."""
    import tempfile
    if len(argv) < 2 or not all("=" in a for a in argv[2:]):
        return main.__doc__
    name, filters = argv[0], argv[1]
    cases = [[name, filters, *a.split("=")[0:1], int(a.split("=")[1]), 0] for a in argv[2:]] or None
    folder = tempfile.mkdtemp(prefix="ax-sweep-")
    failed, ran = sweep(name, folder, [filters], cases)
    print(f"{len(ran)} cases, files in {folder}")
    print(report(failed) or "every case held")
    return 1 if failed else 0


if __name__ == "__main__":
    import fresh
    if fresh.IN_TREE:  # the package the tests would use
        sys.path.insert(0, fresh.ROOT)
    sys.exit(main(sys.argv[1:]))
