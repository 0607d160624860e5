"""ctypes access to the plain storage helpers linked into toolbelt, with the HDF5 pieces
(from h5lib) their tests use. The helpers run with the interpreter lock held (PyDLL), so the
ones that build interpreter objects can be called too."""
import contextlib
import ctypes as C

import arborix.toolbelt as toolbelt
import h5types
from h5lib import (DATASET_CREATE, H5S_NULL, H5S_SCALAR, dataset, declare,  # noqa: F401
                   h5file as hdf5_file, herr_t, hid_t, hsize_t, lib as h5, predefined)

ax = C.PyDLL(toolbelt.__file__)
P = C.POINTER
hsize_p = P(hsize_t)

_AX = [
    ("conv_float64_timeval32", None, [C.c_void_p, C.c_size_t, C.c_size_t, C.c_int64, C.c_uint64, C.c_int]),
    ("time64_unfit", C.c_int64, [C.c_void_p, C.c_uint64]),
    ("is_complex", C.c_int, [hid_t]),
    ("get_order", C.c_int, [hid_t, C.c_char_p]),
    ("set_order", C.c_int, [hid_t, C.c_char_p]),
    ("get_complex_precision", C.c_size_t, [hid_t]),
    ("create_ieee_float16", hid_t, [C.c_char_p]),
    ("create_ieee_quadprecision_float", hid_t, [C.c_char_p]),
    ("create_ieee_complex64", hid_t, [C.c_char_p]),
    ("create_ieee_complex128", hid_t, [C.c_char_p]),
    ("create_ieee_complex192", hid_t, [C.c_char_p]),
    ("create_ieee_complex256", hid_t, [C.c_char_p]),
    ("set_cache_size", herr_t, [hid_t, C.c_size_t]),
    ("getHDF5VersionInfo", C.py_object, []),
    ("createNamesTuple", C.py_object, [P(C.c_char_p), C.c_int]),
    ("createNamesList", C.py_object, [P(C.c_char_p), C.c_int]),
    ("get_filter_names", C.py_object, [hid_t, C.c_char_p]),
    ("get_objinfo", C.c_int, [hid_t, C.c_char_p]),
    ("get_linkinfo", C.c_int, [hid_t, C.c_char_p]),
    ("Giterate", C.py_object, [hid_t, hid_t, C.c_char_p]),
    ("Aiterate", C.py_object, [hid_t]),
    ("getHDF5ClassID", C.c_int, [hid_t, C.c_char_p, P(C.c_int), P(hid_t), P(hid_t)]),
    ("H5UIget_info", C.py_object, [hid_t, C.c_char_p, C.c_char_p]),
    ("get_len_of_range", hsize_t, [hsize_t, hsize_t, hsize_t]),
    ("truncate_dset", C.c_int, [hid_t, C.c_int, hsize_t]),
    ("write_cached_chunks", C.c_int, [hid_t]),
    ("ax_H5Pset_fapl_direct", herr_t, [hid_t, C.c_size_t, C.c_size_t, C.c_size_t]),
    ("ax_H5Pset_fapl_windows", herr_t, [hid_t]),
    # attributes
    ("H5ATTRset_attribute", herr_t, [hid_t, C.c_char_p, hid_t, C.c_size_t, hsize_p, C.c_void_p]),
    ("H5ATTRfind_attribute", herr_t, [hid_t, C.c_char_p]),
    ("H5ATTRset_attribute_string", herr_t, [hid_t, C.c_char_p, C.c_char_p, hsize_t, C.c_int]),
    ("H5ATTRget_attribute", herr_t, [hid_t, C.c_char_p, hid_t, C.c_void_p]),
    ("H5ATTRget_attribute_string", C.c_int64, [hid_t, C.c_char_p, P(C.c_void_p), P(C.c_int)]),
    ("H5ATTRget_attribute_vlen_string_array", C.c_int64,
     [hid_t, C.c_char_p, P(P(C.c_void_p)), P(C.c_int)]),
    ("H5ATTRget_type_ndims", herr_t,
     [hid_t, C.c_char_p, P(hid_t), P(C.c_int), P(C.c_size_t), P(C.c_int)]),
    ("H5ATTRget_dims", herr_t, [hid_t, C.c_char_p, hsize_p]),
    # arrays
    ("H5ARRAYappend_records", herr_t, [hid_t, hid_t, C.c_int, hsize_p, hsize_p, C.c_int, C.c_void_p]),
    ("H5ARRAYwrite_records", herr_t, [hid_t, hid_t, C.c_int, hsize_p, hsize_p, hsize_p, C.c_void_p]),
    ("H5ARRAYread", herr_t, [hid_t, hid_t, hsize_t, hsize_t, hsize_t, C.c_int, C.c_void_p]),
    ("H5ARRAYreadSlice", herr_t, [hid_t, hid_t, hsize_p, hsize_p, hsize_p, C.c_void_p]),
    ("H5ARRAYreadIndex", herr_t, [hid_t, hid_t, C.c_int, hsize_p, hsize_p, hsize_p, C.c_void_p]),
    ("H5ARRAYget_ndims", herr_t, [hid_t, P(C.c_int)]),
    ("H5ARRAYget_info", herr_t, [hid_t, hid_t, hsize_p, hsize_p, P(C.c_int), C.c_char_p]),
    ("H5ARRAYget_chunkshape", herr_t, [hid_t, C.c_int, hsize_p]),
    ("H5ARRAYget_fill_value", herr_t, [hid_t, hid_t, P(C.c_int), C.c_void_p]),
    ("H5ARRAYOread_readSlice", herr_t, [hid_t, hid_t, hsize_t, hsize_t, hsize_t, C.c_void_p]),
    ("H5ARRAYOinit_readSlice", herr_t, [hid_t, P(hid_t), hsize_t]),
    ("H5ARRAYOread_readSortedSlice", herr_t, [hid_t, hid_t, hid_t, hsize_t, hsize_t, hsize_t, C.c_void_p]),
    ("H5ARRAYOread_readBoundsSlice", herr_t, [hid_t, hid_t, hid_t, hsize_t, hsize_t, hsize_t, C.c_void_p]),
    ("H5ARRAYOreadSliceLR", herr_t, [hid_t, hid_t, hsize_t, hsize_t, C.c_void_p]),
]

declare(ax, _AX)

NATIVE_INT = predefined("H5T_NATIVE_INT")
NATIVE_FLOAT = predefined("H5T_NATIVE_FLOAT")
NATIVE_DOUBLE = predefined("H5T_NATIVE_DOUBLE")
NATIVE_LDOUBLE = predefined("H5T_NATIVE_LDOUBLE")
STD_I32BE = predefined("H5T_STD_I32BE")
IEEE_F64BE = predefined("H5T_IEEE_F64BE")
IEEE_F64LE = predefined("H5T_IEEE_F64LE")
C_S1 = predefined("H5T_C_S1")
H5T_INTEGER, H5T_FLOAT, H5T_STRING, H5T_COMPOUND, H5T_ARRAY = 0, 1, 3, 6, 10
H5T_ORDER_LE, H5T_ORDER_BE, H5T_ORDER_NONE = 0, 1, 4
H5T_VARIABLE = C.c_size_t(-1).value


def dims(*values):
    return h5types.dims(values)


def compound(members, size=None):
    """A compound of (name, type, offset) members."""
    if size is None:
        size = max(off + h5.H5Tget_size(t) for _, t, off in members)
    return h5types.compound(size, [(name, off, t) for name, t, off in members])


H5F_OBJ_ALL = 0x1F  # as a file: every open file; as a kind: files and every object in them


def _probes():
    """One fresh identifier of each kind that holds no file (identifiers of a kind are
    numbered in sequence, so anything a helper opened lies between two probes)."""
    ids = [h5.H5Screate(H5S_SCALAR), h5.H5Tcopy(NATIVE_INT), h5.H5Pcreate(DATASET_CREATE)]
    h5.H5Sclose(ids[0])
    h5.H5Tclose(ids[1])
    h5.H5Pclose(ids[2])
    return ids


def _file_objects():
    return h5.H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL)  # files too, and every object in them


@contextlib.contextmanager
def no_leaks():
    """Asserts that the block leaves no dataspace, datatype, property list, file or object
    of a file open."""
    before, objects = _probes(), _file_objects()
    yield
    after = _probes()
    leaked = [i for b, a in zip(before, after) for i in range(b + 1, a) if h5.H5Iis_valid(i) > 0]
    assert leaked == []
    assert _file_objects() == objects
