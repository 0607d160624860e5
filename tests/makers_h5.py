"""ctypes access to the dataset makers and Blosc filter helpers linked into toolbelt, and
what their tests read through HDF5 (pipelines, raw chunks, error records; the calls are
declared in h5lib). Importing it imports arborix.toolbelt, so the four filters are registered
in this process."""
import contextlib
import ctypes as C

import numpy as np

import arborix.toolbelt as toolbelt
from h5lib import (DATASET_CREATE, H5P_DEFAULT, H5S_ALL, H5S_UNLIMITED, H5Z_FLAG_OPTIONAL,  # noqa: F401
                   check, declare, dims, h5file as _h5file, herr_t, hid_t, hsize_t, lib as h5, predefined)

ax = C.CDLL(toolbelt.__file__)
P = C.POINTER

declare(ax, [
    ("H5ARRAYOmake", hid_t, [hid_t, C.c_char_p, C.c_char_p, C.c_int, P(hsize_t), C.c_int, hid_t, P(hsize_t),
                             C.c_int, C.c_void_p, C.c_int, C.c_char_p, C.c_int, C.c_int, C.c_bool, C.c_void_p]),
    ("H5ARRAYmake", hid_t, [hid_t, C.c_char_p, C.c_char_p, C.c_int, P(hsize_t), C.c_int, hid_t, P(hsize_t),
                            C.c_void_p, C.c_int, C.c_char_p, C.c_int, C.c_int, C.c_bool, C.c_void_p]),
    ("H5VLARRAYmake", hid_t, [hid_t, C.c_char_p, C.c_char_p, C.c_int, P(hsize_t), hid_t, hsize_t, C.c_void_p,
                              C.c_int, C.c_char_p, C.c_int, C.c_int, C.c_bool, C.c_void_p]),
    ("compute_blosc2_blocksize", C.c_int32, [C.c_int32] * 4),
    ("compute_b2nd_block_shape", C.c_int32, [C.c_size_t, C.c_size_t, C.c_int, P(C.c_int32), P(C.c_int32)]),
    ("blosc_filter", C.c_size_t, [C.c_uint, C.c_size_t, P(C.c_uint), C.c_size_t, P(C.c_size_t), P(C.c_void_p)]),
    ("blosc2_filter_function", C.c_size_t,
     [C.c_uint, C.c_size_t, P(C.c_uint), C.c_size_t, P(C.c_size_t), P(C.c_void_p)]),
])

H5D_CONTIGUOUS, H5D_CHUNKED = 1, 2
H5D_FILL_TIME_ALLOC, H5D_FILL_TIME_IFSET = 0, 2
H5T_OPAQUE = 5
DEFLATE, SHUFFLE, FLETCHER32, LZO, BZIP2, BLOSC, BLOSC2 = 1, 2, 3, 305, 307, 32001, 32026

NATIVE = {np.dtype(k): predefined(v) for k, v in [
    ("u1", "H5T_NATIVE_UCHAR"), ("i2", "H5T_NATIVE_SHORT"), ("i4", "H5T_NATIVE_INT"),
    ("i8", "H5T_NATIVE_LLONG"), ("f4", "H5T_NATIVE_FLOAT"), ("f8", "H5T_NATIVE_DOUBLE")]}
MAJ_PLINE, MIN_CALLBACK, ERR_CLS = predefined("H5E_PLINE"), predefined("H5E_CALLBACK"), predefined("H5E_ERR_CLS")


def h5file(path, mode="w"):
    """An HDF5 file, created unless `mode` says otherwise ("a": read-write, "r": read)."""
    return _h5file(path, mode)


@contextlib.contextmanager
def closing(hid, close):
    try:
        yield hid
    finally:
        close(hid)


def make_carray(f, data, chunk, complib="blosc2", compress=5, shuffle=1, fletcher32=0, blocksize=0,
                extdim=-1, fill=None, version=b"2.4", name=b"data", type_id=None, shape=None, maker="O"):
    """A chunked array made by H5ARRAYOmake (or H5ARRAYmake with maker="A") holding `data`."""
    data = None if data is None else np.ascontiguousarray(data)
    shape = data.shape if shape is None else shape
    type_id = NATIVE[data.dtype] if type_id is None else type_id
    chunk_p = dims(chunk) if chunk is not None else None
    fill_p = None if fill is None else np.array([fill], dtype=data.dtype).ctypes.data
    lib = complib.encode() if isinstance(complib, str) else complib
    data_p = None if data is None else data.ctypes.data
    common = (f, name, version, len(shape), dims(shape), extdim, type_id, chunk_p)
    tail = (compress, lib, shuffle, fletcher32, True, data_p)
    if maker == "O":
        return ax.H5ARRAYOmake(*common, blocksize, fill_p, *tail)
    return ax.H5ARRAYmake(*common, fill_p, *tail)


def pipeline(dset):
    """[(filter id, flags, client values)] of a dataset, in pipeline order."""
    with closing(check(h5.H5Dget_create_plist(dset), "plist"), h5.H5Pclose) as pl:
        out = []
        for i in range(h5.H5Pget_nfilters(pl)):
            flags, n, cfg = C.c_uint(), C.c_size_t(32), C.c_uint()
            cd = (C.c_uint * 32)()
            fid = h5.H5Pget_filter2(pl, i, C.byref(flags), C.byref(n), cd, 0, None, C.byref(cfg))
            out.append((fid, flags.value, list(cd[:n.value])))
        return out


def client_values(dset, fid):
    return next(cd for f, _, cd in pipeline(dset) if f == fid)


def extent(dset):
    with closing(h5.H5Dget_space(dset), h5.H5Sclose) as sp:
        n = h5.H5Sget_simple_extent_ndims(sp)
        cur, mx = (hsize_t * max(n, 1))(), (hsize_t * max(n, 1))()
        h5.H5Sget_simple_extent_dims(sp, cur, mx)
        return tuple(cur[:n]), tuple(mx[:n])


def read(dset, dtype, shape):
    """The whole dataset, or OSError carrying HDF5's error stack (taken before any other call)."""
    out = np.empty(shape, dtype=dtype)
    if h5.H5Dread(dset, NATIVE[np.dtype(dtype)], H5S_ALL, H5S_ALL, H5P_DEFAULT, out.ctypes.data) < 0:
        err = OSError("H5Dread failed")
        err.stack = toolbelt._dump_h5_backtrace()
        raise err
    return out


def raw_chunk(dset, offset, size_hint=1 << 24):
    """(filter mask, stored bytes) of one chunk."""
    nbytes = hsize_t()
    check(h5.H5Dget_chunk_storage_size(dset, dims(offset), C.byref(nbytes)), "H5Dget_chunk_storage_size")
    buf = C.create_string_buffer(max(nbytes.value, 1))
    mask = C.c_uint32()
    check(h5.H5Dread_chunk(dset, H5P_DEFAULT, dims(offset), C.byref(mask), buf), "H5Dread_chunk")
    return mask.value, buf.raw[:nbytes.value]


def write_raw_chunk(dset, offset, raw, mask=0):
    check(h5.H5Dwrite_chunk(dset, H5P_DEFAULT, mask, dims(offset), len(raw), raw), "H5Dwrite_chunk")


# --- the filter callbacks called directly, with a buffer they may take over ------------------
_libc = C.CDLL(None)
_libc.malloc.restype, _libc.malloc.argtypes = C.c_void_p, [C.c_size_t]
_libc.free.argtypes = [C.c_void_p]


def call_filter(fn, flags, cd, data):
    """Runs a filter callback on `data`; (result bytes or None, buffer size, error stack)."""
    h5.H5Eclear2(0)
    buf = C.c_void_p(_libc.malloc(max(len(data), 1)))
    C.memmove(buf, data, len(data))
    size = C.c_size_t(len(data))
    cdv = (C.c_uint * max(len(cd), 1))(*cd)
    n = fn(flags, len(cd), cdv, len(data), C.byref(size), C.byref(buf))
    stack = toolbelt._dump_h5_backtrace()
    out = C.string_at(buf, n) if n else None
    _libc.free(buf)
    return out, size.value, stack


def messages(stack):
    return [desc for _file, _line, _func, desc in stack or []]


def make_raw(f, name, type_id, shape, chunk, filters):
    """A chunked dataset with a pipeline given as [(filter id, client values)] in order, where
    the id FLETCHER32 stands for HDF5's own checksum call."""
    with closing(check(h5.H5Screate_simple(len(shape), dims(shape), None), "space"), h5.H5Sclose) as sp, \
            closing(check(h5.H5Pcreate(DATASET_CREATE), "plist"), h5.H5Pclose) as pl:
        check(h5.H5Pset_chunk(pl, len(chunk), dims(chunk)), "H5Pset_chunk")
        for fid, cd in filters:
            if fid == FLETCHER32:
                check(h5.H5Pset_fletcher32(pl), "H5Pset_fletcher32")
            else:
                arr = (C.c_uint * max(len(cd), 1))(*cd)
                check(h5.H5Pset_filter(pl, fid, H5Z_FLAG_OPTIONAL, len(cd), arr), "H5Pset_filter")
        return check(h5.H5Dcreate2(f, name, type_id, sp, H5P_DEFAULT, pl, H5P_DEFAULT), "H5Dcreate2")


def write(dset, data, type_id=None):
    data = np.ascontiguousarray(data)
    type_id = NATIVE[data.dtype] if type_id is None else type_id
    return h5.H5Dwrite(dset, type_id, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.ctypes.data)


class _Err(C.Structure):
    _fields_ = [("cls_id", hid_t), ("maj_num", hid_t), ("min_num", hid_t), ("line", C.c_uint),
                ("func_name", C.c_char_p), ("file_name", C.c_char_p), ("desc", C.c_char_p)]


_WALK = C.CFUNCTYPE(C.c_int, C.c_uint, P(_Err), C.c_void_p)
h5.H5Ewalk2.restype, h5.H5Ewalk2.argtypes = herr_t, [hid_t, C.c_int, _WALK, C.c_void_p]


def error_records():
    """[(class, major, minor, function, file, description)] of HDF5's default error stack."""
    out = []

    def cb(_n, e, _data):
        r = e.contents
        out.append((r.cls_id, r.maj_num, r.min_num, r.func_name.decode(), r.file_name.decode(), r.desc.decode()))
        return 0

    h5.H5Ewalk2(0, 1, _WALK(cb), None)  # downward: the innermost record comes last
    return out


# --- the compression libraries themselves, as independent decoders ---------------------------
def _loaded(fragment):
    with open("/proc/self/maps") as fh:
        for line in fh:
            if fragment in line:
                return line.split()[-1]
    raise RuntimeError(fragment + " is not loaded")


cblosc = C.CDLL("libblosc.so.1")
cblosc.blosc_decompress.argtypes = [C.c_char_p, C.c_void_p, C.c_size_t]
cblosc.blosc_cbuffer_sizes.argtypes = [C.c_char_p, P(C.c_size_t), P(C.c_size_t), P(C.c_size_t)]
cblosc.blosc_cbuffer_metainfo.argtypes = [C.c_char_p, P(C.c_size_t), P(C.c_int)]
cblosc.blosc_cbuffer_complib.restype, cblosc.blosc_cbuffer_complib.argtypes = C.c_char_p, [C.c_char_p]
cblosc.blosc_get_version_string.restype = C.c_char_p


def blosc_decode(raw):
    """(bytes, type size, shuffle flags, compression library) of one Blosc buffer."""
    nbytes, cbytes, bsize, typesize, flags = C.c_size_t(), C.c_size_t(), C.c_size_t(), C.c_size_t(), C.c_int()
    cblosc.blosc_cbuffer_sizes(raw, C.byref(nbytes), C.byref(cbytes), C.byref(bsize))
    assert cbytes.value == len(raw)
    cblosc.blosc_cbuffer_metainfo(raw, C.byref(typesize), C.byref(flags))
    out = C.create_string_buffer(nbytes.value)
    assert cblosc.blosc_decompress(raw, out, nbytes.value) == nbytes.value
    return out.raw, typesize.value, flags.value & 0x5, cblosc.blosc_cbuffer_complib(raw).decode()


cblosc2 = C.CDLL(_loaded("libblosc2.so"))


class _CParams(C.Structure):
    _fields_ = [("compcode", C.c_uint8), ("compcode_meta", C.c_uint8), ("clevel", C.c_uint8),
                ("use_dict", C.c_int), ("typesize", C.c_int32), ("nthreads", C.c_int16),
                ("blocksize", C.c_int32), ("splitmode", C.c_int32), ("schunk", C.c_void_p),
                ("filters", C.c_uint8 * 6), ("filters_meta", C.c_uint8 * 6), ("prefilter", C.c_void_p),
                ("preparams", C.c_void_p), ("tuner_params", C.c_void_p), ("tuner_id", C.c_int),
                ("instr_codec", C.c_bool), ("codec_params", C.c_void_p), ("filter_params", C.c_void_p * 6)]


class _Storage(C.Structure):
    _fields_ = [("contiguous", C.c_bool), ("urlpath", C.c_char_p), ("cparams", P(_CParams)),
                ("dparams", C.c_void_p), ("io", C.c_void_p)]


for _name, _res, _args in [
    ("blosc2_schunk_new", C.c_void_p, [P(_Storage)]),
    ("blosc2_schunk_free", C.c_int, [C.c_void_p]),
    ("blosc2_meta_add", C.c_int, [C.c_void_p, C.c_char_p, C.c_void_p, C.c_int32]),
    ("b2nd_serialize_meta", C.c_int, [C.c_int8, P(C.c_int64), P(C.c_int32), P(C.c_int32), C.c_char_p,
                                      C.c_int8, P(C.c_void_p)]),
    ("blosc2_schunk_append_buffer", C.c_int64, [C.c_void_p, C.c_void_p, C.c_int32]),
    ("blosc2_schunk_to_buffer", C.c_int64, [C.c_void_p, P(C.c_void_p), P(C.c_bool)]),
    ("blosc2_get_version_string", C.c_char_p, []),
]:
    _f = getattr(cblosc2, _name)
    _f.restype, _f.argtypes = _res, _args


def caterva_meta(shape):
    """Caterva's metalayer content for a one-chunk, one-block array: the msgpack array of
    version, rank, shape, chunk shape and block shape, without the data type B2ND added."""
    nd = len(shape)
    out = bytes([0x95, 0, nd, 0x90 + nd]) + b"".join(b"\xd3" + int(s).to_bytes(8, "big") for s in shape)
    for _ in range(2):
        out += bytes([0x90 + nd]) + b"".join(b"\xd2" + int(s).to_bytes(4, "big") for s in shape)
    return out


def legacy_b2nd_frame(data, meta_name=b"caterva", layout="b2nd"):
    """A one-chunk, one-block B2ND frame whose metadata sits under `meta_name`, as older
    writers named it, in B2ND's layout or in Caterva's shorter one (layout="caterva")."""
    data = np.ascontiguousarray(data)
    cp = _CParams(compcode=0, clevel=5, typesize=data.itemsize, nthreads=1, splitmode=4)
    cp.filters[5] = 1
    st = _Storage(False, None, C.pointer(cp), None, None)
    sc = cblosc2.blosc2_schunk_new(C.byref(st))
    nd = data.ndim
    if layout == "caterva":
        meta = caterva_meta(data.shape)
        assert cblosc2.blosc2_meta_add(sc, meta_name, meta, len(meta)) >= 0
    else:
        smeta = C.c_void_p()
        n = cblosc2.b2nd_serialize_meta(nd, (C.c_int64 * nd)(*data.shape), (C.c_int32 * nd)(*data.shape),
                                        (C.c_int32 * nd)(*data.shape), b"|V%d" % data.itemsize, 0,
                                        C.byref(smeta))
        assert n > 0 and cblosc2.blosc2_meta_add(sc, meta_name, smeta, n) >= 0
        _libc.free(smeta)
    assert cblosc2.blosc2_schunk_append_buffer(sc, data.ctypes.data, data.nbytes) == 1
    frame, owned = C.c_void_p(), C.c_bool()
    length = cblosc2.blosc2_schunk_to_buffer(sc, C.byref(frame), C.byref(owned))
    out = C.string_at(frame, length)
    if owned:
        _libc.free(frame)
    cblosc2.blosc2_schunk_free(sc)
    return out
