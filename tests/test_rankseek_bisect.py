"""The sorted-search family of rankseek, called through its exported C symbols and checked
against Python's bisect."""
import bisect

import numpy as np
import pytest

from search_family import MEMBERS, member


def search(side, code, arr, x, hi=None, offset=0):
    arr = np.ascontiguousarray(arr, dtype=MEMBERS[code][0])
    hi = len(arr) - offset if hi is None else hi
    return member(side, code)(arr.ctypes.data, x, hi, offset)


def as_compared(code, arr):
    """The elements as the member compares them: float16 by raw pattern."""
    arr = np.asarray(arr, dtype=MEMBERS[code][0])
    if code == "e":
        return [float(v) for v in arr.view(np.uint16)]
    return arr.tolist()


@pytest.mark.parametrize("code", MEMBERS)
def test_against_python_bisect(code):
    rng = np.random.default_rng(7)
    dtype = MEMBERS[code][0]
    if code == "e":
        vals = np.sort(rng.integers(0, 0x7C00, 200).astype(np.uint16)).view(np.float16)
        keys = [float(v) for v in vals.view(np.uint16)[::7]] + [-1.0, 0.5, 40000.0]
    else:
        vals = np.sort(rng.integers(0, 100, 200)).astype(dtype)
        keys = list(range(0 if code in ("ui", "ull") else -1, 102))
    ref = as_compared(code, vals)
    for x in keys:
        for offset, hi in ((0, 200), (13, 50), (199, 1)):
            run = ref[offset:offset + hi]
            assert search("left", code, vals, x, hi, offset) == bisect.bisect_left(run, x)
            assert search("right", code, vals, x, hi, offset) == bisect.bisect_right(run, x)


@pytest.mark.parametrize("code", MEMBERS)
@pytest.mark.parametrize("arr, x, offset, hi, left, right", [
    ([1, 2, 2, 2, 3], 2, 0, 5, 1, 4),
    ([2, 2, 2], 2, 0, 3, 0, 3),
    ([9, 1, 2, 3], 2, 1, 3, 1, 2),
    ([5], 5, 0, 1, 0, 1),
    ([5], 4, 0, 1, 0, 0),
    ([5], 6, 0, 1, 1, 1),
    ([1, 2, 3], 0, 0, 3, 0, 0),
    ([1, 2, 3], 7, 0, 3, 3, 3),
])
def test_worked_cases(code, arr, x, offset, hi, left, right):
    if code == "e":  # the float16 members compare raw patterns
        arr = np.asarray(arr, dtype=np.uint16).view(np.float16)
    assert search("left", code, arr, x, hi, offset) == left
    assert search("right", code, arr, x, hi, offset) == right


@pytest.mark.parametrize("code", ["ub", "us"])
def test_negative_key_below_unsigned_elements(code):
    assert search("left", code, [0, 1, 2], -1) == 0
    assert search("right", code, [0, 1, 2], -1) == 0


def test_int32_elements_with_a_64_bit_key():
    assert search("left", "i", [1, 2, 3], 2 ** 40) == 3


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("code", ["f", "d", "g"])
@pytest.mark.parametrize("run, x", [
    ([1.0, 2.0, 3.0], NAN),
    ([1.0, 2.0, NAN], 5.0),
    ([1.0, 2.0, NAN], NAN),
    ([1.0, NAN, NAN, NAN], NAN),
    ([1.0, NAN, NAN, NAN], INF),
    ([-INF, 0.0, INF, NAN], INF),
    ([-INF, -0.0, 0.0, INF, NAN], 0.0),
    ([NAN, NAN], 1.0),
    ([NAN, NAN], NAN),
    ([NAN], -INF),
])
def test_nan_sorts_last_as_numpy_does(code, run, x):
    """Runs sorted with NaN last, as the key sort leaves them: the insertion points are
    NumPy's, a NaN key landing after every number."""
    arr = np.asarray(run, dtype=MEMBERS[code][0])
    for side in ("left", "right"):
        assert search(side, code, arr, x) == np.searchsorted(arr, arr.dtype.type(x), side)


def test_nan_key_over_float16_patterns():
    patterns = np.array([0x0000, 0x3C00, 0x7C00, 0x7E00, 0xFC00], dtype=np.uint16)
    assert search("left", "e", patterns.view(np.float16), NAN) == 5
    assert search("right", "e", patterns.view(np.float16), NAN) == 5


def test_float32_elements_are_widened_not_the_key_narrowed():
    assert search("left", "f", [0.1], 0.1) == 0
    assert search("right", "f", [0.1], 0.1) == 0


def test_float16_compares_its_pattern():
    one = np.array([1.0], dtype=np.float16)  # pattern 0x3C00
    assert (search("left", "e", one, 1.0), search("right", "e", one, 1.0)) == (0, 0)
    assert (search("left", "e", one, 15360.0), search("right", "e", one, 15360.0)) == (0, 1)


def test_extremes_of_the_unsigned_64_bit_member():
    arr = [0, 2 ** 63, 2 ** 64 - 1]
    assert search("left", "ull", arr, 2 ** 63) == 1
    assert search("right", "ull", arr, 2 ** 64 - 1) == 3


def test_empty_run_returns_its_start():
    assert search("left", "d", [1.0], 5.0, hi=0) == 0
    assert search("right", "d", [1.0], 5.0, hi=0) == 0
