"""What a write that fails part-way leaves. After a failed append, write, row update, removal
or truncation the object shows what the file holds (its shape or row count, and its rows), as
before the call or complete; a call never returns normally over data it did not store; and a
retry once the failure is lifted stores exactly what was asked.

Writes to one file fail through the preload library of failwrite.py: once at the k-th write
(EIO), swept over every write a call makes (up to a bound), or for good past a byte budget
(ENOSPC); reads through failread.py's, from the k-th on. Each sweep runs in a fresh
interpreter; every file it leaves is then read again through the package and through h5py
(chunks of the filters h5py lacks decoded with python-blosc2, bz2 and the LZO library)."""
import json

import numpy as np
import pytest

import failread
import failwrite
import fuzzcase
from fresh import run
from peers import run_peer
from test_rewritten_chunks import INDEXES

# Run in the child. `case(name, path)` makes a file holding one node, flushed, and returns
# (file, node); `act(name, node)` is the call under test; `expect(name, before)` what the
# node holds once the call is done; `held(node)` what it holds now (state and rows).
_CHILD = failwrite.PRELUDE + r"""
import contextlib, hashlib, json, os
import numpy as np
from arborix.array import CArray, EArray
from arborix.atom import IntAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table
from arborix.vlarray import Filters
from helpers_lib import no_leaks

DT = np.dtype([("a", "i4"), ("b", "f8")])
FILTERS = {"none": None, "zlib": Filters(1, "zlib", 1), "blosc": Filters(5, "blosc", 1),
           "blosc2": Filters(5, "blosc2", 1), "bzip2": Filters(5, "bzip2", 1), "lzo": Filters(5, "lzo", 1)}
# Elements a coordinate write and a selection write change (see act): points across every
# chunk, and a block of columns of most rows.
# Arrays rewritten in place have 2000 rows (8 chunks of 64 KiB) and a chunk cache of two
# chunks: most chunks are written while the call runs.
ROWS = 2000
POINTS = np.array([(r, r * 13 % 64) for r in range(3, ROWS, 7)])
SELECTION = [(100, ROWS - 200, 1, 0, "AND"), (8, 32, 1, 1, "AND")]


def records(first, n):
    # Rows that compress differently wherever a chunk starts (see the note on SWEEPS).
    r = np.zeros(n, DT)
    r["a"] = np.arange(first, first + n)
    r["b"] = np.random.default_rng(abs(first)).integers(0, 1000, n) / 8
    return r


def block(first, n, width=64):
    return (np.arange(first, first + n, dtype="i4")[:, None] * 1000 + np.arange(width, dtype="i4")).astype("i4")


def case(name, path, filters):
    f = File(path, "w", **({"CHUNK_CACHE_SIZE": 2 * 256 * 64 * 4} if "write" in name else {}))
    kind = name.split()[0]
    if kind in ("table", "bigtable"):
        # Chunks of 3 KiB, or of 2.4 MiB: more than HDF5's chunk cache holds, written directly.
        n = Table(f.root, "n", DT, chunkshape=256 if kind == "table" else 200000, filters=FILTERS[filters])
        n.append(records(0, {"append": 1000, "modify_rows": 160000, "modify_chunks": 2000,
                             "remove_block": 200000}.get(name.split()[1], 20000)))
    elif kind in ("earray", "bigchunk"):
        # Chunks of 64 KiB, or of 2 MiB: more than HDF5's chunk cache holds, written directly.
        rows = 256 if kind == "earray" else 8192
        n = EArray(f.root, "n", IntAtom(4), (0, 64), chunkshape=(rows, 64), filters=FILTERS[filters])
        n.append(block(0, 10000 if "truncate" in name else ROWS if "write" in name else 500))
    elif kind == "carray":
        n = CArray(f.root, "n", IntAtom(4), (ROWS, 64), chunkshape=(256, 64), filters=FILTERS[filters])
        n[0:ROWS] = block(0, ROWS)
    f.flush()
    return f, n


def act(name, n):
    call = name.split(" ", 1)[1]
    if call == "append":
        n.append(records(1000, 150000) if isinstance(n, Table) else block(500, 8000))
    elif call == "modify_rows":
        n.modify_rows(100, 150100, 1, records(-150000, 150000))
    elif call == "modify_chunks":
        n.modify_rows(256, 1280, 1, records(-1024, 1024))
    elif call == "remove_rows":
        n.remove_rows(10, 20)
    elif call == "remove_block":
        n.remove_rows(10000, 20000)
    elif call == "slice write":
        n[100:ROWS - 100] = -block(100, ROWS - 200)
    elif call == "coords write":
        n.write_coordinates(POINTS, -np.arange(len(POINTS)))
    elif call == "selection write":
        n.write_selection(SELECTION, -block(100, ROWS - 200, 32).ravel())
    elif call == "truncate":
        if isinstance(n, Table):
            n.maindim = 0  # the Python layer's, which this stand-in leaves out
        n._g_truncate(3000)


def expect(name, before):
    call = name.split(" ", 1)[1]
    state, rows = before
    if call == "append":
        if "table" in name:
            return state + 150000, rows + records(1000, 150000).tolist()
        return state + 8000, rows + block(500, 8000).tolist()
    if call == "modify_rows":
        return state, rows[:100] + records(-150000, 150000).tolist() + rows[150100:]
    if call == "modify_chunks":
        return state, rows[:256] + records(-1024, 1024).tolist() + rows[1280:]
    if call == "remove_rows":
        return state - 10, rows[:10] + rows[20:]
    if call == "remove_block":
        return state - 10000, rows[:10000] + rows[20000:]
    if call == "slice write":
        return state, rows[:100] + (-block(100, ROWS - 200)).tolist() + rows[ROWS - 100:]
    if call in ("coords write", "selection write"):
        a = np.array(rows, "i4")
        if call == "coords write":
            a[POINTS[:, 0], POINTS[:, 1]] = -np.arange(len(POINTS))
        else:
            a[100:ROWS - 100, 8:40] = -block(100, ROWS - 200, 32)
        return state, a.tolist()
    if call == "truncate":
        return 3000, rows[:3000]


def held(n):
    if isinstance(n, Table):
        return int(n.nrows), n.read().tolist()
    return int(n.shape[0]), n[...].tolist()


def rewrites(name):
    return name.endswith(("modify_rows", "modify_chunks", "write"))


def same(a, b):
    return a[0] == b[0] and a[1] == b[1]


def close_after(f, failed):
    '''Closes f. Once one of its writes failed, HDF5 may have dropped data with it: the close
    may say so, and closes all the same.'''
    try:
        f.close()
    except HDF5ExtError as e:
        if not failed or "data may be lost" not in str(e):
            raise


def digest(rows):
    return hashlib.sha256(json.dumps(rows).encode()).hexdigest()


def warm_up(name, filters, folder):
    '''Makes the node and runs the call once without a failure: what the package keeps open
    for the process from its first use is open before anything is counted.'''
    path = os.path.join(folder, "warm-up.h5")
    f, n = case(name, path, filters)
    act(name, n)
    f.close()
    os.remove(path)


def check_held(name, now, raised, before, after, k):
    '''Told it succeeded: it is all there. Told it failed: as before, or complete (an append
    or a removal as before); a write of rows in place may have written some (each row is old
    or new).'''
    if not raised:
        assert same(now, after), (k, raised, now[0])
    elif rewrites(name):
        assert now[0] == before[0] and all(r in (o, w) for r, o, w in zip(now[1], before[1], after[1])), k
    elif quiet_about(name):
        assert same(now, before), (k, raised, now[0])
    else:
        assert same(now, before) or same(now, after), (k, raised, now[0])


def quiet_about(name):
    '''Calls whose failures leave nothing of themselves once raised (an append, a removal).'''
    return name.split()[0] in ("table", "bigtable") and name.endswith(("append", "remove_rows", "remove_block"))


def sweep(name, filters, folder, ks, mode, quiet=False):
    '''Runs the call once per k (a fresh file each time) until the call makes fewer than k
    writes; returns [(path, what the file must hold), ...] and prints one line per k. Modes:
    "at" (the k-th write fails once), "budget" (k bytes may be written, then none), "lasting"
    (k bytes, then the disk stays full through a read and a flush, which fails, keeping what
    it could not write, then has room again: every read shows the node as the call left it,
    and the flush with room stores it all). With `quiet`, once the failure is lifted nothing
    may say data was lost (every write that failed was kept, and written by the flush), and
    nothing the case opened stays open.'''
    out = []
    if quiet:
        warm_up(name, filters, folder)
    for k in ks:
        path = os.path.join(folder, f"{name.replace(' ', '_')}-{filters}-{mode}-{k}.h5")
        with no_leaks() if quiet else contextlib.nullcontext():
            f, n = case(name, path, filters)
            before = held(n)
            after = expect(name, before)
            arm(path, **{{"lasting": "budget"}.get(mode, mode): k})
            try:
                act(name, n)
                raised = False
            except HDF5ExtError:
                raised = True
            failed = disarm()
            if mode == "lasting":
                arm(path, budget=0)  # the disk stays full
            assert raised or not failed or not quiet, (k, "a write failed, and the call returned")
            seen, flushed = [held(n)], ""
            if mode == "lasting":
                assert held(n) == seen[0]
                try:
                    f.flush()
                    flushed = "flushed"
                except HDF5ExtError as e:
                    assert "data may be lost" not in str(e), str(e)
                    flushed = "refused"
                assert not (raised and flushed == "flushed"), (k, "a flush with the disk full returned normally")
                seen.append(held(n))
                failed += disarm()
                f.flush()  # room again: what was kept goes to the file
                seen.append(held(n))
            for now in seen:
                check_held(name, now, raised, before, after, k)
            if raised and not same(held(n), after):
                act(name, n)  # the retry stores exactly what was asked
                assert same(held(n), after), (k, "retry")
            if quiet:
                f.flush()
                f.close()
            else:
                close_after(f, failed)
            f = File(path, "r")
            again = held(type(n)(f.root, "n"))
            f.close()
        assert same(again, after), (k, "reopened")
        print("case", name, filters, mode, k, flushed, "raised" if raised else "returned", failed)
        out.append((path, after[0], digest(after[1])))
        if failed == 0:
            break
    return out
"""


def sweep(tmp_path, name, filters, ks, mode="at", quiet=False):
    args = f"{name!r}, {filters!r}, {str(tmp_path)!r}, {list(ks)!r}, {mode!r}, {quiet!r}"
    code = _CHILD + f"\nprint('RESULT', json.dumps(sweep({args})))\n"
    rc, out, err = run(code, env=failwrite.env(), timeout=900)
    assert rc == 0, err[-3000:]
    lines = [line.split()[-2:] for line in out.splitlines() if line.startswith("case")]
    files = json.loads(out.split("RESULT", 1)[1])
    return lines, out, files


def peer_view(paths):
    """(extent, digest of the rows) of node `n` of each file, as h5py reads it; chunks of the
    compressors h5py lacks are decoded from the raw chunks HDF5 indexes (fuzzcase's reader)."""
    return run_peer(fuzzcase.PEER_DECODERS + """
import hashlib, json
result = []
for path in args["paths"]:
    with h5py.File(path, "r") as f:
        d = f["n"]
        data = read(d, "array")
        data = data[0] if isinstance(data, tuple) else data
        rows = [r.tolist() for r in data] if d.dtype.kind == "O" else data.tolist()
        result.append((d.shape[0], hashlib.sha256(json.dumps(rows).encode()).hexdigest()))
""", paths=paths)


# (call, filters, the writes swept): every call of each kind fails at each of its first writes
# (the sweep stops at the first k the call does not reach) and at some later ones. Rewrites
# of arrays in place have their own sweep, over every compressor (below).
FIRST = list(range(1, 13))
SWEEPS = [
    ("earray append", "none", FIRST + [20, 40]),
    ("earray append", "zlib", FIRST + [20, 40]),
    ("bigchunk append", "none", FIRST),
    ("bigchunk truncate", "none", FIRST),
    ("bigtable truncate", "none", FIRST),
    ("carray slice write", "none", FIRST),
]


def check_files(files):
    """Each file holds, as h5py reads it, what the calls acknowledged."""
    seen = peer_view([p for p, _, _ in files])
    assert [tuple(v) for v in seen] == [(n, d) for _, n, d in files]


@pytest.mark.parametrize("name, filters, ks", SWEEPS, ids=[f"{n}-{f}" for n, f, _ in SWEEPS])
def test_a_call_whose_kth_write_fails_leaves_the_node_as_the_file_holds_it(tmp_path, name, filters, ks):
    lines, _, files = sweep(tmp_path, name, filters, ks)
    assert any(how == "raised" for how, _ in lines), lines  # the failures reached the call
    assert lines[-1][1] == "0" or len(lines) == len(ks)  # every write of the call, up to the bound
    check_files(files)


# The table calls whose failed writes the file driver keeps (every write of a removal, under
# each filter): the call raises over nothing of itself, or returns done, and once the failure
# is lifted the retry, the flush and the close store it all and say nothing of lost data.
EVERY = range(1, 400)
TABLE_FILTERS = ["none", "zlib", "blosc", "blosc2", "bzip2", "lzo"]
QUIET_SWEEPS = [("table remove_rows", f, EVERY) for f in TABLE_FILTERS] + [
    ("table append", "none", FIRST + [20, 40]),
    ("table append", "blosc2", FIRST + [20, 40, 80]),    # whole chunks written raw
    ("table modify_rows", "none", FIRST),
]


@pytest.mark.parametrize("name, filters, ks", QUIET_SWEEPS, ids=[f"{n}-{f}" for n, f, _ in QUIET_SWEEPS])
def test_a_table_call_whose_kth_write_fails_raises_over_nothing_of_itself_and_nothing_is_lost(
        tmp_path, name, filters, ks):
    lines, _, files = sweep(tmp_path, name, filters, ks, quiet=True)
    assert any(how == "raised" for how, _ in lines), lines
    assert lines[-1][1] == "0" or len(lines) == len(ks)
    check_files(files)


# A full disk from a byte budget on, lasting through a read and a flush (the removal of
# 10,000 rows of 200,000 under each filter), then room again.
BUDGETS = [0, 10000, 100000, 1000000, 4000000]
LASTING_TABLES = [("table remove_block", f, BUDGETS) for f in TABLE_FILTERS] + [
    ("table append", "blosc2", [0, 5000, 50000, 500000]),
    ("table modify_chunks", "blosc2", [0, 2000, 20000]),
    ("table modify_rows", "none", [0, 100000, 1000000]),
]


@pytest.mark.parametrize("name, filters, budgets", LASTING_TABLES, ids=[f"{n}-{f}" for n, f, _ in LASTING_TABLES])
def test_a_table_call_on_a_full_disk_is_as_before_or_done_through_reads_and_flushes_until_there_is_room(
        tmp_path, name, filters, budgets):
    lines, out, files = sweep(tmp_path, name, filters, budgets, mode="lasting", quiet=True)
    # The disk was full for the call, or for the flush (a rewrite may keep its rows cached).
    assert any(" raised " in line or " refused " in line for line in out.splitlines()), out
    check_files(files)


def test_an_append_whose_row_count_meets_a_failed_write_stores_its_rows_once(tmp_path):
    """Table.append writes its rows, then the table's NROWS. Other work of the caller's in
    between (a redefinition of _close_append setting attributes of other nodes, in a file whose
    metadata outgrows HDF5's cache) has HDF5 write metadata out while the count is written,
    and one of those writes fails (each k): the append raises only over nothing of itself, so
    that its retry stores the rows once, and the file then holds the rows and a count of them,
    as arborix and h5py read it."""
    rc, out, err = run(_CHILD + f"""
import h5lib
others = []
class Busy(Table):
    def _close_append(self):
        for g in others:
            try:
                g._v_attrs["y"] = np.arange(40)
            except HDF5ExtError:
                pass  # that work's own failure, kept for the flush
        super()._close_append()
want = records(0, 500).tolist() + records(500, 10).tolist()
runs = []
for k in range(1, 60):
    path = os.path.join({str(tmp_path)!r}, "n-%d.h5" % k)
    f = File(path, "w")
    others[:] = [f.root.create_group("g%d" % i) for i in range(30)]
    t = Busy(f.root, "n", DT, chunkshape=64)
    t.append(records(0, 500))
    f.flush()
    h5lib.small_metadata_cache(f._v_objectid)
    arm(path, at=k)
    try:
        t.append(records(500, 10))
        raised = False
    except HDF5ExtError:
        raised = True
    failed = disarm()
    assert len(t) == (500 if raised else 510), (k, raised, len(t))
    if raised:
        t.append(records(500, 10))
    assert held(t) == (510, want), k
    f.close()
    f = File(path, "r")
    assert held(Table(f.root, "n")) == (510, want), k
    f.close()
    runs.append([path, failed])
    if failed == 0:
        break
print("RESULT", json.dumps(runs))
""", env=failwrite.env(), timeout=600)
    assert rc == 0, err[-3000:]
    runs = json.loads(out.split("RESULT", 1)[1])
    assert sum(failed > 0 for _, failed in runs) >= 3, runs
    counts = run_peer("""
        import h5py
        result = []
        for path in args["paths"]:
            with h5py.File(path, "r") as f:
                result.append([int(f["n"].attrs["NROWS"]), f["n"].shape[0]])
    """, paths=[path for path, _ in runs])
    assert counts == [[510, 510]] * len(runs), list(zip(runs, counts))


# Rows appended through the cursor of a Blosc2 table (the cursor's flush returned), partly
# cached by HDF5, then read by the table itself while a write fails (the read writes the cached
# chunks out first): the read goes on through HDF5 and shows them, and once the failure is
# lifted the flush stores them and nothing says data was lost.
@pytest.mark.parametrize("mode, values", [("at", [1, 2, 3, 5, 10, 20]), ("budget", [0, 1000, 5000, 20000])])
def test_blosc2_rows_appended_through_the_cursor_survive_a_read_whose_writes_fail(tmp_path, mode, values):
    rc, out, err = run(_CHILD + f"""
mode, values, folder = {mode!r}, {values!r}, {str(tmp_path)!r}
want = records(0, 100).tolist() + records(100, 1000).tolist()
files, failures = [], 0
for k in [None] + values:  # the first run opens what the package keeps open for the process
    path = os.path.join(folder, "rows-%s.h5" % k)
    with no_leaks() if k is not None else contextlib.nullcontext():
        f = File(path, "w")
        t = Table(f.root, "n", DT, chunkshape=256, filters=FILTERS["blosc2"])
        t.append(records(0, 100))
        f.flush()
        for r in records(100, 1000):  # not chunk by chunk: HDF5 caches what the cursor flushes
            t.row["a"], t.row["b"] = r["a"], r["b"]
            t.row.append()
        t.flush_rows()
        if k is not None:
            arm(path, **{{mode: k}})
        assert held(t) == (1100, want), k
        try:
            f.flush()
        except HDF5ExtError as e:
            assert "data may be lost" not in str(e), str(e)
        failures += disarm()
        f.flush()
        f.close()
        f = File(path, "r")
        assert held(Table(f.root, "n")) == (1100, want), k
        f.close()
    files.append((path, 1100, digest(want)))
assert failures > 0
print("RESULT", json.dumps(files))
""", env=failwrite.env(), timeout=600)
    assert rc == 0, err[-3000:]
    check_files(json.loads(out.split("RESULT", 1)[1]))


# A removal whose reads fail from the k-th on, after it moved rows: it cannot put them back,
# and raises so. Its copy past the end is never shown as rows, and the next call on the table
# once reads work again puts every row back first: the table is as before, and the retry
# removes exactly the rows asked, as the file holds them after the close.
NEXT_CALLS = {
    "read": "assert held(t) == before",
    "update": "t.modify_rows(0, 1, 1, records(0, 1)); assert held(t) == before",
    "append": "t.append(records(20000, 5)); assert held(t)[0] == 20005; t.remove_rows(20000, 20005)",
    "flush": "t._g_flush(); assert held(t) == before",
    "new object": ("g = File(path, 'a'); assert held(Table(g.root, 'n')) == before; g.close()\n"
                   "assert held(t) == before"),
    "close": "t.close(); t = Table(f.root, 'n'); assert held(t) == before",
}


@pytest.mark.parametrize("filters", ["none", "zlib", "blosc2"])
@pytest.mark.parametrize("call", list(NEXT_CALLS))
def test_rows_a_removal_could_not_put_back_are_put_back_by_the_next_call(tmp_path, call, filters):
    rc, out, err = run(_CHILD + failread.PRELUDE + f"""
folder, filters = {str(tmp_path)!r}, {filters!r}
def next_call(t):
{"".join("    " + line + chr(10) for line in NEXT_CALLS[call].splitlines())}    return t
files, said = [], []
warm_up("table remove_rows", filters, folder)
for k in range(1, 40, 2):
    path = os.path.join(folder, "removal-%d.h5" % k)
    with no_leaks():
        # Chunks that HDF5's cache cannot keep: putting rows back reads them from the file.
        f = File(path, "w", CHUNK_CACHE_SIZE=8192, CHUNK_CACHE_NELMTS=7)
        t = Table(f.root, "n", DT, chunkshape=256, filters=FILTERS[filters])
        t.append(records(0, 20000))
        f.flush()
        before = held(t)
        after = (19000, before[1][:500] + before[1][1500:])
        fail_reads(path, k)
        try:
            t.remove_rows(500, 1500)
            said.append("ok")
        except HDF5ExtError as e:
            said.append(str(e))
        if "could not be put back" in said[-1]:
            assert int(t.nrows) == 20000  # the copy past the end is no row
        allow_reads()
        if said[-1] != "ok":
            t = next_call(t)
            assert held(t) == before, k
            t.remove_rows(500, 1500)
        assert held(t) == after, k
        f.close()
        f = File(path, "r")
        assert held(Table(f.root, "n")) == after, k
        f.close()
    files.append((path, 19000, digest(after[1])))
assert any("could not be put back" in s for s in said), said
print("RESULT", json.dumps(files))
""", env=failread.env(), timeout=600)
    assert rc == 0, err[-3000:]
    check_files(json.loads(out.split("RESULT", 1)[1]))


def test_a_table_closed_before_its_rows_could_be_put_back_leaves_nothing_open(tmp_path):
    """Its reads still failing, the table's close cannot put back the rows its removal moved:
    it raises, and closes all the same, as does the file."""
    path = str(tmp_path / "t.h5")
    rc, out, err = run(_CHILD + failread.PRELUDE + f"""
path = {path!r}
warm_up("table remove_rows", "none", os.path.dirname(path))
closed = []
for k in range(5, 40, 2):
    with no_leaks():
        f = File(path, "w", CHUNK_CACHE_SIZE=8192, CHUNK_CACHE_NELMTS=7)
        t = Table(f.root, "n", DT, chunkshape=256)
        t.append(records(0, 20000))
        f.flush()
        fail_reads(path, k)
        try:
            t.remove_rows(500, 1500)
        except HDF5ExtError as e:
            if "could not be put back" in str(e):
                try:
                    t.close()
                except HDF5ExtError as e:
                    closed.append(str(e))
        allow_reads()
        f.close()
assert closed and all("could not be written" in c for c in closed), closed
""", env=failread.env(), timeout=600)
    assert rc == 0, err[-3000:]


# A write failure that lasts (a full disk) until it is lifted: the call fails, and even what
# would take the failure back cannot be written (shrinking a dataset writes the chunk at its
# new end; the big chunks are written straight to the file).
LASTING = [
    ("bigchunk append", "none", [0, 100000, 1000000]),
    ("earray append", "zlib", [0, 5000, 20000]),
    ("table append", "blosc2", [0, 5000, 50000]),
    ("bigtable append", "none", [0, 1000, 100000]),
    ("table remove_rows", "none", [0, 2000, 20000, 100000]),
    ("bigtable remove_rows", "none", [0]),
    ("bigchunk truncate", "none", [0, 1000]),
]


@pytest.mark.parametrize("name, filters, budgets", LASTING, ids=[f"{n}-{f}" for n, f, _ in LASTING])
def test_a_call_under_a_lasting_write_failure_fails_whole_and_its_retry_stores_exactly_what_was_asked(
        tmp_path, name, filters, budgets):
    lines, _, files = sweep(tmp_path, name, filters, budgets, mode="budget")
    assert all(how == "raised" for how, _ in lines), lines
    check_files(files)


# Writes in place of compressed chunks: HDF5 1.10 frees a compressed chunk's space before it
# writes its new version, and when that write failed the chunk index still named the freed
# space, which a later chunk could take (the array then failed to read). Every compressor,
# each of the call's writes failing once, then a disk full through the call, a read and a
# flush, at budgets spread over the bytes the call writes.
REWRITES = [f"{kind} {call}" for kind in ("carray", "earray") for call in ("slice write", "coords write",
                                                                           "selection write")]


@pytest.mark.parametrize("filters", ["none", "zlib", "blosc", "blosc2", "bzip2", "lzo"])
@pytest.mark.parametrize("name", REWRITES)
def test_a_rewrite_in_place_leaves_every_element_old_or_new_under_every_compressor(tmp_path, name, filters):
    lines, _, files = sweep(tmp_path, name, filters, range(1, 100))
    assert any(how == "raised" for how, _ in lines), lines
    assert lines[-1][1] == "0", lines  # every write of the call failed once
    lasting, _, more = sweep(tmp_path, name, filters, [0, 20000, 200000, 1000000], mode="lasting")
    assert lasting[0][0] == "raised", lasting
    check_files(files + more)


@pytest.mark.parametrize("filters", ["none", "zlib", "blosc", "blosc2", "bzip2", "lzo"])
def test_rows_an_append_acknowledged_survive_a_read_whose_write_out_fails(tmp_path, filters):
    """Appends return with chunks in HDF5's chunk cache; reads then write them out (a read
    that takes other chunks into the cache, a direct read of the file's bytes, a raw chunk
    read) while one of those writes fails (each k), or while the disk is full. Every read
    returns the rows, and once there is room the flush and the close store them all, as
    arborix and h5py read them."""
    rc, out, err = run(_CHILD + f"""
want = block(0, 5000)
runs, reached = [], True
for mode, k in [("at", k) for k in range(1, 40)] + [("budget", b) for b in (0, 30000, 300000)]:
    if mode == "at" and not reached:
        continue
    path = os.path.join({str(tmp_path)!r}, "%s-%d.h5" % (mode, k))
    f = File(path, "w")
    n = EArray(f.root, "n", IntAtom(4), (0, 64), chunkshape=(256, 64), filters=FILTERS[{filters!r}])
    for i in range(0, 5000, 1000):
        n.append(block(i, 1000))
    arm(path, **{{mode: k}})
    assert n[...].tolist() == want.tolist(), (mode, k)
    assert n[4000:4600].tolist() == want[4000:4600].tolist(), (mode, k)
    assert n._g_read_chunk(np.array([4864, 0], np.uint64), None) is not None
    assert n.read_coordinates([[4999, 63], [0, 0]]).tolist() == [want[4999, 63], want[0, 0]]
    failed = disarm()
    reached = failed > 0
    f.flush()
    f.close()
    f = File(path, "r")
    assert EArray(f.root, "n")[...].tolist() == want.tolist(), (mode, k, "reopened")
    f.close()
    runs.append([path, failed])
print("RESULT", json.dumps([runs, digest(want.tolist())]))
""", env=failwrite.env(), timeout=600)
    assert rc == 0, err[-3000:]
    runs, want = json.loads(out.split("RESULT", 1)[1])
    assert sum(failed > 0 for _, failed in runs) >= 3, runs  # the reads' write-outs failed
    assert [tuple(v) for v in peer_view([path for path, _ in runs])] == [(5000, want)] * len(runs)


# Nodes made, and what they hold then. An Array is written whole as it is made; the others
# write only metadata, which a small metadata cache makes HDF5 write out while they are made.
MADE = {
    "array": "Array(f.root, 'n', block(0, 20000))",
    "carray": "CArray(f.root, 'n', IntAtom(4), (64, 64), chunkshape=(16, 64))",
    "earray": "EArray(f.root, 'n', IntAtom(4), (0, 64), chunkshape=(16, 64))",
    "vlarray": "VLArray(f.root, 'n', IntAtom(4))",
    "table": "Table(f.root, 'n', DT, chunkshape=256)",
}


@pytest.mark.parametrize("kind", list(MADE))
def test_a_node_creation_whose_write_fails_leaves_no_node_and_its_retry_stores_it(tmp_path, kind):
    """When one of the writes made while a node is made fails (each k), or the disk is full,
    the creation raises and leaves no node of that name; retried once there is room it stores
    the node with its system attributes, as arborix and h5py read it after the close. A
    creation that returns stored it all."""
    rc, out, err = run(_CHILD + f"""
from arborix.array import Array
from arborix.vlarray import VLArray
import h5lib
def make(f):
    return {MADE[kind]}
def held_of(n):
    return (int(n.nrows), [r.tolist() for r in n.read()]) if isinstance(n, VLArray) else held(n)
def file_with_metadata(path):
    # Metadata enough for HDF5 to write some out while a node is made, once its cache is small.
    f = File(path, "w")
    for i in range(300):
        f.root.create_group("g%d" % i)._v_attrs["v"] = np.arange(i)
    f.flush()
    h5lib.small_metadata_cache(f._v_objectid)
    return f
g = File(os.path.join({str(tmp_path)!r}, "want.h5"), "w")
n = make(g)
want, cls = held_of(n), type(n)
g.close()
runs, reached = [], True
for mode, k in [("at", k) for k in range(1, 20)] + [("budget", b) for b in (0, 100000, 3000000)]:
    if mode == "at" and not reached:
        continue
    path = os.path.join({str(tmp_path)!r}, "%s-%d.h5" % (mode, k))
    f = file_with_metadata(path)
    arm(path, **{{mode: k}})
    try:
        n = make(f)
        raised = False
    except HDF5ExtError as e:
        assert "Problems creating" in str(e), str(e)
        raised = True
    failed = disarm()
    reached = failed > 0
    assert raised == (failed > 0), (mode, k, failed)
    if raised:
        assert f.root.kind_of("n") == "NoSuchNode", (mode, k)
        n = make(f)
    assert held_of(n) == want, (mode, k)
    f.close()
    f = File(path, "r")
    assert held_of(cls(f.root, "n")) == want, (mode, k, "reopened")
    f.close()
    runs.append([path, raised])
print("RESULT", json.dumps([runs, want[0], digest(want[1])]))
""", env=failwrite.env(), timeout=600)
    assert rc == 0, err[-3000:]
    runs, n, want = json.loads(out.split("RESULT", 1)[1])
    assert sum(raised for _, raised in runs) >= 3, runs
    paths = [path for path, _ in runs]
    attrs = run_peer("""
        import h5py
        result = []
        for path in args["paths"]:
            with h5py.File(path, "r") as f:
                result.append(sorted({"CLASS", "VERSION", "TITLE"} & set(f["n"].attrs)))
    """, paths=paths)
    assert attrs == [["CLASS", "TITLE", "VERSION"]] * len(paths), list(zip(runs, attrs))
    if kind == "array":
        assert [tuple(v) for v in peer_view(paths)] == [(n, want)] * len(runs)


def test_rows_rewritten_whole_chunks_at_a_time_are_stored_as_acknowledged(tmp_path):
    """A Blosc2 table's update of whole chunks: whatever write fails during it, what the call
    acknowledged is what the file holds once it is closed."""
    lines, _, files = sweep(tmp_path, "table modify_chunks", "blosc2", FIRST)
    check_files(files)


def test_a_failed_append_shows_the_old_extent_while_the_failure_lasts(tmp_path):
    """An append under a lasting failure, whose added rows cannot even be taken back: every
    object of the array shows it without them while the failure lasts, and the process then
    ends there (as if killed): the file holds the rows flushed before."""
    path = str(tmp_path / "e.h5")
    rc, out, err = run(_CHILD + f"""
path = {path!r}
f, n = case("bigchunk append", path, "none")
before = held(n)
arm(path, budget=0)
for attempt in range(2):
    try:
        act("bigchunk append", n)
        raise AssertionError("no error")
    except HDF5ExtError:
        pass
    assert held(n) == before
    assert held(EArray(f.root, "n")) == before
print("failures", disarm() > 0)
os._exit(0)
""", env=failwrite.env())
    assert rc == 0, err[-3000:]
    assert "failures True" in out
    n, rows = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f["n"]
            result = (d.shape[0], d[:, 0].tolist())
    """, path=path)
    assert (n, rows) == (500, [i * 1000 for i in range(500)])


def test_a_raw_chunk_write_that_fails_leaves_the_chunk_old_or_new(tmp_path):
    """A chunk written in place: after the failure it reads as before (never written: fill
    values) or as written, and the retry is stored."""
    path = str(tmp_path / "c.h5")
    rc, out, err = run(_CHILD + f"""
path = {path!r}
def c(*v):
    return np.array(v, dtype=np.uint64)
f = File(path, "w")
a = CArray(f.root, "n", IntAtom(4), (64, 20), chunkshape=(10, 5), filters=FILTERS["zlib"])
a[0:10, 0:5] = np.arange(50).reshape(10, 5)
f.flush()
mask, _, _ = a._g_chunk_info(c(0, 0))
raw = a._g_read_chunk(c(0, 0), None)
arm(path, at=1)
try:
    a._g_write_chunk(c(30, 0), raw, mask)
    raise AssertionError("no error")
except HDF5ExtError:
    pass
assert disarm() == 1
assert a[30:40, 0:5].tolist() in (np.zeros((10, 5)).tolist(), np.arange(50).reshape(10, 5).tolist())
a._g_write_chunk(c(30, 0), raw, mask)
close_after(f, True)
f = File(path, "r")
assert CArray(f.root, "n")[30:40, 0:5].tolist() == np.arange(50).reshape(10, 5).tolist()
f.close()
""", env=failwrite.env())
    assert rc == 0, err[-3000:]
    assert run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f["n"][30:40, 0:5].tolist()
    """, path=path) == np.arange(50).reshape(10, 5).tolist()


@pytest.mark.parametrize("index", list(INDEXES))
def test_a_raw_chunk_write_that_fails_leaves_the_chunk_old_or_new_under_every_chunk_index(tmp_path, index):
    """Over a stored chunk or where none is, in datasets that h5py made with each chunk index."""
    libver, shape, maxshape = INDEXES[index]
    path = str(tmp_path / "c.h5")
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w", libver=(args["libver"], "v110")) as f:
            d = f.create_dataset("c", args["shape"], "u1", chunks=(64, 64), maxshape=args["maxshape"],
                                 compression="gzip")
            d[0:64, 0:64] = np.arange(64 * 64).reshape(64, 64) % 251
    """, path=path, libver=libver, shape=shape, maxshape=maxshape)
    want = np.zeros(shape, np.uint8)
    want[0:64, 0:64] = np.arange(64 * 64).reshape(64, 64) % 251
    rc, out, err = run(_CHILD + f"""
path, shape, want = {path!r}, {shape!r}, np.array({want.tolist()!r}, np.uint8)
f = File(path, "a")
c = (CArray if {maxshape == shape!r} else EArray)(f.root, "c")
origin = np.zeros(2, np.uint64)
mask, _, _ = c._g_chunk_info(origin)
raw = c._g_read_chunk(origin, None)
last = np.array((shape[0] - 64, shape[1] - 64), np.uint64)
arm(path, at=1)
try:
    c._g_write_chunk(last, raw, mask)
    raise AssertionError("no error")
except HDF5ExtError:
    pass
assert disarm() == 1
written = want.copy()
written[-64:, -64:] = want[0:64, 0:64]
now = c[...]
assert (now == want).all() or (now == written).all()
c._g_write_chunk(last, raw, mask)
want = written
np.testing.assert_array_equal(c[...], want)
close_after(f, True)
print(json.dumps(want.tolist()))
""", env=failwrite.env())
    assert rc == 0, err[-3000:]
    want = json.loads(out.splitlines()[-1])
    assert run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f["c"][...].tolist()
    """, path=path) == want


@pytest.mark.parametrize("second", [False, True], ids=["close", "second object"])
@pytest.mark.parametrize("name", ["bigchunk append", "bigtable append"])
def test_rows_a_failed_append_could_not_take_back_are_gone_once_the_file_closes(tmp_path, name, second):
    """No retry: the close gives the node its extent back once the failure is lifted, or
    before it a second object of the node as it opens, which shows the node without them."""
    path = str(tmp_path / "n.h5")
    rc, out, err = run(_CHILD + f"""
path, name = {path!r}, {name!r}
f, n = case(name, path, "none")
before = held(n)
arm(path, budget=0)
try:
    act(name, n)
    raise AssertionError("no error")
except HDF5ExtError:
    pass
assert len(n) == before[0]
assert disarm() > 0
if {second!r}:
    g = File(path, "a")  # a table has one object per File
    again = held(type(n)(g.root, "n"))
    assert again == before, (again[0], before[0])
    assert held(n) == before
    close_after(g, True)
close_after(f, True)
f = File(path, "r")
again = held(type(n)(f.root, "n"))
assert again == before, (again[0], before[0])
f.close()
print("RESULT", json.dumps([[path, before[0], digest(before[1])]]))
""", env=failwrite.env())
    assert rc == 0, err[-3000:]
    check_files(json.loads(out.split("RESULT", 1)[1]))


# Budgets that let the append write some of its rows into the file, and no more.
@pytest.mark.parametrize("name, budget", [("bigchunk append", 2100000), ("bigtable append", 100000)])
def test_a_node_grown_after_a_failed_append_gets_fill_values_not_the_rows_left_behind(tmp_path, name, budget):
    path = str(tmp_path / "n.h5")
    rc, out, err = run(_CHILD + f"""
path, name = {path!r}, {name!r}
f, n = case(name, path, "none")
state, rows = held(n)
arm(path, budget={budget})
try:
    act(name, n)
    raise AssertionError("no error")
except HDF5ExtError:
    pass
disarm()
if isinstance(n, Table):
    n.maindim = 0  # the Python layer's, which this stand-in leaves out
n._g_truncate(state + 100)
now, grown = held(n)
assert now == state + 100 and grown[:state] == rows
assert all(r == (0, 0.0) if isinstance(n, Table) else not any(r) for r in grown[state:]), grown[state]
close_after(f, True)
""", env=failwrite.env())
    assert rc == 0, err[-3000:]


def test_a_second_table_object_keeps_what_the_other_appended_and_never_the_rows_it_left(tmp_path):
    """Two objects of one table, through two Files: closing one keeps the rows the other
    appended, and rows a failed append of one could not take back are given back before the
    other appends, which stores its rows right after the table's own."""
    path = str(tmp_path / "n.h5")
    rc, out, err = run(_CHILD + f"""
path = {path!r}
f, n = case("bigtable append", path, "none")
n.close()
f1, f2 = File(path, "a"), File(path, "a")
t1, t2 = Table(f1.root, "n"), Table(f2.root, "n")
t2.append(records(1000, 500))
t1.close()
assert t2.nrows == 1500
arm(path, budget=100000)
try:
    t2.append(records(1500, 150000))
    raise AssertionError("no error")
except HDF5ExtError:
    pass
disarm()
assert t2.nrows == 1500
g = File(path, "r")
assert Table(g.root, "n").nrows == 1500
close_after(g, True)
t1 = Table(f1.root, "n")
t1.append(records(1500, 100))
close_after(f2, True)
close_after(f1, True)
f = File(path, "r")
assert held(Table(f.root, "n")) == (1600, (records(0, 1000).tolist() + records(1000, 500).tolist()
                                          + records(1500, 100).tolist()))
f.close()
""", env=failwrite.env())
    assert rc == 0, err[-3000:]


# Two Files of one path; the disk is full while the first one's append waits in HDF5's cache,
# and a node of the second reads the table. The Files close in the order given.
SIDE_BY_SIDE = failwrite.PRELUDE + r"""
import json, os
import numpy as np
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table
from helpers_lib import H5F_OBJ_ALL, h5
from peers import run_peer

path, second, order = os.environ["AX_PATH"], os.environ["AX_SECOND"], os.environ["AX_ORDER"]
DT = np.dtype([("n", "i8"), ("x", "f8")])
rows = np.zeros(6000, DT)
rows["n"] = np.arange(6000)
with File(path, "w") as f:
    Table(f.root, "t", DT, chunkshape=1000).append(rows)
files = {"first": File(path, "a"), "second": File(path, second)}
arm(path, budget=0)
Table(files["first"].root, "t").append(rows)  # HDF5 holds it: nothing is written yet
said = {}
t = Table(files["second"].root, "t")
assert len(t.read()) == 12000
def close(name, obj):
    try:
        obj.close()
        said[name] = None
    except HDF5ExtError as e:
        said[name] = str(e)
close("node", t)
for name in order.split():
    close(name, files[name])
    assert not files[name].isopen
said["left open"] = h5.H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL)
disarm()
said["h5py"] = run_peer('''
    import h5py
    with h5py.File(args["path"], "r") as f:
        result = f["t"]["n"].tolist()
''', path=path) == list(range(6000))
File(path, "w").close()
print("RESULT", json.dumps(said))
"""


@pytest.mark.parametrize("order", ["first second", "second first"])
@pytest.mark.parametrize("second", ["r", "a"])
def test_files_of_one_path_close_all_they_opened_and_only_the_one_that_wrote_says_it_could_not(
        tmp_path, second, order):
    """Every close closes: once both Files are closed nothing of the file is open (h5py opens
    it, and it can be made anew), whichever closes first on the full disk. The node and the
    File that only read never say their data could not be written; the File whose append
    could not be written says so."""
    env = {"AX_PATH": str(tmp_path / "t.h5"), "AX_SECOND": second, "AX_ORDER": order, **failwrite.env()}
    rc, out, err = run(SIDE_BY_SIDE, env=env)
    assert rc == 0, err[-3000:]
    said = json.loads(out.split("RESULT", 1)[1])
    assert said["node"] is None and said["second"] is None
    assert "its data could not be written" in said["first"]
    assert (said["left open"], said["h5py"]) == (0, True)
