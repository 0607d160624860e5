"""A table class written from nothing but what the compiled Table and Row read, write and call
on the table object, as another Python layer would write it: no member of the stand-in's own.
Its row count is a plain attribute, set by the compiled class; its chunk and sequence caches
are made once. Tables are found by path through a small File of the stand-in that knows them
(the compiled cursor finds its table that way)."""
import sys

import numpy as np

from arborix import rowengine
from arborix.description import Description, descr_from_dtype
from arborix.node import File
from arborix.recency import NumCache, ObjectCache
from arborix.utils import SizeType
from arborix.vlarray import Filters


class BareTable(rowengine.Table):
    _c_classid = "TABLE"

    def __init__(self, parent, name, dtype=None, rows=None, chunk=4, nrowsinbuf=8, complib="zlib",
                 create=True):
        self._v_file = parent._v_file
        self._v_parent = parent
        self._v_pathname = parent._v_pathname.rstrip("/") + "/" + name
        self._g_new(parent, name, True)
        self._v_wdflts = self._v_recarray = None
        self._dirtycache = False
        self._where_condition, self._use_index, self._seqcache_key = None, False, None
        self._colenums = {}
        if dtype is not None:
            self.description = descr_from_dtype(np.dtype(dtype))[0]
            self.byteorder, self._want_track_times = sys.byteorder, False
            self.filters = Filters(complevel=1 if complib else 0, complib=complib)
            self.chunkshape = (chunk,)
            self.nrows = SizeType(0 if rows is None else len(rows))
            self._v_recarray = rows
            self._columns()
            if not create:
                return  # set up for _create_table, the dataset not made yet
            self._v_objectid = self._create_table("", complib or "", "2.7")
            self._v_recarray = None
        else:
            self._v_objectid, descr, chunk = self._get_info()
            self.description = Description(descr)
            self.chunkshape = (int(chunk),)
            self._columns()
        self.rowsize = self.description._v_itemsize
        self.nrowsinbuf = nrowsinbuf
        self._chunkcache = NumCache((8, self.chunkshape[0]), self._v_dtype, "chunks")
        self._seqcache = ObjectCache(32, 1 << 20, "sequences")
        self._v_file.tables[self._v_pathname] = self

    def _columns(self):
        self._v_dtype = self.description._v_dtype
        self.colpathnames = list(self._v_dtype.names)
        self.coldescrs = {p: self.description._v_colobjects[p] for p in self.colpathnames}
        self.coltypes = {p: c.type for p, c in self.coldescrs.items()}
        self._time64colnames = [p for p, t in self.coltypes.items() if t == "time64"]

    def _get_container(self, n):
        return np.empty(n, self._v_dtype)

    def _save_buffered_rows(self, recarr, nrows):
        self._open_append(recarr[:nrows])
        self._append_records(nrows)
        self._close_append()

    def _mark_columns_as_dirty(self, colnames):
        pass


class BareFile(File):
    """The stand-in's File, finding the bare tables opened through it by their path, and
    closing them with it."""

    def __init__(self, *args, **kwargs):
        self.tables = {}
        super().__init__(*args, **kwargs)

    def _get_node(self, path):
        return self.tables[path] if path in self.tables else super()._get_node(path)

    def close(self):
        if self.isopen:
            for t in self.tables.values():
                t._g_close()
            self.tables.clear()
        super().close()


def iterate(t, cond=None, params=(), chunkmap=None, key=None, start=0, stop=2**62, step=1, coords=None):
    """(row number, record) of each row a cursor over t visits, asked as the Python layer asks:
    the query set on the table, then the cursor's _iter."""
    t._where_condition = None if cond is None else (cond, list(params), {})
    t._use_index = chunkmap is not None
    t._seqcache_key = key
    row = rowengine.Row(t)
    return [(int(r.nrow), r.fetch_all_fields()) for r in row._iter(start, stop, step, coords, chunkmap)]


def append(t, rows):
    t._save_buffered_rows(np.ascontiguousarray(rows, t._v_dtype), len(rows))


def read(t, start=0, n=2**40):
    """The rows from `start` on, up to n of them, as the table holds them now."""
    out = np.empty(max(1, min(n, 1 << 16)), t._v_dtype)
    return out[:t._read_records(start, len(out), out)]
