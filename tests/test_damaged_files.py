"""Files whose stored descriptions are odd, hostile or damaged: attribute values of every type
and shape, element types the type mapping walks (nested records, large enumerations, arrays of
high rank, opaque and bit-field sizes), dataspaces of rank 32, zero or huge extents, filter
pipelines with too few, too many or out-of-range values, index groups whose arrays disagree,
links to nowhere, to odd files and in loops, sizes and extents overwritten in place, and a
seeded sweep of truncated files and flipped bytes.

Each file is walked in its own interpreter (tests/walker.py): every node opened as every kind
of node the package has, every attribute read, every leaf read in whole, in part, by
coordinates and row by row. A walk must end (no crash, no hang), and every step must either
succeed or raise one of the exceptions the package documents for a file it cannot read. Run
under tools/asan.sh the walks also report any bad memory access."""
import os
import random
import re
import shutil

import numpy as np
import pytest

from fresh import run
from peers import run_peer

HERE = os.path.dirname(os.path.abspath(__file__))

# What a step may end in: a value, or an exception that says the file cannot be read so.
ALLOWED = {"ok", "HDF5ExtError", "ValueError", "UnicodeDecodeError", "TypeError", "IndexError", "KeyError",
           "FileNotFoundError", "IsADirectoryError", "NotImplementedError"}

# Datasets of the base file copied under hostile pipelines of their filter.
FILTERED = ["/g/carr", "/g/carr1", "/earr", "/earr2", "/tab", "/vl"]

_LINE = re.compile(r"^(.*) (\S+(?: [^:]*)?): (\w+)(?: #(\w+))?$")


def _make_base(path):
    """A file of every kind of node, made by the package: arrays and tables under each filter,
    arrays of variable-length rows, an index, links."""
    from arborix.array import Array, CArray, EArray, Filters
    from arborix.atom import FloatAtom, IntAtom, StringAtom
    from arborix.index import Index
    from arborix.link import ExternalLink, File, SoftLink
    from arborix.table import Table
    from arborix.vlarray import VLArray

    dt = np.dtype([("a", "i4"), ("b", "f8"), ("c", "S3"), ("n", [("x", "i2"), ("y", "u1")])])
    rows = np.zeros(40, dt)
    rows["a"] = np.arange(40)
    rows["b"] = np.arange(40) * 0.5
    with File(path, "w") as f:
        f.root._v_attrs["ARBORDEX_FORMAT_VERSION"] = np.bytes_(b"2.1")
        f.root._v_attrs["note"] = np.str_("hello")
        f.root._v_attrs["nums"] = np.arange(4.0)
        g = f.root.create_group("g")
        g._v_attrs["rec"] = np.array((1, 2.5), dtype=[("i", "i4"), ("f", "f8")])[()]
        Array(g, "arr", np.arange(12, dtype="i8").reshape(3, 4))
        CArray(g, "carr", FloatAtom(8), (20, 6), chunkshape=(8, 3),
               filters=Filters(5, "blosc2", 1))[...] = np.arange(120.0).reshape(20, 6)
        CArray(g, "carr1", IntAtom(4), (50,), chunkshape=(16,), filters=Filters(5, "blosc", 1))[...] = np.arange(50)
        EArray(f.root, "earr", StringAtom(4), (0, 2), filters=Filters(3, "lzo", 0)).append(
            np.array([[b"ab", b"cd"]] * 10))
        EArray(f.root, "earr2", IntAtom(2), (0,), filters=Filters(3, "bzip2", 0)).append(np.arange(30, dtype="i2"))
        Table(f.root, "tab", dt, filters=Filters(5, "blosc2", 1), chunkshape=8, obj=rows)
        Table(f.root, "tab1", dt, filters=Filters(5, "zlib", 0, True), chunkshape=8, obj=rows)
        v = VLArray(f.root, "vl", IntAtom(4), filters=Filters(1, "blosc", 1))
        for i in range(5):
            v.append(np.arange(i))
        v.close()
        Index(f.root, "idx", np.arange(100, 0, -1).astype("f8"), 32, 8).close()
        SoftLink(f.root, "soft", "/g/arr")
        SoftLink(f.root, "dangling", "/nowhere")
        ExternalLink(f.root, "ext", "missing.h5:/x")


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """{case: path} of every hostile file, "base" included."""
    d = tmp_path_factory.mktemp("hostile")
    base = str(d / "base.h5")
    _make_base(base)
    with open(os.path.join(HERE, "hostile_h5.py")) as fh:
        code = fh.read() + "\nresult = make(args)\n"
    files = run_peer(code, dir=str(d), base=base, filtered=FILTERED)
    files["base"] = base
    return files


def walk(paths, write=False):
    """The outcome lines of walks over the files, each file after the other in one fresh
    interpreter; fails, naming the file and step last reached, when the interpreter does not
    end normally."""
    code = f"import walker\nfor p in {list(paths)!r}:\n    walker.walk(p, {write!r})\n"
    rc, out, err = run(code, timeout=300)
    done = out.count("walk done")
    if rc != 0 or done != len(paths):
        tail = "\n".join(out.splitlines()[-5:])
        raise AssertionError(f"the walk over {paths[min(done, len(paths) - 1)]} ended with status {rc} "
                             f"after:\n{tail}\n{err[-3000:]}")
    return [line for line in out.splitlines() if line != "walk done"]


def outcomes(lines):
    """(where, step, outcome, digest or None) of each step."""
    out = []
    for line in lines:
        m = _LINE.match(line)
        assert m, line
        out.append(m.groups())
    return out


def assert_clear(lines):
    bad = [line for line in lines if outcomes([line])[0][2] not in ALLOWED]
    assert not bad, "steps that ended in no documented way:\n" + "\n".join(bad[:20])


def _cases(made, prefix):
    return [made[k] for k in sorted(made) if k.startswith(prefix)]


WALKS = ["base", "attrs", "types", "shapes", "links", "index", *("filters " + n for n in FILTERED),
         *("surgery " + k for k in ("str_", "astr_", "field_", "rec_", "space_dim", "space_rank", "space_k_",
                                    "space_max", "arrt_"))]


@pytest.mark.parametrize("case", WALKS)
def test_walk(made, case):
    paths = _cases(made, case) if case.startswith("surgery") else [made[case]]
    assert paths
    assert_clear(walk(paths))


@pytest.mark.parametrize("size", ["64K", "1M"])
@pytest.mark.parametrize("cache", [1 << 20, 8 << 20])
def test_a_record_type_grown_in_the_file_is_not_read_past_its_chunks(made, size, cache):
    """A chunked table whose record type was overwritten with a larger size: HDF5 1.10 would
    copy chunks of the larger records out of the smaller chunks stored, past their memory,
    whether its chunk cache holds a chunk (a crash) or not. Its reads are refused."""
    rc, out, err = run(f"""
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table
with File({made["surgery rec_size" + size]!r}, "r", CHUNK_CACHE_SIZE={cache}) as f:
    t = Table(f.root, "tab")
    for read in (lambda: t.read(), lambda: t.read(2, 9), lambda: t.read_coordinates([1, 7])):
        try:
            read()
            print("read")
        except HDF5ExtError as e:
            print(e)
""")
    assert (rc, err) == (0, "")
    assert out.splitlines() == ["Problems reading records."] * 3


# (The chunks of /vl point into the base file's heap, so its copies hold no readable rows.)
@pytest.mark.parametrize("name", [n for n in FILTERED if n != "/vl"])
def test_hostile_pipeline_serves_the_stored_data_or_fails(made, name):
    """Every copy holds the same chunks: each read either gives what the sound pipeline gives or
    fails."""
    steps = outcomes(walk([made["filters " + name]]))
    orig = {step: digest for where, step, _, digest in steps if where == "/orig" and digest}
    assert orig
    wrong = [f"{where} {step}" for where, step, outcome, digest in steps
             if outcome == "ok" and digest and step in orig and digest != orig[step]]
    assert not wrong, wrong


@pytest.mark.parametrize("name", FILTERED)
def test_hostile_pipeline_writes(made, name, tmp_path):
    """Writes, appends and flushes through every hostile pipeline, then a read of the whole file
    again: nothing crashes, every step ends in a documented way. (A pipeline that gives an
    item size of 0 made Blosc and Blosc2 divide by it.)"""
    path = str(tmp_path / "w.h5")
    shutil.copy(made["filters " + name], path)
    lines = walk([path], write=True)
    assert_clear(lines)
    writes = [o for o in outcomes(lines) if o[1] in ("Array.write", "Table.append", "VLArray.append")]
    assert any(o[2] == "ok" for o in writes)
    assert_clear(walk([path]))


def _sweep(base, tmp_path, seed=2026, cuts=12, flips=60, span=8192):
    """Copies of the base file cut short at `cuts` places and with one of its first `span`
    bytes changed in each of `flips` copies."""
    with open(base, "rb") as fh:
        data = fh.read()
    rng = random.Random(seed)
    paths = []
    for n in sorted({0, 8, 96, *(rng.randrange(len(data)) for _ in range(cuts - 3))}):
        paths.append(str(tmp_path / f"cut{n}.h5"))
        with open(paths[-1], "wb") as fh:
            fh.write(data[:n])
    for i in range(flips):
        b = bytearray(data)
        at = rng.randrange(min(span, len(b)))
        b[at] = rng.choice([0, 0xFF, b[at] ^ (1 << rng.randrange(8)), rng.randrange(256)])
        paths.append(str(tmp_path / f"flip{i}_{at}.h5"))
        with open(paths[-1], "wb") as fh:
            fh.write(bytes(b))
    return paths


def test_truncated_and_flipped(made, tmp_path):
    paths = _sweep(made["base"], tmp_path)
    assert_clear(walk(paths))
