"""Column indexes (stand-in for the package's index objects): an index over one column of
values, kept as sorted slices with their positions, the bounds between the chunks of each
slice, the range of each slice, and a last-row part for the values that fill no whole slice.

The compiled classes of arborix.rankseek do the reading and searching; these classes hold
the attributes they read (`atom`, `chunksize`, `slicesize`, `nrows`, `_v_parent`,
`_v_file`, `_v_chunkshape`, and on the index `starts`, `lengths`, `ranges`, `bounds`)."""

import numpy as np

from . import rankseek
from .array import CArray
from .atom import Atom
from .exceptions import HDF5ExtError
from .node import Group
from .nodecore import Lock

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


def _compared_type(dtype):
    """The type whose values a search compares: float16 by its 16-bit patterns."""
    dtype = np.dtype(dtype)
    return np.dtype(np.uint16) if dtype == np.float16 else dtype


def _ranks(dtype):
    """The values of a type of at most 64 bits (NaN left out) numbered in ascending order:
    (first number, last number, value of a number, number of a value). Floats are numbered
    through their bit patterns, so neighbouring numbers are neighbouring values."""
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return int(info.min), int(info.max), dtype.type, int
    bits = np.dtype("u%d" % dtype.itemsize)
    sign = 1 << (8 * dtype.itemsize - 1)
    full = 2 * sign - 1

    def value(r):
        return np.array(r ^ sign if r & sign else full ^ r, bits).view(dtype)[()]

    def rank(v):
        b = int(np.array(v, dtype).view(bits))
        return full ^ b if b & sign else b | sign

    return rank(dtype.type(-np.inf)), rank(dtype.type(np.inf)), value, rank


def _first_true(pred, lo, hi, guess):
    """The least r in [lo, hi] with pred(r), pred being false and then true along the
    range (hi + 1 when it is never true), searched outward from `guess`."""
    step = 1
    if pred(guess):
        yes = guess
        while True:
            no = yes - step
            if no < lo:
                no = lo - 1
                break
            if not pred(no):
                break
            yes, step = no, 2 * step
    else:
        no = guess
        while True:
            yes = no + step
            if yes > hi:
                yes = hi + 1
                break
            if pred(yes):
                break
            no, step = yes, 2 * step
    while yes - no > 1:
        mid = (no + yes) // 2
        if pred(mid):
            yes = mid
        else:
            no = mid
    return yes


def _key_bound(dtype, key, upper):
    """The value c of `dtype` that bounds the values v of that type which NumPy finds
    `v <= key` (upper) or `v >= key` (lower): they are exactly those with v <= c (v >= c).
    None when there are none. The key is taken as the caller wrote it, so that a search
    answers as NumPy's comparison of the column with that key does, whatever precision the
    key has beyond the column's. A NaN key stands after every number, as NaN does in the
    sorted slices: from below it bounds only NaN, from above it bounds everything."""
    if key != key:
        if dtype.kind == "f":
            return dtype.type(np.nan)
        return dtype.type(np.iinfo(dtype).max) if upper else None
    compare = np.less_equal if upper else np.greater_equal

    def holds(v):
        return bool(compare(np.array([v], dtype), key)[0])

    with np.errstate(all="ignore"):
        if dtype.kind == "f" and dtype.itemsize > 8:
            # Nothing is wider than a long double: NumPy compares in it, with the key
            # converted as np.longdouble converts it; step to the edge should it differ.
            try:
                c = dtype.type(key)
            except TypeError:  # a complex key: NumPy orders it by its real part first
                c = dtype.type(np.real(key))
            inward, outward = (-np.inf, np.inf) if upper else (np.inf, -np.inf)
            while not holds(c):
                c, last = np.nextafter(c, dtype.type(inward)), c
                if c == last:
                    return None
            while True:
                n = np.nextafter(c, dtype.type(outward))
                if n == c or not holds(n):
                    return c
                c = n
        first, last, value, rank = _ranks(dtype)
        try:
            guess = min(max(rank(np.array(key).astype(dtype)[()]), first), last)
        except (OverflowError, ValueError, TypeError):
            guess = (first + last) // 2
        if upper:
            r = _first_true(lambda r: not holds(value(r)), first, last, guess) - 1
            return value(r) if r >= first else None
        r = _first_true(lambda r: holds(value(r)), first, last, guess)
        return value(r) if r <= last else None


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


# The arrays an index group holds.
_PARTS = {"sorted", "indices", "bounds", "ranges", "sortedLR", "indicesLR"}


def _left_by_a_build(parent, name):
    """Whether the node `name` under `parent` is what a build left: a group of index
    arrays, or none yet."""
    if parent.kind_of(name) != "Group":
        return False
    group = Group(parent, name)
    try:
        groups, leaves, links, unknown = group.list_children()
    finally:
        group.close()
    return not (groups or links or unknown) and set(leaves) <= _PARTS


def _write_index(parent, name, parts):
    """Writes a new index group `name` under `parent`, each of `parts` (a maker of one array
    in the group) written out and closed. The group is written under a name of its own and
    takes `name` once it is whole, so a build that fails leaves nothing that opens as the
    index: it removes what it wrote, and what it could not remove keeps the other name (the
    next build of `name` removes it). A node of another kind under that name is refused."""
    name = name.rstrip("/")
    if parent is parent._v_file:
        parent = parent.root  # the file stands for its root group
    if parent.kind_of(name) != "NoSuchNode":
        Group(parent, name, new=True)  # refused as HDF5 refuses it: the name is taken
    building = name + ".incomplete"
    if parent.kind_of(building) != "NoSuchNode":
        if not _left_by_a_build(parent, building):
            raise HDF5ExtError("Can't build the index ``%s``: ``%s`` is a node that no build left"
                               % (name, building))
        parent.remove_child(building)
    made = []
    try:
        made.append(Group(parent, building, new=True))
        for make in parts:
            made.append(make(made[0]))
            made[-1].close()  # the array's data is written out here, or this raises
        made[0].close()
        parent.rename_child(building, name)
    except BaseException:
        for node in reversed(made):
            try:
                node.close()
            except Exception:
                pass  # the failure being reported is the build's
        try:
            parent.remove_child(building)
        except Exception:
            pass
        raise


class Index(rankseek.Index):
    """An index over `values` in the group `name` under `parent`: `slicesize` values per
    sorted slice, `chunksize` per chunk (a divisor of slicesize). Without `values` the index
    stored in that group is opened: its arrays `sorted`, `indices`, `bounds`, `ranges` and,
    when there are last rows, `sortedLR` and `indicesLR`."""

    def __init__(self, parent, name, values=None, slicesize=None, chunksize=None):
        # A search leaves its per-slice results on the index (starts, lengths) and reads the
        # last rows into the shared sorted-chunk buffer: one search at a time. One of the
        # package's locks: a fork child finds it free.
        self._searching = Lock(f"searching the index {name!r}")
        if values is None:
            self._open(parent, name)
            return
        values = np.asarray(values)
        # The sort and the search take values in the machine's byte order, under the type's
        # own code (NumPy's long long is the same int64).
        own = np.dtype(values.dtype.str).newbyteorder("=")
        values = values.astype(own, copy=False).view(own)
        if values.dtype.name not in SEARCH_CODES and not (values.dtype == np.longdouble
                                                          and values.dtype.itemsize == 16):
            raise TypeError("an index cannot be built over values of type %s" % values.dtype)
        if not (0 < chunksize <= slicesize and slicesize % chunksize == 0):
            raise ValueError("a slice of %r values is not made of whole chunks of %r"
                             % (slicesize, chunksize))
        nslices, nlast = divmod(len(values), slicesize)
        body = values[:nslices * slicesize].reshape(nslices, slicesize).copy()
        pos = np.arange(nslices * slicesize, dtype=np.int64).reshape(nslices, slicesize)
        for s in range(nslices):
            rankseek.keysort(body[s], pos[s])
        ncs = slicesize // chunksize
        # Bounds: the last value of every chunk but the last, per slice (none for slices of
        # one chunk: any other value would send the search to a chunk past the slice).
        bounds = body[:, chunksize - 1:slicesize - chunksize:chunksize]
        last = values[nslices * slicesize:].copy()
        lastpos = np.arange(nslices * slicesize, len(values), dtype=np.int64)
        rankseek.keysort(last, lastpos)
        parts = [lambda g: IndexArray(g, "sorted", body, chunksize),
                 lambda g: IndexArray(g, "indices", pos, chunksize),
                 lambda g: CacheArray(g, "bounds", bounds, (1, max(1, ncs - 1)))]
        if nslices:
            ranges = np.stack([body[:, 0], body[:, -1]], axis=1)
            parts.append(lambda g: _Chunked(g, "ranges", ranges, (1, 2)))
        if nlast:
            parts += [lambda g: LastRowArray(g, "sortedLR", last, (nlast,)),
                      lambda g: LastRowArray(g, "indicesLR", lastpos, (nlast,))]
        _write_index(parent, name, parts)
        self._open(parent, name)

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
        """Positions of the values v with item1 <= v <= item2, in ascending order, each
        comparison answered as NumPy answers it for the column and the key as given. NaN
        sorts after every number and matches a NaN key; a float16 index compares 16-bit
        patterns (as unsigned integers), so its keys are patterns too."""
        # Every part of the index is searched with keys of its own type, so that each
        # comparison is exact and means what the caller's comparison means: the caller's
        # keys are compared here, before the lock.
        dtype = _compared_type(self.sorted.atom.dtype)
        item1, item2 = _key_bound(dtype, item1, False), _key_bound(dtype, item2, True)
        with self._searching:
            return self._search(item1, item2)

    def _search(self, item1, item2):
        if item1 is None or item2 is None:
            # No value can lie in the range: no slice holds any of it.
            self.starts[:] = 0
            self.lengths[:] = 0
            return np.empty(0, dtype=np.int64)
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
