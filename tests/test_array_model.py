"""Arrays driven by seeded random operations, each answer compared with a NumPy array that
receives the same operations (the model).

Every layout (class, rank, element type, byte order, chunk shape, filter) runs a few seeds;
a failure names the layout, the seed and the operations so far, which replay exactly."""

import numpy as np
import pytest

from arborix.array import Array, CArray, EArray, Filters
from arborix.atom import BoolAtom, ComplexAtom, EnumAtom, FloatAtom, IntAtom, StringAtom, TimeAtom, UIntAtom
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from atom_values import values
from selections import selection_mask

NONE = Filters()
ZLIB = Filters(3, "zlib", 1)
BLOSC = Filters(5, "blosc", 1)
BLOSC2 = Filters(5, "blosc2", 1)
BLOSC2_BIT = Filters(5, "blosc2:zstd", 2)
LZO = Filters(3, "lzo", 1)
BZIP2 = Filters(3, "bzip2", 0)


def L(cls, atom, shape, chunk=None, filters=NONE, order="little", pipeline=False, block=0):
    """A layout: `pipeline` sends every Blosc2 read through HDF5's filters; `block` asks for
    Blosc2 blocks of about that many bytes (many blocks to a chunk)."""
    return dict(cls=cls, atom=atom, shape=shape, chunk=chunk, filters=filters, order=order,
                pipeline=pipeline, block=block)


LAYOUTS = {
    # contiguous arrays, written whole at creation
    "array-i1-1d": L(Array, IntAtom(1), (13,)),
    "array-f8-2d-big": L(Array, FloatAtom(8), (5, 7), order="big"),
    "array-u2-3d": L(Array, UIntAtom(2), (3, 4, 5)),
    "array-S4-2d": L(Array, StringAtom(4), (6, 5)),
    "array-b1-4d": L(Array, BoolAtom(), (2, 3, 2, 3)),
    "array-t8-1d": L(Array, TimeAtom(8), (9,)),
    "array-t8-2d-big": L(Array, TimeAtom(8), (3, 4), order="big"),
    # chunked arrays
    "carray-i1-1d-none": L(CArray, IntAtom(1), (17,), (4,)),
    "carray-u2-2d-none": L(CArray, UIntAtom(2), (9, 11), (4, 3)),
    "carray-i2-4d-none": L(CArray, IntAtom(2), (3, 4, 5, 2), (2, 3, 2, 2)),
    "carray-f4-2d-none-big": L(CArray, FloatAtom(4), (9, 8), (4, 3), order="big"),
    "carray-i8-2d-zlib": L(CArray, IntAtom(8), (9, 11), (4, 3), ZLIB),
    "carray-u2-3d-zlib-big": L(CArray, UIntAtom(2), (5, 6, 7), (2, 4, 3), ZLIB, "big"),
    "carray-b1-2d-blosc": L(CArray, BoolAtom(), (10, 9), (3, 4), BLOSC),
    "carray-i2-2d-lzo": L(CArray, IntAtom(2), (9, 10), (4, 3), LZO),
    "carray-f8-2d-bzip2": L(CArray, FloatAtom(8), (9, 10), (4, 3), BZIP2),
    "carray-f8-1d-blosc2": L(CArray, FloatAtom(8), (31,), (7,), BLOSC2_BIT),
    "carray-f4-3d-blosc2": L(CArray, FloatAtom(4), (7, 6, 5), (3, 4, 2), BLOSC2),
    "carray-f4-3d-blosc2-pipe": L(CArray, FloatAtom(4), (7, 6, 5), (3, 4, 2), BLOSC2, pipeline=True),
    "carray-f8-2d-blosc2-bigchunk": L(CArray, FloatAtom(8), (5, 4), (8, 8), BLOSC2),
    "carray-f8-2d-blosc2-onechunk": L(CArray, FloatAtom(8), (12, 10), (12, 10), BLOSC2_BIT),
    "carray-i8-4d-blosc2": L(CArray, IntAtom(8), (3, 4, 5, 6), (2, 3, 2, 4), BLOSC2_BIT),
    "carray-i8-2d-blosc2-big": L(CArray, IntAtom(8), (9, 8), (4, 3), BLOSC2, "big"),
    "carray-S5-2d-blosc2": L(CArray, StringAtom(5), (8, 7), (3, 3), BLOSC2),
    "carray-S3-2d-none": L(CArray, StringAtom(3), (8, 7), (3, 3)),
    "carray-i2x2-2d-blosc2": L(CArray, IntAtom(2, shape=(2,)), (6, 5), (4, 2), BLOSC2),
    "carray-i2x2-2d-blosc2-pipe": L(CArray, IntAtom(2, shape=(2,)), (6, 5), (4, 2), BLOSC2,
                                    pipeline=True),
    "carray-f4x3-1d-none": L(CArray, FloatAtom(4, shape=(3,)), (7,), (3,)),
    "carray-u1x2-3d-none": L(CArray, UIntAtom(1, shape=(2,)), (4, 3, 5), (3, 2, 2)),
    "carray-t8-2d-blosc2": L(CArray, TimeAtom(8), (6, 5), (4, 4), BLOSC2),
    "carray-i8-2d-none-many": L(CArray, IntAtom(8, dflt=-3), (41, 37), (7, 5)),
    "carray-f4-3d-blosc2-many": L(CArray, FloatAtom(4, dflt=1.5), (12, 11, 10), (5, 3, 4), BLOSC2),
    "carray-S5-3d-none-dflt": L(CArray, StringAtom(5, dflt=b"xy"), (5, 4, 6), (2, 3, 4)),
    "carray-b1-2d-blosc2-dflt": L(CArray, BoolAtom(dflt=True), (9, 7), (4, 4), BLOSC2),
    "carray-t8-2d-none-big": L(CArray, TimeAtom(8), (6, 5), (4, 2), order="big"),
    "carray-t4-2d-blosc2-big": L(CArray, TimeAtom(4), (6, 5), (4, 2), BLOSC2, "big"),
    "carray-t4-1d-zlib": L(CArray, TimeAtom(4), (11,), (4,), ZLIB),
    "carray-c16-2d-blosc2": L(CArray, ComplexAtom(16), (6, 5), (4, 2), BLOSC2),
    "carray-f2-2d-none-big": L(CArray, FloatAtom(2), (6, 5), (4, 2), order="big"),
    "carray-S300-2d-blosc2": L(CArray, StringAtom(300), (5, 7), (2, 3), BLOSC2),
    "carray-S300-2d-blosc2-blocks": L(CArray, StringAtom(300), (9, 7), (5, 6), BLOSC2, block=600),
    "carray-i8x40-2d-blosc2": L(CArray, IntAtom(8, shape=(40,)), (5, 4), (2, 3), BLOSC2),
    "carray-i2-6d-blosc2": L(CArray, IntAtom(2), (3, 2, 4, 3, 2, 5), (2, 1, 3, 2, 2, 3), BLOSC2),
    "carray-f4-2d-blosc2-unitchunk": L(CArray, FloatAtom(4), (5, 6), (1, 1), BLOSC2),
    "carray-f4-2d-blosc2-empty": L(CArray, FloatAtom(4), (0, 6), (2, 2), BLOSC2),
    "carray-f8-2d-blosc2-blocks": L(CArray, FloatAtom(8), (23, 19), (7, 5), BLOSC2, block=16),
    "carray-i4-3d-blosc2-blocks": L(CArray, IntAtom(4), (9, 20, 13), (5, 16, 12), BLOSC2_BIT, block=256),
    "carray-u1-4d-blosc2-blocks": L(CArray, UIntAtom(1), (6, 7, 5, 9), (3, 5, 4, 9), BLOSC2, block=8),
    "carray-S7-2d-blosc2-blocks": L(CArray, StringAtom(7), (13, 11), (9, 10), BLOSC2, block=40),
    "carray-f8-2d-none-big-dflt": L(CArray, FloatAtom(8, dflt=2.5), (7, 6), (3, 4), order="big"),
    "carray-t8-2d-blosc2-dflt": L(CArray, TimeAtom(8, dflt=1.5), (7, 6), (3, 4), BLOSC2),
    "carray-t8-2d-zlib-big-dflt": L(CArray, TimeAtom(8, dflt=-2.25), (7, 6), (3, 4), ZLIB, "big"),
    "carray-t4-2d-none-big-dflt": L(CArray, TimeAtom(4, dflt=-7), (7, 6), (3, 4), order="big"),
    "carray-t8x2-2d-none-dflt": L(CArray, TimeAtom(8, shape=(2,), dflt=[1.5, -0.5]), (5, 3), (2, 2)),
    "carray-i4-2d-blosc2-fletcher": L(CArray, IntAtom(4), (9, 7), (4, 3), Filters(5, "blosc2", 1, True)),
    "carray-f4-3d-zlib-fletcher": L(CArray, FloatAtom(4), (5, 6, 4), (2, 4, 3), Filters(3, "zlib", 1, True)),
    "carray-enum-2d-blosc2": L(CArray, EnumAtom({"low": -2, "mid": 3, "top": 300}, "mid", "int16"), (6, 7),
                               (4, 3), BLOSC2),
    "carray-enum-1d-none-big": L(CArray, EnumAtom({"no": 0, "yes": 1}, "yes", "uint8"), (9,), (4,), order="big"),
    "carray-i2x3-2d-blosc2-dflt": L(CArray, IntAtom(2, shape=(3,), dflt=[1, -2, 3]), (5, 6), (2, 4), BLOSC2),
    # extendable arrays
    "earray-i1-1d-none": L(EArray, IntAtom(1), (0,), (5,)),
    "earray-f8-2d-blosc2": L(EArray, FloatAtom(8), (0, 4), (3, 3), BLOSC2),
    "earray-f8-2d-blosc2-pipe": L(EArray, FloatAtom(8), (0, 4), (3, 3), BLOSC2, pipeline=True),
    "earray-i2-3d-blosc2-blocks": L(EArray, IntAtom(2), (5, 0, 6), (5, 9, 6), BLOSC2, block=24),
    "earray-u2-3d-blosc2-ext1": L(EArray, UIntAtom(2), (3, 0, 4), (2, 5, 3), BLOSC2),
    "earray-S4-2d-zlib": L(EArray, StringAtom(4), (0, 3), (4, 2), ZLIB),
    "earray-b1-2d-none-ext1": L(EArray, BoolAtom(), (2, 0), (1, 4)),
    "earray-i8-4d-blosc2-big": L(EArray, IntAtom(8), (0, 2, 3, 2), (3, 1, 2, 2), BLOSC2, "big"),
    "earray-i4-3d-none-ext2": L(EArray, IntAtom(4), (2, 3, 0), (2, 2, 3)),
    "earray-t8-1d-blosc": L(EArray, TimeAtom(8), (0,), (4,), BLOSC),
    "earray-t8-2d-none-big-dflt": L(EArray, TimeAtom(8, dflt=3.75), (0, 3), (4, 2), order="big"),
    "earray-u1x2x2-2d-blosc2": L(EArray, UIntAtom(1, shape=(2, 2)), (0, 3), (2, 2), BLOSC2),
    "earray-f4-2d-blosc2-widechunk": L(EArray, FloatAtom(4), (0, 3), (4, 5), BLOSC2),
    "earray-i2-3d-none-widechunk": L(EArray, IntAtom(2), (2, 0, 3), (3, 2, 4)),
    "earray-i2-2d-none-many": L(EArray, IntAtom(2, dflt=9), (0, 13), (2, 3)),
}

SEEDS = range(2)
STEPS = 40


class Run:
    """One layout and seed: the array, its model and what was done so far."""

    def __init__(self, name, layout, seed, path, monkeypatch):
        self.name, self.layout, self.seed, self.path = name, layout, seed, str(path)
        self.rng = np.random.default_rng([seed, sum(name.encode())])
        self.history = []
        if layout["pipeline"]:
            monkeypatch.setenv("BLOSC2_FILTER", "1")
        else:
            monkeypatch.delenv("BLOSC2_FILTER", raising=False)
        monkeypatch.setenv("AX_DEFAULT_B2_BLOCKSIZE", str(layout["block"]))
        atom, shape = layout["atom"], layout["shape"]
        self.atom = atom
        self.file = File(self.path, "w")
        self.mode = "w"
        cls = layout["cls"]
        if cls is Array:
            self.model = values(self.rng, atom, shape)
            obj = self.model.astype(self.model.dtype.newbyteorder(">" if layout["order"] == "big" else "<"))
            self.node = Array(self.file.root, "a", obj,
                              atom=atom if atom.type == "time64" else None)
        else:
            self.node = cls(self.file.root, "a", atom, shape, filters=layout["filters"],
                            chunkshape=layout["chunk"], byteorder=layout["order"])
            self.model = np.full(tuple(shape) + atom.shape, atom.dflt, dtype=atom.dtype.base)
        self.extdim = shape.index(0) if cls is EArray else -1
        self.maindim = max(self.extdim, 0)

    # ---- reporting ------------------------------------------------------------------------
    def fail(self, what):
        lines = "\n  ".join(self.history[-25:])
        pytest.fail(f"layout {self.name}, seed {self.seed}, step {len(self.history)}: {what}\n"
                    f"operations (last 25):\n  {lines}", pytrace=False)

    def same(self, got, want, what):
        got, want = np.asarray(got), np.asarray(want, dtype=self.model.dtype)
        if got.dtype != want.dtype or got.shape != want.shape:
            self.fail(f"{what}: got {got.dtype} {got.shape}, model {want.dtype} {want.shape}")
        if not np.array_equal(got, want, equal_nan=want.dtype.kind in "fc"):
            self.fail(f"{what}: values differ\n got {got!r}\n model {want!r}")

    def refused(self, error, call, what):
        try:
            call()
        except error:
            return
        except Exception as e:  # noqa: BLE001 - the wrong kind of failure is the finding
            self.fail(f"{what}: expected {error.__name__}, got {type(e).__name__}: {e}")
        self.fail(f"{what}: expected {error.__name__}, nothing raised")

    def check_all(self):
        self.same(self.node[...], self.model, "whole array")
        self.same(self.node.read(), self.model, "read()")
        if tuple(int(n) for n in self.node.shape) != self.model.shape[:self.model.ndim - len(self.atom.shape)]:
            self.fail(f"shape {self.node.shape} vs model {self.model.shape}")

    # ---- random pieces --------------------------------------------------------------------
    @property
    def dims(self):
        return self.model.shape[:self.model.ndim - len(self.atom.shape)]

    def bound(self, n):
        """A slice bound: None, in range, negative or beyond the end."""
        r = self.rng.random()
        if r < 0.2:
            return None
        if r < 0.35:
            return int(-self.rng.integers(1, n + 3))
        return int(self.rng.integers(0, n + 3))

    def key(self, allow_bad=False):
        """A key of ints, slices and perhaps an Ellipsis, as the array takes it, and the same
        key spelt out over every axis of the array for the model (in NumPy an Ellipsis would
        also cover the atom's own axes)."""
        dims = self.dims
        full = []
        for n in dims:
            if n and self.rng.random() < 0.3:
                as_type = (int, int, np.int64, np.int32)[self.rng.integers(4)]  # NumPy's too
                full.append(as_type(self.rng.integers(-n, n)))
            else:
                step = None if self.rng.random() < 0.4 else int(self.rng.integers(1, 5))
                if allow_bad and self.rng.random() < 0.1:
                    step = int(self.rng.integers(-3, 1))
                full.append(slice(self.bound(n), self.bound(n), step))
        parts = list(full)
        r = self.rng.random()
        if r < 0.4 and dims:
            # an Ellipsis stands for a run of whole axes (perhaps none)
            at = int(self.rng.integers(0, len(dims) + 1))
            gap = int(self.rng.integers(0, len(dims) - at + 1))
            full[at:at + gap] = [slice(None)] * gap
            parts[at:at + gap] = [Ellipsis]
        elif r < 0.6:
            # trailing axes left out are whole
            keep = int(self.rng.integers(0, len(dims) + 1))
            full[keep:] = [slice(None)] * (len(dims) - keep)
            parts = parts[:keep]
        key = tuple(parts)
        if len(key) == 1 and self.rng.random() < 0.5:
            key = key[0]
        return key, tuple(full)

    def coords(self, unique=False):
        dims = self.dims
        if 0 in dims:
            return np.empty((0, len(dims)), "i8")
        n = int(self.rng.integers(0, 7))
        pts = np.stack([self.rng.integers(0, d, n) for d in dims], axis=1) if dims else None
        if unique:
            pts = np.unique(pts, axis=0)
            pts = pts[self.rng.permutation(len(pts))]
        return pts

    def selection(self):
        dims = self.dims
        steps = []
        for _ in range(self.rng.integers(0, 4)):
            axis = int(self.rng.integers(len(dims)))
            if self.rng.random() < 0.06:
                axis = int(self.rng.choice([len(dims), len(dims) + 1, -1]))  # names no axis
            n = dims[axis] if 0 <= axis < len(dims) else 1
            step = int(self.rng.integers(1, 4))
            start = int(self.rng.integers(n))
            count = int(self.rng.integers(0, (n - 1 - start) // step + 2))
            if self.rng.random() < 0.1:
                count += int(self.rng.integers(1, 3))  # past the end: cut there
            steps.append((start, count, step, axis, "AND" if self.rng.random() < 0.5 else "NOTB"))
        return steps

    def broadcastable(self, shape):
        """Values for a target of `shape`: the full shape, fewer leading axes, axes of 1,
        an extra leading axis of 1, or one scalar."""
        r = self.rng.random()
        if r < 0.15 or not shape:
            return values(self.rng, self.atom, ())
        shape = list(shape)
        if r < 0.3:
            shape = shape[self.rng.integers(1, len(shape) + 1):]
        elif r < 0.45:
            shape = [1 if self.rng.random() < 0.5 else n for n in shape]
        elif r < 0.5:
            shape = [1] + shape
        return self.dressed(values(self.rng, self.atom, shape))

    def dressed(self, value):
        """The same values as another array-like: the other byte order, a strided view, or
        nested lists."""
        r = self.rng.random()
        if r < 0.15 and value.dtype.kind in "iufc" and value.dtype.itemsize > 1:
            return value.astype(value.dtype.newbyteorder())
        if r < 0.3 and value.ndim:
            wide = np.repeat(value, 2, axis=-1)
            return wide[..., ::2]
        if r < 0.4 and value.dtype.kind != "S" and value.size:  # (an empty list has no shape)
            return value.tolist()
        return value

    # ---- operations -----------------------------------------------------------------------
    def op_getitem(self):
        key, full = self.key(allow_bad=True)
        self.history.append(f"a[{key!r}]")
        if any(isinstance(k, slice) and k.step is not None and k.step < 1 for k in full):
            self.refused(ValueError, lambda: self.node[key], "a key with a step below 1")
            return
        self.same(self.node[key], self.model[full], f"a[{key!r}]")

    def op_read(self):
        n = self.dims[self.maindim]
        start, stop = self.bound(n), self.bound(n)
        step = None if self.rng.random() < 0.3 else int(self.rng.integers(-1, 5))
        self.history.append(f"a.read({start}, {stop}, {step})")
        if step is not None and step < 1:
            self.refused(ValueError, lambda: self.node.read(start, stop, step), "read step below 1")
            return
        want = self.model[(slice(None),) * self.maindim + (slice(start, stop, step),)]
        self.same(self.node.read(start, stop, step), want, f"read({start}, {stop}, {step})")

    def op_read_coordinates(self):
        pts = self.coords()
        arg = pts.ravel().tolist() if len(self.dims) == 1 and self.rng.random() < 0.5 else pts
        self.history.append(f"a.read_coordinates({np.asarray(arg).tolist()})")
        self.same(self.node.read_coordinates(arg), self.model[tuple(pts.T)], "read_coordinates")

    def past_end(self, steps):
        """Whether an "AND" step's slab reaches past the end of its axis. HDF5 then cuts it
        at the end, or, when it meets a selection of the whole array, refuses the transfer:
        either will do, and a transfer that is made must be that of the cut slab."""
        dims = self.dims
        return any(mode == "AND" and 0 <= axis < len(dims) and count and start + (count - 1) * step >= dims[axis]
                   for start, count, step, axis, mode in steps)

    def op_read_selection(self):
        if 0 in self.dims:
            return
        steps = self.selection()
        self.history.append(f"a.read_selection({steps})")
        try:
            got = self.node.read_selection(steps)
        except HDF5ExtError:
            if not self.past_end(steps):
                raise
            return
        self.same(got, self.model[selection_mask(self.dims, steps)], "read_selection")

    def op_setitem(self):
        key, full = self.key()
        value = self.broadcastable(self.model[full].shape[:self.model[full].ndim - len(self.atom.shape)])
        self.history.append(f"a[{key!r}] = <{np.asarray(value).dtype} {np.shape(value)}>")
        if self.write_refused(lambda: self.node.__setitem__(key, value), self.model[full].size):
            return
        self.model[full] = self.fit(value, self.model[full].shape)
        self.same(self.node[key], self.model[full], f"a[{key!r}] after writing it")

    def op_write_coordinates(self):
        pts = self.coords(unique=True)
        value = self.broadcastable((len(pts),))
        self.history.append(f"a.write_coordinates({pts.tolist()}, <{np.asarray(value).dtype} {np.shape(value)}>)")
        if self.write_refused(lambda: self.node.write_coordinates(pts, value), len(pts)):
            return
        self.model[tuple(pts.T)] = self.fit(value, self.model[tuple(pts.T)].shape)

    def op_write_selection(self):
        if 0 in self.dims:
            return
        steps = self.selection()
        keep = selection_mask(self.dims, steps)
        value = self.broadcastable((int(keep.sum()),))
        self.history.append(f"a.write_selection({steps}, <{np.asarray(value).dtype} {np.shape(value)}>)")
        try:
            if self.write_refused(lambda: self.node.write_selection(steps, value), keep.sum()):
                return
        except HDF5ExtError:
            if not self.past_end(steps):
                raise
            return
        self.model[keep] = self.fit(value, self.model[keep].shape)

    @staticmethod
    def fit(value, shape):
        """The value as the array broadcasts it: leading axes of length 1 beyond the
        target's go first."""
        value = np.asarray(value)
        while value.ndim > len(shape) and value.shape[0] == 1:
            value = value[0]
        return np.broadcast_to(value, shape)

    def op_append(self):
        if self.extdim < 0:
            return
        chunk = self.layout["chunk"][self.extdim]
        r = self.rng.random()
        n = 0 if r < 0.15 else int(self.rng.integers(1, chunk + 2)) if r < 0.8 else int(
            self.rng.integers(2 * chunk, 5 * chunk))
        shape = list(self.dims)
        shape[self.extdim] = n
        block = values(self.rng, self.atom, shape)
        if self.rng.random() < 0.3 and block.ndim > 1:
            block = np.asfortranarray(block)   # not C-ordered: converted on the way in
        self.history.append(f"a.append(<{block.dtype} {block.shape}>)")
        if self.write_refused(lambda: self.node.append(block), block.size):
            return
        self.model = np.concatenate([self.model, block], axis=self.extdim)

    def op_truncate(self):
        """The compiled truncation (the nodes here do not wrap it): keeps the first rows
        along the main dimension, or grows with rows of the fill value."""
        if self.extdim < 0:
            return
        n = self.dims[self.maindim]
        size = int(self.rng.integers(0, n + 1)) if self.rng.random() < 0.7 else n + int(self.rng.integers(1, 8))
        self.history.append(f"a._g_truncate({size})")
        if self.write_refused(lambda: self.node._g_truncate(size), 1):
            return
        if size <= n:
            self.model = self.model[(slice(None),) * self.maindim + (slice(0, size),)].copy()
        else:
            shape = list(self.model.shape)
            shape[self.maindim] = size - n
            fill = np.full(shape, self.atom.dflt, dtype=self.model.dtype)
            self.model = np.concatenate([self.model, fill], axis=self.maindim)

    def op_peer(self):
        """A second object of the same dataset, opened now, sees what the first wrote."""
        self.history.append("a second object of the array reads it")
        peer = self.layout["cls"](self.file.root, "a")
        try:
            self.same(peer[...], self.model, "the whole array through a second object")
            key, full = self.key()
            self.same(peer[key], self.model[full], f"a[{key!r}] through a second object")
        finally:
            peer.close()

    def op_refused(self):
        """An operation the array refuses, with NumPy's kind of error where NumPy has one;
        the array must be left as it was."""
        dims = self.dims
        whole = (slice(None),) * len(dims)
        choice = int(self.rng.integers(6 if self.extdim >= 0 else 5))
        if choice == 0:
            axis = int(self.rng.integers(len(dims)))
            n = dims[axis]
            i = int(self.rng.choice([n, n + 3, -n - 1, -n - 4]))
            key = whole[:axis] + (i,)
            self.history.append(f"a[{key!r}] (out of range)")
            self.refused(IndexError, lambda: self.node[key], "an index out of range")
            return
        if choice == 1:
            key = (0,) * (len(dims) + 1)
            self.history.append(f"a[{key!r}] (too many indices)")
            self.refused(IndexError, lambda: self.node[key], "too many indices")
            return
        if self.mode == "r":
            return
        if choice == 2:
            shape = self.model.shape[:len(dims)]
            bad = list(shape)
            bad[-1] += 2  # (1 would broadcast to 0)
            value = values(self.rng, self.atom, bad)
            self.history.append(f"a[...] = <{np.asarray(value).dtype} {np.shape(value)}> (no broadcast)")
            self.refused(ValueError, lambda: self.node.__setitem__(Ellipsis, value), "a value of another shape")
        elif choice == 3:
            if 0 in dims:
                return
            pts = self.coords()
            pts = np.concatenate([pts, [[d + int(self.rng.integers(0, 3)) for d in dims]]])
            value = values(self.rng, self.atom, (len(pts),))
            self.history.append(f"a.write_coordinates({pts.tolist()}, ...) (a point outside)")
            self.refused(HDF5ExtError, lambda: self.node.write_coordinates(pts, value), "a point outside")
            self.refused(HDF5ExtError, lambda: self.node.read_coordinates(pts), "a point outside")
        elif choice == 4:
            if 0 in dims:
                return
            steps = self.selection()
            value = values(self.rng, self.atom, (int(selection_mask(dims, steps).sum()) + 2,))
            self.history.append(f"a.write_selection({steps}, ...) (two values too many)")
            self.refused(ValueError, lambda: self.node.write_selection(steps, value), "too many values")
        else:
            shape = list(dims)
            shape[self.extdim] = 2
            other = [i for i in range(len(dims)) if i != self.extdim]
            if other:
                shape[other[int(self.rng.integers(len(other)))]] += 1
            else:
                shape.append(1)
            block = values(self.rng, self.atom, shape)
            self.history.append(f"a.append(<{block.dtype} {block.shape}>) (another shape)")
            self.refused(ValueError, lambda: self.node.append(block), "a block of another shape")
        self.check_all()

    def write_refused(self, call, count):
        """In a file opened read-only a write of `count` elements must fail and change
        nothing: True then. Writing nothing there may pass or fail."""
        if self.mode != "r":
            call()
            return False
        if not count:
            try:
                call()
            except HDF5ExtError:
                pass
            return True
        self.refused(HDF5ExtError, call, "a write to a read-only file")
        return True

    def op_reopen(self):
        mode = ("r", "r", "a", "r+")[self.rng.integers(4)]
        self.history.append(f"close and reopen {mode!r}")
        self.file.close()
        self.file = File(self.path, mode)
        self.mode = mode
        self.node = self.layout["cls"](self.file.root, "a")
        self.check_all()

    OPS = {
        "op_getitem": 5, "op_read": 2, "op_read_coordinates": 2, "op_read_selection": 2,
        "op_setitem": 4, "op_write_coordinates": 2, "op_write_selection": 2, "op_append": 3,
        "op_reopen": 1, "op_refused": 1, "op_truncate": 1, "op_peer": 1,
    }

    def run(self, steps):
        names = list(self.OPS)
        weights = np.array([self.OPS[n] for n in names], float)
        if self.extdim >= 0:
            for _ in range(self.rng.integers(3)):
                self.op_append()
        for _ in range(steps):
            op = names[self.rng.choice(len(names), p=weights / weights.sum())]
            getattr(self, op)()
            if op.startswith(("op_set", "op_write", "op_append", "op_truncate")):
                self.check_all()
        self.op_reopen()
        self.file.close()


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name", LAYOUTS)
def test_random_operations_match_numpy(tmp_path, monkeypatch, name, seed):
    run = Run(name, LAYOUTS[name], seed, tmp_path / "m.h5", monkeypatch)
    try:
        run.run(STEPS)
    finally:
        if run.file.isopen:
            run.file.close()
