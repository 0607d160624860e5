"""Arrays used as a newcomer would use them, each answer compared with NumPy on the same
data."""
import numpy as np
import pytest

from arborix.array import CArray, EArray, Filters
from arborix.atom import IntAtom

BLOSC2 = Filters(5, "blosc2", 1)


# ---- writes through keys that mix integers and slices -------------------------------------

@pytest.mark.parametrize("key,value_shape", [
    ((slice(0, 2), 1), None),
    ((1, slice(None), 2), None),
    ((slice(1, 4, 2), 0, slice(0, 3)), None),
    ((slice(0, 3), slice(1, 3), -1), (1,)),       # broadcast along the last axis
    ((slice(0, 3), slice(1, 3), -1), (2, 1)),     # and along the first
    ((2, 3), None),
    ((slice(2, 2), 1), None),
    ((0, 0, 0), (1, 3)),
    ((-1, Ellipsis, 1), None),
])
def test_setitem_with_integer_keys_as_numpy(h5file, key, value_shape):
    shape = (5, 4, 3, 3)
    data = np.arange(np.prod(shape), dtype="i4").reshape(shape)
    c = CArray(h5file.root, "c", IntAtom(4), shape, chunkshape=(2, 3, 2, 2), filters=BLOSC2)
    c[...] = data
    value_shape = data[key].shape if value_shape is None else value_shape
    value = -1 - np.arange(np.prod(value_shape), dtype="i4").reshape(value_shape)
    c[key] = value
    data[key] = value
    np.testing.assert_array_equal(c[...], data)
