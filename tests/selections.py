"""What a selection of (start, count, step, axis, "AND" or "NOTB") steps keeps, as NumPy
computes it."""
import numpy as np


def selection_mask(shape, steps):
    """The elements a selection keeps: each step narrows one axis (an axis that does not exist
    means the whole array)."""
    keep = np.ones(shape, bool)
    for start, count, step, axis, mode in steps:
        slab = np.zeros(shape, bool)
        key = [slice(None)] * len(shape)
        if 0 <= axis < len(shape):
            key[axis] = slice(start, start + count * step, step)
        slab[tuple(key)] = True
        keep = keep & slab if mode == "AND" else keep & ~slab
    return keep
