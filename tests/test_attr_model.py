"""Attributes against a plain model: random sequences of writes, reads, removals and listings
on groups and datasets, with values of many kinds. After every step the node must agree with
the model; after a reopen too; and h5py (in a subprocess) must read the same values at the
end of each sequence.

The model says what a value becomes: NumPy numbers, byte strings and records are stored
natively and come back in the host's byte order; a 0-d unicode array or numpy.str_ comes back
as a numpy.str_; everything else (Python numbers and strings of any size, containers, None,
unicode arrays of rank 1 or more, object and time arrays) is stored as its protocol-0 pickle
and comes back as those bytes, never unpickled."""
import os
import pickle

import numpy as np
import pytest

from arborix.array import Array
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from peers import run_peer

# More sequences for a longer search: ATTR_MODEL_SEEDS=300 python3 -m pytest ...
SEEDS = int(os.environ.get("ATTR_MODEL_SEEDS", "12"))

# ---- values -------------------------------------------------------------------------------

NUMERIC = ["?", "i1", "u1"] + [o + c for c in ("i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8",
                                                 "g", "c8", "c16", "G") for o in "<>"]
SPECIAL_FLOATS = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e-300, -2.5]
TEXTS = ["", "a", "héllo wörld", "日本語", "a\0b", "\0", "x" * 60, "tab\tnew\nline"]
BYTES = [b"", b"a", b"a\0b", b"\0\0x", b"\xff\xfe", b"y" * 200]
RECORDS = [
    np.dtype([("a", "<i4"), ("b", ">f8")]),
    np.dtype([("n", [("x", ">i2"), ("y", "<u2")]), ("f", "f4")]),
    np.dtype([("s", "S5"), ("v", "<i8", (2, 3)), ("c", ">c16")]),
    np.dtype([("b", "?"), ("h", ">f2")]),
    np.dtype([("a", "i1"), ("b", ">f8"), ("c", "u2")], align=True),  # padded
    np.dtype({"names": ["a", "b"], "formats": ["<i4", ">i2"], "offsets": [6, 0], "itemsize": 16}),
]


def numbers(rng, dtype, shape):
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, size=shape).astype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype.newbyteorder("="))\
            .astype(dtype)
    n = int(np.prod(shape))
    pool = np.array(SPECIAL_FLOATS + list(rng.normal(scale=1e6, size=4)))
    flat = rng.choice(pool, size=n)
    with np.errstate(over="ignore", invalid="ignore"):
        if dtype.kind == "c":
            flat = flat + 1j * rng.choice(pool, size=n)
        return flat.astype(dtype).reshape(shape)


def records(rng, dtype, shape):
    out = np.zeros(shape, dtype)
    for name in dtype.names:
        sub = dtype.fields[name][0]
        if sub.names:
            out[name] = records(rng, sub, shape)
        elif sub.kind == "S":
            out[name] = rng.choice(np.array(BYTES, dtype=sub.base), size=shape + sub.shape)
        else:
            out[name] = numbers(rng, sub.base, shape + sub.shape)
    return out


def random_shape(rng):
    return tuple(int(d) for d in rng.choice([0, 1, 2, 3], size=rng.integers(1, 4)))


def python_value(rng):
    return [
        lambda: int(rng.choice([0, -1, 2**63 - 1, 2**63, 2**64, -2**70, 10**40])),
        lambda: float(rng.choice(SPECIAL_FLOATS)),
        lambda: complex(rng.choice(SPECIAL_FLOATS), -1.5),
        lambda: bool(rng.integers(2)),
        lambda: TEXTS[rng.integers(len(TEXTS))],
        lambda: BYTES[rng.integers(len(BYTES))],
        lambda: None,
        lambda: [1, "two", 3.0, None],
        lambda: {"k": (1, 2), "t": "ü"},
    ][rng.integers(9)]()


def numpy_value(rng):
    kind = rng.integers(9)
    dtype = NUMERIC[rng.integers(len(NUMERIC))]
    if kind == 0:  # NumPy scalar
        return numbers(rng, dtype, ())[()]
    if kind == 1:  # array of rank 0 to 3, empty ones included
        shape = () if rng.integers(4) == 0 else random_shape(rng)
        return numbers(rng, dtype, shape)
    if kind == 2:
        return np.str_(TEXTS[rng.integers(len(TEXTS))])
    if kind == 3:
        return np.bytes_(BYTES[rng.integers(len(BYTES))])
    if kind == 4:  # fixed strings of any rank
        shape = () if rng.integers(3) == 0 else random_shape(rng)
        return rng.choice(np.array(BYTES[1:]), size=shape)
    if kind == 5:  # unicode arrays: rank 0 is text, any other rank is pickled
        shape = () if rng.integers(2) == 0 else random_shape(rng)
        return rng.choice(np.array(TEXTS), size=shape)
    if kind == 6:  # records: arrays and scalars
        dt = RECORDS[rng.integers(len(RECORDS))]
        shape = () if rng.integers(3) == 0 else random_shape(rng)
        arr = records(rng, dt, shape)
        return arr[()] if shape == () and rng.integers(2) else arr
    if kind == 7:
        return np.array([np.datetime64("2020-01-02"), np.datetime64("NaT")])
    return np.array([1, "x", None], dtype=object)


def random_value(rng):
    return python_value(rng) if rng.integers(3) == 0 else numpy_value(rng)


# ---- the model ----------------------------------------------------------------------------

def native(dtype):
    """The same element type with every number in the host's byte order."""
    if dtype.names:
        return np.dtype([(n, native(dtype.fields[n][0])) for n in dtype.names])
    if dtype.subdtype:
        return np.dtype((native(dtype.base), dtype.shape))
    return dtype.newbyteorder("=")


def expected(value):
    """What reading the attribute gives back after `value` was written."""
    if isinstance(value, np.generic):
        value = np.array(value)
    if isinstance(value, np.ndarray) and value.dtype.kind in "VSbiufc":
        if value.ndim == 0 and value.dtype.kind == "S":
            return np.bytes_(value[()])
        arr = value.astype(native(value.dtype))
        return arr[()] if arr.ndim == 0 else arr
    if isinstance(value, np.ndarray) and value.dtype.kind == "U" and value.ndim == 0:
        return np.str_(value[()])
    return np.bytes_(pickle.dumps(value, 0))


def same_numbers(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        return False
    if a.dtype.names:
        return a.dtype.names == b.dtype.names and all(same_numbers(a[n], b[n]) for n in a.dtype.names)
    if a.dtype.kind in "fc":
        parts = [(a.real, b.real), (a.imag, b.imag)] if a.dtype.kind == "c" else [(a, b)]
        return all(np.array_equal(x, y, equal_nan=True) and np.array_equal(np.signbit(x), np.signbit(y))
                   for x, y in parts)
    return np.array_equal(a, b)


def same_fields(a, b):
    """Equal element types, records compared by their fields (names, order, types), not by
    where in the record each lies."""
    if a.names or b.names:
        return a.names == b.names and all(same_fields(a.fields[n][0], b.fields[n][0]) for n in a.names)
    if a.subdtype or b.subdtype:
        return a.shape == b.shape and same_fields(a.base, b.base)
    return a == b


def mismatch(got, want):
    """None when `got` is what the model expects, else why not."""
    if type(got) is not type(want):
        return f"type {type(got).__name__}, expected {type(want).__name__}"
    if isinstance(want, (np.str_, np.bytes_)):
        return None if got == want else f"{got!r} != {want!r}"
    if not same_fields(got.dtype, want.dtype):
        return f"dtype {got.dtype}, expected {want.dtype}"
    return None if same_numbers(got, want) else f"values {got!r} != {want!r}"


# ---- sequences ----------------------------------------------------------------------------

NAMES = ([f"a{i}" for i in range(30)] +
         ["naïve", "日本", "with space", "dot.name", "x", "x.~replacing0", "n" * 250, "L" * 4000])
NODES = ["/", "/g", "/g/h", "/d"]


class Run:
    """One seeded sequence: the file, its nodes, the model and the history of steps."""

    def __init__(self, path, seed, make):
        self.path, self.seed, self.rng = str(path), seed, np.random.default_rng(seed)
        self.history = []
        if make:
            with File(self.path, "w") as f:
                f.root.create_group("g").create_group("h")
                Array(f.root, "d", obj=np.arange(4))
        self.open()
        # Attributes already there (the dataset's own) are part of the model from the start.
        self.model = {p: {n: self.attrs(p)[n] for n in self.attrs(p)._f_list()} for p in NODES}

    def open(self):
        self.file = File(self.path, "a")
        g = self.file.root.open_group("g")
        self.nodes = {"/": self.file.root, "/g": g, "/g/h": g.open_group("h"), "/d": Array(self.file.root, "d")}

    def attrs(self, path):
        return self.nodes[path]._v_attrs

    def fail(self, msg):
        steps = "\n".join(self.history[-25:])
        pytest.fail(f"seed {self.seed}: {msg}\nlast steps:\n{steps}", pytrace=False)

    def check(self, path, name):
        try:
            got = self.attrs(path)[name]
        except HDF5ExtError as e:
            got = e
        want = self.model[path].get(name)
        if want is None:
            if not isinstance(got, HDF5ExtError):
                self.fail(f"{path}:{name[:20]} should be absent, read {got!r}")
            return
        why = "raised " + str(got) if isinstance(got, Exception) else mismatch(got, want)
        if why:
            self.fail(f"{path}:{name[:20]}: {why}")

    def check_list(self, path, ordered=False):
        got = self.attrs(path)._f_list()
        want = list(self.model[path])
        # HDF5's native order follows creation only where it is tracked and the attributes
        # are stored densely (always so past 8 of them).
        ordered = ordered and len(want) > 8
        if (got if ordered else sorted(got)) != (want if ordered else sorted(want)):
            self.fail(f"{path} lists {[n[:20] for n in got]}, expected {[n[:20] for n in want]}")

    def check_all(self, ordered=False):
        for path in NODES:
            self.check_list(path, ordered)
            for name in self.model[path]:
                self.check(path, name)

    def step(self, ordered=False):
        rng = self.rng
        path = NODES[rng.integers(len(NODES))]
        name = NAMES[rng.integers(len(NAMES))]
        op = rng.choice(["set", "set", "set", "bulk", "get", "del", "list", "reopen", "all"],
                        p=[.15, .15, .15, .05, .15, .15, .1, .03, .07])
        self.history.append(f"{op} {path}:{name[:20]}")
        if op in ("set", "bulk"):
            for n in ([name] if op == "set" else [f"a{i}" for i in rng.permutation(30)[:12]]):
                value = random_value(rng)
                self.history.append(f"  {n[:20]} = {value!r:.80}")
                self.attrs(path)[n] = value
                self.model[path].pop(n, None)  # a replaced attribute is a new one, listed last
                self.model[path][n] = expected(value)
                self.check(path, n)
        elif op == "get":
            self.check(path, name)
        elif op == "del":
            present = name in self.model[path]
            try:
                del self.attrs(path)[name]
            except HDF5ExtError:
                if present:
                    self.fail(f"removing {path}:{name[:20]} failed")
            else:
                if not present:
                    self.fail(f"removing the absent {path}:{name[:20]} succeeded")
            self.model[path].pop(name, None)
            self.check(path, name)
        elif op == "list":
            self.check_list(path, ordered)
        elif op == "reopen":
            self.file.close()
            self.open()
            self.check_all(ordered)
        else:
            self.check_all(ordered)

    def finish(self, ordered=False):
        self.check_all(ordered)
        self.file.close()
        self.open()
        self.check_all(ordered)
        self.file.close()
        self.check_h5py()

    def check_h5py(self):
        seen = run_peer("""
            import h5py, numpy as np
            result = {}
            with h5py.File(args["p"], "r") as f:
                for path in args["nodes"]:
                    out = result[path] = {}
                    for name in f[path].attrs:
                        v = f[path].attrs[name]
                        out[name] = None if isinstance(v, h5py.Empty) else np.asarray(v)
        """, p=self.path, nodes=NODES)
        for path in NODES:
            if sorted(seen[path]) != sorted(self.model[path]):
                self.fail(f"h5py lists {sorted(seen[path])} on {path}, expected {sorted(self.model[path])}")
            for name, want in self.model[path].items():
                got = seen[path][name]
                why = h5py_mismatch(got, want)
                if why:
                    self.fail(f"h5py reads {path}:{name[:20]}: {why}")


def c_strings(a):
    """Fixed strings as a reader of NUL-terminated strings sees them: up to the first NUL."""
    if a.dtype.names:
        out = a.copy()
        for n in a.dtype.names:
            out[n] = c_strings(a[n])
        return out
    if a.dtype.kind == "S":
        return np.array([b.split(b"\0")[0] for b in a.ravel()], dtype=a.dtype).reshape(a.shape)
    return a


def h5py_mismatch(got, want):
    """h5py gives strings as bytes (text undecoded) and empty strings as its Empty; it takes
    fixed strings as NUL-terminated, as they are stored, and 8-bit bitfields as bytes."""
    if isinstance(want, (np.str_, np.bytes_)):
        raw = want.encode() if isinstance(want, np.str_) else bytes(want)
        if not raw and isinstance(want, np.str_):  # no bytes to write: a null dataspace
            return None if got is None else f"{got!r}, expected an empty dataspace"
        ok = got is not None and got.shape == () and bytes(got[()]) == raw.split(b"\0")[0]
        return None if ok else f"{got!r} != {raw!r}"
    want = np.asarray(want)
    if got is None or got.shape != want.shape:
        return f"{got!r}, expected shape {want.shape}"
    return None if h5py_same(got, c_strings(want)) else f"{got!r} != {want!r}"


def h5py_same(got, want):
    if want.dtype.names:
        return got.dtype.names == want.dtype.names and all(h5py_same(got[n], want[n]) for n in want.dtype.names)
    if want.dtype.kind == "b":
        want = want.astype("u1")
    if got.dtype.kind == "b":
        got = got.astype("u1")
    if got.dtype.kind != want.dtype.kind or got.dtype.itemsize != want.dtype.itemsize:
        return False
    if want.dtype.kind == "c" and want.dtype.itemsize == 32:
        return True  # h5py misreads big-endian complex long doubles, its own as well
    return same_numbers(got, want)


@pytest.mark.parametrize("seed", range(SEEDS))
def test_random_sequences(tmp_path, seed):
    run = Run(tmp_path / "m.h5", seed, make=True)
    for _ in range(60):
        run.step()
    run.finish()


# A file made with the newest format and tracked creation order: past 8 attributes HDF5 moves
# them into dense storage, and the listing follows the order of creation.
DENSE_FILE = """
import h5py, numpy as np
with h5py.File(args["p"], "w", libver="latest", track_order=True) as f:
    g = f.create_group("g", track_order=True)
    g.create_group("h", track_order=True)
    f.create_dataset("d", data=np.arange(4), track_order=True)
"""


@pytest.mark.parametrize("seed", range(100, 100 + SEEDS // 2))
def test_random_sequences_in_dense_storage(tmp_path, seed):
    path = tmp_path / "dense.h5"
    run_peer(DENSE_FILE, p=str(path))
    run = Run(path, seed, make=False)
    for _ in range(60):
        run.step(ordered=True)
    run.finish(ordered=True)


def test_many_attributes_and_long_names(tmp_path):
    """Well past the compact limit on every node, with overwrites of other types and sizes."""
    run_peer(DENSE_FILE, p=str(tmp_path / "dense.h5"))
    for path, make in [(tmp_path / "old.h5", True), (tmp_path / "dense.h5", False)]:
        run = Run(path, 7, make=make)
        for node in NODES:
            for i in range(40):
                name = f"attr{i:03d}_" + "z" * (i * 37)
                value = numpy_value(run.rng)
                run.attrs(node)[name] = value
                run.model[node][name] = expected(value)
            for i in range(0, 40, 3):  # other types and sizes under the same names
                name = f"attr{i:03d}_" + "z" * (i * 37)
                value = random_value(run.rng)
                run.attrs(node)[name] = value
                run.model[node].pop(name)
                run.model[node][name] = expected(value)
            for i in range(1, 40, 4):
                name = f"attr{i:03d}_" + "z" * (i * 37)
                del run.attrs(node)[name]
                del run.model[node][name]
        run.finish(ordered=not make)


# Values the model maps on purpose the way the stored format wants, one by one.
CASES = [
    (2**70, np.bytes_(pickle.dumps(2**70, 0))),
    (-0.0, np.bytes_(pickle.dumps(-0.0, 0))),
    ("", np.bytes_(pickle.dumps("", 0))),
    (np.str_(""), np.str_("")),
    (np.str_("a\0b"), np.str_("a\0b")),
    (np.bytes_(b"a\0b\0\0"), np.bytes_(b"a\0b")),
    (np.float64(-0.0), np.float64(-0.0)),
    (np.array(np.nan, ">f4"), np.float32(np.nan)),
    (np.array([[1 - 2j]], ">c8"), np.array([[1 - 2j]], "c8")),
    (np.array(3, ">u8"), np.uint64(3)),
    (np.zeros((2, 0, 3), ">i2"), np.zeros((2, 0, 3), "i2")),
    (np.array(["a", "b"]), np.bytes_(pickle.dumps(np.array(["a", "b"]), 0))),
    (np.longdouble("1.5"), np.longdouble("1.5")),
]


@pytest.mark.parametrize("value,want", CASES, ids=[f"{type(v).__name__}-{i}" for i, (v, _) in enumerate(CASES)])
def test_single_values(h5path, value, want):
    with File(str(h5path), "w") as f:
        a = f.root._v_attrs
        a["v"] = value
        assert mismatch(a["v"], want) is None, mismatch(a["v"], want)
