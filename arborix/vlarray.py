"""Arrays of variable-length rows (stand-in for the package's VLArray node).

Each row holds any number of atoms, none included. The compiled base class creates and
opens the dataset and moves single rows; this class shows the row count `nrows` (as the
dataset holds it now, whichever object changed it), turns user rows into NumPy arrays of the
atom's type and clips ranges."""
import operator
import sys
from dataclasses import dataclass

import numpy as np

from .node import _NodeMixin
from .nodecore import VLArray as _VLArrayBase
from .utils import check_times64, slice_of_one


@dataclass
class Filters:
    """Filter settings of a new dataset, as the dataset makers read them."""

    complevel: int = 0
    complib: str = "zlib"
    shuffle_bitshuffle: int = 0  # 0 none, 1 byte shuffle, 2 bit shuffle
    fletcher32: bool = False

    def __post_init__(self):
        # Settings the makers have no meaning for would be stored as a dataset whose
        # chunks are silently left uncompressed.
        try:
            level = operator.index(self.complevel)
        except TypeError:
            level = None
        if level is None or not 0 <= level <= 9:
            raise ValueError(f"complevel must be an integer from 0 to 9, not {self.complevel!r}")
        if self.shuffle_bitshuffle not in (0, 1, 2):
            raise ValueError(f"shuffle_bitshuffle must be 0, 1 or 2, not {self.shuffle_bitshuffle!r}")


class VLArray(_NodeMixin, _VLArrayBase):
    """A one-dimensional, extendable array whose rows are NumPy arrays of `atom`s, as many as
    `nrows` (the rows the dataset holds now).

    `parentnode` is the group object holding the array (it provides `_v_objectid`,
    `_v_pathname` and `_v_file`). With an `atom` a new dataset is created; without one the
    existing dataset `name` is opened."""

    _c_classid = "VLARRAY"
    _v_version = "1.4"

    def __init__(self, parentnode, name, atom=None, title="", filters=None, chunkshape=None,
                 byteorder=None, track_times=True):
        self._v_link(parentnode, name)
        self._g_new(parentnode, name, True)
        if atom is not None:
            if 0 in atom.shape:
                raise ValueError("the atom of a VLArray can not have a zero dimension")
            self.atom = atom
            self.filters = filters if filters is not None else Filters()
            self.byteorder = byteorder or sys.byteorder
            self.chunkshape = tuple(chunkshape) if chunkshape is not None else (1024,)
            self._want_track_times = track_times
            self.nrows = 0
            self._v_objectid = self._create_array(title)
            self._atomicdtype = atom.dtype
            self._atomictype = atom.type
            self._atomicshape = atom.shape
            self._atomicsize = atom.size
        else:
            self._v_objectid, self.nrows, self.chunkshape, self.atom = self._open_array()
        self._v_rows = self._g_refresh(None) or self._v_rows  # with the count it was taken at
        self._v_isopen = True

    # --- rows in ---------------------------------------------------------------------------
    def _as_row(self, sequence):
        """The row as a new C-contiguous array of atoms and its number of atoms."""
        atom = self.atom
        arr = np.array(sequence, dtype=atom.dtype.base, copy=True, order="C")
        if atom.type == "time64":
            check_times64(arr, "time64 values")
        if atom.shape:
            arr = arr.reshape((-1,) + atom.shape)
        else:
            arr = arr.reshape(-1)
        return arr, len(arr)

    def append(self, sequence):
        """Adds one row holding the atoms of `sequence` (any array-like, [] for none)."""
        nparr, nobjects = self._as_row(sequence)
        self._append(nparr, nobjects)  # at the dataset's end: `nrows` follows it

    def __setitem__(self, key, value):
        """Replaces row `key` (an int) by the atoms of `value`; its length may change."""
        nrow = self._row_index(key)
        nparr, nobjects = self._as_row(value)
        self._modify(nrow, nparr, nobjects)

    @property
    def nrows(self):
        """The rows the dataset holds now: another object of it, through this File or another,
        may have appended or cut rows. The dataset is asked only when its count of changes has
        moved since this object last looked."""
        return self._g_followed("_v_rows")

    @nrows.setter
    def nrows(self, value):
        self._v_rows = (None, value)  # asked again at the next look

    # --- rows out --------------------------------------------------------------------------
    # Bounds left out, negative or past the end are taken against the rows the dataset holds
    # as the read runs, under the same hold of its lock as the rows: beside an append or a
    # truncation through any object, a read is one state the dataset held.
    @staticmethod
    def _row_number(key):
        if isinstance(key, bool):
            raise TypeError("a row number must be an integer, not a bool")
        return operator.index(key)  # a float is no row number either

    def _row_index(self, key):
        given = self._row_number(key)
        n = self.nrows  # one look: another object may change it meanwhile
        key = given + n if given < 0 else given
        if not 0 <= key < n:
            raise IndexError(f"row index out of range: {given}")
        return key

    def read(self, start=None, stop=None, step=None):
        """The rows of range(start, stop, step) as a list of arrays."""
        return self._read_slice(slice(start, stop, step))

    def __getitem__(self, key):
        if isinstance(key, slice):
            return self._read_slice(key)
        given = self._row_number(key)
        rows = self._read_slice(slice_of_one(given))
        if not rows:
            raise IndexError(f"row index out of range: {given}")
        return rows[0]

    def __len__(self):
        return self.nrows

    def __iter__(self):
        start = 0
        while True:
            rows = self._read_slice(slice(start, start + 1024))
            if not rows:
                return
            yield from rows
            start += len(rows)

    # --- the rest --------------------------------------------------------------------------
    @property
    def maindim(self):
        return 0

    def truncate(self, size):
        """Keeps the first `size` rows (or grows with empty rows)."""
        self._g_truncate(size)

    def size_in_memory(self):
        """Bytes that the data of all rows takes once read."""
        return self._get_memory_size()

    def flush(self):
        self._g_flush()

    def _f_close(self):
        self._g_close()
