"""Array dataset helpers and the row readers of index arrays, over files that h5py writes
and reads back."""
import ctypes as C
import shutil

import numpy as np
import pytest

from helpers_lib import (IEEE_F64LE, NATIVE_DOUBLE, NATIVE_INT, ax, dataset, dims, h5, hdf5_file,
                         hid_t, no_leaks)
from peers import run_peer

PAST_END = "Asking for a range of rows exceeding the available ones!.\n"


@pytest.fixture(scope="module")
def arrays_master(tmp_path_factory):
    path = tmp_path_factory.mktemp("arrays") / "arrays.h5"
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            f.create_dataset("a2d", data=np.arange(300, dtype="i4").reshape(10, 30),
                             chunks=(2, 30), maxshape=(None, 30))
            f.create_dataset("ext", data=np.arange(15, dtype="i4").reshape(5, 3),
                             chunks=(2, 3), maxshape=(None, 3))
            f.create_dataset("scalar", data=np.float64(3.5))
            f.create_dataset("bef", data=np.arange(4, dtype=">f8"))
            f.create_dataset("str", data=np.array([b"ab", b"cde"], dtype="S5"))
            f.create_dataset("carr", shape=(3,), dtype=np.dtype((">c16", (2,))))
            f.create_dataset("contig", data=np.arange(6, dtype="i4"))
            f.create_dataset("filled", shape=(4,), dtype="f8", chunks=(2,), fillvalue=7.25)
            f.create_dataset("lr", data=np.arange(100, dtype="i4"))
            f.create_dataset("deep", shape=(1,) * 32, dtype="i4", chunks=(1,) * 32,
                             maxshape=(None,) + (1,) * 31)
    """, path=str(path))
    return path


@pytest.fixture
def arrays(arrays_master, tmp_path):
    # Each test may write: it gets its own copy.
    path = tmp_path / "arrays.h5"
    shutil.copy(arrays_master, path)
    return path


def read_back(path, name):
    return run_peer("""
        import h5py
        with h5py.File(args["path"], "r") as f:
            result = f[args["name"]][()]
    """, path=str(path), name=name)


def test_append_extends_writes_and_updates_the_shape(arrays):
    cur = dims(5, 3)
    block = np.array([[100, 101, 102], [103, 104, 105]], dtype=np.int32)
    with hdf5_file(arrays, "r+") as f, dataset(f, "ext") as d, no_leaks():
        assert ax.H5ARRAYappend_records(d, NATIVE_INT, 2, cur, dims(2, 3), 0, block.ctypes.data) == 0
    assert list(cur) == [7, 3]
    got = read_back(arrays, "ext")
    assert got.shape == (7, 3)
    assert (got[5:] == block).all() and (got[:5] == np.arange(15).reshape(5, 3)).all()


@pytest.mark.parametrize("rank, extdim", [(2, 2), (2, -1), (0, 0), (33, 0)])
def test_append_refuses_bad_rank_or_dimension(arrays, rank, extdim):
    cur = dims(*([5] * 40))
    data = np.zeros(100, dtype=np.int32)
    with hdf5_file(arrays, "r+") as f, dataset(f, "ext") as d, no_leaks():
        assert ax.H5ARRAYappend_records(d, NATIVE_INT, rank, cur, dims(*([1] * 40)), extdim,
                                        data.ctypes.data) == -1
    assert cur[0] == 5


def test_rank_argument_must_match_the_dataset(arrays):
    data = np.zeros(12, dtype=np.int32)
    with hdf5_file(arrays, "r+") as f, dataset(f, "ext") as d, no_leaks():
        # A one-dimensional shape for the two-dimensional "ext": its extent stays as it was.
        cur = dims(5)
        assert ax.H5ARRAYappend_records(d, NATIVE_INT, 1, cur, dims(2), 0, data.ctypes.data) == -1
        assert list(cur) == [5]
        assert ax.H5ARRAYwrite_records(d, NATIVE_INT, 1, dims(0), dims(1), dims(3),
                                       data.ctypes.data) == -5
    assert read_back(arrays, "ext").shape == (5, 3)


def test_failed_append_write_keeps_the_callers_shape(arrays):
    cur = dims(5, 3)
    with hdf5_file(arrays, "r+") as f, dataset(f, "ext") as d, no_leaks():
        # A null buffer makes the write fail after the extent changed.
        assert ax.H5ARRAYappend_records(d, NATIVE_INT, 2, cur, dims(2, 3), 0, None) == -1
    assert list(cur) == [5, 3]


def test_write_records_hyperslab_and_scalar(arrays):
    with hdf5_file(arrays, "r+") as f, no_leaks():
        with dataset(f, "a2d") as d:
            vals = np.array([[-1, -2, -3]], dtype=np.int32)
            rc = ax.H5ARRAYwrite_records(d, NATIVE_INT, 2, dims(1, 0), dims(1, 2), dims(1, 3),
                                         vals.ctypes.data)
            assert rc == 0
            # A selection outside the extent fails at the selection step.
            assert ax.H5ARRAYwrite_records(d, NATIVE_INT, 2, dims(50, 0), dims(1, 1), dims(1, 3),
                                           vals.ctypes.data) in (-5, -6)
        with dataset(f, "scalar") as d:
            v = C.c_double(9.75)
            assert ax.H5ARRAYwrite_records(d, NATIVE_DOUBLE, 0, None, None, None, C.byref(v)) == 0
    got = read_back(arrays, "a2d")
    assert list(got[1, 0:6:2]) == [-1, -2, -3] and got[1, 1] == 31
    assert read_back(arrays, "scalar") == 9.75


def test_read_rows_and_the_bound_test(arrays, capfd):
    with hdf5_file(arrays) as f, dataset(f, "a2d") as d, no_leaks():
        out = np.zeros((3, 30), dtype=np.int32)
        assert ax.H5ARRAYread(d, NATIVE_INT, 7, 3, 1, -1, out.ctypes.data) == 0
        assert (out == np.arange(210, 300).reshape(3, 30)).all()
        assert capfd.readouterr().out == ""
        assert ax.H5ARRAYread(d, NATIVE_INT, 8, 3, 1, 0, out.ctypes.data) == -1
        assert capfd.readouterr().out == PAST_END
        # Huge values must not wrap around the bound test.
        assert ax.H5ARRAYread(d, NATIVE_INT, 2**64 - 1, 2, 1, 0, out.ctypes.data) == -1
        assert capfd.readouterr().out == PAST_END
        # Along dimension 1 (extdim > 0), with a step.
        out2 = np.zeros((10, 4), dtype=np.int32)
        assert ax.H5ARRAYread(d, NATIVE_INT, 1, 4, 2, 1, out2.ctypes.data) == 0
        assert (out2 == np.arange(300).reshape(10, 30)[:, 1:9:2]).all()
        # An extendable dimension beyond the rank is refused, not read out of bounds.
        assert ax.H5ARRAYread(d, NATIVE_INT, 0, 1, 1, 5, out.ctypes.data) == -1


def test_read_scalar_ignores_the_range(arrays):
    with hdf5_file(arrays) as f, dataset(f, "scalar") as d, no_leaks():
        v = C.c_double()
        assert ax.H5ARRAYread(d, NATIVE_DOUBLE, 99, 99, 5, 3, C.byref(v)) == 0
        assert v.value == 3.5


def test_read_slice_and_index(arrays, capfd):
    full = np.arange(300).reshape(10, 30)
    with hdf5_file(arrays) as f, dataset(f, "a2d") as d, no_leaks():
        out = np.zeros((3, 4), dtype=np.int32)
        assert ax.H5ARRAYreadSlice(d, NATIVE_INT, dims(1, 2), dims(7, 10), dims(2, 2), out.ctypes.data) == 0
        assert (out == full[1:7:2, 2:10:2]).all()
        assert ax.H5ARRAYreadSlice(d, NATIVE_INT, dims(0, 0), dims(11, 1), dims(1, 1), out.ctypes.data) == -1
        assert capfd.readouterr().out == PAST_END
        # The columns of row 4 outside [5, 25).
        rest = np.zeros((1, 10), dtype=np.int32)
        assert ax.H5ARRAYreadIndex(d, NATIVE_INT, 1, dims(4, 5), dims(5, 25), dims(1, 1), rest.ctypes.data) == 0
        assert list(rest[0]) == list(full[4, :5]) + list(full[4, 25:])
    with hdf5_file(arrays) as f, dataset(f, "lr") as d, no_leaks():
        # The complement form needs two dimensions.
        assert ax.H5ARRAYreadIndex(d, NATIVE_INT, 1, dims(0), dims(5), dims(1), out.ctypes.data) == -1


def info(d):
    rank = C.c_int(-7)
    assert ax.H5ARRAYget_ndims(d, C.byref(rank)) == 0
    t = h5.H5Dget_type(d)
    cur, mx = dims(*([0] * 32)), dims(*([0] * 32))
    cls, order = C.c_int(-9), C.create_string_buffer(12)
    rc = ax.H5ARRAYget_info(d, t, cur, mx, C.byref(cls), order)
    h5.H5Tclose(t)
    return rc, rank.value, tuple(cur[:rank.value]), tuple(mx[:rank.value]), cls.value, order.value.decode()


@pytest.mark.parametrize("name, rank, shape, cls, order", [
    ("a2d", 2, (10, 30), 0, "little"),
    ("bef", 1, (4,), 1, "big"),
    ("str", 1, (2,), 3, "irrelevant"),
    ("carr", 1, (3,), 10, "big"),  # the order of the complex member "r"
    ("scalar", 0, (), 1, "little"),
])
def test_get_ndims_and_info(arrays, name, rank, shape, cls, order):
    with hdf5_file(arrays) as f, dataset(f, name) as d, no_leaks():
        rc, r, cur, mx, c, o = info(d)
    assert (rc, r, cur, c, o) == (0, rank, shape, cls, order)


def test_info_reports_unlimited_maximum(arrays):
    with hdf5_file(arrays) as f, dataset(f, "a2d") as d:
        assert info(d)[3] == (2**64 - 1, 30)


def test_get_ndims_of_a_bad_identifier(arrays):
    rank = C.c_int(-7)
    assert ax.H5ARRAYget_ndims(-1, C.byref(rank)) == -1


def test_chunkshape(arrays):
    with hdf5_file(arrays) as f, no_leaks():
        chunk = dims(77, 77)
        with dataset(f, "contig") as d:
            assert ax.H5ARRAYget_chunkshape(d, 1, chunk) == -1
        assert list(chunk) == [77, 77]
        with dataset(f, "a2d") as d:
            assert ax.H5ARRAYget_chunkshape(d, 2, chunk) == 0
        assert list(chunk) == [2, 30]


def test_fill_value(arrays):
    with hdf5_file(arrays) as f, no_leaks():
        status, value = C.c_int(-1), C.c_double(-1.0)
        with dataset(f, "filled") as d:
            assert ax.H5ARRAYget_fill_value(d, NATIVE_DOUBLE, C.byref(status), C.byref(value)) == 0
        assert (status.value, value.value) == (2, 7.25)
        status, value = C.c_int(-1), C.c_double(-1.0)
        with dataset(f, "bef") as d:
            assert ax.H5ARRAYget_fill_value(d, IEEE_F64LE, C.byref(status), C.byref(value)) == 0
        assert status.value in (0, 1) and value.value == -1.0


def test_row_readers(arrays):
    full = np.arange(300).reshape(10, 30)
    with hdf5_file(arrays) as f, no_leaks():
        with dataset(f, "a2d") as d:
            out = np.zeros(10, dtype=np.int32)
            assert ax.H5ARRAYOread_readSlice(d, NATIVE_INT, 2, 10, 20, out.ctypes.data) == 0
            assert list(out) == list(full[2, 10:20])
            mem = hid_t(-1)
            assert ax.H5ARRAYOinit_readSlice(d, C.byref(mem), 5) == 0
            for reader, row in (("H5ARRAYOread_readSortedSlice", 3), ("H5ARRAYOread_readBoundsSlice", 9)):
                part = np.zeros(5, dtype=np.int32)
                assert getattr(ax, reader)(d, mem, NATIVE_INT, row, 25, 30, part.ctypes.data) == 0
                assert list(part) == list(full[row, 25:30])
            h5.H5Sclose(mem)
        with dataset(f, "lr") as d:
            seg = np.zeros(7, dtype=np.int32)
            assert ax.H5ARRAYOreadSliceLR(d, NATIVE_INT, 40, 47, seg.ctypes.data) == 0
            assert list(seg) == list(range(40, 47))


def test_row_readers_fail_and_release_everything(arrays):
    out = np.zeros(64, dtype=np.int32)
    with hdf5_file(arrays) as f, dataset(f, "a2d") as d, no_leaks():
        assert ax.H5ARRAYOread_readSlice(d, NATIVE_INT, 20, 0, 5, out.ctypes.data) == -1
        assert ax.H5ARRAYOread_readSlice(d, NATIVE_INT, 0, 5, 2, out.ctypes.data) == -1
        mem = hid_t(-1)
        assert ax.H5ARRAYOinit_readSlice(-1, C.byref(mem), 5) == -1 and mem.value == -1
        assert ax.H5ARRAYOinit_readSlice(d, C.byref(mem), 5) == 0
        assert ax.H5ARRAYOread_readSortedSlice(d, mem, NATIVE_INT, 0, 28, 40, out.ctypes.data) == -1
        h5.H5Sclose(mem)
    with hdf5_file(arrays) as f, dataset(f, "lr") as d, no_leaks():
        assert ax.H5ARRAYOreadSliceLR(d, NATIVE_INT, 95, 105, out.ctypes.data) == -1


def test_failed_memory_space_creation_is_told_through_the_slot(arrays):
    with hdf5_file(arrays) as f, dataset(f, "a2d") as d, no_leaks():
        mem = hid_t(12345)
        # An unlimited length cannot be a memory dataspace's size.
        assert ax.H5ARRAYOinit_readSlice(d, C.byref(mem), 2**64 - 1) == -1
        assert mem.value < 0


@pytest.mark.parametrize("reader, name", [
    ("H5ARRAYOread_readSlice", "lr"),        # row readers need two dimensions
    ("H5ARRAYOread_readSortedSlice", "lr"),
    ("H5ARRAYOread_readBoundsSlice", "deep"),
    ("H5ARRAYOreadSliceLR", "a2d"),          # the LR reader needs one
])
def test_row_readers_refuse_other_ranks(arrays, reader, name):
    out = np.full(8, -1, dtype=np.int32)
    with hdf5_file(arrays) as f, dataset(f, name) as d, dataset(f, "a2d") as a2d, no_leaks():
        fn = getattr(ax, reader)
        if reader == "H5ARRAYOreadSliceLR":
            rc = fn(d, NATIVE_INT, 0, 1, out.ctypes.data)
        elif reader == "H5ARRAYOread_readSlice":
            rc = fn(d, NATIVE_INT, 5, 0, 1, out.ctypes.data)
        else:
            mem = hid_t(-1)
            assert ax.H5ARRAYOinit_readSlice(a2d, C.byref(mem), 1) == 0
            rc = fn(d, mem, NATIVE_INT, 0, 0, 1, out.ctypes.data)
            h5.H5Sclose(mem)
    assert rc == -1
    assert (out == -1).all()


@pytest.mark.parametrize("reader", ["H5ARRAYOread_readSortedSlice", "H5ARRAYOread_readBoundsSlice"])
@pytest.mark.parametrize("memspace", ["all", "closed", "dataset"])
def test_row_readers_need_a_memory_dataspace(arrays, reader, memspace):
    """Without a dataspace of its own (0 would take the file's, whose selection lies far
    past a row buffer) nothing is read."""
    out = np.full(64, -1, dtype=np.int32)
    with hdf5_file(arrays) as f, dataset(f, "a2d") as d, no_leaks():
        mem = hid_t(-1)
        if memspace == "all":
            mem = hid_t(0)
        elif memspace == "closed":
            assert ax.H5ARRAYOinit_readSlice(d, C.byref(mem), 5) == 0
            h5.H5Sclose(mem)
        else:
            mem = hid_t(d)
        assert getattr(ax, reader)(d, mem, NATIVE_INT, 9, 25, 30, out[:5].ctypes.data) == -1
    assert (out == -1).all()


def test_deep_rank_is_handled(arrays):
    with hdf5_file(arrays, "r+") as f, dataset(f, "deep") as d, no_leaks():
        rc, rank, cur, mx, cls, order = info(d)
        assert (rc, rank, cur) == (0, 32, (1,) * 32)
        assert mx[0] == 2**64 - 1
        v = np.array([5], dtype=np.int32)
        cur = dims(*([1] * 32))
        assert ax.H5ARRAYappend_records(d, NATIVE_INT, 32, cur, dims(*([1] * 32)), 0, v.ctypes.data) == 0
        assert cur[0] == 2
