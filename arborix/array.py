"""Homogeneous N-dimensional arrays (stand-in for the package's Array, CArray and EArray
nodes).

The compiled base class creates, opens, appends, reads and writes the dataset; these
classes keep the attributes it reads (`atom`, `filters`, `extdim`, `shape`, `chunkshape`,
`byteorder`, `_v_version`, `_c_classid`, `_want_track_times`) and turn NumPy-style keys
into the ranges, hyperslabs, coordinates and selections it takes, against the shape the
dataset has now (another object of it may have grown or cut it)."""
import math
import sys

import numpy as np

from .node import _NodeMixin
from .nodecore import Array as _ArrayBase
from .utils import SizeType, byteorders, check_times64, slice_of_one
from .vlarray import Filters

__all__ = ["Array", "CArray", "EArray", "Filters"]

_WHOLE = slice(None)


def _bounds(a, b, c):
    """Three lists of per-dimension bounds as one-dimensional arrays (a NumPy call for each
    costs less than one for all three and the views that split it)."""
    return np.array(a, dtype=SizeType), np.array(b, dtype=SizeType), np.array(c, dtype=SizeType)


_UNIT_STEPS = {}


def _unit_steps(rank):
    """A step of 1 along each of `rank` dimensions, as a bound array (read-only: one is
    shared by every read)."""
    steps = _UNIT_STEPS.get(rank)
    if steps is None:
        steps = np.ones(rank, dtype=SizeType)
        steps.flags.writeable = False
        _UNIT_STEPS[rank] = steps
    return steps


def _meet(a, b):
    """The indices two ranges of positive steps have in common, as a range: the common
    residue comes from the two steps' congruences, so no index is ever listed."""
    if not len(a) or not len(b):
        return range(0)
    g = math.gcd(a.step, b.step)
    d = b.start - a.start
    if d % g:
        return range(0)
    m = b.step // g
    step = a.step * m
    common = a.start + a.step * ((d // g) * pow(a.step // g, -1, m) % m)
    lo, hi = max(a.start, b.start), min(a[-1], b[-1]) + 1
    first = lo + (common - lo) % step
    return range(first, max(first, hi), step)


def _axis_count(n, ands, notbs):
    """How many of the indices 0 .. n-1 lie in every range of `ands` and in none of `notbs`,
    counted without listing them (an axis may be billions long)."""
    keep = range(n)
    for r in ands:
        keep = _meet(keep, r)
    cuts = [c for c in (_meet(keep, r) for r in notbs) if len(c)]
    if not cuts:
        return len(keep)
    if all(c.step == keep.step for c in cuts):
        # Runs of consecutive kept indices: the length of their union.
        covered, end = 0, 0
        for lo, hi in sorted(((c.start - keep.start) // keep.step,
                              (c[-1] - keep.start) // keep.step + 1) for c in cuts):
            lo = max(lo, end)
            if hi > lo:
                covered, end = covered + hi - lo, hi
        return len(keep) - covered
    if len(cuts) <= 12:
        return len(keep) - _union_count(keep, cuts)
    dropped = np.unique(np.concatenate([np.arange(c.start, c.stop, c.step, dtype=np.int64) for c in cuts]))
    return len(keep) - len(dropped)


def _union_count(whole, parts):
    """How many indices lie in any of `parts` (ranges inside the range `whole`), by inclusion
    and exclusion over their common parts."""
    def count(i, common):
        total = 0
        for j in range(i, len(parts)):
            m = _meet(common, parts[j])
            if len(m):
                total += len(m) - count(j + 1, m)
        return total
    return count(0, whole)


class Array(_NodeMixin, _ArrayBase):
    """A dataset written once from `obj` (any array-like), or the existing dataset `name`
    when `obj` is None."""

    _c_classid = "ARRAY"
    _v_version = "2.4"

    def __init__(self, parentnode, name, obj=None, title="", byteorder=None, atom=None,
                 track_times=True):
        self._v_link(parentnode, name)
        self._g_new(parentnode, name, True)
        if obj is not None:
            nparr = np.asarray(obj)
            if atom is not None and atom.type == "time64":
                check_times64(nparr, "time64 values")
            self.byteorder = byteorder or byteorders[nparr.dtype.byteorder]
            self.filters = Filters()
            self.extdim = -1
            self.chunkshape = None
            self._want_track_times = track_times
            self._v_objectid, self.shape, self.atom = self._create_array(nparr, title, atom)
        else:
            self._v_objectid, self.atom, self.shape, self.chunkshape = self._open_array()
        self._v_extent = self._g_refresh(None) or self._v_extent  # with the count it was taken at
        self._v_isopen = True

    # --- shape ------------------------------------------------------------------------------
    @property
    def shape(self):
        """The shape as the dataset holds it now: another object of it, through this File or
        another, may have grown or cut it. The dataset is asked only when its count of changes
        has moved since this object last looked."""
        return self._g_followed("_v_extent")

    @shape.setter
    def shape(self, value):
        self._v_extent = (None, value)  # asked again at the next look

    @property
    def maindim(self):
        return self.extdim if self.extdim > 0 else 0

    @property
    def nrows(self):
        return int(self.shape[self.maindim]) if self.shape else 1

    def __len__(self):
        return self.nrows

    def _empty(self, shape):
        return np.empty(tuple(shape), dtype=self.atom.dtype)

    # --- reads --------------------------------------------------------------------------------
    # Bounds left out, negative or past the end are taken against the extent the dataset has
    # as the read runs, under the same hold of its lock as the elements: beside an append or a
    # truncation through any object, a read is one state the dataset held.
    def read(self, start=None, stop=None, step=None):
        """Rows range(start, stop, step) along the main dimension."""
        rank = len(self._v_extent[1])  # the rank alone, which no object changes
        if not rank:
            out = self._empty(())
            self._read_array(0, 1, 1, out)
            return out
        slices = [_WHOLE] * rank
        slices[self.maindim] = slice(start, stop, step)
        return self._g_read_slices(tuple(slices), self.atom.dtype)

    def _key(self, key, shape=None):
        """(start, stop, step, counts, dims dropped by integer keys) of a key of ints and
        slices, in `shape` (the shape now when not given)."""
        if not isinstance(key, tuple):
            key = (key,)
        shape = self.shape if shape is None else shape
        if Ellipsis in key:
            i = key.index(Ellipsis)
            key = key[:i] + (slice(None),) * (len(shape) - len(key) + 1) + key[i + 1:]
        nkey = len(key)
        if nkey > len(shape):
            raise IndexError("too many indices for the array")
        start, stop, step, counts, dropped = [], [], [], [], []
        for i, n in enumerate(shape):
            n = int(n)
            k = key[i] if i < nkey else _WHOLE
            if isinstance(k, slice):
                a, b, s = k.indices(n)
                if s < 1:
                    raise ValueError("steps must be 1 or more")
                if b < a:
                    b = a
                count = b - a if s == 1 else len(range(a, b, s))
            elif isinstance(k, (int, np.integer)) and not isinstance(k, (bool, np.bool_)):
                k = int(k) + (n if k < 0 else 0)
                if not 0 <= k < n:
                    raise IndexError(f"index {key[i]} is out of range for dimension {i}")
                a, b, s, count = k, k + 1, 1, 1
                dropped.append(i)
            else:
                raise TypeError(f"invalid index: {k!r}")
            start.append(a)
            stop.append(b)
            step.append(s)
            counts.append(count)
        return start, stop, step, counts, dropped

    def _slices(self, key, rank):
        """A slice per dimension for a key of ints, slices and an Ellipsis, and {dimension: the
        int given} for the dimensions an int picks (the read has one position along them, or
        none when the int lies outside the extent then)."""
        if not isinstance(key, tuple):
            key = (key,)
        if Ellipsis in key:
            i = key.index(Ellipsis)
            key = key[:i] + (slice(None),) * (rank - len(key) + 1) + key[i + 1:]
        if len(key) > rank:
            raise IndexError("too many indices for the array")
        slices, ints = [], {}
        for i in range(rank):
            k = key[i] if i < len(key) else _WHOLE
            if isinstance(k, slice):
                slices.append(k)
            elif isinstance(k, (int, np.integer)) and not isinstance(k, (bool, np.bool_)):
                ints[i] = k
                slices.append(slice_of_one(int(k)))
            else:
                raise TypeError(f"invalid index: {k!r}")
        return tuple(slices), ints

    def __getitem__(self, key):
        rank = len(self._v_extent[1])
        if not rank:
            return self.read()[key]
        if type(key) is slice:
            key = (key,)
        if type(key) is tuple and len(key) == rank and all(type(k) is slice for k in key):
            return self._g_read_slices(key, self.atom.dtype)  # the common key, as it is
        slices, ints = self._slices(key, rank)
        out = self._g_read_slices(slices, self.atom.dtype)
        if ints:
            for i, k in ints.items():
                if out.shape[i] == 0:
                    raise IndexError(f"index {k} is out of range for dimension {i}")
            out = out.reshape([c for i, c in enumerate(out.shape[:rank]) if i not in ints] + list(self.atom.shape))
        return out

    def _coords(self, coords):
        """`coords` as an (n, rank) array of points (a flat list of indices for rank 1)."""
        coords = np.ascontiguousarray(coords, dtype=SizeType)
        # The rank alone, which no object changes: the compiled method finds the points against
        # the extent of now, and says so when the dataset is shorter than this object counted.
        rank = len(self._v_extent[1])
        if coords.ndim == 1 and (rank == 1 or coords.size == 0):
            coords = coords.reshape(-1, rank)
        if coords.ndim != 2 or coords.shape[1] != rank:
            raise ValueError(f"coordinates must be an array of shape (n, {rank}), "
                             f"not {coords.shape}")
        return coords

    def read_coordinates(self, coords):
        """The elements at the points of `coords`, an (n, rank) array-like."""
        coords = self._coords(coords)
        out = self._empty((len(coords),))
        self._g_read_coords(coords, out)
        return out

    def _selection_size(self, selection):
        """Number of elements a selection keeps. Each step narrows one axis and leaves the
        others whole, so what remains is the product of what each axis keeps. A step past the
        end that lay within what this object counted before it looked again is refused here:
        another object cut the dataset."""
        counted = self._v_extent[1]
        dims = [int(n) for n in self.shape]
        kept = [[] for _ in dims]     # per axis: the ranges every kept index lies in
        dropped = [[] for _ in dims]  # per axis: the ranges no kept index lies in
        for start, count, step, idx, mode in selection:
            start, count, step, idx = int(start), int(count), int(step), int(idx)
            if start < 0 or count < 0 or step < 1:
                return 0  # refused by the compiled method, which says why
            if not 0 <= idx < len(dims):
                if mode != "AND":  # a step on no axis covers the whole array
                    return 0
                continue
            last = start + (count - 1) * step
            if mode == "AND" and count and dims[idx] <= last < int(counted[idx]):
                raise IndexError(f"the dataset is shorter than this object counted: {dims[idx]} along dimension "
                                 f"{idx} now, not {int(counted[idx])} (another object of the dataset cut it)")
            (kept if mode == "AND" else dropped)[idx].append(range(start, start + count * step, step))
        total = 1
        for n, ands, notbs in zip(dims, kept, dropped):
            total *= _axis_count(n, ands, notbs)
        return total

    def read_selection(self, selection):
        """The elements of a selection (steps of start, count, step, axis, "AND" or
        "NOTB" applied to the whole array), in row-major order. The axes a step keeps whole run
        to the extent the dataset has as the read runs: the steps are applied, and what they
        select counted and read, under one hold of its lock. An override of perform_selection
        makes the selection itself, as the shape is seen before the read."""
        n = self._selection_size(selection)  # refuses a step that another object's cut left past the end
        if self._v_extent[1] and type(self).perform_selection is _ArrayBase.perform_selection:
            return self._g_read_selected(selection, self.atom.dtype)
        out = self._empty((n,))
        self._g_read_selection(selection, out)
        return out

    # --- writes -------------------------------------------------------------------------------
    def _values(self, value, shape):
        shape = tuple(shape) + self.atom.shape
        value = np.asarray(value, dtype=self.atom.dtype.base)
        # As in NumPy's assignment, leading axes of length 1 beyond the target's go.
        while value.ndim > len(shape) and value.shape[0] == 1:
            value = value[0]
        if self.atom.type == "time64":
            check_times64(value, "time64 values")
        return np.array(np.broadcast_to(value, shape), order="C")

    def __setitem__(self, key, value):
        start, _, step, counts, dropped = self._key(key)
        # The value has the shape the key reads as (no axis for an integer key), as in NumPy.
        kept = [c for i, c in enumerate(counts) if i not in dropped]
        values = self._values(value, kept).reshape(tuple(counts) + self.atom.shape)
        self._g_write_slice(*_bounds(start, step, counts), values)

    def write_coordinates(self, coords, values):
        coords = self._coords(coords)
        self._g_write_coords(coords, self._values(values, (len(coords),)))

    def write_selection(self, selection, values):
        n = self._selection_size(selection)
        self._g_write_selection(selection, self._values(values, (n,)))

    # --- the rest -----------------------------------------------------------------------------
    def flush(self):
        self._g_flush()

    def _f_close(self):
        self._g_close()


class CArray(Array):
    """A chunked dataset of `shape` made of `atom`s, filled with the atom's default."""

    _c_classid = "CARRAY"
    _v_version = "1.1"

    def __init__(self, parentnode, name, atom=None, shape=None, title="", filters=None,
                 chunkshape=None, byteorder=None, track_times=True, extdim=-1):
        if atom is None:
            Array.__init__(self, parentnode, name)
            return
        if atom.type == "time64" and atom.dflt is not None:
            # The default is the fill value, stored as the times are.
            check_times64(atom.dflt, "the time64 default")
        self._v_link(parentnode, name)
        self._g_new(parentnode, name, True)
        self.atom = atom
        self.shape = tuple(SizeType(n) for n in shape)
        self.chunkshape = tuple(chunkshape) if chunkshape is not None else None
        self.filters = filters if filters is not None else Filters()
        self.byteorder = byteorder or sys.byteorder
        self.extdim = extdim
        self._want_track_times = track_times
        self._v_objectid = self._create_carray(title)
        self._v_extent = self._g_refresh(None) or self._v_extent  # with the count it was taken at
        self._v_isopen = True


def _growable_chunkshape(shape, extdim, itemsize, target=16 * 1024):
    """A chunk shape for a dataset that grows along `extdim` (HDF5 grows only chunked
    datasets): about `target` bytes, the other dimensions halved, largest first, until it fits."""
    chunk = [max(1, int(n)) for n in shape]
    chunk[extdim] = 1
    while math.prod(chunk) * itemsize > target and max(chunk) > 1:
        i = chunk.index(max(chunk))
        chunk[i] = (chunk[i] + 1) // 2
    chunk[extdim] = max(1, target // (math.prod(chunk) * max(1, itemsize)))
    return tuple(chunk)


class EArray(CArray):
    """A chunked dataset that grows along the dimension whose `shape` entry is 0."""

    _c_classid = "EARRAY"
    _v_version = "1.3"

    def __init__(self, parentnode, name, atom=None, shape=None, title="", filters=None,
                 chunkshape=None, byteorder=None, track_times=True):
        if atom is None:
            Array.__init__(self, parentnode, name)
            return
        shape = tuple(shape)
        if shape.count(0) != 1:
            raise ValueError("exactly one dimension of an EArray's shape must be 0")
        extdim = shape.index(0)
        if chunkshape is None:
            chunkshape = _growable_chunkshape(shape, extdim, atom.dtype.itemsize)
        super().__init__(parentnode, name, atom, shape, title, filters, chunkshape, byteorder,
                         track_times, extdim=extdim)

    def append(self, sequence):
        """Adds the rows of `sequence` along the extendable dimension."""
        # 64-bit times are packed for the file in the buffer handed down: never the caller's.
        nparr = np.array(sequence, dtype=self.atom.dtype.base, order="C",
                         copy=True if self.atom.type == "time64" else None)
        if self.atom.type == "time64":
            check_times64(nparr, "time64 values")
        self._append(nparr)
