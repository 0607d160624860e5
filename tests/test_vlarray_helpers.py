"""The plain helpers for datasets of variable-length rows, called through ctypes on the
module that carries them, on datasets that h5py made (in a subprocess)."""
import ctypes

import numpy as np
import pytest

from peers import run_peer

LIB_PATH = None  # the built module carrying the helpers; found on first use


def _helpers():
    global LIB_PATH
    if LIB_PATH is None:
        try:
            import arborix.nodecore as nc
        except ImportError:
            pytest.skip("arborix.nodecore is not built")
        LIB_PATH = nc.__file__
    lib = ctypes.CDLL(LIB_PATH)
    if not hasattr(lib, "H5VLARRAYget_info"):
        pytest.skip("the variable-length row helpers are not linked in")
    return lib


@pytest.fixture(scope="module")
def h5():
    lib = _helpers()
    import h5lib  # loads the same HDF5 library into this process
    hid, hsize = h5lib.hid_t, h5lib.hsize_t
    h5lib.declare(lib, [
        ("H5VLARRAYappend_records", ctypes.c_int, [hid, hid, ctypes.c_int, hsize, ctypes.c_void_p]),
        ("H5VLARRAYmodify_records", ctypes.c_int, [hid, hid, hsize, ctypes.c_int, ctypes.c_void_p]),
        ("H5VLARRAYget_info", ctypes.c_int, [hid, hid, ctypes.POINTER(hsize), ctypes.c_char_p]),
    ])
    h5lib.silence_errors()
    return h5lib, lib


MAKE_FILE = """
    import h5py, numpy as np
    with h5py.File(args["path"], "w") as f:
        def vl(name, base, rows, **kw):
            d = f.create_dataset(name, (len(rows),), dtype=h5py.vlen_dtype(base),
                                 maxshape=(None,), chunks=(4,), **kw)
            for i, r in enumerate(rows):
                d[i] = np.asarray(r, dtype=base)
        vl("f8be", np.dtype(">f8"), [[1.0], [2.0, 3.0], [], [4.0], [5.0, 6.0, 7.0]])
        vl("f8", np.dtype("<f8"), [[1.0], [2.0, 3.0], [], [4.0], [5.0, 6.0, 7.0]])
        vl("i4", np.dtype("<i4"), [[1, 2]])
        vl("s4", np.dtype("S4"), [[b"ab"]])
        vl("cplx", np.dtype(">c16"), [[1 + 2j]])
        vl("enum", h5py.enum_dtype({"a": 0, "b": 1}, basetype="<i2"), [[0, 1]])
        vl("arr", np.dtype(("<i4", (2, 2))), [])  # rows come from the helper
        d = f.create_dataset("twod", (2, 3), dtype=h5py.vlen_dtype("f8"),
                             maxshape=(None, 3), chunks=(1, 3))
        d = f.create_dataset("contig", (2,), dtype=h5py.vlen_dtype("f8"))
"""

READ_ROWS = """
    import h5py
    with h5py.File(args["path"], "r") as f:
        result = [list(r) for r in f[args["name"]][...]]
"""


@pytest.fixture
def vlfile(h5, tmp_path):
    path = tmp_path / "vl.h5"
    run_peer(MAKE_FILE, path=str(path))
    return path


class Dset:
    def __init__(self, h5, path, name, mode):
        self.h5lib, self.lib = h5
        h = self.h5lib.lib
        self.f = h.H5Fopen(str(path).encode(), mode, 0)
        assert self.f >= 0
        self.d = h.H5Dopen2(self.f, name.encode(), 0)
        assert self.d >= 0
        self.disk = h.H5Dget_type(self.d)

    def info(self):
        n = ctypes.c_uint64(12345)
        order = ctypes.create_string_buffer(12)
        rc = self.lib.H5VLARRAYget_info(self.d, self.disk, ctypes.byref(n), order)
        return rc, n.value, order.value.decode()

    def close(self):
        if self.f is None:
            return
        h = self.h5lib.lib
        h.H5Tclose(self.disk)
        h.H5Dclose(self.d)
        h.H5Fclose(self.f)
        self.f = None


@pytest.fixture
def opened(h5, vlfile):
    made = []

    def open_(name, mode=0):
        d = Dset(h5, vlfile, name, mode)
        made.append(d)
        return d
    yield open_
    for d in made:
        d.close()


@pytest.mark.parametrize("name, nrows, order", [
    ("f8be", 5, "big"),
    ("i4", 1, "little"),
    ("s4", 1, "irrelevant"),
    ("cplx", 1, "big"),
    ("enum", 1, "irrelevant"),
    ("arr", 0, "little"),
])
def test_get_info(opened, name, nrows, order):
    assert opened(name).info() == (0, nrows, order)


@pytest.mark.parametrize("name", ["twod", "contig"])
def test_get_info_other_layouts(opened, name):
    rc, n, _ = opened(name).info()
    if name == "twod":
        # Two dimensions cannot be one row count: refused, the output left alone.
        assert (rc, n) == (-1, 12345)
    else:
        assert (rc, n) == (0, 2)


def test_append_and_modify_seen_by_h5py(h5, vlfile, opened):
    h5lib, lib = h5
    h = h5lib.lib
    d = opened("f8", h5lib.H5F_ACC_RDWR)
    mem = h.H5Tvlen_create(ctypes.c_int64.in_dll(h, "H5T_NATIVE_DOUBLE_g").value)
    try:
        three = np.array([1.5, 2.5, 3.5])
        assert lib.H5VLARRAYappend_records(d.d, mem, 3, 5, three.ctypes.data) == 1
        assert lib.H5VLARRAYappend_records(d.d, mem, 0, 6, None) == 1
        ten = np.arange(10.0)
        assert lib.H5VLARRAYmodify_records(d.d, mem, 2, 10, ten.ctypes.data) == 1
        assert lib.H5VLARRAYmodify_records(d.d, mem, 0, 0, None) == 1
        # A negative count or a missing buffer is refused before HDF5 sees it.
        assert lib.H5VLARRAYappend_records(d.d, mem, -1, 7, three.ctypes.data) == -1
        assert lib.H5VLARRAYappend_records(d.d, mem, 2, 7, None) == -1
        assert lib.H5VLARRAYmodify_records(d.d, mem, 1, -5, three.ctypes.data) == -1
        # A row past the end is HDF5's failure, reported as -1.
        assert lib.H5VLARRAYmodify_records(d.d, mem, 99, 3, three.ctypes.data) == -1
        assert d.info()[:2] == (0, 7)
    finally:
        h.H5Tclose(mem)
    d.close()
    rows = run_peer(READ_ROWS, path=str(vlfile), name="f8")
    assert rows == [[], [2.0, 3.0], list(ten), [4.0], [5.0, 6.0, 7.0], [1.5, 2.5, 3.5], []]


def test_append_shaped_rows(h5, vlfile, opened):
    h5lib, lib = h5
    h = h5lib.lib
    d = opened("arr", h5lib.H5F_ACC_RDWR)
    shape = (ctypes.c_uint64 * 2)(2, 2)
    arr = h.H5Tarray_create2(ctypes.c_int64.in_dll(h, "H5T_NATIVE_INT_g").value, 2, shape)
    mem = h.H5Tvlen_create(arr)
    try:
        rows = np.arange(12, dtype=np.int32).reshape(3, 2, 2)
        assert lib.H5VLARRAYappend_records(d.d, mem, 3, 0, rows.ctypes.data) == 1
    finally:
        h.H5Tclose(mem)
        h.H5Tclose(arr)
    d.close()
    got = run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f["arr"][0].tolist()
    """, path=str(vlfile))
    assert got == rows.tolist()
