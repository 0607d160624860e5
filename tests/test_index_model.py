"""The index machinery used from outside and compared with NumPy on seeded random data: every
key type x shapes of data (random, ties, all equal, sorted, reversed, special values, the
type's extremes) x layouts (tiny lengths, many small slices, a partial last slice, last rows
longer or shorter than a chunk) x random keys (stored values, values between them, beyond the
type, of another kind, NaN, crossed pairs). The search family, the key sort and the sequence
bisection are driven the same way on random arrays. Every failure names its seed and case."""
import bisect
import zlib

import numpy as np
import pytest

from arborix import rankseek
from arborix.index import Index, _search_code
from arborix.node import File
from search_family import MEMBERS, member

LD = np.longdouble
TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
         np.float16, np.float32, np.float64, np.longdouble]
SHAPES = ["random", "ties", "equal", "sorted", "reversed", "specials", "extremes"]
# (slicesize, chunksize, number of values)
LAYOUTS = [
    (8, 2, 0), (8, 2, 1), (8, 2, 2),  # last rows only, shorter than a slice
    (8, 2, 7),                        # last rows longer than a chunk
    (8, 4, 37),                       # four slices and five last rows
    (4, 4, 13),                       # slices of one chunk (no bounds)
    (6, 3, 20),                       # one bound per slice
    (8, 1, 19),                       # chunks of one value
    (12, 4, 36),                      # whole slices only
]


def seed_of(*case):
    return zlib.crc32(repr(case).encode())


def name(dtype):
    return np.dtype(dtype).name


# ---- data -----------------------------------------------------------------------------------

def special_pool(dtype):
    """Values that stress the comparisons: for floats the infinities, both zeros, the
    smallest and largest magnitudes and NaN; for integers the extremes and small numbers;
    float16 as 16-bit patterns of the same kinds."""
    dtype = np.dtype(dtype)
    if dtype == np.float16:
        pats = [0x0000, 0x8000, 0x0001, 0x8001, 0x3C00, 0xBC00, 0x7BFF, 0xFBFF, 0x7C00, 0xFC00,
                0x7E00, 0xFE00, 0x7C01, 0xFFFF]
        return np.array(pats, np.uint16).view(np.float16)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        vals = {info.min, info.min + 1, 0, 1, 2, info.max - 1, info.max}
        if dtype.kind == "i":
            vals |= {-1, -2}
        return np.array(sorted(vals), dtype)
    info = np.finfo(dtype)
    with np.errstate(all="ignore"):
        sub = np.nextafter(dtype.type(0), dtype.type(1))
    return np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, info.tiny, -info.tiny, sub, -sub,
                     info.max, -info.max, 1.0, -1.0, -np.nan], dtype)


def extreme_pool(dtype):
    dtype = np.dtype(dtype)
    if dtype == np.float16:
        return np.array([0, 1, 0xFFFE, 0xFFFF], np.uint16).view(np.float16)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return np.array([info.min, info.min + 1, info.max - 1, info.max], dtype)
    info = np.finfo(dtype)
    with np.errstate(all="ignore"):
        return np.array([info.min, np.nextafter(info.min, 0), np.nextafter(info.max, 0), info.max,
                         -np.inf, np.inf], dtype)


def random_values(dtype, n, rng):
    dtype = np.dtype(dtype)
    if dtype == np.float16:  # every pattern, NaN ones included
        return rng.integers(0, 1 << 16, n).astype(np.uint16).view(np.float16)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    scale = 10.0 ** rng.integers(-3, 4, n)
    vals = (rng.standard_normal(n) * scale).astype(dtype)
    if dtype == np.longdouble:  # values that lie between two doubles
        vals += rng.integers(-3, 4, n).astype(dtype) * vals * LD(2) ** -60
    return vals


def values_of(dtype, shape, n, rng):
    base = random_values(dtype, n, rng)
    if shape == "random":
        return base
    if shape == "ties":
        return rng.choice(random_values(dtype, 3, rng), n)
    if shape == "equal":
        return np.full(n, random_values(dtype, 1, rng)[0], np.dtype(dtype))
    if shape in ("sorted", "reversed"):
        sort = base.view(np.uint16) if np.dtype(dtype) == np.float16 else base
        order = np.argsort(sort, kind="stable")
        return base[order if shape == "sorted" else order[::-1]].copy()
    pool = special_pool(dtype) if shape == "specials" else extreme_pool(dtype)
    return rng.choice(pool, n)


def compared(values):
    """The column as the search compares it: float16 by its 16-bit pattern."""
    return values.view(np.uint16) if values.dtype == np.float16 else values


# ---- keys -----------------------------------------------------------------------------------

def candidate_keys(dtype, column, rng):
    """Keys worth asking about: stored values as NumPy and as Python scalars, their neighbours
    and midpoints, the type's edges and beyond, keys of another kind, NaN."""
    dtype = np.dtype(dtype)
    stored = list(rng.choice(column, min(6, len(column)), replace=False)) if len(column) else []
    keys = [float("nan"), float("inf"), float("-inf"), 0, 0.5, -0.5]
    if dtype.kind in "iu":  # (float16 columns compare as uint16 patterns)
        info = np.iinfo(column.dtype)
        keys += [info.min, info.max, info.min - 1, info.max + 1, 2 ** 64, -2 ** 64,
                 np.int8(-1), np.uint64(2 ** 64 - 1), np.int64(info.min), np.float64(info.max)]
        for v in stored:
            i = int(v)
            keys += [v, i, i - 1, i + 1, i + 0.5, float(i), np.float32(i), LD(i) + LD(0.25)]
        if dtype == np.float16:
            keys += [np.float16(1.0), np.float16(-0.0)]
        return keys
    info = np.finfo(dtype)
    keys += [-0.0, info.max, -info.max, dtype.type(info.tiny), 3, -(2 ** 53 + 1), np.float32(0.1)]
    with np.errstate(all="ignore"):
        for v in stored:
            keys += [v, float(v), np.nextafter(v, dtype.type(np.inf)), np.nextafter(v, dtype.type(-np.inf)),
                     LD(v) + LD(v) * LD(2) ** -62, np.float32(v)]
            if abs(v) < 2 ** 70:
                keys += [int(v), v / 2 + dtype.type(0.25)]
    return keys


def key_pairs(dtype, column, rng, count=12):
    keys = candidate_keys(dtype, column, rng)
    pick = lambda: keys[rng.integers(len(keys))]
    pairs = [(pick(), pick()) for _ in range(count)]      # crossed pairs come by themselves
    pairs += [(k, k) for k in (pick() for _ in range(count // 3))]
    return pairs


# ---- the NumPy model ------------------------------------------------------------------------

def bounds_masks(column, k1, k2):
    """(v >= k1, v <= k2) as NumPy answers them, NaN standing after every number as the key
    sort puts it: a NaN value is above every number key, a NaN key bounds only NaN from below
    and everything from above."""
    with np.errstate(all="ignore"):
        nan = np.isnan(column) if column.dtype.kind == "f" else np.zeros(len(column), bool)
        ge = nan.copy() if k1 != k1 else nan | (column >= k1)
        le = np.ones(len(column), bool) if k2 != k2 else ~nan & (column <= k2)
    return ge, le


def check_search(ix, values, ss, k1, k2, ctx):
    column = compared(values)
    ge, le = bounds_masks(column, k1, k2)
    want = np.nonzero(ge & le)[0]
    got = ix.search(k1, k2)
    assert got.tolist() == want.tolist(), f"{ctx} keys ({k1!r}, {k2!r})"
    nslices = len(values) // ss
    starts, lengths = ix.starts.tolist(), ix.lengths.tolist()
    if not any(starts) and not any(lengths) and not (ge & le)[:nslices * ss].any():
        return  # no key bound exists (or nothing found): no slice was searched
    # Each slice is sorted in the order the masks are monotone in: the run starts after the
    # values below k1 and ends after the values up to k2.
    for s in range(nslices):
        part = slice(s * ss, (s + 1) * ss)
        start, stop = int((~ge[part]).sum()), int(le[part].sum())
        assert (starts[s], lengths[s]) == (start, stop - start), \
            f"{ctx} keys ({k1!r}, {k2!r}) slice {s}"


def sorted_slices(values, ss):
    """The slices as the key sort leaves them, in the member's comparison type."""
    nslices = len(values) // ss
    body = compared(values[:nslices * ss]).reshape(nslices, ss)
    body = np.sort(body, axis=1)
    if values.dtype.kind in "iu":
        return body.astype(np.uint64 if values.dtype == np.uint64 else np.int64)
    if values.dtype in (np.float16, np.float32):
        return body.astype(np.float64)
    return body


def member_keys(values, rng):
    """Keys of the member's own key type: stored values, their neighbours in that type and
    random ones."""
    dtype = values.dtype
    ref = compared(values)
    picks = ref[rng.integers(0, len(ref), 8)] if len(ref) else ref[:0]
    code = _search_code(dtype)
    if dtype.kind in "iu" or dtype == np.float16:
        lo, hi = {"ui": (0, 2 ** 32 - 1), "ull": (0, 2 ** 64 - 1)}.get(code, (-2 ** 63, 2 ** 63 - 1))
        keys = [int(v) + d for v in picks for d in (-1, 0, 1)]
        keys += [lo, hi, int(rng.integers(lo, hi, endpoint=True, dtype=np.uint64 if code == "ull" else np.int64))]
        keys = [k for k in keys if lo <= k <= hi]
        return [float(k) for k in keys] + [float("nan"), 0.5] if dtype == np.float16 else keys
    keys = [float("nan"), float("inf"), float("-inf"), -0.0] + [float(v) for v in picks]
    keys += [float(x) for x in rng.standard_normal(4)]
    if dtype == np.longdouble:
        with np.errstate(over="ignore"):
            keys += [v for v in picks] + [v + v * LD(2) ** -62 for v in picks]
        # integers the long double holds exactly, beyond what a double holds
        keys += [int(v) for v in picks if abs(v) < 2 ** 64] + [-(2 ** 63) - 1, 2 ** 64 - 1, -(2 ** 64) + 1]
    return keys


def check_member(ix, values, ss, rng, ctx):
    """The member the index's type selects, against searchsorted on each sorted slice."""
    search = getattr(ix.sorted, "_search_bin_na_" + _search_code(values.dtype))
    ref = sorted_slices(values, ss)
    keys = member_keys(values, rng)
    if not keys:
        return
    for _ in range(12):
        k1, k2 = keys[rng.integers(len(keys))], keys[rng.integers(len(keys))]
        cast = lambda k: np.longdouble(k) if ref.dtype == np.longdouble else ref.dtype.type(k)
        starts = [int(np.searchsorted(r, cast(k1), "left")) for r in ref]
        stops = [int(np.searchsorted(r, cast(k2), "right")) for r in ref]
        lengths = [b - a for a, b in zip(starts, stops)]
        total = search(k1, k2)
        assert (total, ix.starts.tolist(), ix.lengths.tolist()) == (sum(lengths), starts, lengths), \
            f"{ctx} member keys ({k1!r}, {k2!r})"


# ---- the index ------------------------------------------------------------------------------

@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("dtype", TYPES, ids=name)
def test_index_search_matches_numpy(h5path, dtype, shape):
    """Five of the layouts (each type meets every layout over its shapes) in one file;
    searched, then reopened and searched again with half of the keys."""
    seed = seed_of(name(dtype), shape)
    rng = np.random.default_rng(seed)
    first = 5 * SHAPES.index(shape)
    layouts = [LAYOUTS[(first + i) % len(LAYOUTS)] for i in range(5)]
    cases = []
    with File(str(h5path), "w") as f:
        for k, (ss, cs, n) in enumerate(layouts):
            values = values_of(dtype, shape, n, rng)
            ctx = f"seed={seed} dtype={name(dtype)} shape={shape} layout={(ss, cs, n)}"
            ix = Index(f, f"ix{k}", values, ss, cs)
            pairs = key_pairs(dtype, compared(values), rng)
            for k1, k2 in pairs:
                check_search(ix, values, ss, k1, k2, ctx)
            check_member(ix, values, ss, rng, ctx)
            ix.close()
            cases.append((values, ss, pairs, ctx))
    with File(str(h5path), "r") as f:
        for k, (values, ss, pairs, ctx) in enumerate(cases):
            ix = Index(f, f"ix{k}")
            assert (ix.nslices, ix.nlast) == divmod(len(values), ss), ctx
            for k1, k2 in pairs[::2]:
                check_search(ix, values, ss, k1, k2, ctx + " reopened")
            ix.close()


# Buffers a caller hands to the index's reads and preparation, each wrong in one way.
def bad_buffer(kind, n, dtype):
    return {
        "strided": lambda: np.zeros(2 * n, dtype)[::2],
        "read-only": lambda: readonly(np.zeros(n, dtype)),
        "wrong type": lambda: np.zeros(n, np.float32 if np.dtype(dtype).kind != "f" else np.int32),
        "swapped": lambda: np.zeros(n, np.dtype(dtype).newbyteorder()),
        "short": lambda: np.zeros(n - 1, dtype),
    }[kind]()


BAD = ["strided", "read-only", "wrong type", "swapped", "short"]


@pytest.fixture
def small(h5file):
    """Two slices of 8 in chunks of 4 and 5 last rows."""
    values = np.random.default_rng(9).permutation(21).astype(np.float64)
    ix = Index(h5file, "ix", values, 8, 4)
    yield ix
    ix.close()


@pytest.mark.parametrize("kind", BAD)
@pytest.mark.parametrize("reader", ["indices", "indicesLR"])
def test_position_reads_refuse_bad_buffers(small, reader, kind):
    idx = bad_buffer(kind, 3, np.int64)
    before = idx.copy()
    read = getattr(small, reader)._read_index_slice
    with pytest.raises((ValueError, TypeError)):
        read(0, 2, 5, idx) if reader == "indices" else read(2, 5, idx)
    assert idx.tobytes() == before.tobytes(), (reader, kind)


@pytest.mark.parametrize("kind", BAD)
@pytest.mark.parametrize("attr", ["starts", "lengths", "ranges"])
def test_preparation_refuses_bad_index_arrays(small, attr, kind):
    """A refused array leaves the index unsearchable, never searched through stale addresses."""
    if attr == "ranges":
        if kind == "read-only":
            return  # the ranges are only read
        bad = bad_buffer(kind, 4, np.float64)
        bad = bad.reshape(2, 2) if bad.size == 4 and bad.flags.c_contiguous else bad
    else:
        bad = bad_buffer(kind, 2, np.int32)
    before = bad.copy()
    setattr(small, attr, bad)
    with pytest.raises((ValueError, TypeError), match=attr):
        small.sorted._init_sorted_slice(small)
    with pytest.raises(ValueError, match="not been prepared"):
        small.sorted._search_bin_na_d(3, 12)
    assert bad.tobytes() == before.tobytes(), (attr, kind)


# ---- key sort -------------------------------------------------------------------------------

SORT_KINDS = TYPES + [np.bool_, "S1", "S5"]


def sort_keys_of(kind, shape, n, rng):
    if kind == np.bool_:
        return rng.integers(0, 2, n).astype(bool) if shape != "equal" else np.ones(n, bool)
    if isinstance(kind, str):
        width = int(kind[1:])
        alphabet = np.frombuffer(b"ab\xe9\xff", np.uint8)  # bytes above 127 compare unsigned
        raw = rng.choice(alphabet, (n, width))
        raw[np.arange(width) >= rng.integers(0, width + 1, (n, 1))] = 0  # shorter keys
        keys = raw.view(f"S{width}").ravel()
        if shape == "equal":
            keys[:] = keys[0] if n else keys
        if shape in ("sorted", "reversed"):
            keys = np.sort(keys)[::1 if shape == "sorted" else -1].copy()
        return keys
    return values_of(kind, shape, n, rng)


def sort_order(keys):
    """Keys as the key sort orders them, for NumPy's own sort: float16 by 16-bit pattern."""
    return keys.view(np.uint16) if keys.dtype == np.float16 else keys


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("kind", SORT_KINDS, ids=str)
def test_keysort_matches_numpy(kind, shape):
    for n in (0, 1, 2, 16, 17, 40, 1000):
        check_keysort(kind, shape, n)


def check_keysort(kind, shape, n):
    seed = seed_of(str(kind), shape, n)
    rng = np.random.default_rng(seed)
    keys = sort_keys_of(kind, shape, n, rng)
    orig = keys.copy()
    vals = np.arange(n, dtype=np.int64)
    rankseek.keysort(keys, vals)
    ctx = f"seed={seed} kind={kind} shape={shape} n={n}"
    stable = np.argsort(sort_order(orig), kind="stable")
    # The keys in NumPy's order (NaN last, -0.0 equal to +0.0), each still beside its value.
    assert np.array_equal(sort_order(keys), sort_order(orig)[stable], equal_nan=keys.dtype.kind == "f"), ctx
    assert keys.tobytes() == orig[vals].tobytes(), ctx
    assert sorted(vals.tolist()) == list(range(n)), ctx
    if n <= 16:  # the insertion pass alone keeps equal keys in their order
        assert vals.tolist() == stable.tolist(), ctx


@pytest.mark.parametrize("width", [1, 3, 8, 24])
def test_keysort_companion_of_any_width(width):
    """Companion elements of odd widths move as whole blocks: each begins with its position,
    the rest is random filler that must stay with it."""
    n = 250
    rng = np.random.default_rng(width)
    keys = rng.integers(0, 50, n).astype(np.float32)
    orig = keys.copy()
    raw = rng.integers(0, 256, (n, width), dtype=np.uint8)
    raw[:, 0] = np.arange(n)
    before = raw.copy()
    vals = raw.view(f"V{width}").ravel()
    rankseek.keysort(keys, vals)
    pos = raw[:, 0]
    assert np.array_equal(keys, np.sort(orig)), width
    assert np.array_equal(keys, orig[pos]) and np.array_equal(raw, before[pos]), width


def readonly(a):
    a.flags.writeable = False
    return a


# Arrays the key sort must refuse before it moves a byte.
REFUSED = {
    "strided keys": lambda: (np.arange(20.0)[::2], np.arange(10)),
    "strided values": lambda: (np.arange(10.0)[::-1], np.arange(20)[::2]),
    "read-only keys": lambda: (readonly(np.arange(10.0)[::-1].copy()), np.arange(10)),
    "read-only values": lambda: (np.arange(10.0)[::-1].copy(), readonly(np.arange(10))),
    "short values": lambda: (np.arange(10.0)[::-1].copy(), np.arange(9)),
    "swapped keys": lambda: (np.arange(10.0)[::-1].astype(">f8"), np.arange(10)),
    "complex keys": lambda: (np.arange(10)[::-1].astype(complex), np.arange(10)),
    "unicode keys": lambda: (np.array(list("jihgfedcba")), np.arange(10)),
    "fortran 2-d keys": lambda: (np.asfortranarray(np.arange(12.0)[::-1].reshape(3, 4)), np.arange(12)),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_keysort_refuses_before_moving(case):
    keys, vals = REFUSED[case]()
    k0, v0 = keys.copy(), vals.copy()
    with pytest.raises((ValueError, TypeError)):
        rankseek.keysort(keys, vals)
    assert keys.tobytes() == k0.tobytes() and vals.tobytes() == v0.tobytes(), case


# ---- the search family ----------------------------------------------------------------------

def family_reference(code, arr):
    """The elements as the member compares them, in a type NumPy compares every key in."""
    if code == "e":
        return arr.view(np.uint16).astype(np.float64)
    if code == "f":
        return arr.astype(np.float64)
    if arr.dtype.kind in "iu":
        return arr.astype(np.uint64 if code == "ull" else np.int64)
    return arr


def family_keys(code, ref, rng):
    vals = ref[rng.integers(0, len(ref), 10)]
    if ref.dtype.kind in "iu":
        lo, hi = {"ui": (0, 2 ** 32 - 1), "ull": (0, 2 ** 64 - 1)}.get(code, (-2 ** 63, 2 ** 63 - 1))
        keys = {int(v) + d for v in vals for d in (-1, 0, 1)} | {lo, hi, 0, -1, 2 ** 40}
        return [k for k in sorted(keys) if lo <= k <= hi]
    keys = [float(v) for v in vals] + [float(v) + 0.5 for v in vals]
    return keys + [float("nan"), float("inf"), float("-inf"), -0.0, 0.0, -1.0, 70000.0]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("code", MEMBERS)
def test_search_family_matches_searchsorted(code, shape):
    """Random runs (sorted as the key sort sorts them) at random offsets and lengths."""
    seed = seed_of(code, shape)
    rng = np.random.default_rng(seed)
    dtype = MEMBERS[code][0]
    arr = values_of(dtype, shape, 64, rng)
    rankseek.keysort(arr, np.zeros(64, np.int8))
    ref = family_reference(code, arr)
    left, right = member("left", code), member("right", code)
    for x in family_keys(code, ref, rng):
        for _ in range(4):
            offset = int(rng.integers(0, 64))
            hi = int(rng.integers(1, 65 - offset))
            run = ref[offset:offset + hi]
            key = run.dtype.type(x)
            ctx = f"seed={seed} member={code} shape={shape} key={x!r} offset={offset} hi={hi}"
            assert left(arr.ctypes.data, x, hi, offset) == np.searchsorted(run, key, "left"), ctx
            assert right(arr.ctypes.data, x, hi, offset) == np.searchsorted(run, key, "right"), ctx


# ---- sequence bisection ---------------------------------------------------------------------

@pytest.mark.parametrize("container", [list, tuple, np.array, lambda s: np.array(s, np.int8),
                                       lambda s: np.array(s, np.float32)], ids=["list", "tuple", "array",
                                                                              "int8", "float32"])
@pytest.mark.parametrize("seed", range(4))
def test_sequence_bisection_matches_bisect(seed, container):
    """Sorted sequences searched over a random prefix a[:hi], the keys compared by the
    elements' own comparisons (NumPy's give NumPy booleans)."""
    rng = np.random.default_rng(seed)
    for n in (1, 2, 3, 7, 50):
        seq = sorted(rng.integers(-5, 6, n).tolist())
        a = container(seq)
        for x in range(-7, 8):
            x = x / 2
            hi = int(rng.integers(1, n + 1))
            ctx = f"seed={seed} seq={seq} x={x} hi={hi}"
            assert rankseek._bisect_left(a, x, hi) == bisect.bisect_left(seq, x, 0, hi), ctx
            assert rankseek._bisect_right(a, x, hi) == bisect.bisect_right(seq, x, 0, hi), ctx
