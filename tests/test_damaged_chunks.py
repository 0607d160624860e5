"""Stored chunks damaged in the file, read back through every read path of arrays and tables:
each read either gives the stored data or raises HDF5ExtError, and nothing crashes (run under
tools/asan.sh, nothing is reported either). Damage to a size, a length, a flag or the frame's
index is always caught; damage inside compressed bytes, which carry no checksum, may go
unnoticed and is only required not to crash."""
import numpy as np
import pytest

from arborix.array import CArray, Filters
from arborix.atom import FloatAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table

A2 = (np.arange(40 * 30, dtype="f8").reshape(40, 30) // 7) * 0.25
A1 = A2.reshape(-1)[:500].copy()
DT = np.dtype([("a", "i4"), ("b", "f8"), ("c", "S3")])
ROWS = np.zeros(100, DT)
ROWS["a"] = np.arange(100)
ROWS["b"] = np.arange(100) * 0.5
ROWS["c"] = [b"x%d" % (i % 10) for i in range(100)]

# name: (kind, complib, shuffle, fletcher32)
DATASETS = {
    "b2nd": ("a2", "blosc2", 1, False),           # B2ND frames
    "b2nd_lz4": ("a2", "blosc2:lz4", 2, False),
    "frame": ("a1", "blosc2:zstd", 1, False),     # plain Blosc2 frames
    "table2": ("t", "blosc2", 1, False),
    "blosc": ("a2", "blosc:blosclz", 1, False),
    "blosc_zstd": ("a1", "blosc:zstd", 2, False),
    "table1": ("t", "blosc:lz4", 1, False),
    # With a checksum every damage is caught.
    "zlib_sum": ("a2", "zlib", 1, True),
    "blosc2_sum": ("a1", "blosc2", 1, True),
    "table_sum": ("t", "blosc", 1, True),
}


def _make(path):
    with File(path, "w") as f:
        for name, (kind, lib, shuffle, fletcher32) in DATASETS.items():
            filters = Filters(5, lib, shuffle, fletcher32)
            if kind == "t":
                Table(f.root, name, DT, filters=filters, chunkshape=16, obj=ROWS)
                continue
            data = A2 if kind == "a2" else A1
            chunk = (16, 12) if kind == "a2" else (128,)
            CArray(f.root, name, FloatAtom(8), data.shape, chunkshape=chunk, filters=filters)[...] = data


def _origin(leaf):
    return np.zeros(len(leaf.shape), np.uint64)


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """The file and the first chunk of each dataset, as stored: {name: (mask, raw)}."""
    path = str(tmp_path_factory.mktemp("damaged") / "chunks.h5")
    _make(path)
    raws = {}
    with File(path, "r") as f:
        for name in DATASETS:
            leaf = f.root.open_leaf(name)
            raws[name] = (leaf._g_chunk_info(_origin(leaf))[0], leaf._g_read_chunk(_origin(leaf), None).tobytes())
            assert raws[name][0] == 0
    return path, raws


def _put(path, name, raw):
    with File(path, "r+") as f:
        leaf = f.root.open_leaf(name)
        leaf._g_write_chunk(_origin(leaf), np.frombuffer(raw, np.uint8).copy(), 0)


def _array_reads(a, data, monkeypatch):
    for env in ("0", "1"):  # the direct B2ND path, then HDF5's pipeline only
        monkeypatch.setenv("BLOSC2_FILTER", env)
        yield f"all{env}", lambda: a[...], data
        if data.ndim == 2:
            yield f"window{env}", lambda: a[3:21, 5:29], data[3:21, 5:29]
        else:
            yield f"window{env}", lambda: a[100:300], data[100:300]
    yield "read", lambda: a.read(), data
    yield "step", lambda: a.read(0, None, 3), data[::3]
    coords = np.array([[0] * data.ndim, [5] * data.ndim, [s - 1 for s in data.shape]])
    yield "coords", lambda: a.read_coordinates(coords), data[tuple(coords.T)]


def _table_reads(t, monkeypatch):
    for env in ("0", "1"):  # the direct Blosc2 chunk path, then HDF5's pipeline only
        monkeypatch.setenv("BLOSC2_FILTER", env)
        t._forget_chunks()
        yield f"read{env}", lambda: t.read(), ROWS
        yield f"part{env}", lambda: t.read(5, 40), ROWS[5:40]
        yield f"iter{env}", lambda: np.array([r["a"] for r in t.iterrows()]), ROWS["a"]
        yield f"where{env}", lambda: np.array([r["b"] for r in t.where(lambda a: a % 3 == 0, ["a"])]), \
            ROWS["b"][ROWS["a"] % 3 == 0]
        yield f"chunkmap{env}", lambda: np.array([r["a"] for r in t.where(lambda b: b > 10, ["b"],
                                                                           chunkmap=np.ones(7, np.bool_))]), \
            ROWS["a"][ROWS["b"] > 10]
    yield "coords", lambda: t.read_coordinates([0, 17, 99, 50]), ROWS[[0, 17, 99, 50]]


def _outcomes(path, name, monkeypatch):
    """{read path: "ok", "error" or "wrong"} of every read of the dataset."""
    out = {}
    with File(path, "r") as f:
        kind = DATASETS[name][0]
        node = Table(f.root, name) if kind == "t" else CArray(f.root, name)
        reads = _table_reads(node, monkeypatch) if kind == "t" else \
            _array_reads(node, A2 if kind == "a2" else A1, monkeypatch)
        for what, read, expected in reads:
            try:
                got = read()
            except HDF5ExtError:
                out[what] = "error"
            else:
                out[what] = "ok" if got.shape == expected.shape and np.array_equal(got, expected) else "wrong"
        node.close()
    return out


def _frame_chunk(raw):
    """Offset of the data chunk of a Blosc2 frame, and its length."""
    at = int.from_bytes(raw[11:15], "big")
    return at, int.from_bytes(raw[at + 12:at + 16], "little")


def _patch(raw, what):
    b = bytearray(raw)
    blosc2 = raw[1:9] == b"\xa8b2frame"
    at, cbytes = _frame_chunk(raw) if blosc2 else (0, len(raw))
    if what == "typesize":
        b[at + 3] = 4                      # the chunk's items said to be 4 bytes wide
    elif what == "memcpyed":
        b[at + 2] |= 0x2                   # a plain copy, of the chunk's full length
    elif what == "dictionary":
        b[at + 31] |= 0x1                  # compressed with a codec dictionary
    elif what == "instrumented":
        b[at + 31] |= 0x80                 # an instrumented codec
    elif what == "nbytes":
        b[at + 4:at + 8] = bytes(4)        # nothing to decode
    elif what == "index":
        b[at + cbytes + 32 + 7] = 0xff     # the index names a chunk of one repeated value
    return bytes(b)


BLOSC2_PATCHES = ["typesize", "memcpyed", "dictionary", "instrumented", "nbytes", "index"]


@pytest.mark.parametrize("name, what", [
    (n, w) for n in ("b2nd", "b2nd_lz4", "frame", "table2") for w in BLOSC2_PATCHES
] + [(n, "typesize") for n in ("blosc", "blosc_zstd", "table1")])
def test_damaged_header_fails_every_read(stored, monkeypatch, name, what):
    path, raws = stored
    mask, raw = raws[name]
    try:
        _put(path, name, _patch(raw, what))
        got = _outcomes(path, name, monkeypatch)
    finally:
        _put(path, name, raw)
    # A reader that never looks at the damaged part (the direct path reads no frame index)
    # may still give the stored data; none gives other data.
    assert "wrong" not in got.values() and "error" in got.values(), got
    assert set(_outcomes(path, name, monkeypatch).values()) == {"ok"}


def _damaged(raw, rng):
    """Seeded damage of a stored chunk: cuts and extensions (always caught), overwritten bytes
    of its headers and random bytes anywhere (which must not crash)."""
    n = len(raw)
    cases = {f"cut{k}": (raw[:k], True) for k in sorted({1, 3, 8, 16, 31, 33, 90, n // 2, n - 1}) if 0 < k < n}
    cases["longer"] = (raw + bytes(16), True)
    cases["zeros"] = (bytes(n), True)
    for k, pos in enumerate(rng.choice(min(n, 200), 24, replace=False)):
        b = bytearray(raw)
        b[pos] = int(rng.integers(0, 256))
        cases[f"set{pos}"] = (bytes(b), False)
    return cases


@pytest.mark.parametrize("name", list(DATASETS))
def test_seeded_damage_never_crashes(stored, monkeypatch, name):
    path, raws = stored
    _, raw = raws[name]
    rng = np.random.default_rng(sum(name.encode()))
    checksum = DATASETS[name][3]
    try:
        for case, (bad, caught) in _damaged(raw, rng).items():
            if checksum and len(bad) < 4:
                continue  # HDF5's own checksum filter reads before a chunk shorter than its checksum
            _put(path, name, bad)
            got = _outcomes(path, name, monkeypatch)
            if caught or checksum:
                assert "wrong" not in got.values() and "error" in got.values(), (case, got)
    finally:
        _put(path, name, raw)


@pytest.mark.parametrize("mode", ["r", "r+"])
def test_a_damaged_chunk_index_fails_reads_not_closes(tmp_path, mode):
    """A chunk index that cannot be read holds nothing back from the file: the dataset and
    the file close."""
    path = tmp_path / "index.h5"
    with File(str(path), "w") as f:
        CArray(f.root, "a", FloatAtom(8), A1.shape, chunkshape=(4,))[...] = A1
    raw = bytearray(path.read_bytes())
    at = raw.find(b"TREE\x01")  # the nodes of the chunk index
    while at >= 0:
        raw[at:at + 4] = b"XXXX"
        at = raw.find(b"TREE\x01", at + 1)
    path.write_bytes(bytes(raw))
    f = File(str(path), mode)
    a = CArray(f.root, "a")
    with pytest.raises(HDF5ExtError):
        a[...]
    a.close()
    assert not a._v_isopen
    f.close()
    assert not f.isopen
