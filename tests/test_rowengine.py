"""Table of rowengine through the stand-in table node: creation with its system attributes
and direct-path flags, appends, updates, removal, reads, reopening with the description
built from the stored type, and time columns. Files are checked by h5py in a subprocess."""
import ctypes
import pickle
import sys

import numpy as np
import pytest

import arborix.rowengine as rowengine
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Filters, Table
from peers import h5py_raw_chunks, run_peer

DT = np.dtype([("a", "<i4"), ("b", "<f8"), ("s", "S3")])


def rows(n, first=0):
    r = np.zeros(n, DT)
    r["a"] = np.arange(first, first + n)
    r["b"] = r["a"] * 0.25
    r["s"] = [b"r%d" % (i % 100) for i in range(first, first + n)]
    return r


def filters(complib="zlib", complevel=1, fletcher32=False):
    f = Filters()
    f.complib, f.complevel, f.fletcher32 = complib, complevel, fletcher32
    return f


def flags(t):
    """(read, write) direct-path flags of a table, from its native fields."""
    base = id(t) + 80 + 8 + 24  # after Leaf's fields, wbuf and chunk_op
    return ctypes.c_uint8.from_address(base).value, ctypes.c_uint8.from_address(base + 1).value


def peer_read(path, name="t"):
    return run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            d = f[args["name"]]
            attrs = {}
            for k, v in d.attrs.items():
                if isinstance(v, h5py.Empty):
                    v = "<empty>"
                attrs[k] = v.decode() if isinstance(v, bytes) else v
            data = d[...] if d.compression != "unknown" else None
            result = (attrs, None if data is None else data.tobytes(), str(d.dtype), d.chunks)
    """, path=str(path), name=name)


@pytest.mark.parametrize("complib, byteorder, fletcher32, expected", [
    ("blosc2", sys.byteorder, False, (1, 1)),
    ("blosc2:zstd", sys.byteorder, False, (1, 1)),
    ("blosc2", sys.byteorder, True, (0, 0)),
    ("blosc2", "big", False, (0, 0)),
    ("zlib", sys.byteorder, False, (0, 0)),
    ("blosc", sys.byteorder, False, (0, 0)),
])
def test_flags_and_round_trip(h5file, complib, byteorder, fletcher32, expected):
    data = rows(40)
    t = Table(h5file.root, "t", DT, filters=filters(complib, 5, fletcher32), chunkshape=8,
              byteorder=byteorder, obj=data)
    assert flags(t) == expected
    assert (t.read() == data).all()
    t.append(rows(13, first=40))
    assert len(t) == 53
    assert (t.read(30, 45) == rows(15, first=30)).all()


def test_system_attributes(h5path):
    with File(str(h5path), "w") as f:
        Table(f.root, "t", DT, title="hello", chunkshape=4, obj=rows(6)).append(rows(3, 6))
        Table(f.root, "u", DT, title="", chunkshape=4)
    attrs, raw, dtype, chunks = peer_read(h5path)
    assert attrs["CLASS"] == "TABLE" and attrs["VERSION"] == "2.7" and attrs["TITLE"] == "hello"
    assert attrs["NROWS"] == 9
    assert [attrs[f"FIELD_{i}_NAME"] for i in range(3)] == ["a", "b", "s"]
    assert chunks == (4,)
    assert np.frombuffer(raw, DT).tolist() == rows(9).tolist()
    assert peer_read(h5path, "u")[0]["TITLE"] == "<empty>"  # a null dataspace


def test_no_system_attributes(h5path):
    with File(str(h5path), "w", ARBORDEX_SYS_ATTRS=False) as f:
        t = Table(f.root, "t", DT, obj=rows(3))
        assert t._chunked is True
        t.append(rows(2))
    assert peer_read(h5path)[0] == {}


def test_bad_library_and_arguments(h5file, monkeypatch):
    with pytest.raises(HDF5ExtError, match="Problems creating the table"):
        Table(h5file.root, "g", DT, filters=filters("gzip", 3))
    monkeypatch.setenv("AX_DEFAULT_B2_BLOCKSIZE", "-1")
    with pytest.raises(OverflowError):
        Table(h5file.root, "h", DT, filters=filters("blosc2", 3))
    monkeypatch.setenv("AX_DEFAULT_B2_BLOCKSIZE", "x")
    with pytest.raises(ValueError):
        Table(h5file.root, "i", DT, filters=filters("blosc2", 3))


def test_initial_rows_must_fit(h5file):
    class Short(Table):
        pass

    t = Short.__new__(Short)
    t._v_link(h5file.root, "s")
    t._g_new(h5file.root, "s", True)
    t.description = Table(h5file.root, "x", DT).description
    t.byteorder, t.filters, t.chunkshape, t._want_track_times = sys.byteorder, filters(), (4,), False
    t._v_wdflts, t._v_recarray, t.nrows, t._c_classid = None, rows(2), 5, "TABLE"
    with pytest.raises(ValueError, match="fewer"):
        t._create_table("", "zlib", "2.7")


@pytest.mark.parametrize("complib", ["zlib", "blosc2"])
@pytest.mark.parametrize("start, stop, step, gone", [
    (2, 5, 1, [2, 3, 4]),
    (4, 1, -1, [2, 3, 4]),
    (0, 9, 3, [0, 3, 6]),
    (8, 2, -3, [8, 5]),
    (7, 10, 1, [7, 8, 9]),
])
def test_remove_rows(h5path, complib, start, stop, step, gone):
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", DT, filters=filters(complib, 3), chunkshape=3, obj=rows(10),
                  nrowsinbuf=2)
        assert t.remove_rows(start, stop, step) == len(gone)
        keep = [i for i in range(10) if i not in gone]
        assert list(t.read()["a"]) == keep
        assert len(t) == len(keep) and t._dirtycache
    if complib == "zlib":
        assert peer_read(h5path)[0]["NROWS"] == len(keep)


def test_remove_rows_step_zero(h5file):
    t = Table(h5file.root, "t", DT, obj=rows(5))
    with pytest.raises(ValueError, match="step size may not be 0."):
        t.remove_rows(0, 5, 0)
    assert len(t) == 5


@pytest.mark.parametrize("complib", ["zlib", "blosc2"])
def test_updates(h5file, complib):
    t = Table(h5file.root, "t", DT, filters=filters(complib, 3), chunkshape=4, obj=rows(12))
    t.modify_rows(0, 8, 1, rows(4, first=100))        # a shorter array: 4 rows only
    t.modify_rows(1, 12, 5, rows(3, first=200))       # rows 1, 6, 11
    t.modify_coordinates([9, 4], rows(2, first=300))
    expect = rows(12)["a"]
    expect[:4] = range(100, 104)
    expect[[1, 6, 11]] = range(200, 203)
    expect[[9, 4]] = [300, 301]
    assert list(t.read()["a"]) == list(expect)
    assert list(t.read_coordinates([11, 0, 9])["a"]) == [202, 100, 300]
    with pytest.raises(HDF5ExtError, match="Problems updating the records."):
        t.modify_coordinates([12], rows(1))


def test_append_nothing_and_reads_past_the_end(h5file):
    t = Table(h5file.root, "t", DT, obj=rows(5))
    t.append(rows(0))
    assert len(t) == 5
    out = np.zeros(10, DT)
    assert t._read_records(3, 10, out) == 2
    assert t._read_records(5, 1, out) == 0
    with pytest.raises(OverflowError):
        t._read_records(6, 1, out)
    with pytest.raises(ValueError):
        t._read_records(0, 5, np.zeros(2, DT))  # too small a buffer
    with pytest.raises(TypeError):
        t._read_records(0, 1, [1])


def test_close_append_clears_the_array(h5file):
    t = Table(h5file.root, "t", DT)
    t._open_append(rows(3))
    t._append_records(3)
    t._close_append()
    assert t._v_recarray is None and len(t) == 3


def test_reopen_describes_the_table(h5path):
    nested = np.dtype([("x", "<i2"), ("n", [("p", ">f4"), ("q", "<u1")]), ("c", "<c16")])
    data = np.zeros(5, nested)
    data["x"] = range(5)
    data["n"]["p"] = np.arange(5) / 2
    data["c"] = 1 + 2j
    with File(str(h5path), "w") as f:
        Table(f.root, "t", nested, chunkshape=2, obj=data)
    with File(str(h5path), "r") as f:
        t = Table(f.root, "t")
        assert flags(t) == (0, 0)
        assert len(t) == 5 and t._chunked == 1 and t.chunkshape == (2,)
        assert t.byteorder == "little"  # the description is in native order
        desc = t.description
        assert desc._v_names == ["x", "n", "c"]
        assert desc._v_colobjects["c"].kind == "complex"
        assert desc._v_colobjects["n"]._v_names == ["p", "q"]
        got = t.read()
        for name in ("x", "c"):
            assert (got[name] == data[name]).all()
        assert (got["n"]["p"] == data["n"]["p"]).all()


def test_reopen_info_and_errors(h5path):
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            dt = np.dtype({"names": ["late", "early"], "formats": ["<i4", "<i2"],
                           "offsets": [8, 0], "itemsize": 16})
            f.create_dataset("t", data=np.zeros(3, dt), maxshape=(None,), chunks=(2,))
            f.create_dataset("plain", data=np.zeros(3, [("a", "<i4"), ("b", ">i8")]))
            f.create_dataset("arr", data=np.zeros(3))
            f.create_dataset("vl", data=np.array([(b"x",)], dtype=[("v", h5py.string_dtype())]))
    """, path=str(h5path))
    with File(str(h5path), "r") as f:
        t = Table(f.root, "t")
        desc = t.description
        assert desc._v_names == ["early", "late"]
        assert desc._v_itemsize == 16
        p = Table(f.root, "plain")
        assert p.byteorder == "mixed" and p._chunked == 0 and p.chunkshape == (0,)
        with pytest.raises(HDF5ExtError, match="Non-existing node ``nope`` under ``/``"):
            Table(f.root, "nope")
        with pytest.raises(TypeError, match="table ``vl``, column ``v``: "):
            Table(f.root, "vl")


def test_time64_columns(h5path):
    dt = np.dtype([("t", "<f8"), ("i", "<i4")])
    from arborix.atom import Atom
    from arborix.description import Col, Description
    try:
        tcol = Col.from_atom(Atom.from_kind("time", 8))
    except Exception as e:  # the stand-in atoms may lack time atoms
        pytest.skip(f"no time64 atom: {e}")
    desc = Description({"t": Col(tcol.atom, pos=0), "i": Col.from_dtype(np.dtype("<i4"), pos=1)})
    values = np.array([(1.5, 1), (-1.5, 2), (0.000001, 3)], dt)
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", desc, chunkshape=2)
        assert t._time64colnames == ["t"]
        t.append(values)
        got = t.read()
        assert got["t"].tolist() == [1.5, -1.5, 0.000001]
    mask, raw = h5py_raw_chunks(str(h5path), "t")[(0,)]
    packed = np.frombuffer(raw, np.dtype([("t", "<u8"), ("i", "<i4")]))["t"]
    # whole seconds high, microseconds low; -1.5 keeps -1 and stores -500000's pattern
    assert packed.tolist() == [(1 << 32) | 500000, ((-1 & 0xFFFFFFFF) << 32) | (-500000 & 0xFFFFFFFF)]


def test_convert_types_redefined(h5file):
    calls = []

    class Spy(Table):
        def _convert_types(self, recarr, nrecords, sense):
            calls.append((nrecords, sense))

    t = Spy(h5file.root, "t", DT)
    t.append(rows(3))
    t.read()
    assert calls == [(3, 0), (3, 1)]


def test_pickling_refused(h5file):
    t = Table(h5file.root, "t", DT)
    with pytest.raises(TypeError, match="self.chunk_op,self.dims,self.wbuf cannot be converted"):
        pickle.dumps(t)


def test_vtable_published():
    assert "__ax_vtable__" in rowengine.Table.__dict__
    assert issubclass(rowengine.Table, __import__("arborix.nodecore").nodecore.Leaf)


def _slot(index, restype, *argtypes):
    """Table's internal method at `index` of its published table, callable from here."""
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    table = api.PyCapsule_GetPointer(rowengine.Table.__dict__["__ax_vtable__"], None)
    fn = ctypes.c_void_p.from_address(table + 8 * index).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(fn)


@pytest.mark.parametrize("complib", ["zlib", "blosc2"])
def test_read_chunk_through_the_cache(h5file, complib):
    read_chunk = _slot(5, ctypes.c_int64, ctypes.py_object, ctypes.c_uint64, ctypes.py_object, ctypes.c_int64)
    data = rows(10)
    t = Table(h5file.root, "t", DT, filters=filters(complib, 3), chunkshape=4, obj=data)
    buf = np.zeros(12, DT)
    assert read_chunk(t, 1, buf, 4) == 4
    assert (buf[4:8] == data[4:8]).all()
    last = np.zeros(4, DT)
    assert read_chunk(t, 2, last, 0) == 2  # the short last chunk
    assert (last[:2] == data[8:]).all()
    # a second read of a chunk may come from the cache: the same rows either way
    again = np.zeros(4, DT)
    assert read_chunk(t, 1, again, 0) == 4
    assert (again == data[4:8]).all()
    # a buffer without room for a whole slot from buffer_row is refused, not overrun
    with pytest.raises(ValueError):
        read_chunk(t, 0, np.zeros(4, DT), 2)
    t._chunkcache = None
    with pytest.raises(TypeError):
        read_chunk(t, 0, buf, 0)


def test_internal_table_starts_with_leafs():
    from arborix import nodecore
    api = ctypes.pythonapi
    leaf = api.PyCapsule_GetPointer(nodecore.Leaf.__dict__["__ax_vtable__"], None)
    ours = api.PyCapsule_GetPointer(rowengine.Table.__dict__["__ax_vtable__"], None)
    for i in range(2):
        assert ctypes.c_void_p.from_address(leaf + 8 * i).value == ctypes.c_void_p.from_address(ours + 8 * i).value


def test_module_namespace():
    import math, os, platform, time
    from arborix import conditions, description, exceptions, toolbelt, utils
    assert (rowengine.os, rowengine.sys, rowengine.math, rowengine.platform) == (os, sys, math, platform)
    assert rowengine.time is time.time and rowengine.np is np and rowengine.__test__ == {}
    assert rowengine.SizeType is utils.SizeType and rowengine.call_on_recarr is conditions.call_on_recarr
    assert rowengine.HDF5ExtError is exceptions.HDF5ExtError and rowengine.Col is description.Col
    for name in ("get_nested_field", "atom_from_hdf5_type", "create_nested_type", "hdf5_to_np_ext_type",
                 "platform_byteorder", "ax_special_kinds", "axtype_to_hdf5", "npext_prefixes_to_axkinds",
                 "hdf5_class_to_string", "H5T_STD_I64"):
        assert getattr(rowengine, name) is getattr(toolbelt, name), name
