"""Table of rowengine through the stand-in table node: creation with its system attributes
and direct-path flags, appends, updates, removal, reads, reopening with the description
built from the stored type, and time columns. Files are checked by h5py in a subprocess."""
import ctypes
import os
import pickle
import sys

import blosc2
import numpy as np
import pytest

import arborix.rowengine as rowengine
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.table import Filters, Table
from bare_table import BareTable
from peers import h5py_raw_chunks, run_peer
import vtables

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


@pytest.mark.parametrize("complib, level, byteorder, fletcher32, expected", [
    ("blosc2", 5, sys.byteorder, False, (1, 1)),
    ("blosc2:zstd", 5, sys.byteorder, False, (1, 1)),
    ("blosc2", 5, sys.byteorder, True, (0, 0)),
    ("blosc2", 5, "big", False, (0, 0)),
    ("zlib", 5, sys.byteorder, False, (0, 0)),
    ("blosc", 5, sys.byteorder, False, (0, 0)),
    ("blosc2", 0, sys.byteorder, False, (0, 0)),       # level 0: no compressor runs
    ("blosc2:zstd", 0, sys.byteorder, False, (0, 0)),
])
def test_flags_and_round_trip(h5file, complib, level, byteorder, fletcher32, expected):
    data = rows(40)
    t = Table(h5file.root, "t", DT, filters=filters(complib, level, fletcher32), chunkshape=8,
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


def bare_table(h5file, name="s"):
    """A table node set up for _create_table, the dataset not made yet."""
    return BareTable(h5file.root, name, DT, complib="zlib", create=False)


def test_initial_rows_must_fit(h5file):
    t = bare_table(h5file)
    t._v_recarray, t.nrows = rows(2), 5
    with pytest.raises(ValueError, match="must hold at least 5 elements, not 2"):
        t._create_table("", "zlib", "2.7")


class Encodes:
    """Text whose encode() gives back `result`."""

    def __init__(self, result):
        self.result = result

    def encode(self, encoding):
        return self.result


@pytest.mark.parametrize("arg", ["title", "complib", "obversion"])
@pytest.mark.parametrize("result, message", [
    (None, "^expected bytes, NoneType found$"),
    (3, "^Expected bytes, got int$"),
    (bytearray(b"x"), "^Expected bytes, got bytearray$"),
])
def test_creation_texts_must_encode_to_bytes(h5file, arg, result, message):
    t = bare_table(h5file)
    texts = dict(title="", complib="zlib", obversion="2.7")
    texts[arg] = Encodes(result)
    with pytest.raises(TypeError, match=message):
        t._create_table(**texts)
    assert h5file.root.kind_of("s") == "NoSuchNode"


@pytest.mark.parametrize("complib, family", [("blosc2:nope", "blosc2"), ("blosc:nope", "blosc"),
                                             ("blosc2:", "blosc2")])
def test_unknown_compressor_refused_with_the_names_known(h5file, complib, family):
    with pytest.raises(ValueError) as err:
        Table(h5file.root, "t", DT, filters=filters(complib, 5))
    msg = str(err.value)
    assert f"'{complib}'" in msg and f"{family} knows: " in msg
    known = msg.split("knows: ")[1].split(",")
    assert "zstd" in known and "lz4" in known
    if family == "blosc2":
        assert set(known) <= {c.name.lower() for c in blosc2.Codec}
    assert h5file.root.kind_of("t") == "NoSuchNode"
    # without compression the name is not used: the table is made, with no filter at all
    t = Table(h5file.root, "u", DT, filters=filters(complib, 0), obj=rows(3))
    assert (t.read() == rows(3)).all()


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
    return vtables.slot(rowengine.Table, index, restype, *argtypes)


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
    leaf, ours = vtables.slots(nodecore.Leaf, 2), vtables.slots(rowengine.Table, 2)
    for i in range(2):
        assert leaf[i] == ours[i]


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


# ---- every array a caller hands in is checked before HDF5 or a copy runs ----------------------

def read_only(a):
    a.flags.writeable = False
    return a


OBJ_DT = np.dtype({"names": ["o", "pad"], "formats": ["O", "V7"]})  # a row's size, with objects
assert OBJ_DT.itemsize == DT.itemsize


def _append_more_than_kept(t):
    t._open_append(rows(2))
    t._append_records(3)


BAD_CALLS = [
    # _read_records
    ("read/read-only", lambda t: t._read_records(0, 5, read_only(np.zeros(5, DT))), ValueError,
     "^recarr is read-only$"),
    ("read/bytes", lambda t: t._read_records(0, 5, np.zeros(80, np.uint8)), ValueError,
     "^recarr must hold items of 15 bytes, not 1$"),
    ("read/strided", lambda t: t._read_records(0, 3, np.zeros(6, DT)[::2]), ValueError, "C-contiguous"),
    ("read/objects", lambda t: t._read_records(0, 1, np.zeros(1, OBJ_DT)), TypeError, "Python objects"),
    ("read/short", lambda t: t._read_records(0, 5, np.zeros(4, DT)), ValueError, "at least 5 elements, not 4"),
    ("read/list", lambda t: t._read_records(0, 1, [0]), TypeError, "numpy.ndarray"),
    # _read_elements
    ("elements/float rows", lambda t: t._read_elements(np.array([1.0]), np.zeros(1, DT)), TypeError,
     "integer row numbers"),
    ("elements/negative row", lambda t: t._read_elements(np.array([1, -1]), np.zeros(2, DT)), ValueError,
     "negative row number"),
    ("elements/read-only", lambda t: t._read_elements(np.array([1], np.uint64), read_only(np.zeros(1, DT))),
     ValueError, "read-only"),
    ("elements/short", lambda t: t._read_elements(np.arange(3), np.zeros(2, DT)), ValueError, "at least 3"),
    ("elements/past the end", lambda t: t._read_elements(np.array([10]), np.zeros(1, DT)), HDF5ExtError,
     "Problems reading records."),
    # _update_records
    ("update/int32", lambda t: t._update_records(0, 2, 1, np.arange(20, dtype=np.int32)), ValueError,
     "items of 15 bytes, not 4"),
    ("update/strided", lambda t: t._update_records(0, 2, 1, rows(4)[::2]), ValueError, "C-contiguous"),
    ("update/objects", lambda t: t._update_records(0, 1, 1, np.zeros(1, OBJ_DT)), TypeError, "Python objects"),
    # _update_elements
    ("coords/short", lambda t: t._update_elements(2, np.array([1]), rows(2)), ValueError,
     "^coords must hold at least 2 elements, not 1$"),
    ("coords/negative", lambda t: t._update_elements(1, np.array([-1], np.int8), rows(1)), ValueError,
     "negative row number"),
    ("coords/bool", lambda t: t._update_elements(1, np.array([True]), rows(1)), TypeError, "integer row numbers"),
    ("coords/rows short", lambda t: t._update_elements(2, np.array([1, 2]), rows(1)), ValueError,
     "^recarr must hold at least 2 elements, not 1$"),
    # appends
    ("append/bytes", lambda t: t._open_append(np.zeros(30, np.uint8)), ValueError, "items of 15 bytes"),
    ("append/more than kept", _append_more_than_kept, ValueError, "^_v_recarray must hold at least 3"),
    # the time conversion
    ("convert/list", lambda t: t._convert_types([1], 1, 0), TypeError, "numpy.ndarray"),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_arrays_refused_before_anything_moves(h5file, call, exc, message):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(10))
    with pytest.raises(exc, match=message):
        call(t)
    assert len(t) == 10 and (t.read() == rows(10)).all()


@pytest.mark.parametrize("memory", ["bytes", "memmap"])
@pytest.mark.parametrize("read", ["records", "elements"])
def test_reads_never_write_into_immutable_memory(h5file, tmp_path, memory, read):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(5))
    blank = bytes(5 * DT.itemsize)
    if memory == "bytes":
        out = np.frombuffer(blank, DT)
    else:
        (tmp_path / "m.bin").write_bytes(blank)
        out = np.memmap(tmp_path / "m.bin", DT, mode="r")
    with pytest.raises(ValueError, match="read-only"):
        if read == "records":
            t._read_records(0, 5, out)
        else:
            t._read_elements(np.arange(5), out)
    assert out.tobytes() == blank and (memory == "bytes" or (tmp_path / "m.bin").read_bytes() == blank)


@pytest.mark.parametrize("dtype", ["<i1", ">i2", "<i4", "<u4", ">i8", "<u8", ">u8"])
def test_row_numbers_of_any_integer_type(h5file, dtype):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(10))
    out = np.zeros(3, DT)
    assert t._read_elements(np.array([7, 1, 0], dtype), out) == 3
    assert list(out["a"]) == [7, 1, 0]
    t._update_elements(2, np.array([1, 0], dtype), rows(2, first=100))
    assert list(t.read()["a"][:3]) == [101, 100, 2]


def test_read_only_rows_may_be_written_without_time_columns(h5file):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(4))
    t._update_records(0, 2, 1, read_only(rows(2, first=50)))
    t.append(read_only(rows(1, first=60)))
    assert list(t.read()["a"]) == [50, 51, 2, 3, 60]


# ---- time columns: stored in the byte order their stored type declares -----------------------

def time_description():
    from arborix.atom import Atom
    from arborix.description import Col, Description
    try:
        t64, t32 = Col.from_atom(Atom.from_kind("time", 8)), Col.from_atom(Atom.from_kind("time", 4))
    except Exception as e:  # the stand-in atoms may lack time atoms
        pytest.skip(f"no time atoms: {e}")
    return Description({"t": Col(t64.atom, pos=0), "u": Col(t32.atom, pos=1),
                        "i": Col.from_dtype(np.dtype("<i4"), pos=2)})


def packed(seconds):
    """The stored time64 word of float seconds: whole seconds high, microseconds low."""
    whole = int(seconds)
    return ((whole & 0xFFFFFFFF) << 32) | (round((seconds - whole) * 1e6) & 0xFFFFFFFF)


def time_values(dtype):
    v = np.zeros(2, dtype)
    v["t"], v["u"], v["i"] = [4.25, -1.5], [99, -7], [5, 6]
    return v


@pytest.mark.parametrize("write, at", [("append", [2, 3]), ("rows", [0, 1]), ("coordinates", [0, 1])])
def test_big_endian_time_members_written_in_their_order(h5path, write, at):
    run_peer("""
        import h5py
        with h5py.File(args["p"], "w") as f:
            tid = h5py.h5t.create(h5py.h5t.COMPOUND, 16)
            tid.insert(b"t", 0, h5py.h5t.UNIX_D64BE)
            tid.insert(b"u", 8, h5py.h5t.UNIX_D32BE)
            tid.insert(b"i", 12, h5py.h5t.STD_I32LE)
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk((4,))
            space = h5py.h5s.create_simple((2,), (h5py.h5s.UNLIMITED,))
            h5py.h5d.create(f.id, b"t", tid, space, dcpl)
    """, p=str(h5path))
    with File(str(h5path), "a") as f:
        t = Table(f.root, "t")
        v = time_values(t.dtype)
        rows = {"append": v, "rows": v, "coordinates": v[::-1].copy()}[write]
        recarr = t._records(rows)
        if write == "append":
            t._open_append(recarr)
            t._append_records(2)
            t._close_append()
        elif write == "rows":
            t._update_records(0, 2, 1, recarr)
        else:
            t._update_elements(2, np.array([1, 0], np.uint64), recarr)
        # the caller's records keep the host's order: only 64-bit times are packed in place
        assert recarr["u"].tolist() == rows["u"].tolist()
        got = t.read()
        assert got[at].tolist() == time_values(t.dtype).tolist()
        # a read converts the records it read and leaves the rest of the buffer alone
        buf = np.zeros(6, t.dtype)
        buf[1:] = time_values(t.dtype)[0]
        spare = buf[1:].copy()
        assert t._read_records(at[0], 1, buf) == 1
        assert buf[:1].tolist() == time_values(t.dtype)[:1].tolist() and buf[1:].tolist() == spare.tolist()
        t._read_elements(np.array([at[1]], np.uint64), buf)
        assert buf[:1].tolist() == time_values(t.dtype)[1:].tolist() and buf[1:].tolist() == spare.tolist()
    with File(str(h5path), "r") as f:
        assert Table(f.root, "t").read()[at].tolist() == time_values(got.dtype).tolist()
    mask, raw = h5py_raw_chunks(str(h5path), "t")[(0,)]
    stored = np.frombuffer(raw, [("t", ">u8"), ("u", ">i4"), ("i", "<i4")])[at]
    assert stored["t"].tolist() == [packed(4.25), packed(-1.5)]
    assert stored["u"].tolist() == [99, -7] and stored["i"].tolist() == [5, 6]


def test_time_columns_of_a_table_made_in_the_other_byte_order(h5path):
    other = "big" if sys.byteorder == "little" else "little"
    desc = time_description()
    with File(str(h5path), "w") as f:
        t = Table(f.root, "t", desc, chunkshape=4, byteorder=other, obj=time_values(desc._v_dtype))
        t.append(time_values(t.dtype))
        assert t.read().tolist() == 2 * time_values(t.dtype).tolist()
    with File(str(h5path), "r") as f:
        assert Table(f.root, "t").read().tolist() == 2 * time_values(desc._v_dtype).tolist()
    # The stored time types keep the host's order; the integer column is in the table's.
    host, far = ("<", ">") if sys.byteorder == "little" else (">", "<")
    mask, raw = h5py_raw_chunks(str(h5path), "t")[(0,)]
    stored = np.frombuffer(raw, [("t", host + "u8"), ("u", host + "i4"), ("i", far + "i4")])
    assert stored["t"].tolist() == 2 * [packed(4.25), packed(-1.5)]
    assert stored["u"].tolist() == 2 * [99, -7] and stored["i"].tolist() == 2 * [5, 6]


def test_time_conversion_never_writes_into_read_only_rows(h5file):
    desc = time_description()
    t = Table(h5file.root, "t", desc, chunkshape=4)
    v = read_only(time_values(t.dtype))
    t._open_append(v)
    for call in (lambda: t._append_records(2), lambda: t._update_records(0, 2, 1, v),
                 lambda: t._convert_types(v, 2, 0)):
        with pytest.raises(ValueError, match="read-only"):
            call()
    assert len(t) == 0 and v.tolist() == time_values(t.dtype).tolist()


# ---- opening: every stored member mapped, rank 1 only ----------------------------------------

@pytest.mark.parametrize("size, b_at, refused", [
    (4, 3, True),    # a 3-byte integer right before b: its 4 bytes in memory have no room
    (8, 4, False),   # a byte of padding after it: it fits, and b stays where it is
])
def test_three_byte_integer_member(h5path, size, b_at, refused):
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["p"], "w") as f:
            three = h5py.h5t.STD_I32LE.copy()
            three.set_size(3)
            tid = h5py.h5t.create(h5py.h5t.COMPOUND, args["size"])
            tid.insert(b"a", 0, three)
            tid.insert(b"b", args["b_at"], h5py.h5t.STD_U8LE)
            space = h5py.h5s.create_simple((3,), (h5py.h5s.UNLIMITED,))
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_chunk((4,))
            ds = h5py.h5d.create(f.id, b"t", tid, space, dcpl)
            raw = np.zeros((3, args["size"]), np.uint8)
            raw[:, 0], raw[:, args["b_at"]] = [1, 2, 3], [9, 8, 7]
            ds.write(h5py.h5s.ALL, h5py.h5s.ALL, raw.view("V%d" % args["size"]).ravel(), mtype=tid)
    """, p=str(h5path), size=size, b_at=b_at)
    with File(str(h5path), "r") as f:
        if refused:
            with pytest.raises(TypeError, match=r"^table ``t``, column ``a``: .*4 bytes.*3"):
                Table(f.root, "t")
        else:
            got = Table(f.root, "t").read()
            assert got["a"].tolist() == [1, 2, 3] and got["b"].tolist() == [9, 8, 7]


@pytest.mark.parametrize("name, why", [("r2", "its rank is not 1"), ("r0", "it is a scalar")])
def test_compound_datasets_of_another_rank_refused(h5path, name, why):
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["p"], "w") as f:
            f.create_dataset("r2", data=np.zeros((3, 2), [("a", "<i4")]))
            f.create_dataset("r0", data=np.zeros((), [("a", "<i4")]))
    """, p=str(h5path))
    with File(str(h5path), "r") as f:
        with pytest.raises(ValueError, match=rf"^Node ``/{name}`` is not a Table object \({why}\)$"):
            Table(f.root, name)


# ---- removal ranges checked before any row moves ---------------------------------------------

@pytest.mark.parametrize("start, stop, step, message", [
    (0, 21, 2, "from a table of 20 rows"),   # past the end
    (5, 25, 1, "from a table of 20 rows"),
    (3, 0, 2, "from a table of 20 rows"),    # backwards with a forward step
    (2, 8, -3, "from a table of 20 rows"),   # forwards with a backward step
    (2, 8, -1, "from a table of 20 rows"),
    (20, 5, -1, "from a table of 20 rows"),  # starts past the last row
    (20, 5, -2, "from a table of 20 rows"),
    (0, 10, 3, "whole number of steps"),     # 0, 3, 6, 9 would stop at 12
])
@pytest.mark.parametrize("complib", ["zlib", "blosc2"])
def test_remove_rows_refuses_bad_ranges(h5file, complib, start, stop, step, message):
    t = Table(h5file.root, "t", DT, filters=filters(complib, 3), chunkshape=4, obj=rows(20), nrowsinbuf=3)
    with pytest.raises(ValueError, match=message):
        t.remove_rows(start, stop, step)
    assert len(t) == 20 and list(t.read()["a"]) == list(range(20))


@pytest.mark.parametrize("start, stop, step", [(5, 5, 1), (5, 5, 2), (20, 20, 3), (5, 5, -2), (20, 20, -1)])
def test_remove_empty_ranges(h5file, start, stop, step):
    t = Table(h5file.root, "t", DT, chunkshape=4, obj=rows(20))
    assert t.remove_rows(start, stop, step) == 0
    assert list(t.read()["a"]) == list(range(20))


# ---- file names the file system encodes with surrogate escapes -------------------------------

@pytest.mark.parametrize("complib", ["zlib", "blosc2"])
def test_file_name_that_is_not_utf8(tmp_path, complib):
    raw = os.fsencode(str(tmp_path)) + b"/tbl_\xff.h5"
    read_chunk = _slot(5, ctypes.c_int64, ctypes.py_object, ctypes.c_uint64, ctypes.py_object, ctypes.c_int64)
    with File(os.fsdecode(raw), "w") as f:
        t = Table(f.root, "t", DT, filters=filters(complib, 3), chunkshape=4, obj=rows(10))
        out = np.zeros(10, DT)
        assert t._read_records(0, 10, out) == 10 and (out == rows(10)).all()
        buf = np.zeros(4, DT)
        assert read_chunk(t, 1, buf, 0) == 4 and (buf == rows(4, first=4)).all()
        assert t.remove_rows(0, 2) == 2
    assert os.listdir(os.fsencode(str(tmp_path))) == [b"tbl_\xff.h5"]
    # h5py opens the file by the same bytes; Blosc2 chunks are decoded by python-blosc2
    shape, data, chunks = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            d = f["t"]
            chunks = [d.id.read_direct_chunk(d.id.get_chunk_info(i).chunk_offset)[1]
                      for i in range(d.id.get_num_chunks())]
            result = (d.shape, d[...].tobytes() if d.compression == "gzip" else None, chunks)
    """, p=raw)
    assert shape == (8,)
    if data is None:
        data = b"".join(blosc2.schunk_from_cframe(c, copy=True).decompress_chunk(0) for c in chunks)
    assert np.frombuffer(data, DT)[:8].tolist() == rows(8, first=2).tolist()
