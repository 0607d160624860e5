"""Elements that a dataset never had written read as its fill value, on every read path.

The files are written by h5py (and netCDF4) in a subprocess with the fill time "never"
(netCDF's no-fill mode): HDF5 then leaves the reader's buffer untouched wherever the storage
was never allocated. While our readers run, every buffer NumPy hands out first holds 0x5A
bytes, as a buffer reused from earlier work may; an element left untouched shows as such.

What a reader must see is modelled here (the fill value where nothing was written, zeros in
the rest of a chunk a write touched), and the model is checked against h5py reading the same
datasets into buffers that held the fill value first."""
import contextlib
import ctypes
import shutil
import textwrap

import blosc2
import numpy as np
import pytest

import h5lib
from arborix.array import Array, CArray, EArray
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Table
from arborix.vlarray import VLArray
from peers import run_peer

GARBAGE = 0x5A


@pytest.fixture
def garbage(monkeypatch):
    """A context in which every np.empty array starts as 0x5A bytes."""
    real = np.empty

    def empty(*args, **kwargs):
        out = real(*args, **kwargs)
        if not out.dtype.hasobject:
            ctypes.memset(out.ctypes.data, GARBAGE, out.nbytes)
        return out

    @contextlib.contextmanager
    def ctx():
        with monkeypatch.context() as m:
            m.setattr(np, "empty", empty)
            yield
    return ctx


# ---- the datasets and what a reader must see ---------------------------------------------

ARR_DTYPE = np.dtype("<i4")
REC = np.dtype([("a", "<i4"), ("b", "<f8")])
SHAPES = {"array": ((12, 10), (4, 5)), "table": ((20,), (4,))}
FILLS = {"array": 7, "table": (7, 7.5)}


def records(values):
    out = np.zeros(len(values), REC)
    out["a"] = values
    out["b"] = np.asarray(values) + 0.5
    return out


# One whole chunk, and part of another; the other chunks are never written.
WRITES = {
    "array": [((slice(0, 4), slice(0, 5)), 100 + np.arange(20, dtype=ARR_DTYPE).reshape(4, 5)),
              ((slice(5, 7), slice(6, 9)), 200 + np.arange(6, dtype=ARR_DTYPE).reshape(2, 3))],
    "table": [((slice(4, 8),), records([1, 2, 3, 4])), ((slice(13, 15),), records([50, 51]))],
}

# (layout, stored chunks, compression, written)
LAYOUTS = {
    "contiguous": (False, None, False),
    "chunked-empty": (True, None, False),
    "chunked-some": (True, None, True),
    "zlib-some": (True, "gzip", True),
    "blosc2-some": (True, "blosc2", True),
}
KINDS = {  # node kind: (data kind, layouts, extendable)
    "Array": ("array", list(LAYOUTS), False),
    "CArray": ("array", [k for k in LAYOUTS if k != "contiguous"], False),
    "EArray": ("array", [k for k in LAYOUTS if k != "contiguous"], True),
    "Table": ("table", list(LAYOUTS), True),
}
CLASSES = {"Array": Array, "CArray": CArray, "EArray": EArray, "Table": Table}


def dtype_of(data):
    return ARR_DTYPE if data == "array" else REC


def touched_chunks(index, chunks, shape):
    """The regions of the chunks a write of `index` touches, clipped to the extent."""
    ranges = [range(s.start // c, (s.stop - 1) // c + 1) for s, c in zip(index, chunks)]
    for ks in np.ndindex(*[len(r) for r in ranges]):
        yield tuple(slice(r[k] * c, min((r[k] + 1) * c, n)) for r, k, c, n in zip(ranges, ks, chunks, shape))


def model(data, fill, written, chunked):
    """The fill value (zeros when none is set) where nothing was written; a chunk a write
    touched holds zeros besides what was written (HDF5 fills no chunk it makes at that fill
    time)."""
    shape, chunks = SHAPES[data]
    dt = dtype_of(data)
    out = np.zeros(shape, dt)
    if fill is not None:
        out[...] = np.array(fill, dt)
    for index, values in (WRITES[data] if written else []):
        for region in touched_chunks(index, chunks, shape) if chunked else ():
            out[region] = np.zeros((), dt)
        out[index] = values
    return out


def blosc2_chunks(data, expected):
    """{chunk offset: frame} of the chunks the writes touched, as the Blosc2 filter stores
    them: B2ND frames for arrays, one-chunk frames for tables."""
    shape, chunks = SHAPES[data]
    out = {}
    for index, _ in WRITES[data]:
        for region in touched_chunks(index, chunks, shape):
            part = expected[region]
            full = np.zeros(chunks, expected.dtype)
            full[tuple(slice(0, n) for n in part.shape)] = part
            offset = tuple(s.start for s in region)
            if data == "array":
                out[offset] = blosc2.asarray(full, chunks=chunks, blocks=(2, 5)).to_cframe()
            else:
                sc = blosc2.SChunk(chunksize=full.nbytes, cparams={"typesize": REC.itemsize})
                sc.append_data(full.tobytes())
                out[offset] = sc.to_cframe()
    return out


def client_values(data):
    shape, chunks = SHAPES[data]
    size = dtype_of(data).itemsize
    nbytes = size * int(np.prod(chunks))
    return (1, 0, size, nbytes, 5, 1, 0) + ((len(chunks),) + chunks if data == "array" else ())


def recipes():
    out = {}
    for kind, (data, layouts, extendable) in KINDS.items():
        for layout in layouts:
            chunked, compression, written = LAYOUTS[layout]
            for fill in (None, FILLS[data]):
                name = f"{kind}-{layout}-{'fill' if fill is not None else 'nofill'}"
                expected = model(data, fill, written, chunked)
                shape, chunks = SHAPES[data]
                out[name] = dict(
                    kind=kind, data=data, layout=layout, expected=expected,
                    h5=dict(shape=shape, dtype=expected.dtype.descr if data == "table" else expected.dtype.str,
                            chunks=chunks if chunked else None,
                            maxshape=(None,) + shape[1:] if extendable else shape,
                            fill=None if fill is None else np.array(fill, expected.dtype),
                            compression=compression,
                            cd=client_values(data) if compression == "blosc2" else None,
                            writes=WRITES[data] if written and compression != "blosc2" else [],
                            raw=blosc2_chunks(data, expected) if written and compression == "blosc2" else {}))
    return out


RECIPES = recipes()

# h5py reads each dataset (but the Blosc2 ones, whose filter it lacks) into a buffer that
# held the dataset's fill value, and as it reads it by itself.
WRITE_AND_READ = """
import h5py, numpy as np
result = {}
with h5py.File(args["path"], "w") as f:
    for name, s in args["recipes"].items():
        kw = {}
        if s["compression"] == "gzip":
            kw = dict(compression="gzip")
        elif s["compression"] == "blosc2":
            kw = dict(compression=32026, compression_opts=s["cd"], allow_unknown_filter=True)
        if s["fill"] is not None:
            kw["fillvalue"] = s["fill"]
        d = f.create_dataset(name, shape=s["shape"], dtype=np.dtype(s["dtype"]), chunks=s["chunks"],
                             maxshape=s["maxshape"], fill_time="never", **kw)
        for index, values in s["writes"]:
            d[index] = values
        for offset, frame in s["raw"].items():
            d.id.write_direct_chunk(offset, frame)
with h5py.File(args["path"], "r") as f:
    for name, s in args["recipes"].items():
        d = f[name]
        assert d.id.get_create_plist().get_fill_time() == h5py.h5d.FILL_TIME_NEVER
        if s["compression"] == "blosc2":
            continue
        prefilled = np.full(d.shape, d.fillvalue, d.dtype)
        d.read_direct(prefilled)
        result[name] = (prefilled, d[()])
"""


@pytest.fixture(scope="module")
def nofill(tmp_path_factory):
    path = tmp_path_factory.mktemp("nofill") / "nofill.h5"
    seen = run_peer(WRITE_AND_READ, path=str(path), recipes={k: s["h5"] for k, s in RECIPES.items()})
    return str(path), seen


def test_the_model_is_what_h5py_reads(nofill):
    _, seen = nofill
    assert len(seen) == sum(s["layout"] != "blosc2-some" for s in RECIPES.values())
    for name, (prefilled, plain) in seen.items():
        expected = RECIPES[name]["expected"]
        assert prefilled.tobytes() == expected.tobytes(), name
        if name.endswith("-nofill"):
            # h5py reads into zeros of its own: the fill value when none is set.
            assert plain.tobytes() == expected.tobytes(), name


def same(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes(), f"\n{got}\n!=\n{want}"


# ---- arrays ----------------------------------------------------------------------------------

ROWS, COLS = [0, 11, 5, 9, 2, 6], [0, 9, 7, 1, 6, 5]
KEPT_COLS = [0, 4, 5, 6, 7, 8, 9]
ARRAY_READS = {
    "whole": (lambda a: a.read(), lambda e: e),
    "range": (lambda a: a.read(3, 10), lambda e: e[3:10]),
    "step": (lambda a: a.read(1, 12, 4), lambda e: e[1:12:4]),
    "window": (lambda a: a[3:11, 2:9], lambda e: e[3:11, 2:9]),
    "all-windows": (lambda a: [a[r:r + 4, c:c + 5] for r in (0, 4, 8) for c in (0, 5)],
                    lambda e: [e[r:r + 4, c:c + 5] for r in (0, 4, 8) for c in (0, 5)]),
    "steps": (lambda a: a[1:12:3, ::4], lambda e: e[1:12:3, ::4]),
    "row": (lambda a: a[9], lambda e: e[9]),
    "element": (lambda a: a[10, 3], lambda e: e[10, 3]),
    "coordinates": (lambda a: a.read_coordinates(np.array([ROWS, COLS]).T),
                    lambda e: e[ROWS, COLS]),
    "selection": (lambda a: a.read_selection([(0, 6, 2, 0, "AND"), (1, 3, 1, 1, "NOTB")]),
                  lambda e: e[0:12:2][:, KEPT_COLS].ravel()),
}
ARRAY_CASES = [n for n, s in RECIPES.items() if s["data"] == "array"]


@pytest.mark.parametrize("read", list(ARRAY_READS))
@pytest.mark.parametrize("name", ARRAY_CASES)
def test_array_reads(nofill, garbage, name, read):
    path, _ = nofill
    recipe = RECIPES[name]
    ours, theirs = ARRAY_READS[read]
    with File(path, "r") as f:
        a = CLASSES[recipe["kind"]](f.root, name)
        with garbage():
            got = ours(a)
    want = theirs(recipe["expected"])
    if read == "all-windows":
        for g, w in zip(got, want):
            same(g, w)
    else:
        same(got, want)


@pytest.mark.parametrize("name", ARRAY_CASES)
def test_array_default_is_the_fill_value(nofill, name):
    path, _ = nofill
    with File(path, "r") as f:
        a = CLASSES[RECIPES[name]["kind"]](f.root, name)
        assert a.atom.dflt == (FILLS["array"] if name.endswith("-fill") else 0)


def test_scalar_never_written(tmp_path, garbage):
    path = str(tmp_path / "scalar.h5")
    seen = run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            # h5py's create_dataset keeps no fill time for a scalar.
            for name, fill in (("zero", None), ("seven", 7)):
                dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
                dcpl.set_fill_time(h5py.h5d.FILL_TIME_NEVER)
                if fill is not None:
                    dcpl.set_fill_value(np.array(fill, "<i4"))
                h5py.h5d.create(f.id, name.encode(), h5py.h5t.STD_I32LE, h5py.h5s.create(h5py.h5s.SCALAR),
                                dcpl=dcpl).close()
        with h5py.File(args["path"], "r") as f:
            result = {n: f[n].id.get_create_plist().get_fill_time() for n in f}
    """, path=path)
    assert set(seen.values()) == {1}  # never
    with File(path, "r") as f:
        for name, want in (("zero", 0), ("seven", 7)):
            a = Array(f.root, name)
            with garbage():
                assert a.read() == want and a[()] == want


# ---- tables ----------------------------------------------------------------------------------

SEQ = [19, 0, 9, 13, 5, 10]


def fill_col(t, field, start, stop, step):
    result = np.full(len(range(start, stop, step)), -1, REC[field])
    t.row._fill_col(result, start, stop, step, field)
    return result


def found(rows):
    return [(int(r.nrow), r.fetch_all_fields().tobytes()) for r in rows]


TABLE_READS = {
    "whole": (lambda t: t.read(), lambda e: e),
    "range": (lambda t: t.read(3, 17), lambda e: e[3:17]),
    "coordinates": (lambda t: t.read_coordinates(SEQ), lambda e: e[SEQ]),
    "cursor": (lambda t: found(t.iterrows()), lambda e: [(i, r.tobytes()) for i, r in enumerate(e)]),
    "cursor-step": (lambda t: found(t.iterrows(1, 20, 3)),
                    lambda e: [(i, e[i].tobytes()) for i in range(1, 20, 3)]),
    "condition": (lambda t: found(t.where(lambda a: a < 1000, ["a"])),
                  lambda e: [(i, r.tobytes()) for i, r in enumerate(e)]),
    "chunk-map": (lambda t: found(t.where(lambda a: a < 1000, ["a"], chunkmap=np.ones(5, np.bool_))),
                  lambda e: [(i, r.tobytes()) for i, r in enumerate(e)]),
    "sequence": (lambda t: found(t.itersequence(SEQ)), lambda e: [(i, e[i].tobytes()) for i in SEQ]),
    "column": (lambda t: fill_col(t, "b", 0, 20, 1), lambda e: e["b"]),
    "column-step": (lambda t: fill_col(t, "a", 2, 20, 5), lambda e: e["a"][2:20:5]),
}
TABLE_CASES = [n for n, s in RECIPES.items() if s["data"] == "table"]


@pytest.mark.parametrize("read", list(TABLE_READS))
@pytest.mark.parametrize("name", TABLE_CASES)
def test_table_reads(nofill, garbage, name, read):
    path, _ = nofill
    ours, theirs = TABLE_READS[read]
    with File(path, "r") as f:
        t = Table(f.root, name)
        with garbage():
            got = ours(t)
            again = ours(t)  # buffers and cached chunks of the first read reused
    want = theirs(RECIPES[name]["expected"])
    for g in (got, again):
        if isinstance(want, list):
            assert g == want
        else:
            same(g, want)


@pytest.mark.parametrize("name", [n for n in TABLE_CASES if "-some-" in n])
def test_table_removal_moves_fill_values(tmp_path, nofill, garbage, name):
    """Rows moved down by a removal are read first: never-written ones must move as the
    fill value, not as whatever the move's buffer held."""
    path = str(tmp_path / "copy.h5")
    shutil.copy(nofill[0], path)
    with File(path, "a") as f:
        t = Table(f.root, name)
        with garbage():
            t.remove_rows(0, 2)
        got = t.read()
    same(got, RECIPES[name]["expected"][2:])


# ---- the row readers of index arrays -----------------------------------------------------------

def _readers():
    """The row readers as the modules that call them carry them."""
    import arborix.nodecore as nodecore
    import arborix.rankseek as rankseek
    hid, hs, P = h5lib.hid_t, h5lib.hsize_t, ctypes.POINTER(h5lib.hsize_t)
    rk, nc = ctypes.CDLL(rankseek.__file__), ctypes.CDLL(nodecore.__file__)
    h5lib.declare(rk, [
        ("H5ARRAYOread_readSlice", ctypes.c_int, [hid, hid, hs, hs, hs, ctypes.c_void_p]),
        ("H5ARRAYOinit_readSlice", ctypes.c_int, [hid, ctypes.POINTER(hid), hs]),
        ("H5ARRAYOread_readSortedSlice", ctypes.c_int, [hid, hid, hid, hs, hs, hs, ctypes.c_void_p]),
        ("H5ARRAYOread_readBoundsSlice", ctypes.c_int, [hid, hid, hid, hs, hs, hs, ctypes.c_void_p]),
        ("H5ARRAYOreadSliceLR", ctypes.c_int, [hid, hid, hs, hs, ctypes.c_void_p]),
    ])
    h5lib.declare(nc, [("H5ARRAYreadIndex", ctypes.c_int, [hid, hid, ctypes.c_int, P, P, P, ctypes.c_void_p])])
    return rk, nc


RK, NC = _readers()


def _row_reads(reader, d, tid, rows):
    """Columns 2 to 8 of each row, read by one of the row readers into garbage."""
    out = np.full((rows, 7), GARBAGE * 0x01010101, ARR_DTYPE)
    mem = h5lib.hid_t(-1)
    if reader != "slice":
        assert RK.H5ARRAYOinit_readSlice(d, ctypes.byref(mem), 7) == 0
    try:
        for r in range(rows):
            at = out[r].ctypes.data
            if reader == "slice":
                rc = RK.H5ARRAYOread_readSlice(d, tid, r, 2, 9, at)
            elif reader == "sorted":
                rc = RK.H5ARRAYOread_readSortedSlice(d, mem, tid, r, 2, 9, at)
            else:
                rc = RK.H5ARRAYOread_readBoundsSlice(d, mem, tid, r, 2, 9, at)
            assert rc == 0
    finally:
        if mem.value >= 0:
            h5lib.lib.H5Sclose(mem)
    return out


@pytest.mark.parametrize("reader", ["slice", "sorted", "bounds", "complement", "last-row"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("fill", ["fill", "nofill"])
def test_index_row_readers(nofill, reader, layout, fill):
    path, _ = nofill
    name = f"{'Table' if reader == 'last-row' else 'Array'}-{layout}-{fill}"
    expected = RECIPES[name]["expected"]
    with h5lib.h5file(path) as f, h5lib.dataset(f, name) as d:
        tid = h5lib.lib.H5Dget_type(d)
        try:
            if reader == "last-row":
                got = np.zeros(14, REC)
                ctypes.memset(got.ctypes.data, GARBAGE, got.nbytes)
                assert RK.H5ARRAYOreadSliceLR(d, tid, 3, 17, got.ctypes.data) == 0
                want = expected[3:17]
            elif reader == "complement":
                got = np.full((12, 7), GARBAGE * 0x01010101, ARR_DTYPE)
                for r in range(12):
                    rc = NC.H5ARRAYreadIndex(d, tid, 1, h5lib.dims([r, 3]), h5lib.dims([r + 1, 6]),
                                             h5lib.dims([1, 1]), got[r].ctypes.data)
                    assert rc == 0
                want = np.delete(expected, [3, 4, 5], axis=1)
            else:
                got = _row_reads(reader, d, tid, 12)
                want = expected[:, 2:9]
        finally:
            h5lib.lib.H5Tclose(tid)
    same(got, want)


@pytest.mark.parametrize("layout", ["contiguous", "chunked-empty"])
def test_refused_row_read_writes_nothing(nofill, layout):
    """A memory space of 7 elements for a read of 3: HDF5 refuses the transfer, and nothing
    may be filled in its place either (the caller's buffer may hold only the 3)."""
    path, _ = nofill
    with h5lib.h5file(path) as f, h5lib.dataset(f, f"Array-{layout}-fill") as d:
        tid = h5lib.lib.H5Dget_type(d)
        mem = h5lib.hid_t(-1)
        try:
            assert RK.H5ARRAYOinit_readSlice(d, ctypes.byref(mem), 7) == 0
            out = np.full(7, -3, ARR_DTYPE)
            with h5lib.quiet():
                rc = RK.H5ARRAYOread_readSortedSlice(d, mem, tid, 1, 2, 5, out.ctypes.data)
        finally:
            h5lib.lib.H5Sclose(mem)
            h5lib.lib.H5Tclose(tid)
    assert rc < 0
    assert list(out) == [-3] * 7


# ---- fill value messages set in place ----------------------------------------------------------

# Rewrites one byte of the one fill value message (type 5, version 2: allocation time, fill
# time, defined) of the file h5py just wrote: `at` 1 is the fill time, 2 whether a value is
# defined. Returns the fill time and definition h5py then reads.
PATCH_FILL = """
def patch_fill(path, was, at, value):
    data = bytearray(open(path, "rb").read())
    found = [i for i in range(len(data) - 12) if data[i:i + 2] == b"\\x05\\x00"
             and data[i + 8] == 2 and tuple(data[i + 9:i + 12]) == was]
    assert len(found) == 1, found
    data[found[0] + 9 + at] = value
    open(path, "wb").write(bytes(data))
    with h5py.File(path, "r") as f:
        plist = f[list(f)[0]].id.get_create_plist()
        return plist.get_fill_time(), plist.fill_value_defined()
"""


def test_vlarray_rows_never_written_read_empty(tmp_path, garbage):
    """HDF5 refuses to make such a dataset, but a file may hold one. Its rows are records of a
    length and a pointer, which must come out as empty rows, never followed or freed."""
    path = str(tmp_path / "vl.h5")
    seen = run_peer(textwrap.dedent("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            d = f.create_dataset("vl", (9,), dtype=h5py.vlen_dtype(np.int32), chunks=(2,), maxshape=(None,))
            d[2] = np.arange(3, dtype=np.int32)
            d[3] = np.arange(5, dtype=np.int32)
            d[8] = np.arange(1, dtype=np.int32)
    """) + PATCH_FILL + """
result = patch_fill(args["path"], (3, 0, 1), 1, 1)  # fill time: on allocation -> never
""", path=path)
    assert seen == (1, 1)  # never, with the default value
    want = [[], [], [0, 1, 2], [0, 1, 2, 3, 4], [], [], [], [], [0]]
    with File(path, "r") as f:
        v = VLArray(f.root, "vl")
        with garbage():
            rows = v.read()
            stepped = v.read(0, 9, 4)
            one = v[6]
            sizes = [v.get_row_size(i) for i in range(9)]
    assert [list(r) for r in rows] == want
    assert [list(r) for r in stepped] == want[0:9:4]
    assert list(one) == []
    assert sizes == [4 * len(r) for r in want]


def test_no_fill_value_defined_reads_zeros(tmp_path, garbage):
    """Without a fill value HDF5 leaves unwritten chunks untouched at any fill time."""
    path = str(tmp_path / "undefined.h5")
    seen = run_peer(textwrap.dedent("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            f.create_dataset("u", (12,), dtype="<i4", chunks=(4,))[4:8] = [1, 2, 3, 4]
    """) + PATCH_FILL + """
result = patch_fill(args["path"], (3, 2, 1), 2, 0)  # defined -> undefined
""", path=path)
    assert seen == (2, 0)  # if set, undefined
    want = np.array([0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0], ARR_DTYPE)
    with File(path, "r") as f:
        a = Array(f.root, "u")
        with garbage():
            got = [a.read(), a[:], a[::3], a.read_coordinates([[10], [5], [1]])]
    for g, w in zip(got, [want, want, want[::3], want[[10, 5, 1]]]):
        same(g, w)



@pytest.mark.parametrize("value", [3, 128, 255])
@pytest.mark.parametrize("kind", ["array", "table"])
def test_a_fill_time_none_hdf5_knows_is_refused_as_damage(tmp_path, garbage, kind, value):
    """The fill time is one byte of the file: any other value than HDF5's three leaves it
    unknown whether unwritten elements read as the fill value (HDF5 left them untouched), and
    loading it as HDF5's enum is undefined."""
    path = str(tmp_path / "odd.h5")
    seen = run_peer(textwrap.dedent("""
        import h5py, numpy as np
        rec = np.dtype([("a", "<i4"), ("b", "<f8")])
        with h5py.File(args["path"], "w", libver="earliest") as f:
            if args["kind"] == "array":
                f.create_dataset("d", (12,), dtype="<i4", chunks=(4,), fillvalue=7)[4:8] = [1, 2, 3, 4]
            else:
                d = f.create_dataset("d", (12,), dtype=rec, chunks=(4,), maxshape=(None,),
                                     fillvalue=np.array((7, 0.5), rec))
                d[4:8] = np.ones(4, rec)
    """) + PATCH_FILL + """
result = patch_fill(args["path"], (3, 2, 1), 1, args["value"])
""", path=path, kind=kind, value=value)
    assert seen[0] == value
    with File(path, "r") as f:
        d = Array(f.root, "d") if kind == "array" else Table(f.root, "d")
        with garbage():
            for read in (lambda: d.read(), lambda: d.read(8, 12)):
                with pytest.raises(HDF5ExtError, match=rf"the file is damaged: the fill time it stores \({value}\)"):
                    read()


# ---- netCDF's no-fill mode ------------------------------------------------------------------------

def test_netcdf_nofill_variables(tmp_path, garbage):
    path = str(tmp_path / "nofill.nc")
    seen = run_peer("""
        import h5py, netCDF4, numpy as np
        with netCDF4.Dataset(args["path"], "w") as nc:
            nc.set_fill_off()
            nc.createDimension("x", 12)
            nc.createDimension("y", 10)
            v = nc.createVariable("v", "i4", ("x", "y"), chunksizes=(4, 5))
            v[0:4, 0:5] = np.arange(20).reshape(4, 5) + 100
            v[5:7, 6:9] = np.arange(6).reshape(2, 3) + 200
            nc.createVariable("z", "i4", ("x", "y"), zlib=True, chunksizes=(4, 5))[0:4, 0:5] = 1
            nc.createVariable("c", "f8", ("x",), contiguous=True)
        result = {}
        with h5py.File(args["path"], "r") as f:
            for name in ("v", "z", "c"):
                d = f[name]
                assert d.id.get_create_plist().get_fill_time() == h5py.h5d.FILL_TIME_NEVER
                prefilled = np.full(d.shape, d.fillvalue, d.dtype)
                d.read_direct(prefilled)
                result[name] = prefilled
    """, path=path)
    expected_v = model("array", None, True, True)
    same(seen["v"], expected_v)
    with File(path, "r") as f:
        for name, cls in (("v", CArray), ("z", CArray), ("c", Array)):
            a = cls(f.root, name)
            with garbage():
                got = [a.read(), a[:], a.read_coordinates(np.array([[11], [0]]) if name == "c"
                                                          else np.array([ROWS, COLS]).T)]
            want = seen[name]
            same(got[0], want)
            same(got[1], want)
            same(got[2], want[[11, 0]] if name == "c" else want[ROWS, COLS])
