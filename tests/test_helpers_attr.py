"""Attribute helpers: writes that replace, the existence test, numeric and string reads, and
attributes of kinds the string readers must refuse or read safely."""
import ctypes as C
import shutil

import numpy as np
import pytest

from helpers_lib import (C_S1, H5S_NULL, H5S_SCALAR, H5T_VARIABLE, NATIVE_DOUBLE, NATIVE_INT, ax, dims,
                         h5, hdf5_file, hid_t, no_leaks)
from peers import run_peer

libc = C.CDLL(None)
libc.free.argtypes = [C.c_void_p]


@pytest.fixture(scope="module")
def attrs_master(tmp_path_factory):
    path = tmp_path_factory.mktemp("attrs") / "attrs.h5"
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            a = f.attrs
            a["num"] = np.int32(42)
            a["num_arr"] = np.arange(6, dtype="f8").reshape(2, 3)
            a["vs"] = "hello"
            a.create("fs8", np.array(b"ab", dtype="S8"))
            a["sarr"] = np.array([b"a", b"bc"], dtype="S3")
            a["varr"] = ["x", "yy", "zzz"]
            g = f.create_group("dense")
            for i in range(20):
                g.attrs["a%02d" % i] = i
            f.create_group("bare")
    """, path=str(path))
    # Attributes h5py does not write: null variable-length strings.
    with hdf5_file(path, "r+") as f:
        vstr = h5.H5Tcopy(C_S1)
        h5.H5Tset_size(vstr, H5T_VARIABLE)
        for name, space_kind in ((b"vnull", H5S_SCALAR), (b"vempty_space", H5S_NULL)):
            space = h5.H5Screate(space_kind)
            a = h5.H5Acreate2(f, name, vstr, space, 0, 0)
            if space_kind == H5S_SCALAR:
                assert h5.H5Awrite(a, vstr, C.byref(C.c_char_p(None))) >= 0
            h5.H5Aclose(a)
            h5.H5Sclose(space)
        space = h5.H5Screate_simple(1, dims(3), None)
        a = h5.H5Acreate2(f, b"varr_null", vstr, space, 0, 0)
        assert h5.H5Awrite(a, vstr, (C.c_char_p * 3)(b"p", None, b"rr")) >= 0
        h5.H5Aclose(a)
        h5.H5Sclose(space)
        h5.H5Tclose(vstr)
    return path


@pytest.fixture
def attrs(attrs_master, tmp_path):
    path = tmp_path / "attrs.h5"
    shutil.copy(attrs_master, path)
    return path


def read_string(loc, name, with_cset=True):
    data, cset = C.c_void_p(12345), C.c_int(-1)
    n = ax.H5ATTRget_attribute_string(loc, name.encode(), C.byref(data),
                                      C.byref(cset) if with_cset else None)
    value = None
    if data.value:
        value = C.string_at(data.value, max(n, 0) + 1)
        libc.free(data.value)
    return n, value, cset.value


def read_vlen_array(loc, name):
    data, cset = C.POINTER(C.c_void_p)(), C.c_int(-1)
    n = ax.H5ATTRget_attribute_vlen_string_array(loc, name.encode(), C.byref(data), C.byref(cset))
    values = None
    if data:
        values = []
        for i in range(n):
            values.append(C.string_at(data[i]))
            libc.free(data[i])
        libc.free(C.cast(data, C.c_void_p))
    return n, values, cset.value


def type_ndims(loc, name):
    t, cls, size, rank = hid_t(-1), C.c_int(-1), C.c_size_t(0), C.c_int(-1)
    rc = ax.H5ATTRget_type_ndims(loc, name.encode(), C.byref(t), C.byref(cls), C.byref(size), C.byref(rank))
    if rc == 0:
        h5.H5Tclose(t.value)
    return rc, cls.value, size.value, rank.value


def test_numeric_write_replaces_value_type_and_shape(attrs):
    with hdf5_file(attrs, "r+") as f, no_leaks():
        v = np.arange(6, dtype=np.int32)
        assert ax.H5ATTRset_attribute(f, b"x", NATIVE_INT, 1, dims(6), v.ctypes.data) == 0
        w = C.c_double(2.5)
        assert ax.H5ATTRset_attribute(f, b"x", NATIVE_DOUBLE, 0, None, C.byref(w)) == 0
        assert type_ndims(f, "x") == (0, 1, 8, 0)
        out = C.c_double()
        assert ax.H5ATTRget_attribute(f, b"x", NATIVE_DOUBLE, C.byref(out)) == 0
        assert out.value == 2.5
        m = np.zeros((2, 3), dtype=np.float64)
        assert ax.H5ATTRget_attribute(f, b"num_arr", NATIVE_DOUBLE, m.ctypes.data) == 0
        assert (m == np.arange(6).reshape(2, 3)).all()
        shape = dims(0, 0)
        assert ax.H5ATTRget_dims(f, b"num_arr", shape) == 0 and list(shape) == [2, 3]
        assert ax.H5ATTRget_attribute(f, b"nope", NATIVE_DOUBLE, C.byref(out)) == -1
        assert ax.H5ATTRget_dims(f, b"nope", shape) == -1
        assert type_ndims(f, "nope")[0] == -1
    seen = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = [k for k in f.attrs if k == "x"], f.attrs["x"]
    """, path=str(attrs))
    assert seen == (["x"], 2.5)


def test_string_write_and_read(attrs):
    with hdf5_file(attrs, "r+") as f, no_leaks():
        assert ax.H5ATTRset_attribute_string(f, b"s", b"abc", 3, 1) == 0
        assert read_string(f, "s") == (3, b"abc\0", 1)
        assert ax.H5ATTRset_attribute_string(f, b"s", b"", 0, 0) == 0
        assert read_string(f, "s") == (0, b"\0", 0)
        assert ax.H5ATTRset_attribute_string(f, b"t", "é".encode(), 2, 1) == 0
        assert read_string(f, "t", with_cset=False)[:2] == (2, "é".encode() + b"\0")
    seen = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f.attrs["t"], f.attrs.get_id("s").shape, f.attrs.get_id("s").get_space().get_simple_extent_type()
    """, path=str(attrs))
    assert seen[0] in ("é", b"\xc3\xa9")
    assert seen[2] == 2  # H5S_NULL


@pytest.mark.parametrize("name, expected", [
    ("vs", (5, b"hello\0", 1)),
    ("fs8", (8, b"ab" + b"\0" * 7, 0)),   # the padding stays in the length
    ("vnull", (0, b"\0", 0)),             # a null variable-length string reads as ""
    ("vempty_space", (0, b"\0", 0)),
])
def test_string_reads(attrs, name, expected):
    with hdf5_file(attrs) as f, no_leaks():
        assert read_string(f, name) == expected


@pytest.mark.parametrize("name", ["num", "num_arr", "sarr", "varr", "nope"])
def test_string_reader_refuses_what_is_not_one_string(attrs, name):
    with hdf5_file(attrs) as f, no_leaks():
        n, value, _ = read_string(f, name)
    assert (n, value) == (-1, None)


def test_vlen_string_arrays(attrs):
    with hdf5_file(attrs) as f, no_leaks():
        assert read_vlen_array(f, "varr") == (3, [b"x", b"yy", b"zzz"], 1)
        assert read_vlen_array(f, "varr_null") == (3, [b"p", b"", b"rr"], 0)
        for name in ("vs", "vnull", "sarr", "num", "num_arr", "nope"):
            n, values, _ = read_vlen_array(f, name)
            assert (n, values) == (-1, None), name


def test_find_attribute(attrs):
    with hdf5_file(attrs, "r+") as f, no_leaks():
        assert ax.H5ATTRfind_attribute(f, b"vs") == 1
        assert ax.H5ATTRfind_attribute(f, b"v") == 0
        g = h5.H5Gopen2(f, b"bare", 0)
        assert ax.H5ATTRfind_attribute(g, b"vs") == 0
        h5.H5Gclose(g)
        # More attributes than fit in the object header: dense storage.
        g = h5.H5Gopen2(f, b"dense", 0)
        assert ax.H5ATTRfind_attribute(g, b"a17") == 1
        assert ax.H5ATTRfind_attribute(g, b"a20") == 0
        one = C.c_int(7)
        assert ax.H5ATTRset_attribute(g, b"a05", NATIVE_INT, 0, None, C.byref(one)) == 0
        out = C.c_int()
        assert ax.H5ATTRget_attribute(g, b"a05", NATIVE_INT, C.byref(out)) == 0 and out.value == 7
        h5.H5Gclose(g)
        assert ax.H5ATTRfind_attribute(-1, b"vs") < 0
