"""Dataset makers: shapes, chunking, fill values, the compression-library grammar, the
pipeline order and the client values that end up in the file."""
import ctypes as C

import numpy as np
import pytest

import arborix.toolbelt as toolbelt
from makers_h5 import (BLOSC, BLOSC2, BZIP2, DEFLATE, FLETCHER32, H5D_CHUNKED, H5D_CONTIGUOUS,
                       H5D_FILL_TIME_ALLOC, H5D_FILL_TIME_IFSET, H5P_DEFAULT, H5S_UNLIMITED,
                       H5Z_FLAG_OPTIONAL, LZO, NATIVE, SHUFFLE, ax, check, client_values, closing,
                       dims, extent, h5, h5file, make_carray, pipeline, raw_chunk, read)

UNSUPPORTED = b"Compression library not supported\n"
DATA = np.arange(60 * 50, dtype="f8").reshape(60, 50) % 17


def test_extendable_dimension_is_unlimited(h5path):
    with h5file(h5path) as f:
        d = make_carray(f, np.zeros((0, 10)), (100, 10), extdim=0)
        with closing(d, h5.H5Dclose):
            assert extent(d) == ((0, 10), (H5S_UNLIMITED, 10))
            assert client_values(d, BLOSC2)[2] == 8  # set-local replaced the kind code


def test_fixed_dimensions_may_grow_to_one_chunk(h5path):
    with h5file(h5path) as f:
        d = make_carray(f, np.ones((5, 3)), (10, 10))
        with closing(d, h5.H5Dclose):
            assert extent(d) == ((5, 3), (10, 10))


@pytest.mark.parametrize("maker", ["O", "A"])
def test_unchunked_array_has_no_filter_nor_fill_setting(h5path, maker):
    with h5file(h5path) as f:
        d = make_carray(f, DATA, None, complib="zlib", fletcher32=1, maker=maker)
        with closing(d, h5.H5Dclose), closing(h5.H5Dget_create_plist(d), h5.H5Pclose) as pl:
            assert extent(d) == (DATA.shape, DATA.shape)
            assert h5.H5Pget_layout(pl) == H5D_CONTIGUOUS
            assert pipeline(d) == []
            t = C.c_int()
            h5.H5Pget_fill_time(pl, C.byref(t))
            assert t.value == H5D_FILL_TIME_IFSET
            np.testing.assert_array_equal(read(d, "f8", DATA.shape), DATA)


def test_fill_value_and_track_times(h5path):
    with h5file(h5path) as f:
        d = make_carray(f, np.zeros((4, 4)), (2, 2), fill=2.5)
        with closing(d, h5.H5Dclose), closing(h5.H5Dget_create_plist(d), h5.H5Pclose) as pl:
            got = np.zeros(1)
            h5.H5Pget_fill_value(pl, NATIVE[np.dtype("f8")], got.ctypes.data)
            assert got[0] == 2.5
            track = C.c_bool(False)
            h5.H5Pget_obj_track_times(pl, C.byref(track))
            assert track.value
        d = make_carray(f, None, (2, 2), name=b"nofill", type_id=NATIVE[np.dtype("f8")], shape=(4, 4))
        with closing(d, h5.H5Dclose), closing(h5.H5Dget_create_plist(d), h5.H5Pclose) as pl:
            t = C.c_int()
            h5.H5Pget_fill_time(pl, C.byref(t))
            assert t.value == H5D_FILL_TIME_ALLOC
            assert h5.H5Pget_layout(pl) == H5D_CHUNKED


@pytest.mark.parametrize("complib, compress, shuffle, fletcher, expected", [
    ("zlib", 5, 1, 0, [SHUFFLE, DEFLATE]),
    ("zlib", 5, 0, 1, [DEFLATE, FLETCHER32]),
    ("lzo", 3, 1, 1, [SHUFFLE, LZO, FLETCHER32]),
    ("bzip2", 9, 2, 0, [SHUFFLE, BZIP2]),
    ("blosc", 5, 1, 1, [BLOSC, FLETCHER32]),
    ("blosc:lz4", 5, 2, 0, [BLOSC]),
    ("blosc2", 5, 1, 1, [BLOSC2, FLETCHER32]),
    ("blosc2:zstd", 5, 1, 0, [BLOSC2]),
    ("zlib", 0, 1, 1, [FLETCHER32]),
    ("gzip", 0, 1, 0, []),  # no compressor is looked up at level 0
])
def test_pipeline_order(h5path, complib, compress, shuffle, fletcher, expected):
    with h5file(h5path) as f:
        d = make_carray(f, DATA, (20, 25), complib=complib, compress=compress, shuffle=shuffle,
                        fletcher32=fletcher)
        with closing(d, h5.H5Dclose):
            pipe = pipeline(d)
            assert [fid for fid, _, _ in pipe] == expected
            for fid, flags, _ in pipe:
                # These compressors may decline a chunk, which is then kept as it is.
                if fid in (LZO, BZIP2, BLOSC, BLOSC2):
                    assert flags & H5Z_FLAG_OPTIONAL
            np.testing.assert_array_equal(read(d, "f8", DATA.shape), DATA)


def _codec_names():
    return (["zlib", "lzo", "bzip2", "blosc", "blosc2"]
            + ["blosc:" + n for n in toolbelt.blosc_compressor_list()]
            + ["blosc2:" + n for n in toolbelt.blosc2_compressor_list()])


@pytest.mark.parametrize("complib", _codec_names())
@pytest.mark.parametrize("shuffle", [0, 1, 2])
def test_round_trip_every_codec_name(h5path, complib, shuffle):
    data = (np.arange(40 * 30 * 3) % 37 * 0.25).reshape(40, 30, 3)
    with h5file(h5path) as f:
        d = make_carray(f, data, (16, 16, 3), complib=complib, compress=4, shuffle=shuffle)
        with closing(d, h5.H5Dclose):
            np.testing.assert_array_equal(read(d, "f8", data.shape), data)
            # Every chunk went through the compressor.
            assert raw_chunk(d, (0, 0, 0))[0] == 0


@pytest.mark.parametrize("complib, nvalues", [("blosc", 6), ("blosc:zstd", 7), ("lzo", 3), ("bzip2", 3)])
@pytest.mark.parametrize("maker", ["O", "A"])
def test_object_version_and_kind_in_client_values(h5path, complib, nvalues, maker):
    fid = {"blosc": BLOSC, "blosc:zstd": BLOSC, "lzo": LZO, "bzip2": BZIP2}[complib]
    with h5file(h5path) as f:
        for name, extdim, kind in [(b"fixed", -1, 4), (b"ext", 0, 2)]:
            d = make_carray(f, DATA, (20, 25), complib=complib, compress=3, shuffle=2, extdim=extdim,
                            name=name, maker=maker)
            with closing(d, h5.H5Dclose):
                cd = client_values(d, fid)
                assert len(cd) == nvalues
                if fid in (LZO, BZIP2):  # no set-local step: the file holds the makers' values
                    assert cd == [3, 24, kind]
                else:
                    assert cd[4:6] == [3, 2]


def test_blosc2_block_size_slot(h5path):
    chunk_bytes = 20 * 25 * 8
    zstd = C.c_int32(ax.compute_blosc2_blocksize(chunk_bytes, 8, 5, 5)).value
    plain = ax.compute_blosc2_blocksize(chunk_bytes, 8, 5, -1)
    with h5file(h5path) as f:
        cases = [(b"a", "blosc2", 0, "O", plain), (b"b", "blosc2:zstd", 0, "O", zstd),
                 (b"c", "blosc2", 65536, "O", 65536), (b"d", "blosc2", 0, "A", 24),
                 (b"e", "blosc2:lz4", 0, "A", 24)]
        for name, complib, blocksize, maker, expected in cases:
            d = make_carray(f, DATA, (20, 25), complib=complib, blocksize=blocksize, name=name, maker=maker)
            with closing(d, h5.H5Dclose):
                cd = client_values(d, BLOSC2)
                assert cd[1] == expected, name
                assert cd[6] == (5 if complib == "blosc2:zstd" else 1 if complib == "blosc2:lz4" else 0)


def test_failed_block_size_query_stores_zero(h5path):
    # Blosc2 refuses level 12 when asked for a block size: the slot must say "let Blosc2
    # choose", not hold -1 as a size.
    assert ax.compute_blosc2_blocksize(20 * 25 * 8, 8, 12, -1) == -1
    with h5file(h5path) as f:
        d = make_carray(f, DATA, (20, 25), complib="blosc2", compress=12)
        with closing(d, h5.H5Dclose):
            assert client_values(d, BLOSC2)[1] == 0


@pytest.mark.parametrize("maker, complib", [
    ("O", "gzip"), ("O", ""), ("A", "blosc2x"), ("O", "bzip"), ("O", "blosc3"), ("O", "zlib:9"),
    ("V", "blosc2"), ("V", "blosc2:lz4"), ("V", "szip"),
    # a compressor its library does not know: no code to store (its -1 would reach the filter)
    ("O", "blosc:nosuch"), ("O", "blosc2:nosuch"), ("A", "blosc2:"), ("V", "blosc:nosuch"),
])
def test_unsupported_library(h5path, capfd, maker, complib):
    with h5file(h5path) as f:
        if maker == "V":
            d = ax.H5VLARRAYmake(f, b"data", b"1.4", 0, None, NATIVE[np.dtype("i4")], 16, None, 5,
                                 complib.encode(), 1, 0, True, None)
        else:
            d = make_carray(f, DATA, (20, 25), complib=complib, maker=maker)
        assert d == -1
        assert h5.H5Lexists(f, b"data", H5P_DEFAULT) == 0
    out, err = capfd.readouterr()
    assert (out, err.encode()) == ("", UNSUPPORTED)


@pytest.mark.parametrize("with_data", [True, False])
def test_vlarray_maker(h5path, with_data):
    atom = np.arange(6, dtype="i4").reshape(2, 3)
    with h5file(h5path) as f:
        d = ax.H5VLARRAYmake(f, b"vl", b"1.4", 2, dims((2, 3)), NATIVE[np.dtype("i4")], 128, None, 5,
                             b"blosc", 1, 0, False, atom.ctypes.data if with_data else None)
        check(d, "H5VLARRAYmake")
        with closing(d, h5.H5Dclose), closing(h5.H5Dget_create_plist(d), h5.H5Pclose) as pl:
            n = 1 if with_data else 0
            assert extent(d) == ((n,), (H5S_UNLIMITED,))
            chunk = (C.c_uint64 * 1)()
            assert h5.H5Pget_chunk(pl, 1, chunk) == 1 and chunk[0] == 128
            assert [fid for fid, _, _ in pipeline(d)] == [BLOSC]
            assert client_values(d, BLOSC)[4:] == [5, 1]
            track = C.c_bool(True)
            h5.H5Pget_obj_track_times(pl, C.byref(track))
            assert not track.value
            if with_data:
                with closing(h5.H5Dget_type(d), h5.H5Tclose) as row:
                    rec = (C.c_size_t * 2)()
                    check(h5.H5Dread(d, row, 0, 0, H5P_DEFAULT, rec), "H5Dread")
                    assert rec[0] == 1
                    got = np.ctypeslib.as_array((C.c_int32 * 6).from_address(rec[1])).copy()
                    with closing(h5.H5Dget_space(d), h5.H5Sclose) as sp:
                        h5.H5Dvlen_reclaim(row, sp, H5P_DEFAULT, rec)
                    np.testing.assert_array_equal(got, atom.ravel())


def test_vlarray_kind_code(h5path):
    with h5file(h5path) as f:
        d = ax.H5VLARRAYmake(f, b"vl", b"1.4", 0, None, NATIVE[np.dtype("f8")], 64, None, 2, b"bzip2", 0, 0,
                             True, None)
        with closing(check(d, "H5VLARRAYmake"), h5.H5Dclose):
            assert client_values(d, BZIP2) == [2, 14, 3]


def test_initial_data_is_written(h5path):
    with h5file(h5path) as f:
        for maker, chunk in [("O", (7, 9)), ("A", None)]:
            d = make_carray(f, DATA, chunk, complib="zlib", maker=maker, name=maker.encode())
            with closing(check(d, "maker"), h5.H5Dclose):
                np.testing.assert_array_equal(read(d, "f8", DATA.shape), DATA)


def test_existing_name_fails_and_keeps_the_first(h5path):
    with h5file(h5path) as f:
        with closing(check(make_carray(f, DATA, (20, 25)), "first"), h5.H5Dclose):
            assert make_carray(f, DATA * 2, (20, 25), complib="zlib") == -1
            with closing(check(h5.H5Dopen2(f, b"data", H5P_DEFAULT), "open"), h5.H5Dclose) as d:
                np.testing.assert_array_equal(read(d, "f8", DATA.shape), DATA)
