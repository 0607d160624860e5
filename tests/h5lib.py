"""Direct calls into the HDF5 library that the compiled modules use, through ctypes.

Lets the tests drive HDF5 from this process (so our registered filters run) without going
through the module under test.
"""
import ctypes
import numpy as np

import arborix._codec_blocksort  # noqa: F401  (loads the HDF5 library into the process)


def _find_hdf5():
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            if "/libhdf5" in path and "_hl" not in path and "cpp" not in path:
                return path
    raise RuntimeError("libhdf5 is not loaded")


lib = ctypes.CDLL(_find_hdf5())
hid_t = ctypes.c_int64
hsize_t = ctypes.c_uint64
lib.H5open()

for _name, _res, _args in [
    ("H5Fcreate", hid_t, [ctypes.c_char_p, ctypes.c_uint, hid_t, hid_t]),
    ("H5Fopen", hid_t, [ctypes.c_char_p, ctypes.c_uint, hid_t]),
    ("H5Fclose", ctypes.c_int, [hid_t]),
    ("H5Screate_simple", hid_t, [ctypes.c_int, ctypes.POINTER(hsize_t), ctypes.POINTER(hsize_t)]),
    ("H5Sclose", ctypes.c_int, [hid_t]),
    ("H5Pcreate", hid_t, [hid_t]),
    ("H5Pset_chunk", ctypes.c_int, [hid_t, ctypes.c_int, ctypes.POINTER(hsize_t)]),
    ("H5Pset_filter", ctypes.c_int, [hid_t, ctypes.c_int, ctypes.c_uint, ctypes.c_size_t,
                                     ctypes.POINTER(ctypes.c_uint)]),
    ("H5Pclose", ctypes.c_int, [hid_t]),
    ("H5Dcreate2", hid_t, [hid_t, ctypes.c_char_p, hid_t, hid_t, hid_t, hid_t, hid_t]),
    ("H5Dopen2", hid_t, [hid_t, ctypes.c_char_p, hid_t]),
    ("H5Dwrite", ctypes.c_int, [hid_t, hid_t, hid_t, hid_t, hid_t, ctypes.c_void_p]),
    ("H5Dread", ctypes.c_int, [hid_t, hid_t, hid_t, hid_t, hid_t, ctypes.c_void_p]),
    ("H5Dclose", ctypes.c_int, [hid_t]),
    ("H5Zfilter_avail", ctypes.c_int, [ctypes.c_int]),
    ("H5Eset_auto2", ctypes.c_int, [hid_t, ctypes.c_void_p, ctypes.c_void_p]),
]:
    _f = getattr(lib, _name)
    _f.restype, _f.argtypes = _res, _args

H5F_ACC_RDONLY, H5F_ACC_RDWR, H5F_ACC_TRUNC = 0, 1, 2
H5P_DEFAULT = 0
H5S_ALL = 0
H5Z_FLAG_OPTIONAL = 1
NATIVE_UINT8 = hid_t.in_dll(lib, "H5T_NATIVE_UCHAR_g").value
DATASET_CREATE = hid_t.in_dll(lib, "H5P_CLS_DATASET_CREATE_ID_g").value


def _dims(shape):
    return (hsize_t * len(shape))(*shape)


def _check(rc, what):
    if rc < 0:
        raise OSError(f"{what} failed")
    return rc


def filter_available(fid):
    return lib.H5Zfilter_avail(fid) > 0


def write_filtered(path, data, chunk, filter_id, cd_values=(), name=b"data"):
    """Writes a uint8 array as a chunked dataset whose pipeline holds one optional filter."""
    data = np.ascontiguousarray(data, dtype=np.uint8)
    f = _check(lib.H5Fcreate(str(path).encode(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate")
    try:
        space = _check(lib.H5Screate_simple(data.ndim, _dims(data.shape), None), "H5Screate_simple")
        dcpl = _check(lib.H5Pcreate(DATASET_CREATE), "H5Pcreate")
        _check(lib.H5Pset_chunk(dcpl, len(chunk), _dims(chunk)), "H5Pset_chunk")
        cd = (ctypes.c_uint * max(len(cd_values), 1))(*cd_values)
        _check(lib.H5Pset_filter(dcpl, filter_id, H5Z_FLAG_OPTIONAL, len(cd_values), cd), "H5Pset_filter")
        d = _check(lib.H5Dcreate2(f, name, NATIVE_UINT8, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2")
        rc = lib.H5Dwrite(d, NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.ctypes.data)
        lib.H5Dclose(d)
        lib.H5Pclose(dcpl)
        lib.H5Sclose(space)
        _check(rc, "H5Dwrite")
    finally:
        lib.H5Fclose(f)


def read_all(path, shape, name=b"data"):
    """Reads a uint8 dataset back; raises OSError when HDF5 reports failure."""
    out = np.empty(shape, dtype=np.uint8)
    f = _check(lib.H5Fopen(str(path).encode(), H5F_ACC_RDONLY, H5P_DEFAULT), "H5Fopen")
    try:
        d = _check(lib.H5Dopen2(f, name, H5P_DEFAULT), "H5Dopen2")
        rc = lib.H5Dread(d, NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.ctypes.data)
        lib.H5Dclose(d)
        _check(rc, "H5Dread")
    finally:
        lib.H5Fclose(f)
    return out


def silence_errors():
    lib.H5Eset_auto2(0, None, None)
