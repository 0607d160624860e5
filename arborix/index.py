"""Column indexes (stand-in for the package's index objects): an index over one column of
values, kept as sorted slices with their positions, the bounds between the chunks of each
slice, the range of each slice, and a last-row part for the values that fill no whole slice.

The compiled classes of arborix.rankseek do the reading and searching; these classes hold
the attributes they read (`atom`, `chunksize`, `slicesize`, `nrows`, `_v_parent`,
`_v_file`, `_v_chunkshape`, and on the index `starts`, `lengths`, `ranges`, `bounds`)."""
import threading

import numpy as np

from . import rankseek
from .array import CArray
from .atom import Atom
from .node import Group

__all__ = ["CacheArray", "IndexArray", "LastRowArray", "Index", "OPT_SEARCH_TYPES"]

# Element types whose searches go through the caches.
OPT_SEARCH_TYPES = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                    "float16", "float32", "float64", "longdouble", "float128", "float96")

# The range-search method of each element type.
SEARCH_CODES = {"int8": "b", "uint8": "ub", "int16": "s", "uint16": "us", "int32": "i",
                "uint32": "ui", "int64": "ll", "uint64": "ull", "float16": "e",
                "float32": "f", "float64": "d"}


def _search_code(dtype):
    dtype = np.dtype(dtype)
    if dtype == np.longdouble and dtype.itemsize == 16:
        return "g"
    return SEARCH_CODES[dtype.name]


def _last_rows_run(vals, item1, item2):
    """The run [lo, hi) of the sorted last rows `vals` whose values lie in [item1, item2],
    compared as the slices are: float16 by its 16-bit pattern, NaN after every number and
    equal to NaN. The sequence bisection compares as Python does, so it is given the numbers
    only (NaN compares false with everything)."""
    if vals.dtype == np.float16:
        vals = vals.view(np.uint16)
    nnum = len(vals)
    if vals.dtype.kind == "f":
        nnum -= int(np.count_nonzero(np.isnan(vals)))
    nums = vals[:nnum]

    def point(bisect, x, nan_at):
        if x != x:
            return nan_at
        return bisect(nums, x, nnum) if nnum else 0

    return (point(rankseek._bisect_left, item1, nnum),
            point(rankseek._bisect_right, item2, len(vals)))


class _Chunked(CArray):
    """A chunked array created from `values` (or opened when `values` is None)."""

    def __init__(self, parent, name, values=None, chunkshape=None):
        if values is None:
            super().__init__(parent, name)
            return
        values = np.ascontiguousarray(values)
        super().__init__(parent, name, Atom.from_dtype(values.dtype), values.shape,
                         chunkshape=chunkshape)
        if values.size:
            self[...] = values

    @property
    def _v_chunkshape(self):
        return self.chunkshape


class CacheArray(_Chunked, rankseek.CacheArray):
    """The bounds array: one row of chunk boundaries per sorted slice."""


class IndexArray(_Chunked, rankseek.IndexArray):
    """Sorted values (or their positions), one row of `slicesize` per slice."""

    def __init__(self, parent, name, values=None, chunksize=None):
        if values is not None:
            super().__init__(parent, name, values, (1, chunksize))
        else:
            super().__init__(parent, name)
        self.slicesize = int(self.shape[1])
        self.chunksize = int(self.chunkshape[1])


class LastRowArray(_Chunked, rankseek.LastRowArray):
    """The values that fill no whole slice, sorted (or their positions), in one row."""


class Index(rankseek.Index):
    """An index over `values` in the group `name` under `parent`: `slicesize` values per
    sorted slice, `chunksize` per chunk (a divisor of slicesize). Without `values` the index
    stored in that group is opened: its arrays `sorted`, `indices`, `bounds`, `ranges` and,
    when there are last rows, `sortedLR` and `indicesLR`."""

    def __init__(self, parent, name, values=None, slicesize=None, chunksize=None):
        # A search leaves its per-slice results on the index (starts, lengths) and reads the
        # last rows into the shared sorted-chunk buffer: one search at a time.
        self._searching = threading.Lock()
        if values is None:
            self._open(parent, name)
            return
        values = np.asarray(values)
        if not (0 < chunksize <= slicesize and slicesize % chunksize == 0):
            raise ValueError("a slice of %r values is not made of whole chunks of %r"
                             % (slicesize, chunksize))
        nslices, nlast = divmod(len(values), slicesize)
        self.group = group = Group(parent, name, new=True)
        group.opt_search_types = OPT_SEARCH_TYPES
        body = values[:nslices * slicesize].reshape(nslices, slicesize).copy()
        pos = np.arange(nslices * slicesize, dtype=np.int64).reshape(nslices, slicesize)
        for s in range(nslices):
            rankseek.keysort(body[s], pos[s])
        ncs = slicesize // chunksize
        # Bounds: the last value of every chunk but the last, per slice (none for slices of
        # one chunk: any other value would send the search to a chunk past the slice).
        bounds = body[:, chunksize - 1:slicesize - chunksize:chunksize]
        self.sorted = IndexArray(group, "sorted", body, chunksize)
        self.indices = IndexArray(group, "indices", pos, chunksize)
        self.bounds = CacheArray(group, "bounds", bounds, (1, max(1, ncs - 1)))
        self.ranges = np.ascontiguousarray(
            np.stack([body[:, 0], body[:, -1]], axis=1) if nslices else np.empty((0, 2), body.dtype))
        if nslices:
            _Chunked(group, "ranges", self.ranges, (1, 2)).close()
        last = values[nslices * slicesize:].copy()
        lastpos = np.arange(nslices * slicesize, len(values), dtype=np.int64)
        rankseek.keysort(last, lastpos)
        self.sortedLR = LastRowArray(group, "sortedLR", last,
                                     (max(1, nlast),)) if nlast else None
        self.indicesLR = LastRowArray(group, "indicesLR", lastpos, (max(1, nlast),)) if nlast else None
        self.nslices, self.nlast = nslices, nlast
        self.starts = np.zeros(nslices, dtype=np.int32)
        self.lengths = np.zeros(nslices, dtype=np.int32)
        self.sorted._init_sorted_slice(self)

    def _open(self, parent, name):
        self.group = group = Group(parent, name)
        group.opt_search_types = OPT_SEARCH_TYPES
        self.sorted = IndexArray(group, "sorted")
        self.indices = IndexArray(group, "indices")
        self.bounds = CacheArray(group, "bounds")
        self.nslices = int(self.sorted.nrows)
        self.ranges = _Chunked(group, "ranges") if self.nslices else \
            np.empty((0, 2), self.sorted.atom.dtype)
        if group.kind_of("sortedLR") == "Leaf":
            self.sortedLR = LastRowArray(group, "sortedLR")
            self.indicesLR = LastRowArray(group, "indicesLR")
            self.nlast = int(self.sortedLR.nrows)
        else:
            self.sortedLR = self.indicesLR = None
            self.nlast = 0
        self.starts = np.zeros(self.nslices, dtype=np.int32)
        self.lengths = np.zeros(self.nslices, dtype=np.int32)
        self.sorted._init_sorted_slice(self)

    def search(self, item1, item2):
        """Positions of the values v with item1 <= v <= item2, in ascending order. NaN
        sorts after every number and matches a NaN key; a float16 index compares 16-bit
        patterns (as unsigned integers), so its keys are patterns too."""
        with self._searching:
            return self._search(item1, item2)

    def _search(self, item1, item2):
        n = getattr(self.sorted, "_search_bin_na_" + _search_code(self.sorted.atom.dtype))(item1, item2)
        found = []
        for s in range(self.nslices):
            if self.lengths[s] > 0:
                idx = np.empty(self.lengths[s], dtype=np.int64)
                self.indices._read_index_slice(s, self.starts[s], self.starts[s] + self.lengths[s], idx)
                found.append(idx)
        if self.nlast:
            vals = self.sortedLR._read_sorted_slice(self.sorted, 0, self.nlast) \
                if self.nlast <= self.sorted.chunksize else self.sortedLR.read()
            lo, hi = _last_rows_run(vals, item1, item2)
            if hi > lo:
                idx = np.empty(hi - lo, dtype=np.int64)
                self.indicesLR._read_index_slice(lo, hi, idx)
                found.append(idx)
                n += hi - lo
        out = np.sort(np.concatenate(found)) if found else np.empty(0, dtype=np.int64)
        return out

    def close(self):
        for a in (self.sorted, self.indices, self.bounds, self.ranges, self.sortedLR, self.indicesLR):
            if isinstance(a, _Chunked):
                a.close()
        self.group.close()
