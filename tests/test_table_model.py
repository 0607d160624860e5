"""Seeded random sequences of table operations, each one done on a table and on a model (a
NumPy record array and the same operations on it), the table compared with the model after
every step: appends (bulk and through the cursor), rewrites by range and by row numbers,
removals, updates through the cursor while iterating by range, by condition, by chunk map and
by row numbers, reads, and closing and opening the file again. Small chunks and small row
buffers make every operation cross their ends; columns of many kinds, both byte orders and
compressed chunks. A failure names the seed and the operations that led to it."""
import sys

import numpy as np
import pytest

from arborix.atom import Atom, EnumAtom
from arborix.description import Col, Description
from arborix.node import File
from arborix.table import Table
from arborix.vlarray import Filters
from record_fields import field, leaves

OTHER = "big" if sys.byteorder == "little" else "little"

PLAIN = [("i1", "i1"), ("u8", "u8"), ("f4", "f4"), ("f8", "f8"), ("b", "?"), ("s", "S5"),
         ("v", "i2", (2,)), ("n", [("p", "f8"), ("q", "S3"), ("r", [("z", "u2", (2,))])])]
ENUM = {"off": 0, "low": 10, "high": 300}


def timed():
    """Time columns (one of them nested and shaped) beside an enumeration."""
    return Description({
        "t32": Col(Atom.from_kind("time", 4), pos=0),
        "t64": Col(Atom.from_kind("time", 8), pos=1),
        "e": Col(EnumAtom(ENUM, "low", "u2"), pos=2),
        "k": Col.from_dtype(np.dtype("i8"), pos=3),
        "n": {"w": Col(Atom.from_kind("time", 8, shape=(2,)), pos=0),
              "c": Col.from_dtype(np.dtype("S2"), pos=1), "_v_pos": 4},
    })


# name: (description, chunk length, rows per buffer, byte order, compressor)
LAYOUTS = {
    "plain": (PLAIN, 3, 4, None, None),
    "plain-swapped-zlib": (PLAIN, 5, 2, OTHER, "zlib"),
    "plain-blosc2": (PLAIN, 4, 8, None, "blosc2"),
    "times-swapped": (timed, 4, 8, OTHER, None),
    "times-blosc2": (timed, 3, 3, None, "blosc2:zstd"),
}
SEEDS = [1, 2, 3]


# ---- the model -------------------------------------------------------------------------------

def range_rows(n, start, stop, step):
    """Row numbers an iteration over a table of `n` rows visits: a range whose stop is cut at
    the end of the table; a descending one ends above stop + 1, and at row 0, and begins at
    its first row the table holds."""
    if step > 0:
        return list(range(start, n if stop is None else min(stop, n), step))
    return [i for i in range(start, stop, step) if i - 1 > stop and 0 <= i < n]


def coord_positions(ncoords, start, stop, step):
    """Positions of a sequence of row numbers that an iteration over it visits."""
    if step > 0:
        return list(range(start, min(stop, ncoords), step))
    return list(range(start, max(stop, -1), step))


class Model:
    """What the table should hold: `rows`, of which the last `pending` were appended through
    the cursor and are not yet written (they do not count in len())."""

    def __init__(self, dtype, nrowsinbuf):
        self.rows = np.zeros(0, dtype)
        self.nrowsinbuf = nrowsinbuf
        self.pending = 0

    def __len__(self):
        return len(self.rows)

    def flushed(self):
        self.pending = 0

    def append(self, recs):
        self.flushed()
        self.rows = np.concatenate([self.rows, recs])

    def cursor_append(self, rec):
        self.rows = np.concatenate([self.rows, rec[None]])
        self.pending += 1
        if self.pending == self.nrowsinbuf:  # a full buffer is written at once
            self.pending = 0

    def modify(self, at, recs):
        self.flushed()
        self.rows[at] = recs

    def remove(self, at):
        self.flushed()
        self.rows = np.delete(self.rows, at)


# ---- values ----------------------------------------------------------------------------------

def column_kinds(desc, prefix=""):
    """Leaf column path -> "enum", "time32" or "time64", for the columns of those kinds."""
    out = {}
    for name, col in desc._v_colobjects.items():
        path = f"{prefix}/{name}" if prefix else name
        if isinstance(col, Description):
            out.update(column_kinds(col, path))
        elif col.kind in ("enum", "time"):
            out[path] = "enum" if col.kind == "enum" else col.type
    return out


def make_rows(rng, dt, n, kinds):
    """`n` random records: integers over their whole range, strings of any length (NULs
    inside too), times of whole 64ths of a second, members of the enumeration."""
    out = np.zeros(n, dt)
    for path in leaves(dt):
        col, kind = field(out, path), kinds.get(path)
        base = col.dtype.base
        if kind == "enum":
            col[...] = rng.choice(list(ENUM.values()), col.shape)
        elif kind == "time64":
            col[...] = rng.integers(-2**36, 2**36, col.shape) / 64
        elif base.kind in "iu":
            info = np.iinfo(base)
            col[...] = rng.integers(info.min, info.max, col.shape, base, endpoint=True)
        elif base.kind == "f":
            col[...] = (rng.standard_normal(col.shape) * 1000).astype(base)
        elif base.kind == "b":
            col[...] = rng.integers(0, 2, col.shape).astype(bool)
        else:
            vals = [bytes(rng.integers(0, 256, int(rng.integers(0, base.itemsize + 1)), np.uint8))
                    for _ in range(col.size)]
            col[...] = np.array(vals, base).reshape(col.shape)
    return out


def differs(got, want):
    """The first leaf column (and row) where two record arrays differ, or None."""
    if got.shape != want.shape:
        return f"{len(got)} rows, want {len(want)}"
    for path in leaves(want.dtype):
        g, w = field(got, path), field(want, path)
        bad = [i for i in range(len(w)) if g[i].tobytes() != w[i].tobytes()]
        if bad:
            return f"column {path} row {bad[0]}: {g[bad[0]]!r}, want {w[bad[0]]!r}"
    return None


# ---- the driver ------------------------------------------------------------------------------

class Run:
    def follow_buffer(self):
        # The table takes its buffer of whole chunks: a length asked of it is rounded up.
        assert self.t.nrowsinbuf % self.cs == 0 and self.t.nrowsinbuf >= self.nb
        self.nb = self.model.nrowsinbuf = self.t.nrowsinbuf

    def __init__(self, path, layout, seed):
        made, cs, nb, order, complib = LAYOUTS[layout]
        self.path, self.seed, self.nb, self.cs = str(path), seed, nb, cs
        self.rng = np.random.default_rng(seed)
        self.history = []
        made = made() if callable(made) else np.dtype(made)
        filters = Filters(complevel=5, complib=complib, shuffle_bitshuffle=1) if complib else None
        self.dt = made._v_dtype if isinstance(made, Description) else made
        self.kinds = column_kinds(made) if isinstance(made, Description) else {}
        self.model = Model(self.dt, nb)
        first = self.new(self.ints(0, 3 * nb))
        self.history.append(f"new table of {len(first)} rows")
        self.f = File(self.path, "w")
        self.t = Table(self.f.root, "t", made, chunkshape=cs, nrowsinbuf=nb, byteorder=order,
                       filters=filters, obj=first if len(first) or self.rng.random() < 0.5 else None)
        self.model.append(first)
        self.follow_buffer()
        assert self.t.dtype == self.dt
        self.paths = list(leaves(self.dt)) + list(self.dt.names)
        self.left_early = False  # an iteration of the table's cursor was left early: it still iterates
        self.wrec = np.zeros(1, self.dt)  # the cursor's write record, None when not followed
        self.readonly = False

    def fail(self, what):
        steps = "\n".join(f"  {i}: {h}" for i, h in enumerate(self.history))
        pytest.fail(f"seed {self.seed}: {what}\noperations:\n{steps}", pytrace=False)

    def expect(self, got, want, what):
        bad = differs(got, want)
        if bad:
            self.fail(f"{what}: {bad}")

    def expect_rows(self, got, at, what):
        """Records `got` (a list of (row number, record)) are the model's rows `at`."""
        nrows = [g[0] for g in got]
        if nrows != list(at):
            self.fail(f"{what}: row numbers {nrows}, want {list(at)}")
        self.expect(np.array([g[1] for g in got], self.dt).reshape(-1), self.model.rows[at], what)

    def new(self, n):
        return make_rows(self.rng, self.dt, n, self.kinds)

    def ints(self, lo, hi):
        """An integer in [lo, hi]."""
        return int(self.rng.integers(lo, hi + 1))

    def end_loop(self):
        if self.left_early:
            list(self.t.row._iter(0, 0))
            self.left_early = False

    # --- the operations: each does one thing on the table and the model ---------------------
    def op_append(self):
        n = self.ints(0, 2 * self.nb + 3) if self.rng.random() < 0.7 else self.cs * self.ints(1, 3)
        recs = self.new(n)
        how = self.ints(0, 2) if len(recs) else 0
        given = [recs, recs.tolist(), recs.tolist()[0] if len(recs) == 1 else recs.tolist()][how]
        self.history.append(f"append {len(recs)} rows ({['records', 'tuples', 'tuple'][how]})")
        self.t.append(given)
        self.model.append(recs)

    def op_cursor_append(self):
        self.end_loop()
        recs = self.new(self.ints(1, 2 * self.nb + 1))
        flush = self.rng.random() < 0.4
        self.history.append(f"append {len(recs)} rows through the cursor"
                            + (", flush_rows" if flush else ""))
        row = self.t.row
        if self.wrec is not None:  # what the cursor shows outside an iteration
            path = self.paths[self.ints(0, len(self.paths) - 1)]
            want = field(self.wrec, path)[0]
            if np.asarray(row[path], want.dtype).tobytes() != want.tobytes():
                self.fail(f"row[{path!r}] before the appends is {row[path]!r}, want {want!r}")
        for rec in recs:
            if self.wrec is None or self.rng.random() < 0.5:
                for name in self.dt.names:
                    row[name] = rec[name]
            else:  # the fields not assigned keep what the write record holds
                keep = self.wrec.copy()
                for path in leaves(self.dt):
                    if self.rng.random() < 0.5:
                        row[path] = field(rec, path)
                        field(keep, path)[...] = field(rec, path)
                rec = keep[0]
            row.append()
            self.wrec = np.zeros(1, self.dt)  # back to the defaults
            self.model.cursor_append(rec)
        if flush:
            self.t.flush_rows()
            self.model.flushed()

    def op_modify_rows(self):
        n = len(self.model)
        start = self.ints(0, n)
        stop, step = self.ints(start, n + 3), self.ints(1, 4)
        at = list(range(start, min(stop, n), step))
        recs = self.new(self.ints(0, len(at)) if self.rng.random() < 0.3 else len(at))
        self.history.append(f"modify_rows({start}, {stop}, {step}, {len(recs)} rows)")
        self.t.modify_rows(start, stop, step, recs)
        self.model.modify(at[:len(recs)], recs)

    def op_modify_coordinates(self):
        n = len(self.model)
        at = self.rng.permutation(n)[:self.ints(0, min(n, 2 * self.nb))]
        recs = self.new(len(at))
        self.history.append(f"modify_coordinates({at.tolist()}, ...)")
        self.t.modify_coordinates(at if self.rng.random() < 0.5 else at.tolist(), recs)
        self.model.modify(at, recs)

    def op_remove_rows(self):
        n = len(self.model)
        kind = self.ints(0, 3)
        if kind == 0 or n < 2:
            start = self.ints(0, n)
            stop, step = self.ints(start, min(n, start + 2 * self.nb + 1)), 1
            at = list(range(start, stop))
        elif kind == 1:  # every step-th row of a whole number of steps, not past the end
            step = self.ints(2, 4)
            start = self.ints(0, n - 1)
            k = self.ints(min(1, (n - start) // step), (n - start) // step)
            stop = start + k * step
            at = list(range(start, stop, step))
        else:  # descending: the rows start, start + step, ... above stop
            step = -1 if kind == 2 else -self.ints(2, 4)
            start = self.ints(1, n - 1)
            stop = self.ints(0, start - 1)
            at = list(range(start, stop, step))
        self.history.append(f"remove_rows({start}, {stop}, {step})")
        got = self.t.remove_rows(start, stop, step)
        self.model.remove(at)
        if got != len(at):
            self.fail(f"remove_rows({start}, {stop}, {step}) removed {got} rows, want {len(at)}")

    def changes(self, row, nrow, staged):
        """Assign some fields of the current record, maybe update it; `staged` gathers the
        records as the model should hold them afterwards."""
        if self.rng.random() < 0.5:
            return
        if self.readonly:
            with pytest.raises(OSError, match="read-only"):
                row.update()
            return
        rec = self.model.rows[[nrow]] if nrow not in staged else staged[nrow]
        fresh = self.new(1)[0]
        paths = [p for p in leaves(self.dt) if self.rng.random() < 0.5] or [next(leaves(self.dt))]
        for path in paths:
            row[path] = field(fresh, path)
            field(rec, path)[...] = field(fresh, path)
        row.update()
        staged[nrow] = rec

    def walk(self, it, at, what, update=True, leave=True, shown=True):
        """Iterates `it`, which should visit the rows `at`, checking each record, updating some
        and maybe leaving the loop early. An iteration of the table's cursor run to its end
        leaves its last record in the cursor's write record when `shown` (else one the model
        does not follow); every other iteration has a cursor of its own."""
        own = it is self.t.row
        stop_after = self.ints(0, len(at)) if leave and at and self.rng.random() < 0.2 else None
        got, staged, left = [], {}, False
        for k, row in enumerate(it):
            if k == stop_after:
                self.left_early = own
                left = True
                self.history[-1] += f", left after {k} rows"
                break
            got.append((row.nrow, row.fetch_all_fields()))
            path = self.paths[self.ints(0, len(self.paths) - 1)]
            want = field(self.model.rows[[int(row.nrow)]], path)[0]
            if np.asarray(row[path], want.dtype).tobytes() != want.tobytes():
                self.fail(f"{what}: row[{path!r}] of row {row.nrow} is {row[path]!r}, want {want!r}")
            if update:
                self.changes(row, int(row.nrow), staged)
        self.expect_rows(got, at[:stop_after] if left else at, what)
        if not own:
            pass
        elif not left and not shown:
            self.wrec = None
        elif not left and got:
            last = int(got[-1][0])
            self.wrec = staged[last] if last in staged else np.array([got[-1][1]], self.dt)
        if staged:
            nrows = sorted(staged)
            self.model.modify(nrows, np.concatenate([staged[i] for i in nrows]))
        else:
            self.model.flushed()

    def op_iterrows(self):
        n = len(self.model)
        if self.rng.random() < 0.25:  # descending, maybe from past the last row
            start = self.ints(0, n + self.nb + 2)
            stop, step = self.ints(-3, start), -self.ints(1, self.nb + 2)
        else:
            start, step = self.ints(0, n + 1), self.ints(1, self.nb + 2)
            stop = [None, self.ints(-2, n + 4), n + 1000][self.ints(0, 2)]
        at = range_rows(n, start, stop, step)
        if self.rng.random() < 0.5 or (step < 0 and start >= n):
            self.history.append(f"iterrows({start}, {stop}, {step}) and updates")
            self.walk(self.t.iterrows(start, stop, step), at, self.history[-1])
        else:  # the cursor's own walk, over the rows the table holds
            stop = n if stop is None else min(stop, n)
            self.history.append(f"flush_rows, row._iter({start}, {stop}, {step}) and updates")
            self.t.flush_rows()
            self.model.flushed()
            self.walk(self.t.row._iter(start, stop, step), at, self.history[-1])

    def condition(self):
        """A condition on one leaf column: its path, a text for the history, the function."""
        ints = [p for p in leaves(self.dt) if field(self.model.rows, p).ndim == 1
                and field(self.model.rows, p).dtype.kind in "iuf" and self.kinds.get(p) != "enum"]
        path = ints[self.ints(0, len(ints) - 1)]
        if field(self.model.rows, path).dtype.kind == "f":
            return path, f"{path} > 0", lambda c: c > 0
        k = self.ints(2, 5)
        return path, f"{path} % {k} == 0", lambda c: c % k == 0

    def op_where(self):
        n = len(self.model)
        start, stop, step = self.ints(0, n + 1), self.ints(-2, n + 4), self.ints(1, self.nb + 2)
        if self.rng.random() < 0.3:
            stop = None
        path, text, cond = self.condition()
        chunkmap = None
        if self.nb % self.cs == 0 and self.rng.random() < 0.5:
            chunkmap = self.rng.random(-(-n // self.cs) + self.ints(0, 2)) < 0.6
        # a key names one query: its condition and its chunk map
        key = (f"{text} in {chunkmap.astype(int).tolist()}"
               if chunkmap is not None and self.rng.random() < 0.5 else None)
        self.history.append(f"where({text}, {start}, {stop}, {step}, chunkmap="
                            f"{None if chunkmap is None else chunkmap.astype(int).tolist()}, "
                            f"key={key is not None}) and updates")
        repeat = key is not None and self.rng.random() < 0.5
        self.walk(self.t.where(cond, [path], start, stop, step, seqcache_key=key, chunkmap=chunkmap),
                  self.selected(path, cond, chunkmap, start, stop, step), self.history[-1],
                  update=not repeat, leave=not repeat, shown=False)
        if repeat:  # the same query over rows within the first's, answered from the cache
            end = max(start, n if stop is None else min(stop, n))
            start = self.ints(start, end)
            stop, step = self.ints(start, end), self.ints(1, self.nb + 2)
            self.history.append(f"the same keyed query over {start}, {stop}, {step}")
            self.walk(self.t.where(cond, [path], start, stop, step, seqcache_key=key, chunkmap=chunkmap),
                      self.selected(path, cond, chunkmap, start, stop, step), self.history[-1],
                      shown=False)

    def selected(self, path, cond, chunkmap, start, stop, step):
        mask = cond(field(self.model.rows, path))
        return [i for i in range_rows(len(self.model), start, stop, step) if mask[i]
                and (chunkmap is None or chunkmap[i // self.cs])]

    def op_itersequence(self):
        n = len(self.model)
        if not n:
            return
        unique = self.rng.random() < 0.6
        coords = (self.rng.permutation(n) if unique else self.rng.integers(0, n, 3 * self.nb))
        coords = coords[:self.ints(0, len(coords))]
        m = len(coords)
        if self.rng.random() < 0.25 and m:
            start = self.ints(0, m - 1)
            stop, step = self.ints(-3, start), -self.ints(1, 3)
        else:
            start, stop, step = self.ints(0, m), self.ints(0, m + 3), self.ints(1, self.nb + 2)
        self.history.append(f"itersequence({coords.tolist()}, {start}, {stop}, {step})"
                            + (" and updates" if unique else ""))
        at = [int(coords[i]) for i in coord_positions(m, start, stop, step)]
        self.walk(self.t.itersequence(coords if self.rng.random() < 0.5 else coords.tolist(),
                                      start, stop, step),
                  at, self.history[-1], update=unique)

    def op_read(self):
        n = len(self.model)
        start = self.ints(0, n + 2)
        stop = [None, self.ints(0, n + 4)][self.ints(0, 1)]
        self.history.append(f"read({start}, {stop})")
        got = self.t.read(start, stop)
        self.model.flushed()
        self.expect(got, self.model.rows[start:stop], self.history[-1])

    def op_read_coordinates(self):
        n = len(self.model)
        at = self.rng.integers(0, max(n, 1), self.ints(0, 2 * self.nb + 1) if n else 0)
        self.history.append(f"read_coordinates({at.tolist()})")
        got = self.t.read_coordinates(at.astype(self.rng.choice(["i2", "u2", "i4", "u4", "i8", "u8"])))
        self.model.flushed()
        self.expect(got, self.model.rows[at], self.history[-1])

    def op_refused(self):
        """A request the table refuses, which must leave it (and the rows waiting in the
        cursor) as they were."""
        n = len(self.model)
        t, one = self.t, self.new(1)
        # (what, the exception, whether the rows waiting in the cursor are written first, call)
        cases = [
            ("modify_rows with a row too many", ValueError, True,
             lambda: t.modify_rows(0, n, 1, self.new(n + 1))),
            ("remove_rows past the end", ValueError, True, lambda: t.remove_rows(0, n + 1)),
            ("remove_rows of a broken step", ValueError, True,
             lambda: t.remove_rows(0, n + 1, 2) if n % 2 == 0 else t.remove_rows(0, n, 2)),
            ("modify_coordinates past the end", Exception, True,
             lambda: t.modify_coordinates([n + 2], one)),
            ("read_coordinates of a negative row", ValueError, True,
             lambda: t.read_coordinates([0, -1])),
            ("iterrows with step 0", ValueError, True, lambda: t.iterrows(0, n, 0)),
            ("records that are not records", TypeError, False, lambda: t.append(5)),
        ]
        if self.kinds.get("e") == "enum":
            cases.append(("a value outside the enumeration", KeyError, False,
                          lambda: t.row.__setitem__("e", 7)))
        what, exc, flushes, call = cases[self.ints(0, len(cases) - 1)]
        self.history.append(f"refused: {what}")
        self.end_loop()
        with pytest.raises(exc):
            call()
        if flushes:
            self.model.flushed()

    def op_reopen(self):
        mode = "r" if self.rng.random() < 0.3 else "a"
        self.history.append(f"close and open again ({mode})")
        self.f.close()
        self.model.flushed()
        self.left_early = False
        self.wrec = np.zeros(1, self.dt)
        self.f = File(self.path, mode)
        self.nb = max(1, self.cs * self.ints(1, 2) + self.ints(-1, 1))
        self.t = Table(self.f.root, "t", nrowsinbuf=self.nb)
        self.follow_buffer()
        self.history[-1] += f" with {self.nb} rows per buffer"
        self.readonly = mode == "r"
        if self.readonly:
            with pytest.raises(OSError, match="read-only"):
                self.t.row.append()

    OPS = {op_append: 3, op_cursor_append: 3, op_modify_rows: 2, op_modify_coordinates: 2,
           op_remove_rows: 2, op_iterrows: 3, op_where: 3, op_itersequence: 2, op_read: 1,
           op_read_coordinates: 1, op_refused: 1, op_reopen: 1}
    READS = (op_iterrows, op_where, op_itersequence, op_read, op_read_coordinates, op_reopen)

    def check(self):
        """The table against the model: its length only while cursor rows wait (a read
        writes them), else every record."""
        want = len(self.model) - self.model.pending
        if len(self.t) != want:
            self.fail(f"len() is {len(self.t)}, want {want}")
        if not self.model.pending or self.rng.random() < 0.5:
            self.expect(self.t.read(), self.model.rows, "the table after the last operation")
            self.model.flushed()

    def run(self, steps):
        try:
            self.steps(steps)
        except (Exception, pytest.fail.Exception) as e:
            if str(e).startswith(f"seed {self.seed}:"):
                raise
            self.fail(f"{type(e).__name__}: {e}")  # with the operations that led to it
        finally:
            self.f.close()

    def steps(self, steps):
        ops, weights = list(self.OPS), np.array(list(self.OPS.values()), float)
        for _ in range(steps):
            op = ops[self.rng.choice(len(ops), p=weights / weights.sum())]
            if self.readonly and op not in self.READS:
                continue
            op(self)
            self.check()
        self.f.close()
        self.history.append("close, open for reading")
        with File(self.path, "r") as f:
            t = Table(f.root, "t")
            self.expect(t.read(), self.model.rows, "the file read again")
            got = [(r.nrow, r.fetch_all_fields()) for r in t.iterrows()]
            self.expect_rows(got, list(range(len(self.model))), "the file iterated again")


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_table_follows_the_model(h5path, layout, seed):
    Run(h5path, layout, seed).run(60)
