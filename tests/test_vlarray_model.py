"""Arrays of variable-length rows against a list of NumPy arrays: random appends (empty rows
included), rewrites, truncations and reads by index, negative index, slice and
read(start, stop, step), for atoms of several types, both byte orders, with and without
compression, across reopening; h5py (in a subprocess) reads the rows at the end."""
import os

import numpy as np
import pytest

from arborix.atom import BoolAtom, ComplexAtom, FloatAtom, IntAtom, StringAtom, TimeAtom, UIntAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.vlarray import Filters, VLArray
from peers import run_peer

# More sequences for a longer search: VLARRAY_MODEL_SEEDS=300 python3 -m pytest ...
SEEDS = int(os.environ.get("VLARRAY_MODEL_SEEDS", "3"))

ATOMS = {
    "f8": FloatAtom(8),
    "f4": FloatAtom(4),
    "f2": FloatAtom(2),
    "f16": FloatAtom(16),
    "c32": ComplexAtom(32),
    "u2_x1": UIntAtom(2, shape=(1,)),
    "bool_2x2": BoolAtom(shape=(2, 2)),
    "S1": StringAtom(1),
    "i4": IntAtom(4),
    "u1": UIntAtom(1),
    "u8": UIntAtom(8),
    "i2_2x3": IntAtom(2, shape=(2, 3)),
    "bool": BoolAtom(),
    "c16": ComplexAtom(16),
    "c8_x2": ComplexAtom(8, shape=(2,)),
    "S5": StringAtom(5),
    "S3_x2": StringAtom(3, shape=(2,)),
    "time64": TimeAtom(8),
    "time32": TimeAtom(4),
}
FILTERS = {
    "none": Filters(),
    "zlib": Filters(complevel=5, complib="zlib", shuffle_bitshuffle=1),
    "blosc2": Filters(complevel=5, complib="blosc:lz4"),
    "bzip2": Filters(complevel=1, complib="bzip2"),
}


def atoms_of(atom, rng, n):
    """A row of n atoms of random values, special ones included."""
    shape = (n,) + atom.shape
    base = atom.dtype.base
    if atom.kind == "string":
        pool = np.array([b"", b"a", b"a\0b", b"xyzzy", b"\xff\0\0", b"\0"], dtype=base)
        return rng.choice(pool, size=shape)
    if atom.kind == "bool":
        return rng.integers(0, 2, size=shape).astype(bool)
    if atom.type == "time64":  # seconds with microseconds: what the packed form keeps
        return np.round(rng.uniform(-2e9, 2e9, size=shape), 6)
    if base.kind in "iu":
        info = np.iinfo(base)
        return rng.integers(info.min, info.max, size=shape, dtype=base, endpoint=True)
    pool = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 1.5, -3.25e4])
    vals = rng.choice(pool, size=shape)
    with np.errstate(over="ignore", invalid="ignore"):
        if base.kind == "c":
            vals = vals + 1j * rng.choice(pool, size=shape)
        return vals.astype(base)


def same_row(a, b):
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind in "fc":
        parts = [(a.real, b.real), (a.imag, b.imag)] if a.dtype.kind == "c" else [(a, b)]
        return all(np.array_equal(x, y, equal_nan=True) and np.array_equal(np.signbit(x), np.signbit(y))
                   for x, y in parts)
    return np.array_equal(a, b)


class Run:
    def __init__(self, path, seed, atom, byteorder, filters):
        self.path, self.seed, self.atom = str(path), seed, atom
        self.rng = np.random.default_rng(seed)
        self.history = []
        self.rows = []
        self.file = File(self.path, "w")
        self.v = VLArray(self.file.root, "v", atom, filters=filters, byteorder=byteorder,
                         chunkshape=(int(self.rng.integers(1, 6)),))

    def fail(self, msg):
        steps = "\n".join(self.history[-25:])
        pytest.fail(f"seed {self.seed}: {msg}\nlast steps:\n{steps}", pytrace=False)

    def expect_rows(self, got, want, what):
        if len(got) != len(want):
            self.fail(f"{what}: {len(got)} rows, expected {len(want)}")
        for i, (g, w) in enumerate(zip(got, want)):
            if not isinstance(g, np.ndarray) or not same_row(g, w):
                self.fail(f"{what}: row {i} is {g!r}, expected {w!r}")
            if not g.flags.writeable:
                self.fail(f"{what}: row {i} is read-only")

    def new_row(self):
        n = int(self.rng.choice([0, 0, 1, 2, 3, 7, 40]))
        return atoms_of(self.atom, self.rng, n)

    def key(self):
        n = len(self.rows)
        return int(self.rng.integers(-n, n)) if n else 0

    def step(self):
        rng, v, rows = self.rng, self.v, self.rows
        op = rng.choice(["append", "append", "append", "set", "index", "slice", "read", "iter",
                         "truncate", "reopen", "sizes"], p=[.2, .1, .1, .12, .12, .12, .08, .04, .04, .04, .04])
        n = len(rows)
        if op == "append":
            row = self.new_row()
            self.history.append(f"append {row.shape}")
            # As given: an array, or a plain list of the values.
            v.append(row.tolist() if rng.integers(3) == 0 and self.atom.kind != "string" else row)
            rows.append(row)
        elif op == "set" and n:
            i = self.key()
            row = self.new_row() if rng.integers(2) else atoms_of(self.atom, rng, len(rows[i]))
            self.history.append(f"v[{i}] = {row.shape}")
            v[i] = row
            rows[i] = row
        elif op == "index":
            i = int(rng.integers(-n - 2, n + 2))
            self.history.append(f"v[{i}]")
            try:
                got = v[i]
            except IndexError:
                if -n <= i < n:
                    self.fail(f"v[{i}] refused with {n} rows")
            else:
                if not -n <= i < n:
                    self.fail(f"v[{i}] read with {n} rows")
                self.expect_rows([got], [rows[i]], f"v[{i}]")
        elif op in ("slice", "read"):
            bounds = [None] + list(range(-n - 2, n + 3))
            start, stop = rng.choice(bounds), rng.choice(bounds)
            step = rng.choice([None, 1, 2, 3, 7, -1, -2])
            start, stop, step = (None if x is None else int(x) for x in (start, stop, step))
            self.history.append(f"{op}({start}, {stop}, {step})")
            try:
                got = v[start:stop:step] if op == "slice" else v.read(start, stop, step)
            except ValueError:
                if step is None or step > 0:
                    self.fail(f"{op}({start}, {stop}, {step}) refused")
            else:
                if step is not None and step < 0:
                    self.fail(f"{op}({start}, {stop}, {step}) read with a negative step")
                self.expect_rows(got, rows[start:stop:step], f"{op}({start}, {stop}, {step})")
        elif op == "iter":
            self.history.append("iter")
            self.expect_rows(list(v), rows, "iteration")
        elif op == "truncate":
            size = int(rng.integers(0, n + 3))
            self.history.append(f"truncate({size})")
            v.truncate(size)
            del rows[size:]
            rows.extend(atoms_of(self.atom, rng, 0) for _ in range(size - len(rows)))
        elif op == "reopen":
            self.history.append("reopen")
            self.reopen()
        elif op == "sizes":
            self.history.append("sizes")
            sizes = [v.get_row_size(i) for i in range(n)]
            if sizes != [r.nbytes for r in rows] or v.size_in_memory() != sum(sizes):
                self.fail(f"row sizes {sizes}, expected {[r.nbytes for r in rows]}")
        if len(v) != len(rows):
            self.fail(f"{len(v)} rows, expected {len(rows)}")

    def reopen(self):
        self.file.close()
        self.file = File(self.path, "a")
        self.v = VLArray(self.file.root, "v")
        self.expect_rows(self.v.read(), self.rows, "after reopening")

    def finish(self, peer):
        self.reopen()
        self.file.close()
        if not peer:
            return
        seen = run_peer("""
            import h5py, numpy as np
            with h5py.File(args["p"], "r") as f:
                result = [np.array(r) for r in f["v"][...]]
        """, p=self.path)
        base = self.atom.dtype.base
        if len(seen) != len(self.rows):
            self.fail(f"h5py reads {len(seen)} rows, expected {len(self.rows)}")
        for i, (have, want) in enumerate(zip(seen, self.rows)):
            if base.kind == "S":  # NUL-terminated strings, as stored
                want = np.array([b.split(b"\0")[0] for b in want.ravel()], dtype=base).reshape(want.shape)
            have = np.asarray(have).astype(base).reshape(want.shape)
            if not same_row(have, want):
                self.fail(f"h5py reads row {i} as {have!r}, expected {want!r}")


# h5py has no type for HDF5's time class, reads sequences of a foreign byte order wrongly
# and has none of the compressors but zlib.
def h5py_can_read(atom, byteorder, filters):
    import sys
    return atom.kind != "time" and byteorder == sys.byteorder and filters in ("none", "zlib")


@pytest.mark.parametrize("filters", FILTERS)
@pytest.mark.parametrize("byteorder", ["little", "big"])
@pytest.mark.parametrize("name", ATOMS)
def test_random_sequences(tmp_path, name, byteorder, filters):
    for seed in range(SEEDS):
        run = Run(tmp_path / f"v{seed}.h5", seed, ATOMS[name], byteorder, FILTERS[filters])
        for _ in range(40):
            run.step()
        run.finish(peer=seed == 0 and h5py_can_read(ATOMS[name], byteorder, filters))


def test_rewrites_of_the_same_length_in_place(h5path):
    """Every row rewritten in turn with as many atoms, then read by every kind of key."""
    rng = np.random.default_rng(5)
    atom = IntAtom(2, shape=(2, 3))
    rows = [atoms_of(atom, rng, n) for n in (0, 3, 1, 0, 5)]
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", atom, chunkshape=(2,))
        for r in rows:
            v.append(r)
        for i in range(-len(rows), 0):
            rows[i] = atoms_of(atom, rng, len(rows[i]))
            v[i] = rows[i]
        for key in [0, -1, slice(None, None, 2), slice(1, None, 3), slice(-2, None)]:
            got = v[key]
            want = rows[key]
            for g, w in zip(got if isinstance(key, slice) else [got], want if isinstance(key, slice) else [want]):
                assert same_row(g, w), key
    with File(str(h5path), "r") as f:
        assert all(same_row(g, w) for g, w in zip(VLArray(f.root, "v").read(), rows))


def test_reads_in_a_read_only_file_refuse_writes(h5path):
    with File(str(h5path), "w") as f:
        VLArray(f.root, "v", FloatAtom(8)).append([1.0, 2.0])
    with File(str(h5path), "r") as f:
        v = VLArray(f.root, "v")
        with pytest.raises(HDF5ExtError):
            v[0] = [3.0, 4.0]
        assert v[0].tolist() == [1.0, 2.0]


def test_iteration_and_reads_across_many_rows(h5path):
    """Past the rows one read takes while iterating, with strided reads over the seams."""
    rng = np.random.default_rng(9)
    atom = IntAtom(4)
    rows = [atoms_of(atom, rng, int(n)) for n in rng.choice([0, 1, 2, 5], size=2100)]
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", atom, chunkshape=(16,), filters=FILTERS["zlib"])
        for r in rows:
            v.append(r)
    with File(str(h5path), "r") as f:
        v = VLArray(f.root, "v")
        assert all(same_row(g, w) for g, w in zip(list(v), rows)) and len(list(v)) == len(rows)
        for start, stop, step in [(1000, 1100, 7), (0, None, 1023), (2047, 2050, 1), (-5, None, 2)]:
            got = v.read(start, stop, step)
            want = rows[start:stop:step]
            assert len(got) == len(want) and all(same_row(g, w) for g, w in zip(got, want))
