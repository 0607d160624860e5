"""The sorted-search family of rankseek through its exported C symbols: each member's element
type and key type."""
import ctypes

import numpy as np

from arborix import rankseek

LIB = ctypes.CDLL(rankseek.__file__)

# code: (element dtype, ctypes key type)
MEMBERS = {
    "b": (np.int8, ctypes.c_int64), "ub": (np.uint8, ctypes.c_int64),
    "s": (np.int16, ctypes.c_int64), "us": (np.uint16, ctypes.c_int64),
    "i": (np.int32, ctypes.c_int64), "ui": (np.uint32, ctypes.c_uint32),
    "ll": (np.int64, ctypes.c_int64), "ull": (np.uint64, ctypes.c_uint64),
    "e": (np.float16, ctypes.c_double), "f": (np.float32, ctypes.c_double),
    "d": (np.float64, ctypes.c_double), "g": (np.longdouble, ctypes.c_longdouble),
}


def member(side, code):
    """bisect_<side>_<code>, typed."""
    f = getattr(LIB, f"bisect_{side}_{code}")
    f.argtypes = [ctypes.c_void_p, MEMBERS[code][1], ctypes.c_int, ctypes.c_int]
    f.restype = ctypes.c_int
    return f
