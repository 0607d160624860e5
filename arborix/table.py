"""Table datasets (stand-in for the package's Table node).

The compiled base class creates, opens, appends, updates, removes and reads the records;
this class keeps the attributes it reads (`description`, `filters`, `byteorder`, `nrows`,
`chunkshape`, `rowsize`, `nrowsinbuf`, the column maps, the chunk cache ...) and offers a
small reading and writing interface over them."""
import operator
import sys
import threading
import weakref

import numpy as np

from .description import Description, descr_from_dtype
from .exceptions import HDF5ExtError
from .node import _NodeMixin
from .nodecore import Lock
from .recency import NumCache, ObjectCache
from .rowengine import Row as _RowBase, Table as _TableBase
from .toolbelt import get_nested_field
from .utils import SizeType, check_times64
from .vlarray import Filters

_NO_ROW = 2**64 - 1  # past any row a table can hold

__all__ = ["Table", "Filters"]


def _walk(desc, prefix=""):
    """(path, column) of every leaf column, in order."""
    for name in desc._v_names:
        col = desc._v_colobjects[name]
        path = f"{prefix}/{name}" if prefix else name
        if isinstance(col, Description):
            yield from _walk(col, path)
        else:
            yield path, col


def _row_numbers(coords):
    """Row numbers as the user gave them: the compiled methods take integers of any kind and
    refuse anything else (an empty list has no integer type of its own)."""
    coords = np.ascontiguousarray(coords)
    return coords.astype(np.uint64) if coords.size == 0 else coords


class _Query(threading.local):
    """The query that the next iteration this thread starts over a table takes: its cursor
    reads it from the table (`_where_condition`, `_use_index`, `_seqcache_key`) and resets it.
    Kept per thread, so that no thread's iteration takes another's query."""
    condition = None
    use_index = False
    seqcache_key = None


class _Following(threading.local):
    """Whether this thread is bringing what the table keeps in line with what is stored: the
    compiled step reads `nrows` as it goes, which is then the count kept."""
    now = False


def _asked(name):
    return property(lambda self: getattr(self._query, name), lambda self, value: setattr(self._query, name, value))


class Row(_RowBase):
    """A cursor over a table: `table.row`, which appends, or the one an iteration makes for
    itself, so that loops nested over one table each keep their own place. The table writes
    what its cursors still hold whenever it flushes; a cursor dropped first (a loop left early)
    writes it as it goes."""

    __slots__ = ("__weakref__", "_table")

    def __init__(self, table):
        # Held weakly (the table holds its cursors), never found again by its path: once the
        # table's name is moved or removed, through any File, the path may lead to another.
        self._table = weakref.ref(table)

    @property
    def table(self):
        """The table of the cursor, while it and its file are open."""
        try:
            ref = self._table
        except AttributeError:  # the compiled class could not make the cursor: it has no table
            raise KeyError("this cursor was never made whole") from None
        table = ref()
        if table is not None:
            table._v_file._check_open()
        if table is None or not table.__dict__.get("_v_isopen"):
            raise KeyError("the table of this cursor is closed")
        return table

    def __del__(self):
        try:
            table = self.table
        except (KeyError, ValueError):  # its file or table is closed: the rows it held are lost
            return
        if table._v_isopen:
            self._flush_buffered_rows()
            self._flush_mod_rows()


class Table(_NodeMixin, _TableBase):
    """A table dataset created from `description` (a structured dtype, a record array or a
    Description), with `obj` as initial rows, or the existing dataset `name` when no
    description is given."""

    _c_classid = "TABLE"
    _v_version = "2.7"
    maindim = 0  # the rows: what a truncation sets the length of

    def __init__(self, parentnode, name, description=None, title="", filters=None,
                 chunkshape=None, byteorder=None, track_times=True, obj=None, nrowsinbuf=None,
                 chunkcache_slots=8):
        self._v_link(parentnode, name)
        self._g_new(parentnode, name, True)
        # An append is three calls over the records staged on the table (and its count of
        # rows): one at a time. Taken after a cursor's lock (a cursor's flush appends), never
        # before one. One of the package's locks: a fork child finds it free.
        self._appending = Lock(f"appending to the table {name!r}", reentrant=True)
        self._following = _Following()
        self._v_recarray = None
        self._v_wdflts = None
        self._dirtycache = False
        if description is not None:
            if isinstance(description, np.ndarray) and description.dtype.names:
                obj, description = description, description.dtype
            if not isinstance(description, Description):
                description = descr_from_dtype(description)[0]
            self.description = description
            self.byteorder = byteorder or sys.byteorder
            self.filters = filters or Filters()
            self.chunkshape = (chunkshape or 16,)
            self._want_track_times = track_times
            self._setup_columns()
            rows = None if obj is None else self._records(obj)
            self.nrows = SizeType(0 if obj is None else len(rows))
            if obj is not None:
                # The initial rows are written as they lie, in the stored layout: time
                # columns packed (their stored types keep the host's byte order), every
                # other column in the table's byte order.
                if len(rows):  # the time conversion refuses a column of no rows
                    self._convert_types(rows, len(rows), 0)
                if self.byteorder != sys.byteorder:
                    for path in self.colpathnames:
                        if self.coltypes[path] not in ("time32", "time64"):
                            get_nested_field(rows, path).byteswap(True)
                self._v_recarray = rows
            self._v_objectid = self._create_table(title, self.filters.complib or "", self._v_version)
            self._v_addr = self._get_obj_info().addr
            self._v_file._v_opened.hold(self, self._v_addr)
            self._v_recarray = None
        else:
            self._v_objectid, descr, chunk = self._get_info()
            self._refuse_a_second_object()
            itemsize = descr.pop("_v_itemsize", None)
            self.description = Description(descr)
            if itemsize is not None:
                # The stored record has gaps: rows in memory keep the stored layout.
                d = self.description
                dt = d._v_dtype
                d._v_dtype = np.dtype({"names": list(dt.names),
                                       "formats": [dt.fields[n][0] for n in dt.names],
                                       "offsets": [dt.fields[n][1] for n in dt.names],
                                       "itemsize": itemsize})
                d._v_itemsize = itemsize
            self.chunkshape = (int(chunk),)
            self._setup_columns()
        self.rowsize = self.description._v_itemsize
        # A chunk-map query loads whole chunks into the buffer: it holds a whole number of them.
        chunk = self.chunkshape[0]
        self.nrowsinbuf = nrowsinbuf or max(1, chunk)
        if chunk > 0:
            self.nrowsinbuf = -(-self.nrowsinbuf // chunk) * chunk
        self._chunkcache_slots = chunkcache_slots
        self._forget_chunks()
        self._seqcache = ObjectCache(32, 1 << 20, "sequences")
        self._forget_sequences()
        self._v_isopen = True
        # The cursor lets an enumerated column take only its enumeration's values.
        self._colenums = {p: c.enum for p, c in self.coldescrs.items() if c.kind == "enum"}
        self._query = _Query()
        self.dirty_columns = []
        self._row = None
        self._cursors = weakref.WeakKeyDictionary()  # every cursor alive, in the order made

    def _refuse_a_second_object(self):
        # Two objects would count the rows apart, and each write over the other's. The same
        # table may have other names (hard links), and a name may now lead to another table
        # than the one still open under it: the object's address tells (the file keeps the
        # open tables by address, so opening one costs the same however many are open).
        self._v_addr = self._get_obj_info().addr
        if self._v_file._v_opened.hold(self, self._v_addr) is not None:
            raise ValueError(f"the table {self._v_pathname} is already open: use that object")

    def _setup_columns(self):
        cols = list(_walk(self.description))
        self.colpathnames = [p for p, _ in cols]
        self.coldescrs = dict(cols)
        self.coltypes = {p: c.type for p, c in cols}
        self._time64colnames = [p for p, c in cols if c.type == "time64"]

    _where_condition = _asked("condition")
    _use_index = _asked("use_index")
    _seqcache_key = _asked("seqcache_key")

    @property
    def nrows(self):
        """The rows the table holds, whichever object of it (through any File) added or removed
        them: the dataset is asked once its count of changes moved since this object looked,
        and what this object kept of rows that changed is dropped then (the compiled class
        empties the chunk and sequence caches, this class its own names of keyed queries)."""
        following = self.__dict__.get("_following")
        if following is not None and not following.now and self.__dict__.get("_v_isopen"):
            following.now = True
            try:
                changes = self._follow_stored()
            except HDF5ExtError:
                pass  # the table cannot be read now: the count last kept is shown, as an array shows its shape
            else:
                if changes is None or changes != self._seqcache_keys_at:
                    self._forget_sequences()
                    self._seqcache_keys_at = changes
            finally:
                following.now = False
        return self._v_nrows

    @nrows.setter
    def nrows(self, value):
        self._v_nrows = value

    @property
    def dtype(self):
        return self.description._v_dtype

    _v_dtype = dtype

    # --- the row cursor -------------------------------------------------------------------
    @property
    def row(self):
        if self._row is None:
            with self._appending:  # one cursor for every thread
                if self._row is None:
                    self._row = self._cursor()
        return self._row

    def _cursor(self):
        row = Row(self)
        self._cursors[row] = None
        return row

    def _get_container(self, n):
        return np.empty(n, self._v_dtype)

    def _save_buffered_rows(self, recarr, nrows):
        with self._appending:
            self._open_append(recarr[:nrows])
            self._append_records(nrows)
            self._close_append()

    def _mark_columns_as_dirty(self, colnames):
        self.dirty_columns.append(set(colnames))

    def _forget_chunks(self):
        """A new, empty cache of the chunks read for chunk-map queries. (Once rows change or
        are added, the compiled class empties it itself.)"""
        self._chunkcache = NumCache((self._chunkcache_slots, max(1, self.chunkshape[0])),
                                    self.description._v_dtype, "chunks")

    def _forget_sequences(self):
        """The names of keyed queries no longer lead anywhere once rows change (the compiled
        class empties the sequence cache itself)."""
        # seqcache_key -> the cache key of the last chunk-map query collecting rows under it:
        # (seqcache_key, start, stop, a token of that query). Only the rows that query collects
        # answer for the name, never those of another query under it (nested in it, or begun
        # before the rows changed), which go under keys of their own.
        self._seqcache_keys = {}
        self._seqcache_keys_at = None  # the dataset's count of changes they were named at

    def iterrows(self, start=0, stop=None, step=1):
        self.flush_rows()  # the default stop counts the rows appended through the cursor
        n = len(self)
        stop = n if stop is None else min(stop, n)
        if step < 0 and start >= n:
            # Going down from past the last row, the walk begins at its first row the table
            # holds (the cursor reads from its start row down).
            start -= ((start - n) // -step + 1) * -step
        return self._start(self._cursor(), start, stop, step)

    def _start(self, row, start, stop, step, coords=None, chunkmap=None, condition=None, seqcache_key=None):
        """Starts `row` over the query given: the cursor takes it from the table as it starts.
        Whatever query an iteration being set up in this thread still has to take (this one
        may start from inside that set-up) is put back afterwards, and a set-up that fails
        leaves none of this one behind."""
        query = self._query
        pending = query.condition, query.use_index, query.seqcache_key
        query.condition, query.use_index, query.seqcache_key = condition, chunkmap is not None, seqcache_key
        try:
            return row._iter(start, stop, step, coords, chunkmap)
        finally:
            query.condition, query.use_index, query.seqcache_key = pending

    def where(self, func, params, start=0, stop=None, step=1, seqcache_key=None, chunkmap=None):
        """Rows for which `func`, called with the columns named in `params`, is true; with
        `chunkmap` (one flag per chunk, as an index gives it) only the flagged chunks.

        With `seqcache_key` the row numbers a chunk-map query selects are kept in the sequence
        cache, and a later query under the same key within the same rows is answered from it."""
        self.flush_rows()
        n = len(self)  # what the table keeps of older rows is dropped here
        stop = n if stop is None else min(stop, n)
        if seqcache_key is not None:
            key = self._seqcache_keys.get(seqcache_key)
            slot = self._seqcache.getslot(key) if key is not None and key[1] <= start and stop <= key[2] else -1
            if slot >= 0:
                # The cursor keeps the rows the condition selected before its range filter:
                # the same filter is applied here.
                rows = [r for r in self._seqcache.getitem(slot)
                        if start <= r < stop and (step < 2 or (r - start) % step == 0)]
                return self.itersequence(rows)
        # Only a chunk-map query collects rows (another would store []).
        key = None if seqcache_key is None or chunkmap is None else (seqcache_key, start, stop, object())
        # The cursor takes the query from the table when its iteration starts, so a query
        # nested in this one (in its condition, say) asks for its own.
        it = self._start(self._cursor(), start, stop, step, None, chunkmap, (func, params, {}), key)
        if key is not None:
            self._seqcache_keys[seqcache_key] = key  # once the query has started
        return it

    def itersequence(self, coords, start=0, stop=None, step=1):
        """Rows at the row numbers `coords`, from position `start` to `stop`."""
        self.flush_rows()  # coordinates may name rows appended through the cursor
        return self._start(self._cursor(), start, len(coords) if stop is None else stop, step, coords)

    def flush_rows(self):
        """Writes the rows appended through the cursors and the updates they staged (a loop
        left early keeps them staged), cursor by cursor in the order they were made. A cursor
        that another thread is using is waited for. A cursor this thread is stepping (the flush
        runs inside its step, in a condition say) keeps its rows for a later flush, and so does
        another thread's then: two threads each waiting inside a step would wait for ever."""
        for ref in self._cursors.keyrefs():  # taken at once: other threads make cursors meanwhile
            row = ref()
            if row is not None:
                row._flush_buffered_rows()
                row._flush_mod_rows()

    def __len__(self):
        """The rows the table holds, whichever object of it (through any File) added or
        removed them; what this object kept of rows that changed since is dropped."""
        return int(self.nrows)

    # --- writes ---------------------------------------------------------------------------
    def _records(self, rows):
        if isinstance(rows, (np.ndarray, np.void)) and rows.dtype.names:
            arr = np.asarray(rows)
        elif (isinstance(rows, list) and rows
              and all(isinstance(r, np.void) and r.dtype == rows[0].dtype for r in rows)
              and rows[0].dtype.names):
            # Records of one record type are taken by name, as a record array of them is
            # (NumPy would cast them to the table's type by position).
            arr = np.array(rows, rows[0].dtype)
        elif isinstance(rows, tuple) or (isinstance(rows, list)
                                         and all(isinstance(r, (tuple, np.void)) for r in rows)):
            # Records given as tuples take the table's fields by position.
            arr = np.array(rows, self.dtype)
        else:
            # NumPy would copy a bare number into every field of a record.
            raise TypeError("rows must be records: a record array, a tuple or a list of tuples, "
                            f"not {type(rows).__name__}")
        out = np.empty(arr.shape[0] if arr.ndim else 1, self.dtype)
        for name in self.dtype.names:
            out[name] = arr[name]
        for path in self._time64colnames:
            check_times64(get_nested_field(out, path), f"time64 column ``{path}``")
        return out

    def append(self, rows):
        recarr = self._records(rows)
        # Rows appended through the cursors come first. The flush waits for cursors that other
        # threads are using, and so is made before the append lock, which a cursor's flush takes.
        self.flush_rows()
        if not self._writes_nothing(recarr):
            self._save_buffered_rows(recarr, len(recarr))

    def _writes_nothing(self, recarr):
        """True when `recarr` holds no rows and the table has time columns, whose conversion
        refuses a column of no rows: such a write only needs the file open."""
        if len(recarr) or not self._time64colnames:
            return False
        self._v_file._check_open()
        return True

    def modify_rows(self, start, stop, step, rows):
        """Rewrites the rows start:stop:step (of those the table holds) from `rows`; fewer
        rows rewrite only the first ones of the range."""
        recarr = self._records(rows)
        self.flush_rows()
        try:
            selected = len(range(start, min(stop, len(self)), step)) if step > 0 <= start else None
        except TypeError:
            selected = None  # the update itself refuses what is not a row number
        if selected is not None and len(recarr) > selected:
            # The rows past those the range selects would be dropped without a word.
            raise ValueError(f"{len(recarr)} rows given for the {selected} rows that "
                             f"{start}:{stop}:{step} selects")
        if self._writes_nothing(recarr):
            return
        self._update_records(start, stop, step, recarr)

    def modify_coordinates(self, coords, rows):
        coords = _row_numbers(coords)
        recarr = self._records(rows)
        if len(recarr) > len(coords):
            raise ValueError(f"{len(recarr)} rows given for {len(coords)} row numbers")
        self.flush_rows()
        if self._writes_nothing(recarr):
            return
        self._update_elements(len(coords), coords, recarr)

    def remove_rows(self, start, stop, step=1):
        self.flush_rows()
        self._follow_stored()  # the range is checked against the rows the table holds
        return self._remove_rows(start, stop, step)

    # --- reads ----------------------------------------------------------------------------
    def read(self, start=0, stop=None):
        """The rows from `start` up to `stop` (the end when None) that the table holds as the
        read runs: counted and read under one hold of its lock, so that beside a writer the
        rows are one state the table held. A bound past any row count is the end, as a slice
        takes it."""
        self.flush_rows()
        start = min(operator.index(start), _NO_ROW)
        stop = None if stop is None else min(operator.index(stop), _NO_ROW)
        return self._read_rows(start, stop, self.dtype)

    def read_coordinates(self, coords):
        coords = _row_numbers(coords)
        self.flush_rows()
        out = np.empty(max(1, len(coords)), self.dtype)  # as in read()
        self._read_elements(coords, out)
        return out[:len(coords)]

    def _f_close(self):
        try:
            if self._v_file.isopen:  # a file given up writes nothing more
                self.flush_rows()
        finally:
            self._g_close()  # rows that could not be written are lost, and the flush said so
