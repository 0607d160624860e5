"""Utilities of the Python layer that the compiled modules call."""
import os
import sys

import numpy as np


def check_file_access(filename, mode="r"):
    """Raises an OSError subclass when `filename` cannot be opened in `mode`."""
    if mode == "r":
        if not os.path.exists(filename):
            raise FileNotFoundError(f"``{filename}`` does not exist")
        if not os.path.isfile(filename):  # a directory, a device, a pipe (reading could block)
            error = IsADirectoryError if os.path.isdir(filename) else OSError
            raise error(f"``{filename}`` is not a regular file")
        if not os.access(filename, os.R_OK):
            raise PermissionError(f"file ``{filename}`` exists but it can not be read")
    elif mode == "w":
        if os.access(filename, os.F_OK):
            if not os.access(filename, os.W_OK):
                raise PermissionError(f"file ``{filename}`` exists but it can not be written")
        else:
            parent = os.path.dirname(os.path.abspath(filename))
            if not os.access(parent, os.W_OK):
                raise PermissionError(f"directory ``{parent}`` exists but it can not be written")
    elif mode == "a":
        if os.access(filename, os.F_OK):
            check_file_access(filename, "r+")
        else:
            check_file_access(filename, "w")
    elif mode == "r+":
        check_file_access(filename, "r")
        if not os.access(filename, os.W_OK):
            raise PermissionError(f"file ``{filename}`` exists but it can not be written")
    else:
        raise ValueError(f"invalid mode: {mode!r}")


# Integer type of the sizes and shapes the compiled modules hand back.
SizeType = np.int64

# NumPy byte-order characters to the texts the compiled modules take.
byteorders = {
    ">": "big",
    "<": "little",
    "=": sys.byteorder,
    "|": "irrelevant",
}

# Kinds whose elements have no byte order of their own.
_orderless = ("string", "bool", "int8", "uint8", "object")


def correct_byteorder(ptype, byteorder):
    """The byte order to record for a type: "irrelevant" where the type has none."""
    if ptype in _orderless:
        return "irrelevant"
    return byteorder


def check_times64(values, what):
    """Refuses 64-bit times that a stored time word cannot hold: it keeps whole seconds in
    32 bits, so any other value (NaN and the infinities included) would be stored as
    another time."""
    values = np.asarray(values)
    fits = (values > -2.0**31 - 1) & (values < 2.0**31)
    if not fits.all():
        raise ValueError(f"{what}: {float(values[~fits][0])!r} is not a time of whole seconds "
                         "from -2**31 to 2**31-1")


def slice_of_one(index):
    """The slice that selects position `index` alone (counted from the end when negative) of an
    axis whose length is taken later: an empty one when the axis has no such position."""
    return slice(index, index + 1 if index != -1 else None)
