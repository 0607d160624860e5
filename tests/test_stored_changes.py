"""Objects of one stored table (a Table through each of two Files of one file): what each keeps
of the table (the chunks kept for chunk-map queries, the row numbers of keyed queries, its row
count, the records its cursor read) follows what the other writes, appends, removes and
truncates; an update made inside a loop writes only the columns it changed. Answers are
compared with NumPy, and the files, once closed, with what h5py reads of them. (A File opens a
table once: a table's second object is through a second File.)"""
import json
import os

import numpy as np
import pytest

from arborix import rowengine
from arborix.index import Index
from arborix.node import File
from arborix.table import Table
from bare_table import BareFile, BareTable, append, iterate, read
from fresh import run
from peers import run_peer

DT = np.dtype([("a", "<i4"), ("b", "<f8"), ("c", "<i8")])
N, CHUNK, BUF = 40, 10, 20


def records(n, first=0):
    r = np.zeros(n, DT)
    r["a"] = np.arange(first, first + n)
    r["b"] = r["a"] * 0.5
    r["c"] = r["a"] * 1000
    return r


def rewritten(rows):
    """Every column but b changed."""
    new = rows.copy()
    new["a"] = 500 - rows["a"]
    new["c"] = -rows["c"] - 7
    return new


def both(h5path, second_file=File, second_table=Table):
    """(t1, t2): the table through two Files, both holding every row of records(N); the second
    File and its table of the classes given."""
    with File(str(h5path), "w") as f:
        Table(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=BUF)
    f1, f2 = File(str(h5path), "a"), second_file(str(h5path), "a")
    try:
        yield Table(f1.root, "t", nrowsinbuf=BUF), second_table(f2.root, "t", nrowsinbuf=BUF)
    finally:
        f2.close()
        f1.close()


@pytest.fixture
def two(h5path):
    yield from both(h5path)


def cmap(n, every=1):
    """A chunk map over n rows flagging every `every`-th chunk."""
    return np.array([k % every == 0 for k in range(-(-n // CHUNK))], bool)


def got(it):
    return [(int(r.nrow), int(r["a"]), float(r["b"]), int(r["c"])) for r in it]


def want(rows, picked):
    return [(int(i), int(rows["a"][i]), float(rows["b"][i]), int(rows["c"][i])) for i in picked]


def by_h5py(path):
    return run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f["t"][...]
    """, path=str(path))


def queries(t, rows):
    """(what each query kind answers through t, what NumPy answers for rows)."""
    n = len(rows)
    high = rows["a"] >= 10
    ask = {
        "chunk map": lambda: got(t.where(lambda a: a >= 10, ["a"], chunkmap=cmap(len(t)))),
        "keyed": lambda: got(t.where(lambda a: a >= 10, ["a"], seqcache_key="k", chunkmap=cmap(len(t)))),
        "where": lambda: got(t.where(lambda a: a >= 10, ["a"])),
        "read": lambda: want(t.read(), range(len(t.read()))),
    }
    answers = {
        "chunk map": want(rows, np.flatnonzero(high)),
        "keyed": want(rows, np.flatnonzero(high)),
        "where": want(rows, np.flatnonzero(high)),
        "read": want(rows, range(n)),
    }
    return ask, answers


def warm(t):
    """Fills what t keeps: its chunks (a chunk map over every chunk, asked again and again),
    a keyed query's rows and its row count."""
    ask, _ = queries(t, records(N))
    for _ in range(3):
        for q in ask.values():
            q()


# What the first object does, and the rows the table holds afterwards.
WRITES = {
    "rewrite": (lambda t: t.modify_rows(0, N, 1, rewritten(records(N))), lambda r: rewritten(r)),
    "rewrite by row numbers": (lambda t: t.modify_coordinates(np.arange(0, N, 3), rewritten(records(N))[::3]),
                               lambda r: np.where(np.arange(N) % 3 == 0, rewritten(r), r)),
    "append": (lambda t: t.append(records(15, first=N)), lambda r: np.concatenate([r, records(15, first=N)])),
    "remove": (lambda t: t.remove_rows(5, 25), lambda r: np.delete(r, np.s_[5:25])),
    "truncate": (lambda t: t._g_truncate(13), lambda r: r[:13]),
    "truncate, then grow": (lambda t: (t._g_truncate(13), t._g_truncate(N)),
                            lambda r: np.concatenate([r[:13], np.zeros(N - 13, DT)])),
}


@pytest.mark.parametrize("write", WRITES)
def test_queries_through_one_object_see_what_the_other_wrote(two, h5path, write):
    """Every query kind through t2, whose chunks, keyed rows and row count were kept before t1
    wrote, answers for the rows the table holds now."""
    t1, t2 = two
    warm(t2)
    do, then = WRITES[write]
    do(t1)
    rows = then(records(N))
    assert t2.nrows == len(rows)  # asked first, before anything else of t2 looks
    ask, answers = queries(t2, rows)
    assert {k: q() for k, q in ask.items()} == answers
    assert {k: q() for k, q in ask.items()} == answers  # and again, from what t2 keeps now
    assert len(t2) == len(rows)


@pytest.mark.parametrize("write", ["rewrite", "truncate"])
def test_a_keyed_query_answers_with_rows_that_meet_its_condition(two, write):
    t1, t2 = two
    ask = lambda: [int(r.nrow) for r in t2.where(lambda a: a < 8, ["a"], seqcache_key="small", chunkmap=cmap(len(t2)))]
    assert ask() == ask() == list(range(8))
    rows = WRITES[write][1](records(N))
    WRITES[write][0](t1)
    assert ask() == np.flatnonzero(rows["a"] < 8).tolist()


# Loops that update b in every row they visit, and the rows each visits.
LOOPS = {
    "chunk map": lambda t: t.where(lambda a: a >= 0, ["a"], chunkmap=cmap(N)),
    "every other chunk": lambda t: t.where(lambda a: a >= 0, ["a"], chunkmap=cmap(N, 2)),
    "where": lambda t: t.where(lambda b: b >= 0, ["b"]),
    "rows": lambda t: t.iterrows(),
    "rows by number": lambda t: t.itersequence(list(range(N - 1, -1, -1))),
}
LOOP_ROWS = {"every other chunk": [i for i in range(N) if (i // CHUNK) % 2 == 0]}


@pytest.mark.parametrize("loop", LOOPS)
@pytest.mark.parametrize("when", ["before the loop", "inside the loop"])
def test_an_update_in_a_loop_keeps_what_another_object_wrote(two, h5path, loop, when):
    """t2 sets b of every row a loop visits; t1 rewrote the other columns of every row before
    the loop (after t2 kept its chunks) or inside it, once t2 had read the first rows. The
    rows t2 updates keep t1's a and c, as the file shows once closed."""
    t1, t2 = two
    warm(t2)
    if when == "before the loop":
        t1.modify_rows(0, N, 1, rewritten(records(N)))
    for k, r in enumerate(LOOPS[loop](t2)):
        if k == 1 and when == "inside the loop":
            t1.modify_rows(0, N, 1, rewritten(records(N)))
        r["b"] = 9.0 + r.nrow
        r.update()
    expected = rewritten(records(N))
    visited = LOOP_ROWS.get(loop, range(N))
    expected["b"][visited] = 9.0 + np.asarray(visited)
    assert (t1.read() == expected).all() and (t2.read() == expected).all()
    t1._v_file.close()
    t2._v_file.close()
    assert (by_h5py(h5path) == expected).all()


class CountKept(Table):
    """A table whose row count is a plain attribute, as a Python layer may keep it: it stays
    what the object last set."""
    nrows = 0


@pytest.mark.parametrize("start, stop", [(15, 40), (10, 11), (5, 40), (0, 100)])
def test_a_read_past_the_rows_another_object_left(two, h5path, start, stop):
    """t1 truncates to 10 rows; t3, whose row count is a plain attribute, counted 40: a read
    through t3 gets the rows that exist (none past them). t2 reads as t1, which counted them,
    does."""
    t1, t2 = two
    with File(str(h5path), "a") as f3:
        t3 = CountKept(f3.root, "t", nrowsinbuf=BUF)
        t1._g_truncate(10)
        out = np.empty(25, DT)
        assert t3.nrows == N
        assert t3._read_records(start, 25, out) == max(0, min(start + 25, 10) - start)
    assert t2.nrows == 10 and len(t2) == 10
    assert (t2.read(start, stop) == t1.read(start, stop)).all()
    assert len(t2.read(start, stop)) == max(0, min(stop, 10) - min(start, 10))


# ---- chunk maps made before another object appended ---------------------------------------------

@pytest.mark.parametrize("short", ["another File appended", "a shorter map"])
@pytest.mark.parametrize("key", [None, "k"])
def test_a_chunk_map_answers_for_the_chunks_it_covers(two, short, key):
    """A chunk map made from t2's row count, after which t1 appends two chunks and a half (or a
    map plainly shorter than the table's chunks): the chunks past its end hold no candidates,
    and none of them is read into t2's chunk cache."""
    t1, t2 = two
    cm = cmap(len(t2))
    if short == "another File appended":
        t1.append(records(25, first=N))
    else:
        cm = cm[:2]
    rows = t2.read()
    covered = len(cm) * CHUNK
    for start, stop in [(0, None), (5, None), (15, 60), (covered, None)]:
        ask = t2.where(lambda a: a % 3 == 0, ["a"], start, stop, seqcache_key=key, chunkmap=cm)
        picked = [i for i in range(start, min(covered, len(rows) if stop is None else stop)) if rows["a"][i] % 3 == 0]
        assert got(ask) == want(rows, picked)
    kept = [k for k in range(-(-len(rows) // CHUNK)) if t2._chunkcache.getslot(k) >= 0]
    assert kept and max(kept) < len(cm)


# ---- a table class of only what the compiled classes name ------------------------------------------

@pytest.fixture
def bare(h5path):
    """(t1, t2): t2 a BareTable."""
    yield from both(h5path, BareFile, BareTable)


def bare_queries(t):
    """What each query kind answers through the bare table t: (row number, a, b, c) of each row
    (of a column read, its values)."""
    rows = lambda pairs: [(n, int(r["a"]), float(r["b"]), int(r["c"])) for n, r in pairs]
    every = lambda: cmap(int(t.nrows))  # a map over every chunk, as the row count shows them
    return {
        "chunk map": lambda: rows(iterate(t, lambda a: a >= 10, ["a"], chunkmap=every())),
        "keyed": lambda: rows(iterate(t, lambda a: a >= 10, ["a"], chunkmap=every(), key="k")),
        "where": lambda: rows(iterate(t, lambda a: a >= 10, ["a"])),
        "rows": lambda: rows(iterate(t)),
        "rows by number": lambda: rows(iterate(t, coords=np.arange(int(t.nrows))[::-1].copy())),
        "rows by step": lambda: rows(iterate(t, start=1, step=3)),
        "rows descending": lambda: rows(iterate(t, start=int(t.nrows) - 2, stop=2, step=-3)),
        "column": lambda: column(t, "c"),
        "read": lambda: rows(enumerate(read(t))),
    }


def column(t, name):
    """Every other value of column `name` from row 1 on, as the cursor reads a column."""
    n = int(t.nrows)
    out = np.empty(len(range(1, n, 2)), t._v_dtype[name])
    rowengine.Row(t)._fill_col(out, 1, n, 2, name)
    return out.tolist()


def bare_answers(rows):
    high = np.flatnonzero(rows["a"] >= 10)
    return {"chunk map": want(rows, high), "keyed": want(rows, high), "where": want(rows, high),
            "rows": want(rows, range(len(rows))), "rows by number": want(rows, range(len(rows) - 1, -1, -1)),
            "rows by step": want(rows, range(1, len(rows), 3)),
            "rows descending": want(rows, range(len(rows) - 2, 3, -3)),
            "column": rows["c"][1::2].tolist(), "read": want(rows, range(len(rows)))}


def kept_by(t, nchunks):
    """(chunks in t's chunk cache, rows in its sequence cache under "k")."""
    slot = t._seqcache.getslot("k")
    return ([k for k in range(nchunks) if t._chunkcache.getslot(k) >= 0],
            None if slot < 0 else list(t._seqcache.getitem(slot)))


@pytest.mark.parametrize("write", WRITES)
def test_a_bare_table_follows_what_another_file_wrote(bare, write):
    """A table class that defines only what the compiled classes read of it reads rows, chunks
    (through its chunk cache) and keyed rows (into its sequence cache); once t1 changed the
    table through another File, both caches are emptied and every query answers for the rows
    the table holds now."""
    t1, t2 = bare
    ask = bare_queries(t2)
    for _ in range(2):
        assert {k: q() for k, q in ask.items()} == bare_answers(records(N))
    high = np.flatnonzero(records(N)["a"] >= 10).tolist()
    assert kept_by(t2, N // CHUNK) == (list(range(N // CHUNK)), high)
    do, then = WRITES[write]
    do(t1)
    rows = then(records(N))
    assert len(read(t2)) == len(rows) and t2.nrows == len(rows)
    assert kept_by(t2, N // CHUNK) == ([], None)
    for _ in range(2):
        assert {k: q() for k, q in ask.items()} == bare_answers(rows)


def test_a_bare_table_writes_what_the_other_file_reads(bare, h5path):
    """Appends (direct and through the cursor), updates by range, by row numbers and in a loop,
    and removals through the bare table t2, each between queries that fill its caches: t1 and
    t2 read what NumPy holds, and so does h5py once the files are closed."""
    t1, t2 = bare
    model = records(N)
    ask = bare_queries(t2)

    def check():
        assert {k: q() for k, q in ask.items()} == bare_answers(model)
        assert t1.read().tolist() == model.tolist()

    check()
    append(t2, records(7, first=N))
    model = np.concatenate([model, records(7, first=N)])
    check()
    row = rowengine.Row(t2)
    for k in range(5):
        row["a"], row["b"], row["c"] = 100 + k, 1.5, -k
        row.append()
    row._flush_buffered_rows()
    new = np.zeros(5, DT)
    new["a"], new["b"], new["c"] = np.arange(100, 105), 1.5, -np.arange(5)
    model = np.concatenate([model, new])
    check()
    t2._update_records(3, 30, 4, rewritten(model[3:30:4]))
    model[3:30:4] = rewritten(model[3:30:4])
    check()
    coords = np.array([44, 0, 17], np.uint64)
    t2._update_elements(3, coords, rewritten(model[coords]))
    model[coords] = rewritten(model[coords])
    check()
    t2._where_condition, t2._use_index = (lambda a: a % 2 == 0, ["a"], {}), True
    for r in rowengine.Row(t2)._iter(0, 2**40, 1, None, cmap(len(model), 2)):
        r["b"] = -1.0
        r.update()
    model["b"][[i for i in range(len(model)) if (i // CHUNK) % 2 == 0 and model["a"][i] % 2 == 0]] = -1.0
    check()
    assert t2._remove_rows(5, 20, 1) == 15
    model = np.delete(model, np.s_[5:20])
    check()
    assert t2._remove_rows(30, 2, -7) == 4
    model = np.delete(model, [30, 23, 16, 9])
    check()
    t1._v_file.close()
    t2._v_file.close()
    assert by_h5py(h5path).tolist() == model.tolist()


# ---- index caches ------------------------------------------------------------------------------

@pytest.mark.parametrize("second", ["second File", "same File"])
def test_index_searches_follow_rewritten_index_arrays(h5path, second):
    """Two Index objects of one stored index: one searches (its caches of bounds rows and
    sorted chunks fill), then the index's arrays are rewritten through the other with the
    values of another column; the first one's searches answer for the new values."""
    old, new = np.arange(400, dtype="i4") % 97, (np.arange(400, dtype="i4") * 7) % 101
    with File(str(h5path), "w") as f:
        Index(f.root, "old", old, slicesize=40, chunksize=8).close()
        Index(f.root, "new", new, slicesize=40, chunksize=8).close()
    f1 = File(str(h5path), "a")
    f2 = f1 if second == "same File" else File(str(h5path), "a")
    try:
        searching, writing, source = Index(f1.root, "old"), Index(f2.root, "old"), Index(f2.root, "new")
        for lo in range(0, 100, 7):
            assert searching.search(lo, lo + 5).tolist() == np.flatnonzero((old >= lo) & (old <= lo + 5)).tolist()
        for part in ("sorted", "indices", "bounds", "ranges"):
            getattr(writing, part)[...] = getattr(source, part)[...]
        for lo in range(0, 100, 7):
            assert searching.search(lo, lo + 5).tolist() == np.flatnonzero((new >= lo) & (new <= lo + 5)).tolist()
    finally:
        if f2 is not f1:
            f2.close()
        f1.close()


# ---- a seeded mix of both objects ---------------------------------------------------------------

def fuzz_seed(seed, path):
    """One seeded run of both objects of a table: random queries (chunk-map, keyed, plain,
    reads of ranges and of row numbers) and loops updating a column through either, between
    random writes, appends, removals and truncations through either (some inside the loops),
    every answer compared with NumPy. Leaves the rows the file must hold in path + ".npy"."""
    rng = np.random.default_rng(seed)
    with File(path, "w") as f:
        Table(f.root, "t", DT, chunkshape=CHUNK, obj=records(N), nrowsinbuf=BUF)
    model = records(N)
    f1, f2 = File(path, "a"), File(path, "a")
    tables = [Table(f1.root, "t", nrowsinbuf=BUF), Table(f2.root, "t", nrowsinbuf=BUF)]
    # A key names one query: its condition and how its chunk map flags chunks.
    keyed = {"k0": (3, 1), "k1": (17, 2)}
    log = []

    def fresh_rows(n):
        r = np.zeros(n, DT)
        r["a"] = rng.integers(0, 50, n)
        r["b"] = rng.integers(0, 50, n) * 0.25
        r["c"] = rng.integers(-10**6, 10**6, n)
        return r

    def check(what, answer, expected):
        assert answer == expected, f"seed {seed}: {what} after {log}"

    def a_range(n):
        start = int(rng.integers(0, n + 5))
        return start, int(rng.integers(start, n + 8)), int(rng.integers(1, 4))

    def query(t):
        n = len(model)
        kind = rng.choice(["chunk map", "keyed", "where", "read", "coordinates"])
        if kind in ("chunk map", "keyed"):
            key = str(rng.choice(list(keyed))) if kind == "keyed" else None
            bound, every = keyed[key] if key else (int(rng.integers(0, 50)), int(rng.integers(1, 4)))
            start, stop, step = a_range(n) if rng.random() < 0.5 else (0, n, 1)
            rows = [i for i in range(start, min(stop, n), step) if (i // CHUNK) % every == 0 and model["a"][i] >= bound]
            check(f"{kind} {key} {bound} {every} {start}:{stop}:{step}",
                  got(t.where(lambda a: a >= bound, ["a"], start, stop, step, seqcache_key=key, chunkmap=cmap(n, every))),
                  want(model, rows))
        elif kind == "where":
            bound = int(rng.integers(0, 50))
            start, stop, step = a_range(n)
            rows = [i for i in range(start, min(stop, n), step) if model["a"][i] < bound]
            check(f"where {bound} {start}:{stop}:{step}", got(t.where(lambda a: a < bound, ["a"], start, stop, step)),
                  want(model, rows))
        elif kind == "read":
            start, stop, _ = a_range(n)
            check(f"read {start}:{stop}", t.read(start, stop).tolist(), model[min(start, n):min(stop, n)].tolist())
        elif n:
            coords = rng.integers(0, n, int(rng.integers(1, 8)))
            check(f"coordinates {coords}", t.read_coordinates(coords).tolist(), model[coords].tolist())

    def write(t, inside=False):
        nonlocal model
        n = len(model)
        kind = "rewrite" if inside else rng.choice(["rewrite", "coordinates", "append", "remove", "truncate"])
        if kind == "rewrite" and n:
            start = int(rng.integers(0, n))
            stop, step = int(rng.integers(start + 1, n + 1)), int(rng.integers(1, 3))
            new = fresh_rows(len(range(start, stop, step)))
            if inside:
                # b as the file holds it (the loop may have written some already): the loop's
                # condition, and what it writes, stay as they were
                new["b"] = t.read(start, stop)["b"][::step]
            log.append(f"t{tables.index(t) + 1}.modify_rows({start}, {stop}, {step})")
            t.modify_rows(start, stop, step, new)
            model[start:stop:step] = new
        elif kind == "coordinates" and n:
            coords = np.unique(rng.integers(0, n, int(rng.integers(1, 6))))
            new = fresh_rows(len(coords))
            log.append(f"t{tables.index(t) + 1}.modify_coordinates({coords.tolist()})")
            t.modify_coordinates(coords, new)
            model[coords] = new
        elif kind == "append":
            new = fresh_rows(int(rng.integers(1, 25)))
            log.append(f"t{tables.index(t) + 1}.append({len(new)})")
            t.append(new)
            model = np.concatenate([model, new])
        elif kind == "remove" and n:
            start = int(rng.integers(0, n))
            stop = int(rng.integers(start, n + 1))
            log.append(f"t{tables.index(t) + 1}.remove_rows({start}, {stop})")
            t.remove_rows(start, stop)
            model = np.delete(model, np.s_[start:stop])
        elif kind == "truncate":
            size = int(rng.integers(0, n + 10))
            log.append(f"t{tables.index(t) + 1}._g_truncate({size})")
            t._g_truncate(size)
            model = model[:size] if size <= n else np.concatenate([model, np.zeros(size - n, DT)])

    def update_loop(t, other):
        n = len(model)
        bound = float(rng.integers(0, 50)) * 0.25
        how = rng.choice(["chunk map", "where", "rows"])
        every = int(rng.integers(1, 3))
        loop = {"chunk map": lambda: t.where(lambda b: b >= bound, ["b"], chunkmap=cmap(n, every)),
                "where": lambda: t.where(lambda b: b >= bound, ["b"]),
                "rows": lambda: t.iterrows()}[how]()
        picked = [i for i in range(n) if how == "rows" or (model["b"][i] >= bound
                                                          and (how == "where" or (i // CHUNK) % every == 0))]
        inside = int(rng.integers(0, max(1, len(picked)))) if rng.random() < 0.5 else -1
        value = float(rng.integers(100, 200))
        log.append(f"t{tables.index(t) + 1} {how} loop b >= {bound} every {every} sets b = {value}, "
                   f"t{tables.index(other) + 1} writes at {inside}")
        visited = []
        for k, r in enumerate(loop):
            if k == inside:
                write(other, inside=True)
            visited.append(int(r.nrow))
            r["b"] = value
            r.update()
        check("rows the loop visited", visited, picked)
        model["b"][picked] = value

    for _ in range(40):
        t, other = tables if rng.random() < 0.5 else tables[::-1]
        step = rng.random()
        if step < 0.45:
            query(t)
        elif step < 0.8:
            write(t)
        else:
            update_loop(t, other)
    for t in tables:
        check("the whole table", t.read().tolist(), model.tolist())
    f2.close()
    f1.close()
    np.save(path + ".npy", model)


def fuzz_seeds(seeds, folder):
    failed = {}
    for seed in seeds:
        try:
            fuzz_seed(seed, os.path.join(folder, f"{seed}.h5"))
        except Exception as e:
            failed[seed] = f"{type(e).__name__}: {e}"
    print(json.dumps(failed))


SEEDS = range(200)


def test_seeded_mixes_of_two_objects_agree_with_numpy_and_h5py(tmp_path):
    rc, out, err = run(f"from test_stored_changes import fuzz_seeds\n"
                       f"fuzz_seeds({list(SEEDS)}, {str(tmp_path)!r})", timeout=600)
    assert rc == 0, err[-3000:]
    failed = json.loads(out.splitlines()[-1])
    assert not failed, "\n".join(f"{s}: {f[:1500]}" for s, f in failed.items())
    stored = run_peer("""
        import glob, os, h5py
        result = {}
        for p in glob.glob(os.path.join(args["folder"], "*.h5")):
            with h5py.File(p, "r") as f:
                result[os.path.basename(p)] = f["t"][...]
    """, folder=str(tmp_path))
    for seed in SEEDS:
        model = np.load(tmp_path / f"{seed}.h5.npy")
        assert stored[f"{seed}.h5"].tolist() == model.tolist(), f"seed {seed}: the file holds other rows"
