"""Writes that fail inside flushes, closes and index builds: no call reports success for
data that is not stored, a file that may have lost data says so at every later flush and at
its close, and a close that fails for good ends the process cleanly, every other file
keeping its data.

Writes are made to fail by the preload library of tests/failwrite.py (once at the k-th write,
or for good by a byte budget of 0) or by a file-size limit, kept until the process exits where
that matters. Each case runs in a fresh interpreter; what the calls acknowledged is compared
with what the file holds, read back through arborix and through h5py."""
import json
import os

import numpy as np
import pytest

import failwrite
from fresh import run
from peers import run_peer

# Run in the child. `attempt(call)` is "ok" or the message of the HDF5ExtError it raised;
# `limit(path)` caps the files of the process at that file's size (kept until exit).
_PRELUDE = failwrite.PRELUDE + """
import hashlib, json, os, resource, signal
import numpy as np
from arborix.array import CArray, EArray
from arborix.atom import FloatAtom, IntAtom
from arborix.exceptions import HDF5ExtError
from arborix.index import Index
from arborix.node import File
from arborix.table import Table
from arborix.vlarray import Filters, VLArray
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
def attempt(call):
    try:
        call()
        return "ok"
    except HDF5ExtError as e:
        return str(e)
def limit(path):
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path), resource.RLIM_INFINITY))
def digest(a):
    return hashlib.sha1(np.ascontiguousarray(a).tobytes()).hexdigest()
DT = np.dtype([("a", "i4"), ("b", "f8")])
"""

# Node kinds: what makes the node (`f` open for writing; the node is `n` afterwards), what
# writes generation g through `n`, and what reads the whole node back as one digest (`f` open).
# Generation 1 changes stored values and adds some, so that a flush writes chunks old and
# new, and metadata.
KINDS = {
    "b2nd": (
        "CArray(f.root, 'n', FloatAtom(8), (64, 50), chunkshape=(16, 25), filters=Filters(5, 'blosc2', 1))",
        "n[...] = np.arange(64 * 50.0).reshape(64, 50) * (g + 1)",
        "digest(CArray(f.root, 'n')[...])",
    ),
    "raw": (
        "CArray(f.root, 'n', IntAtom(4), (400, 64), chunkshape=(16, 64), filters=Filters(1, 'zlib'))",
        "n[...] = (np.arange(400 * 64) % 1000).reshape(400, 64) + g",
        "digest(CArray(f.root, 'n')[...])",
    ),
    "table": (
        "Table(f.root, 'n', DT, chunkshape=64)",
        "r = np.zeros(700, DT); r['a'] = np.arange(700) + g; r['b'] = g\n"
        "if g: n.modify_rows(0, 100, 1, r[:100])\n"
        "n.append(r)",
        "digest(Table(f.root, 'n').read())",
    ),
    "vlarray": (
        "VLArray(f.root, 'n', IntAtom(4), chunkshape=(8,))",
        "for i in range(40): n.append(np.arange(i * 7 % 300) + g)",
        "digest(np.concatenate([np.asarray(r, 'i4') for r in VLArray(f.root, 'n').read()]))",
    ),
    "groups": (
        "f.root.create_group('n')",
        "for i in range(30): n.create_group('g%d_%d' % (g, i))._v_attrs['v'] = np.arange(i + 50 * g)\n"
        "n._v_attrs['gen'] = np.int64(g)",
        "digest(np.array(sorted(f.root.open_group('n').list_children()[0]))) + "
        "str(int(f.root.open_group('n')._v_attrs['gen']))",
    ),
}

# The same digests through h5py (B2ND chunks decoded with python-blosc2: h5py has no Blosc2
# filter). `result` is None when h5py cannot open the file or read the node.
_PEER_READ = """
import hashlib, h5py, numpy as np
def digest(a):
    return hashlib.sha1(np.ascontiguousarray(a).tobytes()).hexdigest()
def read(f, kind):
    n = f["n"]
    if kind == "b2nd":
        import blosc2
        out = np.zeros(n.shape, n.dtype)
        for i in range(n.id.get_num_chunks()):
            info = n.id.get_chunk_info(i)
            raw = bytes(n.id.read_direct_chunk(info.chunk_offset)[1])
            block = blosc2.ndarray_from_cframe(raw)[...].view(n.dtype)  # the frame's items are bytes
            (r, c), (h, w) = info.chunk_offset, n.chunks
            out[r:r + h, c:c + w] = block[:out.shape[0] - r, :out.shape[1] - c]
        return digest(out)
    if kind == "vlarray":
        return digest(np.concatenate([np.asarray(r, "i4") for r in n[...]]))
    if kind == "groups":
        return digest(np.array(sorted(k for k in n if isinstance(n[k], h5py.Group)))) + str(int(n.attrs["gen"]))
    return digest(n[...])
result = {}
for path, kind in args["files"]:
    try:
        with h5py.File(path, "r") as f:
            result[path] = read(f, kind)
    except Exception:
        result[path] = None
"""


def child(code, **args):
    """(returncode, the JSON the child printed last, stderr) of code run with the preload
    library loaded."""
    head = _PRELUDE + "".join(f"{k} = {v!r}\n" for k, v in args.items())
    rc, out, err = run(head + code, env=failwrite.env(), timeout=300)
    lines = out.strip().splitlines()
    return rc, json.loads(lines[-1]) if rc == 0 and lines else None, err


def node_code(kind):
    """Defines make(f) (the node), write(n, g) and read(f) in the child."""
    make, write, read = KINDS[kind]
    return f"""
def make(f):
    return {make}
def write(n, g):
""" + "".join(f"    {line}\n" for line in write.splitlines()) + f"""
def read(f):
    return {read}
"""


@pytest.fixture(scope="module")
def digests(tmp_path_factory):
    """The digest of generation 1 of each kind, as a run without failures stores it."""
    base = str(tmp_path_factory.mktemp("expected"))
    out = {}
    for kind in KINDS:
        rc, got, err = child(node_code(kind) + """
f = File(path, "w")
n = make(f)
write(n, 0)
write(n, 1)
f.close()
with File(path, "r") as f:
    print(json.dumps(read(f)))
""", path=f"{base}/{kind}.h5")
        assert rc == 0, err
        out[kind] = got
    return out


def peer_digests(files):
    return run_peer(_PEER_READ, files=files)


# ---- flushes and closes whose k-th write fails once ------------------------------------------

SWEEP = range(1, 25)


# The drivers a file is written through: sec2 writes each block where it goes, core keeps the
# file in memory and writes it whole to its backing file at each flush and at the close.
DRIVERS = {"sec2": {}, "core": {"DRIVER": "H5FD_CORE"}}


@pytest.mark.parametrize("driver", list(DRIVERS))
@pytest.mark.parametrize("call", ["flush", "close"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_write_that_fails_once_in_a_flush_or_close_is_never_acknowledged_lost(tmp_path, kind, call,
                                                                               driver, digests):
    """The k-th write of a flush (then the flush again and the close) or of a close fails once,
    for each k of the first writes. Whatever each call answered, a call that returned normally
    left its data stored: a close that returned normally left the whole of generation 1 in
    the file, as arborix and h5py read it."""
    base = str(tmp_path / "f")
    rc, runs, err = child(node_code(kind) + """
runs = []
for k in sweep:
    path = "%s%d.h5" % (base, k)
    f = File(path, "w", **params)
    n = make(f)
    write(n, 0)
    f.flush()
    write(n, 1)
    arm(path, at=k)
    calls = [f.flush, f.flush, f.close] if call == "flush" else [f.close]
    said = [attempt(c) for c in calls]
    failed = disarm()
    try:
        with File(path, "r") as g:
            stored = read(g)
    except HDF5ExtError as e:
        stored = None
    runs.append([path, failed, said, stored])
print(json.dumps(runs))
""", base=base, sweep=list(SWEEP), call=call, params=DRIVERS[driver])
    assert rc == 0, err
    through_h5py = peer_digests([[path, kind] for path, *_ in runs])
    assert any(failed for _, failed, _, _ in runs), "no write failed: the sweep misses the call's writes"
    for path, failed, said, stored in runs:
        if said[-1] == "ok":  # the close acknowledged everything written
            assert stored == digests[kind], (path, said)
            assert through_h5py[path] == digests[kind], (path, said)
        if failed and said[-1] != "ok":
            # A close raises the failure of its own flush first: the core driver's, which the
            # close itself mends, is no loss.
            told = ("could not be written", "data may be lost")
            told += ("Problems flushing",) if driver == "core" else ()
            assert any(m in said[-1] for m in told), said


# Budgets spread over the bytes a close of each kind writes (some 40 KB for the array kinds).
CLOSE_BUDGETS = list(range(0, 3000, 500)) + list(range(3000, 80000, 2500))


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_close_says_its_data_could_not_be_written_only_when_the_file_lacks_it(tmp_path, kind, digests):
    """The writes of a close fail: once at its k-th write (each k), or for good past a byte
    budget. A close that returns normally stored the whole of generation 1, and one that
    raises left a file that lacks some of it (or that does not open): no close cries wolf.
    (Rows of variable length are left out of the budgets: a full disk that cuts short a
    write of a heap collection in place leaves a heap HDF5 1.10 loops on.)"""
    base = str(tmp_path / "c")
    budgets = [] if kind == "vlarray" else CLOSE_BUDGETS
    rc, runs, err = child(node_code(kind) + """
runs, reached = [], True
for mode, k in [("at", k) for k in range(1, 60)] + [("budget", b) for b in budgets]:
    if mode == "at" and not reached:
        continue  # past the writes of the close
    path = "%s-%s-%d.h5" % (base, mode, k)
    f = File(path, "w")
    n = make(f)
    write(n, 0)
    f.flush()
    write(n, 1)
    arm(path, **{mode: k})
    said = attempt(f.close)
    failed = disarm()
    try:
        with File(path, "r") as g:
            stored = read(g)
    except HDF5ExtError:
        stored = None
    runs.append([path, mode, failed, said, stored])
    reached = failed > 0
print(json.dumps(runs))
""", base=base, budgets=budgets)
    assert rc == 0, err
    assert sum(failed > 0 for _, mode, failed, _, _ in runs if mode == "at") >= 5, runs
    for path, mode, failed, said, stored in runs:
        if said == "ok":
            assert stored == digests[kind], (path, said)
        else:
            assert stored != digests[kind], (path, said)
            assert any(m in said for m in ("could not be written", "data may be lost")), (path, said)
    complete = [path for path, _, _, said, _ in runs if said == "ok"]
    assert set(peer_digests([[path, kind] for path in complete]).values()) <= {digests[kind]}


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_core_file_whose_flush_failed_is_whole_at_the_next_flush(tmp_path, kind, digests):
    """The core driver keeps the file in memory and writes it whole at each flush: a flush
    that finds the disk full raises, and the next one, with room again, writes all of it and
    reports no loss, nor does the close."""
    path = str(tmp_path / "c.h5")
    rc, said, err = child(node_code(kind) + """
f = File(path, "w", DRIVER="H5FD_CORE")
n = make(f)
write(n, 0)
f.flush()
write(n, 1)
arm(path, budget=0)
said = [attempt(f.flush)]
disarm()
said += [attempt(f.flush), attempt(f.close)]
with File(path, "r") as g:
    said.append(read(g))
print(json.dumps(said))
""", path=path)
    assert rc == 0, err
    assert said[0] != "ok" and said[1:] == ["ok", "ok", digests[kind]], said


# AddressSanitizer needs memory of its own to go on once an allocation fails.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="memory capped under a sanitizer")
def test_a_failed_write_that_memory_cannot_keep_is_reported(tmp_path):
    """A flush whose chunk of 64 MiB cannot be written, when there is no memory left to keep
    it for the next flush: the flush raises (no crash), and so does the close, the data lost."""
    path = str(tmp_path / "big.h5")
    rc, said, err = child("""
f = File(path, "w", CHUNK_CACHE_SIZE=100 << 20, CHUNK_CACHE_NELMTS=521)
CArray(f.root, "c", FloatAtom(8), (2048, 4096), chunkshape=(2048, 4096))[...] = 1.0
def mapped():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize"))
arm(path, budget=0)
resource.setrlimit(resource.RLIMIT_AS, (mapped() + (24 << 20), resource.RLIM_INFINITY))
said = [attempt(f.flush)]
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
disarm()
said.append(attempt(f.close))
print(json.dumps(said))
""", path=path)
    assert rc == 0, err
    assert said[0] != "ok" and "data may be lost" in said[1], said


# Appends whose evicted chunks fail to be written: the chunk cache holds two chunks, so an
# append writes out the chunks of the rows acknowledged before it (HDF5 drops a chunk whose
# write failed there, with data of calls that returned normally).
EVICTING = """
f = File(path, "w", CHUNK_CACHE_NELMTS=3, CHUNK_CACHE_SIZE=2 * 16 * 256 * 4)
e = EArray(f.root, "e", IntAtom(4), (0, 256), chunkshape=(16, 256))
e.append(np.zeros((5, 256), "i4")); f.flush()
acknowledged = [np.zeros((5, 256), "i4")]
for i in range(1, 7):
    if i == 4:
        arm(path, at=k)
    rows = np.full((40, 256), i, "i4")
    if attempt(lambda: e.append(rows)) == "ok":
        acknowledged.append(rows)
failed = disarm()
"""


def test_a_file_that_lost_acknowledged_data_says_so_at_every_later_flush_and_at_its_close(tmp_path):
    """Chunks written out by the eviction of later appends fail once: whatever HDF5 dropped,
    no later flush or close reports success unless every acknowledged row is stored, and
    once one says data may be lost, each later one does too."""
    base = str(tmp_path / "e")
    rc, runs, err = child("""
runs = []
for k in range(1, 13):
    path = "%s%d.h5" % (base, k)
""" + "".join("    " + line + "\n" for line in EVICTING.strip().splitlines()) + """
    said = [attempt(f.flush), attempt(f.flush), attempt(f.close)]
    with File(path, "r") as g:
        stored = EArray(g.root, "e")[...]
    want = np.concatenate(acknowledged)
    whole = stored.shape == want.shape and bool((stored == want).all())
    runs.append([path, failed, said, whole, digest(want)])
print(json.dumps(runs))
""", base=base)
    assert rc == 0, err
    assert any(failed for _, failed, *_ in runs)
    for path, failed, said, whole, _ in runs:
        if not whole:  # every call after the loss says so
            assert not any(s == "ok" for s in said), (path, said)
        for earlier, later in zip(said, said[1:]):
            assert "data may be lost" not in earlier or later != "ok", (path, said)
    # h5py reads every acknowledged row wherever the close said all was stored.
    acknowledged = {path: want for path, _, said, _, want in runs if said[-1] == "ok"}
    through_h5py = run_peer("""
        import hashlib, h5py, numpy as np
        result = {}
        for path in args["paths"]:
            with h5py.File(path, "r") as f:
                result[path] = hashlib.sha1(np.ascontiguousarray(f["e"][...]).tobytes()).hexdigest()
    """, paths=list(acknowledged))
    assert through_h5py == acknowledged


# ---- a close that fails for good, the failure kept until the process exits --------------------

# The other file: written and flushed, then overwritten in place and left open, unflushed.
OTHER = """
other = File(other_path, "w")
CArray(other.root, "o", IntAtom(4), (64, 16), chunkshape=(16, 16))[...] = 1
other.flush()
CArray(other.root, "o")[...] = 7
"""


@pytest.mark.parametrize("reopen", [False, True], ids=["", "reopened"])
@pytest.mark.parametrize("how", ["preload", "rlimit"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_close_that_fails_for_good_ends_the_process_cleanly(tmp_path, kind, how, reopen):
    """close() raises, and then the process exits with status 0 and prints nothing more;
    the other file open (unflushed) keeps its data; the path opened again reads what is on
    disk or raises HDF5ExtError, in this process and in the next."""
    path, other_path = str(tmp_path / "t.h5"), str(tmp_path / "other.h5")
    rc, said, err = child(node_code(kind) + OTHER + """
f = File(path, "w")
n = make(f)
write(n, 0)
# Room under the size limit for the other file's writes, made in place.
CArray(f.root, "pad", IntAtom(4), (16384,))[...] = 0
f.flush()
write(n, 1)
CArray(f.root, "more", IntAtom(4), (8192,))[...] = 5  # needs room beyond the limit
if how == "rlimit":
    limit(path)
else:
    arm(path, budget=0)
said = [attempt(f.close), attempt(f.close)]
if reopen:
    try:
        with File(path, "r") as g:
            read(g)
        said.append("read")
    except HDF5ExtError:
        said.append("refused")
print(json.dumps(said))
import sys
sys.stderr.write("--closed--\\n")
""", path=path, other_path=other_path, how=how, reopen=reopen)
    assert rc == 0, err
    assert err.endswith("--closed--\n"), err  # nothing printed at exit
    assert "could not be written" in said[0] and said[1] == "ok", said
    assert run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f["o"][...].tolist()
    """, path=other_path) == [[7] * 16] * 64
    rc, _, err = child(node_code(kind) + """
try:
    with File(path, "r") as g:
        read(g)
except HDF5ExtError:
    pass
print(json.dumps(0))
""", path=path)
    assert rc == 0, err


# ---- a file whose global heap a close tore ---------------------------------------------------

# Rows of variable length flushed, more appended, then a disk that fills part-way through the
# close: a write cut short overwrites part of a global heap collection already on disk (as on
# a copy-on-write file system, where overwrites take room too).
TORN = """
rows = [np.arange(i, i + 7 * i % 23, dtype="i4") for i in range(240)]
def torn(path, budget):
    f = File(path, "w", CHUNK_CACHE_SIZE=256)
    n = VLArray(f.root, "n", IntAtom(4), chunkshape=(16,))
    for r in rows[:200]:
        n.append(r)
    f.flush()
    for r in rows[200:]:
        n.append(r)
    arm(path, budget=budget)
    said = attempt(f.close)
    disarm()
    return said
def read_rows(path):
    try:
        with File(path, "r") as g:
            got = VLArray(g.root, "n").read()
    except HDF5ExtError as e:
        return str(e)
    return len(got) if all(np.array_equal(a, b) for a, b in zip(got, rows)) else "other values"
"""

# Collections damaged by hand: one object's header (the third) made to state a size HDF5's walk
# over the collection cannot take; with a first row of 8000 bytes, that header lies past the
# first 4096 bytes of the collection, which HDF5 reads apart from the rest.
DAMAGES = {
    "free space of no size": (0, 0, 0),
    "an object past the end": (3, 1 << 40, 0),
    "free space of no size, read second": (0, 0, 2000),
}


def read_with_a_timeout(code, **args):
    """The JSON a fresh child printed last; a child that runs a minute fails the test."""
    import subprocess
    head = _PRELUDE + TORN + "".join(f"{k} = {v!r}\n" for k, v in args.items())
    try:
        rc, out, err = run(head + code, env=failwrite.env(), timeout=60)
    except subprocess.TimeoutExpired:
        rc, err = None, "reading the file hung"
    assert rc == 0, err
    return json.loads(out.strip().splitlines()[-1])


def test_a_file_whose_close_tore_a_global_heap_collection_is_refused_never_read_for_ever(tmp_path):
    """Opened again in a fresh process, the file reads its rows (as flushed, or all of them)
    or raises HDF5ExtError saying which global heap collection is damaged: HDF5, which walks
    a collection by the sizes its objects state, never loops over it."""
    base = str(tmp_path / "v")
    budgets = list(range(0, 4000, 500))
    closed = read_with_a_timeout("""
print(json.dumps([torn("%s%d.h5" % (base, b), b) for b in budgets]))
""", base=base, budgets=budgets)
    assert all("could not be written" in c for c in closed[1:]), closed  # the disk filled in each close
    said = read_with_a_timeout("""
print(json.dumps([read_rows("%s%d.h5" % (base, b)) for b in budgets]))
""", base=base, budgets=budgets)
    damaged = [s for s in said if isinstance(s, str) and "global heap collection" in s]
    assert damaged, said  # the closes tore collections
    assert all(s in (200, 240) or s in damaged for s in said), said
    assert all("is damaged" in s and "not written whole" in s for s in damaged), damaged


@pytest.mark.parametrize("damage", list(DAMAGES))
def test_a_global_heap_collection_whose_objects_cannot_be_walked_is_refused(tmp_path, damage):
    index, size, first = DAMAGES[damage]
    path = str(tmp_path / "v.h5")
    said = read_with_a_timeout("""
import struct
if first:
    rows[0] = np.arange(first, dtype="i4")
with File(path, "w") as f:
    n = VLArray(f.root, "n", IntAtom(4))
    for r in rows[:20]:
        n.append(r)
assert read_rows(path) == 20
with open(path, "r+b") as fh:
    data = fh.read()
    at = data.index(b"GCOL") + 16
    for _ in range(2):  # to the third object
        at += 16 + (struct.unpack_from("<Q", data, at + 8)[0] + 7) // 8 * 8
    fh.seek(at)
    fh.write(struct.pack("<HHIQ", index, 0, 0, size))
print(json.dumps([read_rows(path), read_rows(path)]))
""", path=path, index=index, size=size, first=first)
    assert all("global heap collection" in s and "is damaged" in s for s in said), said


# ---- index builds ----------------------------------------------------------------------------

# Values whose sorted arrays outgrow the chunk cache, so that a build writes chunks out
# while it writes its arrays, not only when it closes them.
INDEX = """
values = np.random.default_rng(5).permutation(300000).astype("i8")
want = np.flatnonzero((values >= 100) & (values <= 300)).tolist()
def build(f):
    return Index(f.root, "idx", values, 4096, 512)
def found(f):
    return Index(f.root, "idx").search(100, 300).tolist()
"""


def test_a_failed_index_build_leaves_nothing_that_opens_as_the_index(tmp_path):
    """A build that cannot write (a full disk) raises and leaves no index under its name;
    once there is room again the same build stores the right index, which reads back after
    the file is closed, through arborix and h5py."""
    path = str(tmp_path / "t.h5")
    rc, said, err = child(INDEX + """
f = File(path, "w")
f.root.create_group("other")
f.flush()
arm(path, budget=0)
first = attempt(lambda: build(f))
absent = f.root.kind_of("idx") == "NoSuchNode" and attempt(lambda: found(f)) != "ok"
disarm()
retry = attempt(lambda: build(f))
now = found(f) == want
attempt(f.close)
with File(path, "r") as g:
    stored = found(g) == want
print(json.dumps([first, absent, retry, now, stored]))
""", path=path)
    assert rc == 0, err
    first, absent, retry, now, stored = said
    assert first != "ok" and absent, said
    assert retry == "ok" and now and stored, said
    names = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = sorted(f), sorted(f["idx"])
    """, path=path)
    assert names[0] == ["idx", "other"]
    assert set(names[1]) >= {"sorted", "indices", "bounds", "ranges"}


def test_an_index_build_whose_kth_write_fails_answers_right_or_is_absent(tmp_path):
    """The k-th write of a build fails once, for each k of its first writes: the build either
    succeeds and answers right, or raises and leaves no index; a retry then builds it right,
    and the index read back after the close answers right."""
    base = str(tmp_path / "i")
    rc, runs, err = child(INDEX + """
runs = []
for k in range(1, 40, 3):
    path = "%s%d.h5" % (base, k)
    f = File(path, "w")
    f.flush()
    arm(path, at=k)
    first = attempt(lambda: build(f))
    failed = disarm()
    right = found(f) == want if first == "ok" else f.root.kind_of("idx") == "NoSuchNode"
    retry = "ok" if first == "ok" else attempt(lambda: build(f))
    attempt(f.close)
    with File(path, "r") as g:
        stored = found(g) == want
    runs.append([k, failed, first, right, retry, stored])
print(json.dumps(runs))
""", base=base)
    assert rc == 0, err
    assert any(failed for _, failed, *_ in runs)
    assert any(first != "ok" for _, _, first, *_ in runs), "no build failed"
    for run_ in runs:
        k, failed, first, right, retry, stored = run_
        assert right and retry == "ok" and stored, run_


def test_an_index_build_removes_only_what_a_build_left_under_its_working_name(tmp_path):
    """A build works under a name of its own beside the index's. What a build killed part
    way left there (its file flushed) is removed by the next build, which answers right; a
    node of the user's that has that name is refused, not removed, and keeps its data."""
    path = str(tmp_path / "t.h5")
    rc, _, err = child(INDEX + """
import arborix.index as ix
class Killed(ix.LastRowArray):
    def __init__(self, *a, **k):
        f.flush()
        os._exit(0)
ix.LastRowArray = Killed
f = File(path, "w")
build(f)
""", path=path)
    assert rc == 0, err
    rc, said, err = child(INDEX + """
f = File(path, "a")
left = [f.root.kind_of("idx"), f.root.kind_of("idx.incomplete")]
build(f)
said = [left, found(f) == want, f.root.kind_of("idx.incomplete")]
g = f.root.create_group("x.incomplete")
CArray(g, "precious", IntAtom(4), (10,))[...] = 42
said.append(attempt(lambda: Index(f.root, "x", values, 4096, 512)))
f.close()
with File(path, "r") as f:
    there = f.root.kind_of("x.incomplete") == "Group"
    kept = CArray(f.root.open_group("x.incomplete"), "precious")[...].tolist() if there else None
    said.append([f.root.kind_of("x"), kept])
print(json.dumps(said))
""", path=path)
    assert rc == 0, err
    left, right, gone, refused, kept = said
    assert left == ["NoSuchNode", "Group"] and right and gone == "NoSuchNode", said
    assert "x.incomplete" in refused and kept == ["NoSuchNode", [42] * 10], said


# ---- other HDF5 users of the process --------------------------------------------------------

def test_files_opened_by_other_hdf5_users_of_the_process_keep_hdf5s_own_driver(tmp_path):
    """The package's driver is its own: after the package opened files, HDF5's default
    access list still names the sec2 driver, a file another user opens through the same
    library is sec2's, and a write that fails in that file fails as HDF5 makes it fail."""
    path, theirs = str(tmp_path / "ours.h5"), str(tmp_path / "theirs.h5")
    rc, said, err = child("""
import ctypes
import h5lib
lib = h5lib.lib
for name, res, argtypes in [("H5Fcreate", ctypes.c_int64, [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int64, ctypes.c_int64]),
                            ("H5Fget_access_plist", ctypes.c_int64, [ctypes.c_int64]),
                            ("H5Pget_driver", ctypes.c_int64, [ctypes.c_int64]),
                            ("H5Gcreate2", ctypes.c_int64, [ctypes.c_int64, ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64]),
                            ("H5Gclose", ctypes.c_int, [ctypes.c_int64]),
                            ("H5Fflush", ctypes.c_int, [ctypes.c_int64, ctypes.c_int]),
                            ("H5Fclose", ctypes.c_int, [ctypes.c_int64]),
                            ("H5FD_sec2_init", ctypes.c_int64, [])]:
    getattr(lib, name).restype, getattr(lib, name).argtypes = res, argtypes
ours = File(path, "w")
CArray(ours.root, "c", IntAtom(4), (8,))[...] = 1
sec2 = lib.H5FD_sec2_init()
fid = lib.H5Fcreate(theirs.encode(), 2, 0, 0)
plist = lib.H5Fget_access_plist(fid)
theirs_driver = lib.H5Pget_driver(plist)
for i in range(50):
    lib.H5Gclose(lib.H5Gcreate2(fid, b"g%d" % i, 0, 0, 0))
arm(theirs, budget=0)
flushed = lib.H5Fflush(fid, 0)
disarm()
ours.close()
print(json.dumps([theirs_driver == sec2, flushed]), flush=True)
os._exit(0)  # HDF5 1.10 would fail to close their file at exit, a fault of its own
""", path=path, theirs=theirs)
    assert rc == 0, err
    assert said == [True, -1]
