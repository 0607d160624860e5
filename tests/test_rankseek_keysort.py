"""rankseek's keysort (a sort that carries a second array along) and the sequence bisection
helpers _bisect_left and _bisect_right."""
import bisect

import numpy as np
import pytest

from arborix.rankseek import _bisect_left, _bisect_right, keysort

KINDS = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
         np.uint64, np.float32, np.float64, np.longdouble, np.float16, "S4"]


def keys_for(dtype, n, rng):
    if dtype == "S4":
        return rng.integers(0, 2 ** 31, n).astype("S4")
    if dtype == np.float16:
        return rng.integers(0, 0xFFFF, n).astype(np.uint16).view(np.float16)
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(n) * 100).astype(dtype)
    if dtype == np.bool_:
        return rng.integers(0, 2, n).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)


def sort_key(dtype, arr):
    """What keysort must order by: float16 by raw pattern, everything else by value."""
    return arr.view(np.uint16) if dtype == np.float16 else arr


@pytest.mark.parametrize("dtype", KINDS, ids=str)
@pytest.mark.parametrize("n", [0, 1, 5, 16, 17, 1000])
def test_sorts_and_carries_the_pairs(dtype, n):
    rng = np.random.default_rng(n)
    keys = keys_for(dtype, n, rng)
    vals = np.arange(n, dtype=np.int64)
    orig = keys.copy()
    keysort(keys, vals)
    k = sort_key(dtype, keys)
    assert np.all(k[:-1] <= k[1:])
    # every value still sits beside its key (compared as bytes: NaN patterns included)
    assert keys.tobytes() == orig[vals].tobytes()


@pytest.mark.parametrize("keys", [np.arange(100.0), np.arange(100.0)[::-1].copy(), np.full(100, 3.0)],
                         ids=["sorted", "reversed", "equal"])
def test_orders_that_stress_the_partition(keys):
    vals = np.arange(100, dtype=np.int32)
    orig = keys.copy()
    keysort(keys, vals)
    assert np.array_equal(keys, np.sort(orig)) and np.array_equal(keys, orig[vals])


def model_keysort(keys, vals, less):
    """The sort as written down, one step after the other, in Python: the order it leaves
    equal keys (and their companions) in is part of what it gives."""
    keys, vals = list(keys), list(vals)

    def swap(i, j):
        keys[i], keys[j] = keys[j], keys[i]
        vals[i], vals[j] = vals[j], vals[i]

    stack, lo, hi = [], 0, len(keys) - 1
    while True:
        while hi - lo > 15:
            mid = lo + (hi - lo) // 2
            if less(keys[mid], keys[lo]):
                swap(mid, lo)
            if less(keys[hi], keys[mid]):
                swap(hi, mid)
            if less(keys[mid], keys[lo]):
                swap(mid, lo)
            pivot = keys[mid]
            swap(mid, hi - 1)
            i, j = lo, hi - 1
            while True:
                i += 1
                while less(keys[i], pivot):
                    i += 1
                j -= 1
                while less(pivot, keys[j]):
                    j -= 1
                if i >= j:
                    break
                swap(i, j)
            swap(i, hi - 1)
            if i - lo < hi - i:
                stack.append((i + 1, hi))
                hi = i - 1
            else:
                stack.append((lo, i - 1))
                lo = i + 1
        for p in range(lo + 1, hi + 1):
            k, v, q = keys[p], vals[p], p
            while q > lo and less(k, keys[q - 1]):
                keys[q], vals[q] = keys[q - 1], vals[q - 1]
                q -= 1
            keys[q], vals[q] = k, v
        if not stack:
            return keys, vals
        lo, hi = stack.pop()


def nan_last(a, b):
    return a < b or (b != b and a == a)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.longdouble, np.int32, np.uint8, np.float16, "S3"],
                         ids=str)
@pytest.mark.parametrize("width", [1, 3, 8, 16])
def test_equal_keys_of_long_runs_come_out_as_the_sort_leaves_them(dtype, width):
    # Many equal keys (NaNs among the floats) over runs long enough to be partitioned: the
    # companions of equal keys come out in the order the algorithm leaves them, every time.
    rng = np.random.default_rng(width)
    n = 400
    if dtype == "S3":
        keys = np.array([b"ab\x00" + bytes([c]) for c in rng.integers(0, 3, n)], dtype="S4")
        keys = np.where(rng.random(n) < 0.5, keys, rng.integers(0, 6, n).astype("S3"))
        less = lambda a, b: a.split(b"\x00")[0] < b.split(b"\x00")[0]  # noqa: E731
    elif dtype == np.float16:
        keys = (rng.integers(0, 8, n) | rng.integers(0, 2, n) << 15).astype(np.uint16).view(np.float16)
        less = None  # by raw pattern
    else:
        keys = rng.integers(0, 8, n).astype(dtype)
        if np.dtype(dtype).kind == "f":
            keys[rng.random(n) < 0.2] = np.nan
        less = nan_last
    vals = np.array([i.to_bytes(4, "little")[:width].ljust(width, b"\x01") for i in range(n)], dtype=f"S{width}")
    model = keys.view(np.uint16) if less is None else keys
    want_keys, want_vals = model_keysort(model.tolist(), vals.tolist(), less or (lambda a, b: a < b))
    keysort(keys, vals)
    got = (keys.view(np.uint16) if less is None else keys).tolist()
    assert [k if k == k else "nan" for k in got] == [k if k == k else "nan" for k in want_keys]
    assert vals.tolist() == want_vals


def test_short_runs_keep_equal_keys_in_order():
    keys = np.array([2, 1, 2, 1, 2, 1], dtype=np.int32)
    vals = np.arange(6, dtype=np.int16)
    keysort(keys, vals)
    assert vals.tolist() == [1, 3, 5, 0, 2, 4]


def test_nans_go_last():
    keys = np.array([3.0, np.nan, -1.0, np.inf, np.nan, 0.0] * 5)
    vals = np.arange(30, dtype=np.int64)
    keysort(keys, vals)
    assert keys[:20].tolist() == sorted([3.0, -1.0, np.inf, 0.0] * 5)
    assert np.isnan(keys[20:]).all()
    assert sorted(vals[20:] % 6) == [1] * 5 + [4] * 5


def test_float16_by_pattern():
    keys = np.array([-1.0, 1.0, -0.0, 0.0], dtype=np.float16)
    vals = np.arange(4, dtype=np.int8)
    keysort(keys, vals)
    assert keys.tolist() == [0.0, 1.0, -0.0, -1.0] and vals.tolist() == [3, 1, 2, 0]


def test_byte_strings_end_at_a_shared_nul():
    keys = np.array([b"ab\x00z", b"ab\x00a", b"aa"], dtype="S4")
    vals = np.arange(3, dtype=np.int8)
    keysort(keys, vals)
    assert vals.tolist() == [2, 0, 1]  # the two "ab" keys compare equal and keep their order


@pytest.mark.parametrize("width", [1, 3, 24])
def test_companion_elements_move_as_blocks(width):
    n = 40
    keys = np.arange(n, dtype=np.int64)[::-1].copy()
    vals = np.array([bytes([i + 1]) * width for i in range(n)], dtype=f"S{width}")
    keysort(keys, vals)
    assert vals.tolist() == [bytes([i + 1]) * width for i in reversed(range(n))]


def test_two_dimensional_keys_are_one_flat_run():
    keys = np.array([[4, 3], [2, 1]], dtype=np.int16)
    vals = np.arange(4, dtype=np.int16)
    keysort(keys, vals)
    assert keys.ravel().tolist() == [1, 2, 3, 4] and vals.tolist() == [3, 2, 1, 0]


@pytest.mark.parametrize("keys", [
    np.zeros(3, dtype=np.longlong), np.zeros(3, dtype=np.complex128), np.zeros(3, dtype=object),
    np.zeros(3, dtype="U2"), np.zeros(3, dtype="M8[s]"), np.zeros(3, dtype="m8[s]"),
    np.zeros(3, dtype=[("a", "i4")]),
], ids=lambda a: a.dtype.str)
def test_refused_kinds(keys):
    before = keys.copy()
    with pytest.raises(ValueError, match="Unknown array datatype"):
        keysort(keys, np.arange(3))
    assert np.array_equal(keys, before)


def test_int64_of_type_number_7_is_sorted():
    keys = np.array([3, 1, 2], dtype=np.int64)
    assert keys.dtype.num == 7
    keysort(keys, np.arange(3))
    assert keys.tolist() == [1, 2, 3]


@pytest.mark.parametrize("args, kwargs, match", [
    ((None, np.arange(3)), {}, r"Argument 'array1' has incorrect type \(expected numpy.ndarray, got NoneType\)"),
    ((np.arange(3), [1, 2, 3]), {}, r"Argument 'array2' has incorrect type \(expected numpy.ndarray, got list\)"),
    ((np.arange(3),), {}, None),
    ((), {"array1": np.arange(3), "arrayX": np.arange(3)}, None),
])
def test_argument_errors(args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        keysort(*args, **kwargs)


def test_keywords_are_accepted():
    keys = np.array([2, 1], dtype=np.int32)
    keysort(array2=np.arange(2), array1=keys)
    assert keys.tolist() == [1, 2]


@pytest.mark.parametrize("keys, vals", [
    (np.arange(10.0)[::2], np.arange(5)),          # not contiguous
    (np.arange(5.0), np.arange(4)),                # companion too short
    (np.arange(5.0).astype(">f8"), np.arange(5)),  # keys not in the machine's order
], ids=["strided", "short", "swapped"])
def test_broken_guarantees_are_refused(keys, vals):
    with pytest.raises(ValueError):
        keysort(keys, vals)


def test_read_only_arrays_are_refused():
    keys = np.arange(5.0)
    keys.flags.writeable = False
    with pytest.raises(ValueError):
        keysort(keys, np.arange(5))


# ---- sequence bisection ------------------------------------------------------------------------

SEQ = [1, 2, 2, 2, 3, 5, 8]


@pytest.mark.parametrize("x", [0, 1, 2, 3, 4, 5, 8, 9])
@pytest.mark.parametrize("container", [list, tuple, np.array])
def test_bisection_against_python(x, container):
    a = container(SEQ)
    assert _bisect_left(a, x, len(SEQ)) == bisect.bisect_left(SEQ, x)
    assert _bisect_right(a, x, len(SEQ)) == bisect.bisect_right(SEQ, x)


class Counting(list):
    def __init__(self, *a):
        super().__init__(*a)
        self.read = []

    def __getitem__(self, i):
        self.read.append(i)
        return super().__getitem__(i)


def test_key_beyond_the_end_reads_only_both_ends():
    a = Counting(SEQ)
    assert _bisect_left(a, 100, 7) == 7
    assert a.read == [0, -1]


@pytest.mark.parametrize("fn, x, hi, expected", [
    (_bisect_left, 2, 0, 0), (_bisect_right, 2, 0, 0),
    (_bisect_left, 100, -3, -3), (_bisect_left, 2, -3, 0),
    (_bisect_left, 4, 4, 4),      # x beyond a[hi - 1] but not beyond the last element
    (_bisect_right, 2, 4.9, 4),   # hi through __int__
])
def test_bisection_edges(fn, x, hi, expected):
    assert fn(SEQ, x, hi) == expected


@pytest.mark.parametrize("fn", [_bisect_left, _bisect_right])
def test_bisection_errors(fn):
    with pytest.raises(IndexError):
        fn([], 1, 0)
    with pytest.raises(TypeError, match="an integer is required"):
        fn(SEQ, 1, "3")
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        fn(SEQ, 1, 2 ** 31)
    with pytest.raises(TypeError):
        fn(SEQ, 1)
    assert fn(a=SEQ, x=2, hi=7) in (1, 4)


def test_bisection_large_hi_does_not_overflow():
    class Big:
        def __getitem__(self, i):
            return i if i >= 0 else 2 ** 31

    assert _bisect_left(Big(), 2 ** 31 - 3, 2 ** 31 - 1) == 2 ** 31 - 3
