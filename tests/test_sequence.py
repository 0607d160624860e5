"""NaN-aware comparisons, bisection and nested field lookup."""
import bisect
import random

import numpy as np
import pytest

import arborix.toolbelt as tb

nan = float("nan")

# (a, b) -> expected (lt, le, gt, ge): NaN sorts after every other value, NaNs are equal.
ORDER = [
    ((1.0, 2.0), (True, True, False, False)),
    ((2.0, 1.0), (False, False, True, True)),
    ((1.0, 1.0), (False, True, False, True)),
    ((1.0, nan), (True, True, False, False)),
    ((nan, 1.0), (False, False, True, True)),
    ((nan, nan), (False, True, False, True)),
    ((-np.inf, nan), (True, True, False, False)),
    ((np.float32(nan), np.float32(3)), (False, False, True, True)),
    ((np.float64(1), np.float64(nan)), (True, True, False, False)),
    (("a", "b"), (True, True, False, False)),
]


@pytest.mark.parametrize("pair, expected", ORDER)
def test_nan_ordering_table(pair, expected):
    funcs = (tb.nan_aware_lt, tb.nan_aware_le, tb.nan_aware_gt, tb.nan_aware_ge)
    assert tuple(bool(f(*pair)) for f in funcs) == expected
    assert tuple(bool(f(a=pair[0], b=pair[1])) for f in funcs) == expected


def test_comparisons_return_the_last_operand():
    # a < b is a NumPy bool and decides the result: it comes back as it is.
    r = tb.nan_aware_lt(np.float64(1), np.float64(2))
    assert type(r) is np.bool_ and r
    # 1 < nan is false, nan != nan true, so the answer is 1 == 1.
    assert tb.nan_aware_lt(1.0, nan) is True
    assert tb.nan_aware_le(2.0, 1.0) is False


def test_comparison_errors_propagate():
    with pytest.raises(TypeError):
        tb.nan_aware_lt(1, "a")
    with pytest.raises(TypeError):
        tb.nan_aware_lt(1.0)
    with pytest.raises(TypeError):
        tb.nan_aware_gt(1.0, 2.0, c=3)


@pytest.mark.parametrize("func, seq, x, expected", [
    (tb.bisect_left, [1.0, 2.0, 2.0, nan], 2.0, 1),
    (tb.bisect_right, [1.0, 2.0, 2.0, nan], 2.0, 3),
    (tb.bisect_left, [1.0, 2.0, nan], nan, 2),
    (tb.bisect_right, [1.0, 2.0, nan], nan, 3),
    (tb.bisect_left, [1.0, 2.0, nan, nan], 5.0, 2),
    (tb.bisect_left, [], 1.0, 0),
    (tb.bisect_right, (), 1.0, 0),
    (tb.bisect_left, np.array([1.0, 3.0, nan]), 2.0, 1),
])
def test_bisection_with_nan(func, seq, x, expected):
    assert func(seq, x) == expected


def test_bisection_matches_the_standard_library():
    rng = random.Random(7)
    for n in (1, 2, 3, 10, 101):
        seq = sorted(rng.choice(range(20)) for _ in range(n))
        arr = np.array(seq, dtype=np.float64)
        for x in range(-1, 22):
            assert tb.bisect_left(seq, x) == bisect.bisect_left(seq, x)
            assert tb.bisect_right(seq, x) == bisect.bisect_right(seq, x)
            assert tb.bisect_left(arr, x + 0.5) == bisect.bisect_left(seq, x + 0.5)
            assert tb.bisect_right(a=arr, x=float(x)) == bisect.bisect_right(seq, x)


def test_bisection_lo_is_checked_but_not_used():
    seq = [1, 2, 3, 4, 5, 6, 7]
    assert tb.bisect_left(seq, 2, 5) == tb.bisect_left(seq, 2) == 1
    assert tb.bisect_right(seq, 2, lo=5) == 2
    with pytest.raises(TypeError):
        tb.bisect_left(seq, 2, "a")
    with pytest.raises(TypeError):
        tb.bisect_left(seq)


def test_bisection_errors_propagate():
    with pytest.raises(TypeError):
        tb.bisect_left(5, 1)

    class Bad:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            raise IndexError("boom")

    with pytest.raises(IndexError, match="boom"):
        tb.bisect_left(Bad(), 1)


@pytest.fixture
def recarray():
    dt = np.dtype([("a", [("b", "i4"), ("c", [("d", "f8")])]), ("z", "i2")])
    r = np.zeros(3, dtype=dt).view(np.recarray)
    r["a"]["b"] = [1, 2, 3]
    r["a"]["c"]["d"] = [0.5, 1.5, 2.5]
    r["z"] = [7, 8, 9]
    return r


def test_get_nested_field(recarray):
    assert list(tb.get_nested_field(recarray, "a/b")) == [1, 2, 3]
    assert list(tb.get_nested_field(recarray, "a/c/d")) == [0.5, 1.5, 2.5]
    assert list(tb.get_nested_field(recarray=recarray, fieldname="z")) == [7, 8, 9]
    assert tb.get_nested_field(recarray, "a").dtype.names == ("b", "c")
    assert tb.get_nested_field({"x": {"y": 5}}, "x/y") == 5


@pytest.mark.parametrize("name", ["zz", "a/zz", "zz/b"])
def test_get_nested_field_missing(name):
    with pytest.raises(KeyError) as err:
        tb.get_nested_field({"a": {"b": 1}}, name)
    assert err.value.args == ("no such column: " + name,)
    assert isinstance(err.value.__context__, KeyError)


def test_get_nested_field_other_errors(recarray):
    with pytest.raises(TypeError) as err:
        tb.get_nested_field(recarray, b"a")
    assert err.value.args == ()
    # NumPy reports an unknown field as ValueError: not turned into KeyError.
    with pytest.raises(ValueError):
        tb.get_nested_field(recarray, "nope")
    with pytest.raises(UnicodeEncodeError):
        tb.get_nested_field(recarray, "a\udcff")
