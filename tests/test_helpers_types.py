"""Time packing, byte-order texts and codes, complex recognition and the type builders."""
import ctypes as C
import math
import struct

import numpy as np
import pytest

from helpers_lib import (C_S1, H5T_ORDER_BE, H5T_ORDER_LE, NATIVE_DOUBLE, NATIVE_FLOAT,
                         NATIVE_INT, NATIVE_LDOUBLE, STD_I32BE, ax, compound, dims, h5, no_leaks)


def pack(values, sense=0, stride=8, nelements=1, offset=0):
    buf = np.ascontiguousarray(values, dtype=np.float64).copy()
    ax.conv_float64_timeval32(buf.ctypes.data, offset, stride, len(buf) * 8 // stride, nelements, sense)
    return buf


def fields(word_bits):
    w = struct.unpack("<Q", struct.pack("<d", word_bits))[0]
    hi = struct.unpack("<i", struct.pack("<I", w >> 32))[0]
    lo = struct.unpack("<i", struct.pack("<I", w & 0xFFFFFFFF))[0]
    return hi, lo


@pytest.mark.parametrize("value, seconds, micros, back", [
    (1.5, 1, 500000, 1.5),
    (-1.5, -1, -500000, -1.5),
    (0.9999996, 0, 1000000, 1.0),  # no carry into the seconds
    (-5e-7, 0, -1, -1e-6),         # the half rounds away from zero
    (0.0, 0, 0, 0.0),
    (2.5e-6, 0, 3, 3e-6),
    (-2.5e-6, 0, -3, -3e-6),
    (1234567890.25, 1234567890, 250000, 1234567890.25),
])
def test_time_packing_bit_patterns_and_back(value, seconds, micros, back):
    packed = pack([value])
    assert fields(packed[0]) == (seconds, micros)
    assert pack(packed, sense=1)[0] == pytest.approx(back, abs=1e-12)


@pytest.mark.parametrize("value, seconds, micros", [
    (math.nan, 0, 0),
    (math.inf, 2**31 - 1, 0),
    (-math.inf, -2**31, 0),
    (1e300, 2**31 - 1, 0),
    (-1e300, -2**31, 0),
    (2147483648.0, 2**31 - 1, 0),
    (2147483647.5, 2**31 - 1, 500000),
    (-2147483648.5, -2**31, -500000),
    (-2147483649.0, -2**31, 0),
])
def test_time_packing_is_defined_for_every_double(value, seconds, micros):
    assert fields(pack([value])[0]) == (seconds, micros)


@pytest.mark.parametrize("value", [
    math.nan, math.inf, -math.inf, 1e300, -1e300, 2147483648.0, -2147483649.0,
    2147483647.5, -2147483648.5, 2**31 - 1, -2**31, 0.0, -1.5, 5e-324,
])
def test_times_the_word_cannot_hold_are_found_as_every_writer_refuses_them(value):
    from arborix.utils import check_times64
    kept = math.isfinite(value) and fields(pack([value])[0])[0] == math.trunc(value)
    # behind one byte: the values of a record are read at any alignment
    raw = np.zeros(1 + 8 * 3, np.uint8)
    raw[1:] = np.array([0.5, value, -0.5]).view(np.uint8)
    assert ax.time64_unfit(raw.ctypes.data + 1, 3) == (-1 if kept else 1)
    assert ax.time64_unfit(raw.ctypes.data + 1, 1) == -1
    if kept:
        check_times64([value], "t")
    else:
        with pytest.raises(ValueError, match="^t: "):
            check_times64([value], "t")


def test_time_packing_walks_records_and_elements():
    # Three records of 24 bytes: two time elements after an 8-byte field left untouched.
    rec = np.zeros((3, 3), dtype=np.float64)
    rec[:, 0] = [7.25, 8.25, 9.25]
    rec[:, 1:] = [[1.5, 2.5], [3.5, 4.5], [5.5, 6.5]]
    buf = rec.copy()
    ax.conv_float64_timeval32(buf.ctypes.data, 8, 24, 3, 2, 0)
    assert list(buf[:, 0]) == [7.25, 8.25, 9.25]
    assert fields(buf[2, 2]) == (6, 500000)
    ax.conv_float64_timeval32(buf.ctypes.data, 8, 24, 3, 2, 1)
    assert (buf == rec).all()


@pytest.mark.parametrize("nrecords, nelements", [(0, 1), (-3, 1), (3, 0)])
def test_time_packing_of_nothing_leaves_the_buffer(nrecords, nelements):
    buf = np.array([1.5, 2.5, 3.5])
    ax.conv_float64_timeval32(buf.ctypes.data, 0, 8, nrecords, nelements, 0)
    assert list(buf) == [1.5, 2.5, 3.5]


def test_round_helper_is_not_exported():
    # The rounding rule must not shadow the C library's lround for the whole process.
    import subprocess
    import arborix.toolbelt
    out = subprocess.run(["nm", "-D", "--defined-only", arborix.toolbelt.__file__],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines()}
    assert "conv_float64_timeval32" in names and "lround" not in names


def _closing(tid):
    assert tid >= 0
    return tid


def test_complex_recognition():
    d = NATIVE_DOUBLE
    cases = [
        ([("r", d, 0), ("i", d, 8)], 1),
        ([("i", d, 0), ("r", d, 8)], 0),
        ([("re", d, 0), ("im", d, 8)], 0),
        ([("r", NATIVE_INT, 0), ("i", NATIVE_INT, 4)], 0),
        ([("r", d, 0), ("i", d, 8), ("x", d, 16)], 0),
        ([("r", NATIVE_FLOAT, 0), ("i", d, 8)], 1),  # sizes are not compared
    ]
    with no_leaks():
        for members, expected in cases:
            c = compound(members)
            assert ax.is_complex(c) == expected, members
            h5.H5Tclose(c)
        c = compound(cases[0][0])
        arr = h5.H5Tarray_create2(c, 1, dims(3))
        assert ax.is_complex(arr) == 1
        assert ax.is_complex(NATIVE_INT) == 0
        assert ax.is_complex(-1) == 0
        h5.H5Tclose(arr)
        h5.H5Tclose(c)


def order_of(tid):
    buf = C.create_string_buffer(12)
    code = ax.get_order(tid, buf)
    return code, buf.value.decode()


def test_get_order_texts_and_codes(capfd):
    assert order_of(STD_I32BE) == (1, "big")
    assert order_of(NATIVE_INT) == (0, "little")
    assert order_of(C_S1) == (4, "irrelevant")
    with no_leaks():
        c = ax.create_ieee_complex128(b"big")
        assert order_of(c) == (1, "big")
        arr = h5.H5Tarray_create2(c, 1, dims(2))
        assert order_of(arr) == (1, "big")
        h5.H5Tclose(arr)
        h5.H5Tclose(c)
    assert capfd.readouterr().err == ""


def test_get_order_of_unknown_order_prints_and_answers_unsupported(capfd):
    # A compound whose members disagree has a mixed order.
    with no_leaks():
        c = compound([("a", STD_I32BE, 0), ("b", NATIVE_INT, 4)])
        code, text = order_of(c)
        h5.H5Tclose(c)
    assert (code, text) == (-1, "unsupported")
    assert capfd.readouterr().err.startswith("Error: unsupported byteorder <")


def test_set_order(capfd):
    with no_leaks():
        t = h5.H5Tcopy(NATIVE_INT)
        assert ax.set_order(t, b"big") == 0 and h5.H5Tget_order(t) == H5T_ORDER_BE
        assert ax.set_order(t, b"little") == 0 and h5.H5Tget_order(t) == H5T_ORDER_LE
        assert ax.set_order(t, b"irrelevant") == 0 and h5.H5Tget_order(t) == H5T_ORDER_LE
        c = ax.create_ieee_complex128(b"little")
        assert ax.set_order(c, b"big") == 0
        assert order_of(c) == (0, "little")
        assert ax.set_order(t, b"middle") == -1
        assert ax.set_order(t, None) == -1
        h5.H5Tclose(c)
        h5.H5Tclose(t)
    err = capfd.readouterr().err
    assert "Error: unsupported byteorder <middle>\n" in err


def fields_of(tid):
    out = [C.c_size_t() for _ in range(5)]
    assert h5.H5Tget_fields(tid, *[C.byref(o) for o in out]) >= 0
    return tuple(o.value for o in out)


@pytest.mark.parametrize("order, expected", [
    (None, H5T_ORDER_LE), (b"little", H5T_ORDER_LE), (b"big", H5T_ORDER_BE),
    (b"irrelevant", H5T_ORDER_BE),
])
def test_half_and_quad_float_layouts(order, expected):
    with no_leaks():
        half = ax.create_ieee_float16(order)
        assert h5.H5Tget_size(half) == 2 and h5.H5Tget_precision(half) == 16
        assert fields_of(half) == (15, 10, 5, 0, 10) and h5.H5Tget_ebias(half) == 15
        assert h5.H5Tget_order(half) == expected
        quad = ax.create_ieee_quadprecision_float(order)
        assert h5.H5Tget_size(quad) == 16 and h5.H5Tget_precision(quad) == 128
        assert fields_of(quad) == (127, 112, 15, 0, 112) and h5.H5Tget_ebias(quad) == 16383
        assert h5.H5Tget_order(quad) == expected
        h5.H5Tclose(half)
        h5.H5Tclose(quad)


def test_half_float_converts_like_numpy():
    half = ax.create_ieee_float16(None)
    src = np.array([1.5, -2.0, 65504.0, 6.1e-5], dtype=np.float64)
    buf = (C.c_char * 32).from_buffer_copy(src.tobytes())
    assert h5.H5Tconvert(NATIVE_DOUBLE, half, 4, buf, None, 0) >= 0
    got = np.frombuffer(bytes(buf)[:8], dtype=np.float16)
    h5.H5Tclose(half)
    assert list(got) == list(src.astype(np.float16))


@pytest.mark.parametrize("builder, size, roff, ioff, member_size", [
    ("create_ieee_complex64", 8, 0, 4, 4),
    ("create_ieee_complex128", 16, 0, 8, 8),
    ("create_ieee_complex192", 24, 0, 12, 12),
    ("create_ieee_complex256", 32, 0, 16, 16),
])
@pytest.mark.parametrize("order", [None, b"little", b"big", b"irrelevant"])
def test_complex_layouts(builder, size, roff, ioff, member_size, order):
    with no_leaks():
        c = getattr(ax, builder)(order)
        assert c >= 0
        assert h5.H5Tget_size(c) == size and h5.H5Tget_nmembers(c) == 2
        assert (h5.H5Tget_member_offset(c, 0), h5.H5Tget_member_offset(c, 1)) == (roff, ioff)
        assert ax.is_complex(c) == 1
        m = h5.H5Tget_member_type(c, 0)
        assert h5.H5Tget_size(m) == member_size
        long_double = builder in ("create_ieee_complex192", "create_ieee_complex256")
        if order == b"big" or (order == b"irrelevant" and not long_double):
            assert h5.H5Tget_order(m) == H5T_ORDER_BE
        else:
            assert h5.H5Tget_order(m) == H5T_ORDER_LE
        if long_double:
            assert ax.get_complex_precision(c) == h5.H5Tget_precision(NATIVE_LDOUBLE)
        h5.H5Tclose(m)
        h5.H5Tclose(c)


def test_complex128_matches_the_layout_numpy_writes_through_h5py(tmp_path):
    from peers import run_peer
    path = tmp_path / "c.h5"
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            f.attrs["z"] = np.complex128(1 + 2j)
            f.attrs["w"] = np.complex64(1 + 2j)
    """, path=str(path))
    from helpers_lib import hdf5_file
    ours = {b"z": ax.create_ieee_complex128(None), b"w": ax.create_ieee_complex64(None)}
    h5.H5Aopen.restype, h5.H5Aopen.argtypes = C.c_int64, [C.c_int64, C.c_char_p, C.c_int64]
    h5.H5Aget_type.restype, h5.H5Aget_type.argtypes = C.c_int64, [C.c_int64]
    with hdf5_file(path) as f:
        for name, t in ours.items():
            a = h5.H5Aopen(f, name, 0)
            stored = h5.H5Aget_type(a)
            # h5py names the members r and i as well; the layouts must be identical.
            assert h5.H5Tequal(stored, t) > 0
            assert ax.is_complex(stored) == 1
            h5.H5Tclose(stored)
            h5.H5Aclose(a)
            h5.H5Tclose(t)
