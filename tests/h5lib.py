"""Direct calls into the HDF5 library that the compiled modules use, through ctypes: the one
place that finds the library, declares the calls the tests make, and holds the constants and
small helpers they share.

Lets the tests drive HDF5 from this process (so our registered filters run) without going
through the module under test.
"""
import contextlib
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
herr_t = ctypes.c_int
lib.H5open()


def declare(library, table):
    """Sets the result and argument types of (name, result, arguments) entries."""
    for name, res, args in table:
        f = getattr(library, name)
        f.restype, f.argtypes = res, args


_c_int, _c_uint, _size, _char_p, _void_p = (ctypes.c_int, ctypes.c_uint, ctypes.c_size_t,
                                            ctypes.c_char_p, ctypes.c_void_p)
_P = ctypes.POINTER
_hsize_p = _P(hsize_t)

declare(lib, [
    # library, files, identifiers
    ("H5free_memory", herr_t, [_void_p]),
    ("H5get_libversion", herr_t, [_P(_c_uint)] * 3),
    ("H5Fcreate", hid_t, [_char_p, _c_uint, hid_t, hid_t]),
    ("H5Fopen", hid_t, [_char_p, _c_uint, hid_t]),
    ("H5Fclose", herr_t, [hid_t]),
    ("H5Fget_obj_count", ctypes.c_ssize_t, [hid_t, _c_uint]),
    ("H5Iis_valid", _c_int, [hid_t]),
    ("H5Inmembers", _c_int, [_c_int, _hsize_p]),
    # errors
    ("H5Eset_auto2", herr_t, [hid_t, _void_p, _void_p]),
    ("H5Eget_auto2", herr_t, [hid_t, _P(_void_p), _P(_void_p)]),
    ("H5Eprint2", herr_t, [hid_t, _void_p]),
    ("H5Eclear2", herr_t, [hid_t]),
    ("H5Eget_num", ctypes.c_ssize_t, [hid_t]),
    # groups and links
    ("H5Gcreate2", hid_t, [hid_t, _char_p, hid_t, hid_t, hid_t]),
    ("H5Gopen2", hid_t, [hid_t, _char_p, hid_t]),
    ("H5Gclose", herr_t, [hid_t]),
    ("H5Lcreate_soft", herr_t, [_char_p, hid_t, _char_p, hid_t, hid_t]),
    ("H5Lexists", _c_int, [hid_t, _char_p, hid_t]),
    # objects
    ("H5Oopen", hid_t, [hid_t, _char_p, hid_t]),
    ("H5Oclose", herr_t, [hid_t]),
    ("H5Oget_info1", herr_t, [hid_t, _void_p]),
    # attributes
    ("H5Acreate2", hid_t, [hid_t, _char_p, hid_t, hid_t, hid_t, hid_t]),
    ("H5Awrite", herr_t, [hid_t, hid_t, _void_p]),
    ("H5Aclose", herr_t, [hid_t]),
    # dataspaces
    ("H5Screate", hid_t, [_c_int]),
    ("H5Screate_simple", hid_t, [_c_int, _hsize_p, _hsize_p]),
    ("H5Sclose", herr_t, [hid_t]),
    ("H5Sget_simple_extent_ndims", _c_int, [hid_t]),
    ("H5Sget_simple_extent_dims", _c_int, [hid_t, _hsize_p, _hsize_p]),
    # property lists and filters
    ("H5Pcreate", hid_t, [hid_t]),
    ("H5Pclose", herr_t, [hid_t]),
    ("H5Pset_chunk", herr_t, [hid_t, _c_int, _hsize_p]),
    ("H5Pget_chunk", _c_int, [hid_t, _c_int, _hsize_p]),
    ("H5Pget_layout", _c_int, [hid_t]),
    ("H5Pset_filter", herr_t, [hid_t, _c_int, _c_uint, _size, _P(_c_uint)]),
    ("H5Pget_nfilters", _c_int, [hid_t]),
    ("H5Pget_filter2", _c_int, [hid_t, _c_uint, _P(_c_uint), _P(_size), _P(_c_uint), _size, _char_p,
                                _P(_c_uint)]),
    ("H5Pset_fletcher32", herr_t, [hid_t]),
    ("H5Pset_fill_value", herr_t, [hid_t, hid_t, _void_p]),
    ("H5Pget_fill_value", herr_t, [hid_t, hid_t, _void_p]),
    ("H5Pget_fill_time", herr_t, [hid_t, _P(_c_int)]),
    ("H5Pget_obj_track_times", herr_t, [hid_t, _P(ctypes.c_bool)]),
    ("H5Zfilter_avail", _c_int, [_c_int]),
    # datasets
    ("H5Dcreate2", hid_t, [hid_t, _char_p, hid_t, hid_t, hid_t, hid_t, hid_t]),
    ("H5Dopen2", hid_t, [hid_t, _char_p, hid_t]),
    ("H5Dclose", herr_t, [hid_t]),
    ("H5Dwrite", herr_t, [hid_t, hid_t, hid_t, hid_t, hid_t, _void_p]),
    ("H5Dread", herr_t, [hid_t, hid_t, hid_t, hid_t, hid_t, _void_p]),
    ("H5Dget_type", hid_t, [hid_t]),
    ("H5Dget_space", hid_t, [hid_t]),
    ("H5Dget_create_plist", hid_t, [hid_t]),
    ("H5Dread_chunk", herr_t, [hid_t, hid_t, _hsize_p, _P(ctypes.c_uint32), _void_p]),
    ("H5Dwrite_chunk", herr_t, [hid_t, hid_t, ctypes.c_uint32, _hsize_p, _size, _void_p]),
    ("H5Dget_chunk_storage_size", herr_t, [hid_t, _hsize_p, _hsize_p]),
    ("H5Dvlen_reclaim", herr_t, [hid_t, hid_t, hid_t, _void_p]),
    # datatypes
    ("H5Tcopy", hid_t, [hid_t]),
    ("H5Tclose", herr_t, [hid_t]),
    ("H5Tcreate", hid_t, [_c_int, _size]),
    ("H5Tinsert", herr_t, [hid_t, _char_p, _size, hid_t]),
    ("H5Tequal", _c_int, [hid_t, hid_t]),
    ("H5Tconvert", herr_t, [hid_t, hid_t, _size, _void_p, _void_p, hid_t]),
    ("H5Tcommit2", herr_t, [hid_t, _char_p, hid_t, hid_t, hid_t, hid_t]),
    ("H5Topen2", hid_t, [hid_t, _char_p, hid_t]),
    ("H5Tget_class", _c_int, [hid_t]),
    ("H5Tget_size", _size, [hid_t]),
    ("H5Tset_size", herr_t, [hid_t, _size]),
    ("H5Tget_order", _c_int, [hid_t]),
    ("H5Tset_order", herr_t, [hid_t, _c_int]),
    ("H5Tget_precision", _size, [hid_t]),
    ("H5Tget_sign", _c_int, [hid_t]),
    ("H5Tget_ebias", _size, [hid_t]),
    ("H5Tset_ebias", herr_t, [hid_t, _size]),
    ("H5Tget_fields", herr_t, [hid_t] + [_P(_size)] * 5),
    ("H5Tset_fields", herr_t, [hid_t] + [_size] * 5),
    ("H5Tget_cset", _c_int, [hid_t]),
    ("H5Tset_cset", herr_t, [hid_t, _c_int]),
    ("H5Tis_variable_str", _c_int, [hid_t]),
    ("H5Tget_nmembers", _c_int, [hid_t]),
    ("H5Tget_member_name", _void_p, [hid_t, _c_uint]),
    ("H5Tget_member_offset", _size, [hid_t, _c_uint]),
    ("H5Tget_member_type", hid_t, [hid_t, _c_uint]),
    ("H5Tget_member_value", herr_t, [hid_t, _c_uint, _void_p]),
    ("H5Tget_super", hid_t, [hid_t]),
    ("H5Tarray_create2", hid_t, [hid_t, _c_uint, _hsize_p]),
    ("H5Tget_array_ndims", _c_int, [hid_t]),
    ("H5Tget_array_dims2", _c_int, [hid_t, _hsize_p]),
    ("H5Tvlen_create", hid_t, [hid_t]),
    ("H5Tenum_create", hid_t, [hid_t]),
    ("H5Tenum_insert", herr_t, [hid_t, _char_p, _void_p]),
])

class CacheConfig(ctypes.Structure):
    """H5AC_cache_config_t (version 1): a file's metadata cache settings."""
    _B = ctypes.c_bool
    _fields_ = [("version", _c_int), ("rpt_fcn_enabled", _B), ("open_trace_file", _B), ("close_trace_file", _B),
                ("trace_file_name", ctypes.c_char * 1025), ("evictions_enabled", _B), ("set_initial_size", _B),
                ("initial_size", _size), ("min_clean_fraction", ctypes.c_double), ("max_size", _size),
                ("min_size", _size), ("epoch_length", ctypes.c_long), ("incr_mode", _c_int),
                ("lower_hr_threshold", ctypes.c_double), ("increment", ctypes.c_double),
                ("apply_max_increment", _B), ("max_increment", _size), ("flash_incr_mode", _c_int),
                ("flash_multiple", ctypes.c_double), ("flash_threshold", ctypes.c_double), ("decr_mode", _c_int),
                ("upper_hr_threshold", ctypes.c_double), ("decrement", ctypes.c_double),
                ("apply_max_decrement", _B), ("max_decrement", _size), ("epochs_before_eviction", _c_int),
                ("apply_empty_reserve", _B), ("empty_reserve", ctypes.c_double),
                ("dirty_bytes_threshold", _size), ("metadata_write_strategy", _c_int)]


declare(lib, [("H5Fget_mdc_config", herr_t, [hid_t, _P(CacheConfig)]),
              ("H5Fset_mdc_config", herr_t, [hid_t, _P(CacheConfig)])])


def small_metadata_cache(file_id, size=1024):
    """Gives the open file a metadata cache of `size` bytes that never grows: HDF5 then writes
    metadata out (evicts it) in the middle of calls that would otherwise only change what it
    caches, as it does in a file whose metadata outgrows the cache."""
    c = CacheConfig(version=1)
    check(lib.H5Fget_mdc_config(file_id, ctypes.byref(c)), "H5Fget_mdc_config")
    c.set_initial_size, c.initial_size, c.min_size, c.max_size = True, size, size, size
    c.incr_mode = c.flash_incr_mode = c.decr_mode = 0  # off
    check(lib.H5Fset_mdc_config(file_id, ctypes.byref(c)), "H5Fset_mdc_config")


H5F_ACC_RDONLY, H5F_ACC_RDWR, H5F_ACC_TRUNC = 0, 1, 2
H5P_DEFAULT = 0
H5S_ALL = 0
H5S_SCALAR, H5S_SIMPLE, H5S_NULL = 0, 1, 2
H5S_UNLIMITED = 2**64 - 1
H5Z_FLAG_OPTIONAL = 1


def predefined(name):
    """The identifier of a predefined type or class, e.g. "H5T_STD_I32BE" or
    "H5P_CLS_DATASET_CREATE_ID"."""
    return hid_t.in_dll(lib, name + "_g").value


NATIVE_UINT8 = predefined("H5T_NATIVE_UCHAR")
DATASET_CREATE = predefined("H5P_CLS_DATASET_CREATE_ID")


def dims(seq):
    """An hsize_t array of the values (one element at least, so rank 0 has a valid pointer)."""
    return (hsize_t * max(len(seq), 1))(*seq)


def check(rc, what):
    if rc < 0:
        raise OSError(f"{what} failed")
    return rc


_check = check


@contextlib.contextmanager
def h5file(path, mode="r"):
    """An HDF5 file: "w" creates (truncating), "r+" or "a" opens for writing, "r" for reading."""
    path = str(path).encode()
    if mode == "w":
        f = check(lib.H5Fcreate(path, H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate")
    else:
        f = check(lib.H5Fopen(path, H5F_ACC_RDWR if mode in ("r+", "a") else H5F_ACC_RDONLY, H5P_DEFAULT),
                  "H5Fopen")
    try:
        yield f
    finally:
        lib.H5Fclose(f)


@contextlib.contextmanager
def dataset(loc, name):
    d = check(lib.H5Dopen2(loc, name.encode() if isinstance(name, str) else name, H5P_DEFAULT), "H5Dopen2")
    try:
        yield d
    finally:
        lib.H5Dclose(d)


def filter_available(fid):
    return lib.H5Zfilter_avail(fid) > 0


def write_filtered(path, data, chunk, filter_id, cd_values=(), name=b"data", flags=H5Z_FLAG_OPTIONAL):
    """Writes a uint8 array as a chunked dataset whose pipeline holds one filter, optional
    unless `flags` say otherwise (HDF5 filters the chunks as it writes them out, at the
    latest when the dataset closes: that must succeed too)."""
    data = np.ascontiguousarray(data, dtype=np.uint8)
    with h5file(path, "w") as f:
        space = check(lib.H5Screate_simple(data.ndim, dims(data.shape), None), "H5Screate_simple")
        dcpl = check(lib.H5Pcreate(DATASET_CREATE), "H5Pcreate")
        check(lib.H5Pset_chunk(dcpl, len(chunk), dims(chunk)), "H5Pset_chunk")
        cd = (ctypes.c_uint * max(len(cd_values), 1))(*cd_values)
        check(lib.H5Pset_filter(dcpl, filter_id, flags, len(cd_values), cd), "H5Pset_filter")
        d = check(lib.H5Dcreate2(f, name, NATIVE_UINT8, space, H5P_DEFAULT, dcpl, H5P_DEFAULT), "H5Dcreate2")
        rc = lib.H5Dwrite(d, NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.ctypes.data)
        closed = lib.H5Dclose(d)
        lib.H5Pclose(dcpl)
        lib.H5Sclose(space)
        check(rc, "H5Dwrite")
        check(closed, "H5Dclose")


def read_all(path, shape, name=b"data"):
    """Reads a uint8 dataset back; raises OSError when HDF5 reports failure."""
    out = np.empty(shape, dtype=np.uint8)
    with h5file(path) as f, dataset(f, name) as d:
        check(lib.H5Dread(d, NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.ctypes.data), "H5Dread")
    return out


def silence_errors():
    lib.H5Eset_auto2(0, None, None)


@contextlib.contextmanager
def quiet():
    """HDF5's automatic error printing off for the block, as it was afterwards."""
    func, data = _void_p(), _void_p()
    lib.H5Eget_auto2(0, ctypes.byref(func), ctypes.byref(data))
    lib.H5Eset_auto2(0, None, None)
    try:
        yield
    finally:
        lib.H5Eset_auto2(0, func, data)


def object_address(loc, path):
    """The file address of the object HDF5 opens for `path` from `loc` (H5Oopen, which
    follows every link on it), or None when HDF5 finds none."""
    with quiet():
        obj = lib.H5Oopen(loc, path.encode() if isinstance(path, str) else path, H5P_DEFAULT)
        if obj < 0:
            lib.H5Eclear2(0)
            return None
    try:
        info = ctypes.create_string_buffer(512)  # H5O_info_t: fileno, then the address
        check(lib.H5Oget_info1(obj, info), "H5Oget_info1")
        return ctypes.c_uint64.from_buffer(info, 8).value
    finally:
        lib.H5Oclose(obj)
