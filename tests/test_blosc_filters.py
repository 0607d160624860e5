"""Filters 32001 (Blosc) and 32026 (Blosc2) through real HDF5 datasets: the client values the
file holds, the chunk formats (decoded independently by python-blosc2 and by c-blosc), the
trace lines, and damaged chunks, which must fail the read cleanly."""
import ctypes as C
import math
import re
import threading

import numpy as np
import pytest

import arborix.toolbelt as toolbelt
from makers_h5 import (BLOSC, BLOSC2, ERR_CLS, FLETCHER32, H5P_DEFAULT, H5T_OPAQUE, MAJ_PLINE,
                       MIN_CALLBACK, NATIVE, ax, blosc_decode, call_filter, check, client_values,
                       closing, dims, error_records, h5, h5file, legacy_b2nd_frame, make_carray, make_raw,
                       messages, pipeline, raw_chunk, read, write, write_raw_chunk)
from fresh import run
from peers import h5py_raw_chunks, run_peer

F8 = NATIVE[np.dtype("f8")]
REVERSE = 0x100
OPTIONAL = 0x1
TRACE = re.compile(r"^\[(warning|info|error)\] - (.*) \(src/blosc2_filter\.cpp:\d+\)$")


def ref_block_shape(blocksize, typesize, chunk):
    """Block shape grown last dimension first towards blocksize // typesize items."""
    target = blocksize // typesize
    block = [1 if c == 1 else 2 for c in chunk]
    n = math.prod(block)
    while n < target:
        changed = False
        for i in reversed(range(len(chunk))):
            if chunk[i] >= 2 * block[i]:
                if 2 * n <= target:
                    block[i] *= 2
                    n *= 2
                    changed = True
            elif block[i] < chunk[i] and n // block[i] * chunk[i] <= target:
                n = n // block[i] * chunk[i]
                block[i] = chunk[i]
                changed = True
        if not changed:
            break
    return tuple(block), typesize * n


def block_shape(blocksize, typesize, chunk):
    out = (C.c_int32 * max(len(chunk), 1))()
    size = ax.compute_b2nd_block_shape(blocksize, typesize, len(chunk), (C.c_int32 * max(len(chunk), 1))(*chunk),
                                       out)
    return tuple(out[:len(chunk)]), size


def padded_chunks(data, chunk, fill=0):
    """{chunk offset: the chunk's bytes as HDF5 hands them to a filter}."""
    grid = [math.ceil(s / c) for s, c in zip(data.shape, chunk)]
    full = np.full([g * c for g, c in zip(grid, chunk)], fill, dtype=data.dtype)
    full[tuple(slice(0, s) for s in data.shape)] = data
    out = {}
    for idx in np.ndindex(*grid):
        off = tuple(i * c for i, c in zip(idx, chunk))
        out[off] = full[tuple(slice(o, o + c) for o, c in zip(off, chunk))].tobytes()
    return out


def trace_lines(err):
    """Our trace lines (Blosc2 itself also traces under BLOSC_TRACE)."""
    lines = [line for line in err.splitlines() if "src/blosc2_filter.cpp" in line]
    assert all(TRACE.match(line) for line in lines), lines
    return [TRACE.match(line).groups() for line in lines]


# --- block geometry -----------------------------------------------------------------------
@pytest.mark.parametrize("blocksize, typesize, chunk, block, size", [
    (32768, 8, (100, 100), (64, 64), 32768),
    (4096, 4, (3, 1000), (3, 256), 3072),
    (65536, 8, (10, 20, 30), (10, 20, 30), 48000),
    (16, 8, (5, 5, 5), (2, 2, 2), 64),
    (1048576, 2, (1, 7, 513), (1, 7, 513), 7182),
    (100, 4, (), (), 4),
])
def test_block_shape_examples(blocksize, typesize, chunk, block, size):
    assert block_shape(blocksize, typesize, chunk) == (block, size)


@pytest.mark.parametrize("chunk", [(7, 3), (1, 1, 64), (33, 17, 5, 2), (2,) * 8, (1000, 1), (9, 1, 9)])
@pytest.mark.parametrize("blocksize", [8, 512, 8192, 262144])
def test_block_shape_agrees_with_reference(chunk, blocksize):
    assert block_shape(blocksize, 8, chunk) == ref_block_shape(blocksize, 8, chunk)


def test_block_shape_trace(capfd, monkeypatch):
    monkeypatch.setenv("BLOSC_TRACE", "")
    block_shape(16, 8, (5, 5, 5))
    assert trace_lines(capfd.readouterr().err) == [
        ("info", "Target block size is too small (2 items), raising to 8 items")]
    monkeypatch.delenv("BLOSC_TRACE")
    block_shape(16, 8, (5, 5, 5))
    assert capfd.readouterr().err == ""


def test_blocksize_query(capfd, monkeypatch):
    assert ax.compute_blosc2_blocksize(160000, 8, 5, -7) == ax.compute_blosc2_blocksize(160000, 8, 5, 0) > 0
    monkeypatch.setenv("BLOSC_TRACE", "1")
    assert ax.compute_blosc2_blocksize(160000, 8, 12, 0) == -1
    assert ("error", "Failed to create zeroed chunk for blocksize computation") in trace_lines(capfd.readouterr().err)


# --- client values --------------------------------------------------------------------------
def _array_f8x3():
    return h5.H5Tarray_create2(F8, 1, dims((3,)))


@pytest.mark.parametrize("type_of, chunk, stored, expected", [
    # type size, chunk bytes, then the stored values from position 4 on
    ("f8", (10, 20), [], [2, 2, 8, 1600]),
    ("f8", (10, 20), [5, 24, 4, 0, 3, 2, 1], [2, 2, 8, 1600, 3, 2, 1]),
    ("opaque300", (4,), [5, 24, 4, 0, 3, 1], [2, 2, 1, 1200, 3, 1]),
    ("f8x3", (4, 5), [5, 24, 4, 0, 3, 1], [2, 2, 8, 480, 3, 1]),
    ("f8", (6,), list(range(12)), [2, 2, 8, 48, 4, 5, 6, 7]),  # more than fit: kept to 8
])
def test_blosc_client_values(h5path, type_of, chunk, stored, expected):
    with h5file(h5path) as f:
        t = {"f8": lambda: h5.H5Tcopy(F8), "opaque300": lambda: h5.H5Tcreate(H5T_OPAQUE, 300),
             "f8x3": _array_f8x3}[type_of]()
        with closing(t, h5.H5Tclose), closing(make_raw(f, b"d", t, chunk, chunk, [(BLOSC, stored)]),
                                             h5.H5Dclose) as d:
            assert client_values(d, BLOSC) == expected


@pytest.mark.parametrize("chunk", [(12,), (3, 4), (2, 3, 4), (2,) * 5, (1, 2, 1, 3, 1, 2, 1, 2), (2,) * 9])
@pytest.mark.parametrize("stored", [[], [5, 0, 4, 0, 9], [5, 4096, 4, 0, 3, 2], [5, 0, 4, 0, 3, 2, 1],
                                    list(range(40))])
def test_blosc2_client_values(h5path, chunk, stored):
    rank = len(chunk)
    with h5file(h5path) as f, closing(make_raw(f, b"d", F8, chunk, chunk, [(BLOSC2, stored)]), h5.H5Dclose) as d:
        cd = client_values(d, BLOSC2)
    given = (stored + [0] * 16)[:16]
    head = [1, given[1], 8, 8 * math.prod(chunk)]
    if 2 <= rank <= 8:
        n = len(stored)
        tail = [given[4] if n > 4 else 5, given[5] if n > 5 else 1, given[6] if n > 6 else 0]
        assert cd == head + tail + [rank, *chunk]
    else:
        n = min(max(len(stored), 4), 16)
        assert cd == head + given[4:n]


def test_blosc2_array_type_keeps_base_size(h5path):
    data = np.arange(4 * 5 * 3, dtype="f8").reshape(4, 5, 3)
    with h5file(h5path) as f, closing(_array_f8x3(), h5.H5Tclose) as t:
        d = make_raw(f, b"data", t, (4, 5), (2, 5), [(BLOSC2, [5, 0, 2, 0, 5, 1])])
        with closing(d, h5.H5Dclose):
            assert client_values(d, BLOSC2)[:4] == [1, 0, 8, 240]
            check(write(d, data, t), "write")
    seen = _peer_decode(h5path, ["data"])["data"]
    assert {c["kind"] for c in seen} == {"frame"} and {c["typesize"] for c in seen} == {8}
    assert b"".join(c["data"] for c in sorted(seen, key=lambda c: c["offset"])) == data.tobytes()


# --- chunk formats, decoded independently ------------------------------------------------------
_PEER_DECODE = """
import h5py, blosc2
result = {}
with h5py.File(args["path"], "r") as f:
    for name in args["names"]:
        d = f[name]
        chunks = []
        for i in range(d.id.get_num_chunks()):
            info = d.id.get_chunk_info(i)
            mask, raw = d.id.read_direct_chunk(info.chunk_offset)
            raw = bytes(raw)
            c = {"offset": tuple(info.chunk_offset), "mask": mask, "raw": raw}
            raw = raw[:len(raw) - args["checksum"]]
            if mask == 0:
                sc = blosc2.schunk_from_cframe(raw, copy=True)
                cp = sc.cparams
                c.update(codec=cp.codec.value, clevel=cp.clevel, filters=[f.value for f in cp.filters],
                         typesize=sc.typesize, nchunks=sc.nchunks, blocksize=sc.blocksize)
                if "b2nd" in sc.meta:
                    a = blosc2.ndarray_from_cframe(raw, copy=True)
                    c.update(kind="b2nd", shape=tuple(a.shape), chunks=tuple(a.chunks),
                             blocks=tuple(a.blocks), data=a[...].tobytes())
                else:
                    c.update(kind="frame", data=sc.decompress_chunk(0))
            chunks.append(c)
        result[name] = chunks
"""


def _peer_decode(path, names, checksum=0):
    """Each stored chunk as python-blosc2 decodes it (less a trailing checksum of that many bytes)."""
    return run_peer(_PEER_DECODE, path=str(path), names=names, checksum=checksum)


B2_CASES = {
    # name: (data, chunk, complib, compress, shuffle, blocksize)
    "r1": (np.arange(1000, dtype="f8") % 13, (300,), "blosc2", 5, 1, 0),
    "r2": (np.arange(60 * 50, dtype="f8").reshape(60, 50) % 17, (20, 25), "blosc2", 5, 1, 0),
    "r2_zstd": (np.arange(60 * 50, dtype="i4").reshape(60, 50), (32, 16), "blosc2:zstd", 7, 2, 0),
    "r3_block": (np.arange(6000, dtype="i4").reshape(10, 20, 30), (10, 20, 30), "blosc2:lz4", 3, 1, 65536),
    "r3_edge": (np.arange(7 * 9 * 11, dtype="i2").reshape(7, 9, 11), (4, 4, 4), "blosc2", 1, 0, 256),
    "r8": (np.arange(2 ** 8, dtype="u1").reshape((2,) * 8), (2, 1, 2, 2, 1, 2, 2, 2), "blosc2", 5, 1, 0),
    "r9": (np.arange(2 ** 9, dtype="f4").reshape((2,) * 9), (1, 2) * 4 + (2,), "blosc2", 5, 1, 0),
    "level0": (np.random.default_rng(1).random((40, 40)), (20, 20), "blosc2", 0, 0, 0),
    "random": (np.random.default_rng(2).random((40, 40)), (20, 20), "blosc2:zlib", 9, 1, 0),
    "zeros": (np.zeros((40, 40)), (20, 20), "blosc2", 5, 1, 0),
    "zeros_r1": (np.zeros(1000), (250,), "blosc2", 5, 1, 0),
}


@pytest.fixture(scope="module")
def blosc2_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("b2") / "b2.h5"
    with h5file(path) as f:
        for name, (data, chunk, complib, compress, shuffle, blocksize) in B2_CASES.items():
            if compress == 0:  # the makers add no compressor at level 0: give the values directly
                d = make_raw(f, name.encode(), NATIVE[data.dtype], data.shape, chunk,
                             [(BLOSC2, [0, 0, 0, 0, 0, 0])])
                check(write(d, data), "write")
            else:
                d = check(make_carray(f, data, chunk, complib=complib, compress=compress, shuffle=shuffle,
                                      blocksize=blocksize, name=name.encode()), name)
            cds = client_values(d, BLOSC2)
            np.testing.assert_array_equal(read(d, data.dtype, data.shape), data)
            h5.H5Dclose(d)
            B2_CASES[name] = B2_CASES[name][:6] + (cds,)
    return path, _peer_decode(path, list(B2_CASES))


@pytest.mark.parametrize("name", list(B2_CASES))
def test_blosc2_chunks_decode_with_python_blosc2(blosc2_file, name):
    _path, seen = blosc2_file
    data, chunk, complib, compress, shuffle, blocksize, cd = B2_CASES[name]
    expected = padded_chunks(data, chunk)
    chunks = seen[name]
    assert {c["offset"] for c in chunks} == set(expected)
    b2nd = 2 <= len(chunk) <= 8
    for c in chunks:
        assert c["mask"] == 0 and c["nchunks"] == 1
        assert c["data"] == expected[c["offset"]]
        assert c["typesize"] == data.itemsize
        assert c["clevel"] == compress and c["filters"] == [0] * 5 + [shuffle]
        assert c["codec"] == (cd[6] if len(cd) > 6 else 0)
        if b2nd:
            assert c["kind"] == "b2nd" and c["shape"] == chunk and c["chunks"] == chunk
            target = cd[1] or ax.compute_blosc2_blocksize(cd[3], data.itemsize, compress, cd[6])
            assert c["blocks"] == ref_block_shape(target, data.itemsize, chunk)[0]
        else:
            assert c["kind"] == "frame"
            if cd[1]:
                assert c["blocksize"] == cd[1]


def test_blosc2_frames_may_be_longer_than_their_chunk(blosc2_file):
    # Level 0 of random doubles grows by the frame's overhead and is still stored.
    _path, seen = blosc2_file
    assert all(len(c["raw"]) > 20 * 20 * 8 for c in seen["level0"])


def test_fletcher32_before_blosc2_gives_plain_frames(h5path, capfd, monkeypatch):
    data = np.arange(400, dtype="f8").reshape(20, 20)
    monkeypatch.setenv("BLOSC_TRACE", "")
    with h5file(h5path) as f:
        d = make_raw(f, b"data", F8, data.shape, (10, 10), [(FLETCHER32, []), (BLOSC2, [5, 0, 4, 0, 5, 1])])
        with closing(d, h5.H5Dclose):
            check(write(d, data), "write")
            np.testing.assert_array_equal(read(d, "f8", data.shape), data)
    lines = trace_lines(capfd.readouterr().err)
    assert ("info", "Filter input size 804 does not match chunk data size 800 (e.g. Fletcher32 checksum "
                    "added before compression step), using plain Blosc2 instead of B2ND") in lines
    seen = _peer_decode(h5path, ["data"])["data"]
    assert {c["kind"] for c in seen} == {"frame"} and all(len(c["data"]) == 804 for c in seen)


def test_maker_pipeline_keeps_b2nd_with_fletcher32(h5path):
    data = np.arange(400, dtype="f8").reshape(20, 20)
    with h5file(h5path) as f, closing(make_carray(f, data, (10, 10), fletcher32=1), h5.H5Dclose) as d:
        assert [fid for fid, _, _ in pipeline(d)] == [BLOSC2, FLETCHER32]
    assert {c["kind"] for c in _peer_decode(h5path, ["data"], checksum=4)["data"]} == {"b2nd"}


def test_rank_above_limit_traces_and_uses_frames(h5path, capfd, monkeypatch):
    monkeypatch.setenv("BLOSC_TRACE", "x")
    with h5file(h5path) as f:
        h5.H5Dclose(make_raw(f, b"r9", F8, (2,) * 9, (2,) * 9, [(BLOSC2, [])]))
        h5.H5Dclose(make_raw(f, b"r1", F8, (10,), (5,), [(BLOSC2, [])]))
    assert trace_lines(capfd.readouterr().err) == [
        ("warning", "Chunk rank 9 exceeds B2ND build limit 8, using plain Blosc2 instead")]


def test_blosc2_compression_failure_stores_chunks_raw(h5path):
    # Level 12 is refused by Blosc2 once the chunk is being compressed: no frame (empty or
    # partial) may be stored, only the chunk as it was.
    data = np.arange(400, dtype="f8").reshape(20, 20)
    with h5file(h5path) as f:
        for name, chunk in [(b"b2nd", (10, 10)), (b"frame", (100,))]:
            shape = data.shape if len(chunk) == 2 else (400,)
            d = make_raw(f, name, F8, shape, chunk, [(BLOSC2, [5, 0, 4, 0, 12, 1])])
            with closing(d, h5.H5Dclose):
                check(write(d, data), "write")
                for off in [(0, 0), (10, 10)] if len(chunk) == 2 else [(0,), (300,)]:
                    mask, raw = raw_chunk(d, off)
                    assert mask == 1 and len(raw) == 800
                np.testing.assert_array_equal(read(d, "f8", shape), data.reshape(shape))


@pytest.mark.parametrize("fid", [BLOSC, BLOSC2])
def test_unknown_compressor_code_names_the_available_ones(h5path, fid):
    data = np.arange(400, dtype="f8")
    cd = [5, 0, 4, 0, 5, 1, 4294967295]
    with h5file(h5path) as f:
        d = make_raw(f, b"data", F8, data.shape, (100,), [(fid, cd)])
        with closing(d, h5.H5Dclose):
            check(write(d, data), "write")
            assert all(raw_chunk(d, (o,))[0] == 1 for o in (0, 100, 200, 300))
            np.testing.assert_array_equal(read(d, "f8", data.shape), data)
    # HDF5 drops the records of an optional filter that declined; the callback shows them.
    fn = ax.blosc_filter if fid == BLOSC else ax.blosc2_filter_function
    out, _, stack = call_filter(fn, 0, [2, 2, 8, 800, 5, 1, 4294967295], data[:100].tobytes())
    lib = "Blosc" if fid == BLOSC else "Blosc2"
    names = ",".join(toolbelt.blosc_compressor_list() if fid == BLOSC else toolbelt.blosc2_compressor_list())
    assert out is None and messages(stack) == [
        f"this {lib} library does not have support for the 'unknown' compressor, but only for: {names}"]


# --- Blosc chunks ---------------------------------------------------------------------------------
@pytest.mark.parametrize("complib, shuffle, codec", [
    ("blosc", 1, "BloscLZ"), ("blosc:lz4", 2, "LZ4"), ("blosc:zlib", 0, "Zlib"), ("blosc:zstd", 1, "Zstd")])
def test_blosc_chunks_decode_with_c_blosc(h5path, complib, shuffle, codec):
    data = np.arange(50 * 40, dtype="i8").reshape(50, 40) // 3
    with h5file(h5path) as f, closing(make_carray(f, data, (16, 16), complib=complib, shuffle=shuffle),
                                      h5.H5Dclose) as d:
        for off, chunk in padded_chunks(data, (16, 16)).items():
            mask, raw = raw_chunk(d, off)
            assert mask == 0
            got, typesize, flags, lib = blosc_decode(raw)
            assert (got, typesize, flags, lib) == (chunk, 8, {0: 0, 1: 1, 2: 4}[shuffle], codec)


def test_blosc_with_four_values_uses_defaults(h5path):
    data = np.arange(1000, dtype="f8") // 7
    with h5file(h5path) as f, closing(make_raw(f, b"d", F8, data.shape, (500,), [(BLOSC, [])]), h5.H5Dclose) as d:
        check(write(d, data), "write")
        assert client_values(d, BLOSC) == [2, 2, 8, 4000]
        _got, typesize, flags, lib = blosc_decode(raw_chunk(d, (0,))[1])
        assert (typesize, flags, lib) == (8, 1, "BloscLZ")
        np.testing.assert_array_equal(read(d, "f8", data.shape), data)


def test_blosc_incompressible_chunk_is_stored_raw_without_error(h5path):
    data = np.random.default_rng(3).integers(0, 256, 4096, dtype="u1")
    with h5file(h5path) as f, closing(make_carray(f, None, (1024,), complib="blosc", shuffle=0,
                                                  type_id=NATIVE[np.dtype("u1")], shape=data.shape),
                                      h5.H5Dclose) as d:
        check(write(d, data), "write")
        assert raw_chunk(d, (1024,)) == (1, data[1024:2048].tobytes())
        np.testing.assert_array_equal(read(d, "u1", data.shape), data)
    out, _, stack = call_filter(ax.blosc_filter, OPTIONAL, [2, 2, 1, 1024, 5, 0], data[:1024].tobytes())
    assert out is None and stack == []


def test_blosc_incompressible_chunk_of_a_mandatory_filter_is_stored_compressed(h5path):
    """A pipeline that holds Blosc mandatory (other writers make such files) cannot store a
    chunk unfiltered: the Blosc buffer is stored, longer than the chunk."""
    import h5lib
    data = np.random.default_rng(3).integers(0, 256, (64, 64), dtype="u1")
    h5lib.write_filtered(h5path, data, (64, 64), BLOSC, [2, 2, 1, data.nbytes, 5, 0], flags=0)
    (mask, blob), = h5py_raw_chunks(h5path).values()
    assert mask == 0 and len(blob) > data.nbytes and blosc_decode(blob)[0] == data.tobytes()
    np.testing.assert_array_equal(h5lib.read_all(h5path, data.shape), data)


# --- B2ND frames read back through the pipeline ---------------------------------------------------
def _chunk_dataset(f, name, chunk, data):
    d = check(make_carray(f, data, chunk, name=name), name)
    return d, raw_chunk(d, (0,) * len(chunk))[1]


def test_b2nd_rank_and_shape_must_match_the_filter_values(h5path):
    data = np.arange(200, dtype="f8").reshape(10, 20)
    with h5file(h5path) as f:
        d, frame = _chunk_dataset(f, b"src", (10, 20), data)
        h5.H5Dclose(d)
        for name, shape, chunk, message in [
            (b"shape", (20, 10), (20, 10), "B2ND array shape[0] (10) != filter chunkshape[0] (20)"),
            (b"rank", (10, 20, 1), (10, 20, 1), "B2ND array rank (2) != filter rank (3)"),
        ]:
            d = make_raw(f, name, F8, shape, chunk, [(BLOSC2, [])])
            with closing(d, h5.H5Dclose):
                write_raw_chunk(d, (0,) * len(chunk), frame)
                with pytest.raises(OSError) as e:
                    read(d, "f8", shape)
                assert message in messages(e.value.stack)


@pytest.mark.parametrize("layout", ["b2nd", "caterva"])
def test_caterva_frames_are_read_as_b2nd(h5path, layout):
    data = np.arange(30, dtype="f8").reshape(5, 6)
    with h5file(h5path) as f, closing(make_raw(f, b"d", F8, (5, 6), (5, 6), [(BLOSC2, [])]), h5.H5Dclose) as d:
        write_raw_chunk(d, (0, 0), legacy_b2nd_frame(data, layout=layout))
        np.testing.assert_array_equal(read(d, "f8", (5, 6)), data)


# Items of 256 bytes or more: a Blosc2 chunk header keeps the item size in one byte.
WIDE = [(256, (5, 7)), (300, (6, 4)), (1000, (3, 3)), (300, (2, 3, 4))]


def _wide(itemsize, shape, seed=0):
    raw = np.random.default_rng(seed).integers(0, 256, itemsize * math.prod(shape), dtype="u1")
    return raw.view(f"V{itemsize}").reshape(shape)


@pytest.mark.parametrize("itemsize, chunk", WIDE)
def test_wide_items_round_trip_and_decode_with_python_blosc2(h5path, itemsize, chunk):
    data = _wide(itemsize, tuple(2 * c - 1 for c in chunk))  # edge chunks too
    out = np.empty_like(data)
    with h5file(h5path) as f, closing(check(h5.H5Tcreate(H5T_OPAQUE, itemsize), "type"), h5.H5Tclose) as t:
        with closing(make_raw(f, b"wide", t, data.shape, chunk, [(BLOSC2, [])]), h5.H5Dclose) as d:
            check(write(d, data, t), "write")
            check(h5.H5Dread(d, t, 0, 0, H5P_DEFAULT, out.ctypes.data), "read")
    assert out.tobytes() == data.tobytes()
    expected = padded_chunks(data, chunk)
    chunks = _peer_decode(h5path, ["wide"])["wide"]
    assert {c["offset"] for c in chunks} == set(expected)
    for c in chunks:
        assert c["mask"] == 0 and c["kind"] == "b2nd" and c["typesize"] == itemsize
        assert c["shape"] == c["chunks"] == chunk
        assert c["data"] == expected[c["offset"]]


def test_narrower_items_keep_their_frame_header():
    # Up to 255 bytes the frame header's item size is Blosc2's own, untouched.
    for itemsize in (8, 255):
        data = _wide(itemsize, (6, 4))
        frame = _frame(data, [1, 0, itemsize, data.nbytes, 5, 1, 0, 2, 6, 4])
        assert frame[47:52] == b"\xd2" + itemsize.to_bytes(4, "big")


@pytest.mark.parametrize("itemsize, chunk", WIDE)
def test_wide_item_frames_that_record_one_byte_items_decode(itemsize, chunk):
    # Frames that Blosc2 writes for such items by itself name an item size of 1.
    import blosc2
    data = _wide(itemsize, chunk, seed=1)
    blocks = tuple(max(1, c // 2) for c in chunk)
    frame = blosc2.asarray(data, chunks=chunk, blocks=blocks).to_cframe()
    assert frame[47:52] == b"\xd2\x00\x00\x00\x01"
    cd = [1, 0, itemsize, data.nbytes, 5, 1, 0, len(chunk), *chunk]
    out, size, _ = call_filter(ax.blosc2_filter_function, REVERSE, cd, frame)
    assert (out, size) == (data.tobytes(), data.nbytes)
    # Blocks of another item size: refused, not misread.
    out, _, stack = call_filter(ax.blosc2_filter_function, REVERSE, [1, 0, itemsize + 8] + cd[3:], frame)
    assert out is None and messages(stack) == ["Cannot decompress B2ND array into buffer"]


# Shape, chunks (the frame's array in one chunk unless given), blocks and items of B2ND frames
# made by python-blosc2: blocks already in row order, blocks that pad the chunk, blocks cut
# along several dimensions, and frames of several chunks.
LAYOUTS = {
    "rows": ((8, 6), None, (2, 6), "f8"),
    "rows_lead_ones": ((4, 6, 10), None, (1, 3, 10), "i2"),
    "one_block": ((5, 7), None, (5, 7), "f4"),
    "padded_rows": ((8, 6), None, (3, 6), "f8"),
    "padded_cut": ((4, 6, 10), None, (1, 4, 10), "u1"),
    "cut": ((9, 10), None, (4, 4), "i4"),
    "cut_3d": ((5, 6, 7), None, (2, 3, 5), "f8"),
    "wide": ((5, 7), None, (2, 3), "V300"),
    "chunks": ((8, 6), (4, 6), (2, 3), "f8"),
}


@pytest.mark.parametrize("name", list(LAYOUTS))
def test_b2nd_frames_of_any_layout_decode_to_the_chunk(name):
    import blosc2
    shape, chunks, blocks, dtype = LAYOUTS[name]
    if dtype.startswith("V"):
        data = _wide(int(dtype[1:]), shape, seed=3)
    else:
        data = (np.arange(math.prod(shape)) * 7 % 251).astype(dtype).reshape(shape)
    frame = blosc2.asarray(data, chunks=chunks or shape, blocks=blocks).to_cframe()
    cd = [1, 0, data.itemsize, data.nbytes, 5, 1, 0, len(shape), *shape]
    # Twice: the second decode reuses what the first one left for the thread.
    for _ in range(2):
        out, size, stack = call_filter(ax.blosc2_filter_function, REVERSE, cd, frame)
        assert (out, size) == (data.tobytes(), data.nbytes), messages(stack)


def test_error_records_carry_the_filter_identity(h5path):
    with h5file(h5path) as f, closing(make_raw(f, b"d", F8, (4, 4), (4, 4), [(BLOSC2, [])]), h5.H5Dclose) as d:
        write_raw_chunk(d, (0, 0), b"not a frame at all" * 8)
        assert h5.H5Dread(d, F8, 0, 0, H5P_DEFAULT, np.empty(16).ctypes.data) < 0
        records = error_records()
    ours = [r for r in records if r[4] == "src/blosc2_filter.cpp"]
    assert len(ours) == 1 and records[-1] == ours[0]
    assert ours[0][:4] == (ERR_CLS, MAJ_PLINE, MIN_CALLBACK, "blosc2_filter")
    assert ours[0][5] == "Cannot get super-chunk from buffer"


# --- the callbacks called directly --------------------------------------------------------------------
def _frame(data, cd):
    out, size, stack = call_filter(ax.blosc2_filter_function, 0, cd, data.tobytes())
    assert out is not None, stack
    return out


B2ND_CD = [1, 0, 8, 400 * 8, 5, 1, 0, 2, 20, 20]
SQUARE = np.arange(400, dtype="f8").reshape(20, 20)


@pytest.mark.parametrize("flags, cd, message", [
    (0, [1, 0, 8], "Too few filter parameters for B2ND: 3"),
    (REVERSE, [], "Too few filter parameters for B2ND: 0"),
    (0, [1, 0, 8, 3200, 5], "Too few filter parameters for Blosc2 compression: 5"),
    (0, [1, 0, 8, 3200, 5, 1, 0, 1], "Chunk rank 1 (filter value) is too small for B2ND"),
    (REVERSE, [1, 0, 8, 3200, 5, 1, 0, 4294967295], "Chunk rank -1 (filter value) is too small for B2ND"),
    (0, [1, 0, 8, 3200, 5, 1, 0, 9] + [2] * 9, "Chunk rank 9 (filter value) exceeds B2ND build limit 8"),
    (0, [1, 0, 8, 3200, 5, 1, 0, 3, 20, 20], "Too few dimensions for B2ND in filter values (2/3)"),
    (0, [1, 0, 8, 3200, 5, 1, 300], None),  # an unknown code: the compressor message
])
def test_blosc2_parameter_errors(flags, cd, message):
    out, _size, stack = call_filter(ax.blosc2_filter_function, flags, cd, SQUARE.tobytes())
    assert out is None
    msgs = messages(stack)
    assert len(msgs) == 1
    if message is None:
        assert msgs[0].startswith("this Blosc2 library does not have support for the 'unknown' compressor")
    else:
        assert msgs[0] == message
    assert [r[2] for r in stack] == ["blosc2_filter"]


def test_b2nd_decode_without_shape_values(capfd, monkeypatch):
    frame = _frame(SQUARE, B2ND_CD)
    monkeypatch.setenv("BLOSC_TRACE", "")
    out, size, _ = call_filter(ax.blosc2_filter_function, REVERSE, [1, 0, 8, 3200], frame)
    assert (out, size) == (SQUARE.tobytes(), 3200)
    assert trace_lines(capfd.readouterr().err) == [(
        "warning", "Auxiliary Blosc2 filter values contain no chunk rank/shape, some checks on B2ND "
                   "arrays will be disabled")]


# A chunk larger than the frame is refused too: HDF5 would take its tail, which the frame never held.
@pytest.mark.parametrize("bufsize, ok", [(3200, True), (5000, False), (3204, False), (3199, False), (8, False),
                                         (0, False)])
def test_b2nd_decode_reports_only_what_it_wrote(bufsize, ok):
    frame = _frame(SQUARE, B2ND_CD)
    out, size, stack = call_filter(ax.blosc2_filter_function, REVERSE, [1, 0, 8, bufsize, 5, 1], frame)
    if ok:
        assert (out, size) == (SQUARE.tobytes(), bufsize)
    else:
        assert out is None and messages(stack) == ["Cannot decompress B2ND array into buffer"]


@pytest.mark.parametrize("nvalues", [4, 5])
def test_plain_frames_decode_with_four_or_five_values(nvalues):
    data = np.arange(300, dtype="f8")
    frame = _frame(data, [1, 0, 8, 2400, 5, 1])
    out, size, _ = call_filter(ax.blosc2_filter_function, REVERSE, [1, 0, 8, 2400, 5][:nvalues], frame)
    assert (out, size) == (data.tobytes(), 2400)


@pytest.mark.parametrize("position1", [0, 2 ** 31, 2 ** 32 - 1, 4096])
def test_block_size_slot_values_that_mean_choose(position1):
    data = np.arange(3000, dtype="f8")
    frame = _frame(data, [1, position1, 8, 24000, 5, 1])
    out, _, _ = call_filter(ax.blosc2_filter_function, REVERSE, [1, 0, 8, 24000], frame)
    assert out == data.tobytes()
    frame2 = _frame(SQUARE, [1, position1] + B2ND_CD[2:])
    out, _, _ = call_filter(ax.blosc2_filter_function, REVERSE, B2ND_CD, frame2)
    assert out == SQUARE.tobytes()


def test_blosc_unknown_code_in_both_directions():
    packed, _, _ = call_filter(ax.blosc_filter, 0, [2, 2, 8, 3200, 5, 1], SQUARE.tobytes())
    for flags, data in [(0, SQUARE.tobytes()), (REVERSE, packed)]:
        out, _, stack = call_filter(ax.blosc_filter, flags, [2, 2, 8, 3200, 5, 1, 77], data)
        assert out is None
        assert messages(stack) == [f"this Blosc library does not have support for the 'unknown' compressor, "
                                   f"but only for: {','.join(toolbelt.blosc_compressor_list())}"]
        assert [r[2] for r in stack] == ["blosc_filter"]


# A decoded chunk must have the chunk's length (client value 3): HDF5 copies a whole chunk out of
# whatever the filter hands back. 4 bytes more is a Fletcher32 checksum put before the filter.
PLAIN = np.arange(100, dtype="f8")


@pytest.mark.parametrize("fid", [BLOSC, BLOSC2])
# A chunk size of 0 was never filled in (HDF5 runs no set-local step for datasets of
# sequences): there is nothing to compare with, and the chunk decodes as stored.
@pytest.mark.parametrize("stored, chunk_bytes, ok", [
    (100, 800, True), (100, 796, True), (50, 800, False), (101, 800, False), (100, 804, False),
    (100, 0, True), (50, 0, True)])
def test_decoded_length_must_be_the_chunks(fid, stored, chunk_bytes, ok):
    fn = ax.blosc_filter if fid == BLOSC else ax.blosc2_filter_function
    data = PLAIN[:stored] if stored <= 100 else np.arange(stored, dtype="f8")
    packed, _, _ = call_filter(fn, 0, [2, 2, 8, data.nbytes, 5, 1], data.tobytes())
    out, _, stack = call_filter(fn, REVERSE, [2, 2, 8, chunk_bytes, 5, 1], packed)
    if ok:
        assert out == data.tobytes()
    else:
        assert out is None and len(messages(stack)) == 1 and _refusal(fid, chunk_bytes).fullmatch(messages(stack)[0])


def test_blosc_without_a_chunk_size_decodes_as_stored():
    # Three values hold no chunk size to compare with: the buffer's own length stands.
    packed, _, _ = call_filter(ax.blosc_filter, 0, [2, 2, 8, 400, 5, 1], PLAIN[:50].tobytes())
    out, _, _ = call_filter(ax.blosc_filter, REVERSE, [2, 2, 8], packed)
    assert out == PLAIN[:50].tobytes()


@pytest.mark.parametrize("frame_dtype, cd", [
    ("f4", B2ND_CD),                                   # 4-byte items in an 8-byte chunk
    ("f8", [1, 0, 4] + B2ND_CD[3:]),                   # the pipeline's items are 4 bytes
    ("f8", [1, 0, 4, 1600] + B2ND_CD[4:]),             # ... and its chunk half as long
    ("i2", [1, 0, 4, 800, 5, 1]),                      # the length fits, the item size not
])
def test_b2nd_frames_of_other_items_are_refused(frame_dtype, cd):
    import blosc2
    frame = blosc2.asarray(SQUARE.astype(frame_dtype), chunks=(20, 20), blocks=(10, 10)).to_cframe()
    out, _, stack = call_filter(ax.blosc2_filter_function, REVERSE, cd, frame)
    assert out is None and messages(stack) == ["Cannot decompress B2ND array into buffer"]


# --- damaged chunks: the read fails with the filter's record, and nothing crashes --------------------
def _damaged(raw, rng):
    n = len(raw)
    cases = {f"cut{k}": raw[:k] for k in sorted({1, 8, 15, 16, 31, 32, 64, n // 2, n - 1}) if 0 < k < n}
    cases["zeros"] = bytes(n)
    cases["noise"] = rng.integers(0, 256, n, dtype="u1").tobytes()
    cases["header_ff"] = b"\xff" * 32 + raw[32:]
    for k in range(12):
        b = bytearray(raw)
        for pos in rng.integers(0, n, 1 + k % 4):
            b[pos] ^= int(rng.integers(1, 256))
        cases[f"flip{k}"] = bytes(b)
    return cases


DAMAGE_DATA = (np.arange(64 * 48, dtype="f8").reshape(64, 48) // 5)


@pytest.mark.parametrize("complib, chunk, src", [
    ("blosc", (32, 24), "src/blosc_filter.cpp"),
    ("blosc2", (3072,), "src/blosc2_filter.cpp"),   # plain frames
    ("blosc2", (32, 24), "src/blosc2_filter.cpp"),  # B2ND frames
])
def test_damaged_chunks_fail_cleanly(h5path, complib, chunk, src):
    rng = np.random.default_rng(7)
    data = DAMAGE_DATA.reshape(-1) if len(chunk) == 1 else DAMAGE_DATA
    with h5file(h5path) as f:
        d = check(make_carray(f, data, chunk, complib=complib), "make")
        origin = (0,) * len(chunk)
        mask, raw = raw_chunk(d, origin)
        assert mask == 0
        failed = 0
        for kind, bad in _damaged(raw, rng).items():
            write_raw_chunk(d, origin, bad)
            try:
                read(d, "f8", data.shape)
            except OSError as e:
                failed += 1
                assert any(r[0] == src for r in e.stack), (kind, e.stack)
            else:
                # Only damage inside compressed bytes can go unnoticed (no checksum).
                assert kind.startswith("flip"), kind
        h5.H5Dclose(d)
    assert failed >= 12


# --- pipelines that make a chunk shorter before the compressor ---------------------------------------
SCALEOFFSET, NBIT = 6, 5


def _int_type(precision):
    """A 4-byte native integer of `precision` significant bits (N-bit packs only those)."""
    from h5lib import declare, herr_t, hid_t as _hid
    declare(h5, [("H5Tset_precision", herr_t, [_hid, C.c_size_t])])
    t = check(h5.H5Tcopy(NATIVE[np.dtype("i4")]), "H5Tcopy")
    check(h5.H5Tset_precision(t, precision), "H5Tset_precision")
    return t


def _packed_file(path, fid, packer, precision):
    data = (np.arange(200 * 200, dtype="i4") // 1000).reshape(200, 200)
    with h5file(path) as f:
        t = _int_type(precision)
        d = make_raw(f, b"packed", t, data.shape, (100, 100), [packer, (fid, [])])
        with closing(d, h5.H5Dclose):
            check(write(d, data), "write")
        h5.H5Tclose(t)


def _refusal(fid, chunk_bytes=40000):
    what, name = ("Blosc decompression error", "Blosc") if fid == BLOSC else \
        ("Cannot decompress chunk into buffer", "Blosc2")
    return re.compile(f"{what}: the chunk decodes to \\d+ bytes, not {chunk_bytes}; a pipeline with "
                      f"scale-offset or N-bit before {name} is not supported \\(else the chunk is damaged\\)")


ACCESSES = {
    "slice": lambda a: a[:],
    "steps": lambda a: a[::2, ::3],
    "rows": lambda a: a.read(0, 5),
    "points": lambda a: a.read_coordinates([[1, 1], [150, 150]]),
    "selection": lambda a: a.read_selection([(0, 5, 1, 0, "AND")]),
    "write into a chunk": lambda a: a.__setitem__((slice(0, 3), slice(0, 3)), np.zeros((3, 3), "i4")),
}


def _refused(path, monkeypatch, access):
    """The HDF5ExtError of `access` on the packed array, with its HDF5 error stack."""
    from arborix.array import CArray
    from arborix.exceptions import HDF5ExtError
    from arborix.node import File
    monkeypatch.setattr(HDF5ExtError, "DEFAULT_H5_BACKTRACE_POLICY", True)
    with File(str(path), "a") as f, pytest.raises(HDF5ExtError) as e:
        ACCESSES[access](CArray(f.root, "packed"))
    return messages(e.value.h5backtrace)


@pytest.mark.parametrize("fid", [BLOSC, BLOSC2])
@pytest.mark.parametrize("packer, precision", [((SCALEOFFSET, [2, 0]), 32), ((NBIT, []), 12)])
def test_packing_before_blosc_is_refused_as_unsupported(h5path, monkeypatch, fid, packer, precision):
    """HDF5 runs scale-offset or N-bit before the compressor, which then decodes a chunk shorter
    than the dataset's: the read fails, and the failure's account says that this pipeline is not
    supported."""
    _packed_file(h5path, fid, packer, precision)
    assert _refusal(fid).fullmatch(_refused(h5path, monkeypatch, "slice")[-1])


@pytest.mark.parametrize("fid, cname", [(BLOSC, "Blosc"), (BLOSC2, "Blosc2")])
@pytest.mark.parametrize("packer, precision, pname", [((SCALEOFFSET, [2, 0]), 32, "scale-offset"),
                                                      ((NBIT, []), 12, "N-bit")])
@pytest.mark.parametrize("access", list(ACCESSES))
def test_the_message_names_the_unsupported_pipeline(h5path, fid, cname, packer, precision, pname, access):
    """Without any HDF5 error stack attached, the message itself says why the transfer failed."""
    from arborix.array import CArray
    from arborix.exceptions import HDF5ExtError
    from arborix.node import File
    _packed_file(h5path, fid, packer, precision)
    with File(str(h5path), "a") as f, pytest.raises(HDF5ExtError) as e:
        ACCESSES[access](CArray(f.root, "packed"))
    assert str(e.value).endswith(f"(the dataset's pipeline runs {pname} before {cname}, which is not supported)")


@pytest.mark.parametrize("access", list(ACCESSES))
def test_the_refusal_reaches_every_access(h5path, monkeypatch, access):
    """The clean-up after a failed transfer calls HDF5, which clears its error stack: the
    exception still carries the filter's record."""
    _packed_file(h5path, BLOSC2, (SCALEOFFSET, [2, 0]), 32)
    assert _refusal(BLOSC2).fullmatch(_refused(h5path, monkeypatch, access)[-1])


# --- frames made without Blosc2's frame writer --------------------------------------------
def _own_frame(cd, raw):
    """The frame Blosc2's own writer makes: each thread's first frame of a set of values."""
    box = {}
    t = threading.Thread(target=lambda: box.update(out=call_filter(ax.blosc2_filter_function, 0, cd, raw)))
    t.start()
    t.join()
    out, _, stack = box["out"]
    assert out is not None, stack
    return out


def _chunk_variants(shape, dtype, seed):
    """Chunks of one shape that compress very differently: random, smooth, constant, zero
    (which Blosc2 keeps only in a frame's index), zero but for one item."""
    rng = np.random.default_rng(seed)
    size = math.prod(shape) * np.dtype(dtype).itemsize
    as_chunk = lambda b: np.frombuffer(b.astype(np.uint8).tobytes(), dtype).reshape(shape)  # noqa: E731
    smooth = np.arange(size) // 97 % 7
    one = np.zeros(size)
    one[size // 2] = 9
    return [as_chunk(rng.integers(0, 256, size)), as_chunk(smooth), as_chunk(np.full(size, 5)),
            as_chunk(np.zeros(size)), as_chunk(one), as_chunk(smooth[::-1])]


FRAME_SPECS = {
    # name: (chunk shape, dtype, client values after the type size and chunk bytes: level,
    # shuffle, compressor, block size)
    "plain": ((1000,), "f8", (5, 1, 0, 0)),
    "plain_zstd_bits": ((777,), "i4", (7, 2, 5, 0)),
    "plain_level0": ((300,), "u2", (0, 0, 0, 0)),
    "b2nd_rows": ((64, 32), "f8", (5, 1, 0, 0)),
    "b2nd_packed": ((7, 9, 11), "i2", (1, 0, 0, 256)),
    "b2nd_lz4": ((33, 17, 5), "f4", (3, 1, 1, 4096)),
    "b2nd_wide": ((10, 4), "V300", (5, 1, 0, 0)),
}


@pytest.mark.parametrize("name", list(FRAME_SPECS))
def test_frames_are_blosc2s_own(name):
    shape, dtype, (level, shuffle, codec, block) = FRAME_SPECS[name]
    itemsize = np.dtype(dtype).itemsize
    cd = [1, block, itemsize, itemsize * math.prod(shape), level, shuffle, codec]
    if len(shape) > 1:
        cd += [len(shape), *shape]
    chunks = _chunk_variants(shape, dtype, seed=len(name))
    _own_frame(cd, chunks[1].tobytes())  # a thread of its own learns nothing for this one
    call_filter(ax.blosc2_filter_function, 0, cd, chunks[0].tobytes())
    for data in chunks + chunks[::-1]:
        raw = data.tobytes()
        out, _, stack = call_filter(ax.blosc2_filter_function, 0, cd, raw)
        assert out == _own_frame(cd, raw), stack
        assert len(out) != len(raw)
        assert call_filter(ax.blosc2_filter_function, REVERSE, cd, out)[0] == raw


NO_THREAD_PER_CHUNK = """
import os, threading, numpy as np
from arborix.array import CArray, EArray, Filters
from arborix.atom import FloatAtom
from arborix.node import File
from arborix.table import Table

def tasks():
    return len(os.listdir("/proc/self/task"))

rng = np.random.default_rng(0)
rows = np.zeros(4000, dtype=[("a", "<i8"), ("b", "<f8")])
rows["a"] = np.arange(4000)
rows["b"] = rng.normal(size=4000).round(2)
grid = rng.normal(size=(400, 64)).round(2)
with File(PATH, "w") as f:
    # The thread's first frame of each kind: Blosc2's writer, with its threads.
    e = EArray(f.root, "e", FloatAtom(8), (0,), chunkshape=(100,), filters=Filters(5, "blosc2", 1))
    e.append(grid[0, :100])
    c = CArray(f.root, "c", FloatAtom(8), grid.shape, chunkshape=(8, 64), filters=Filters(5, "blosc2", 1))
    c[:8] = grid[:8]
    t = Table(f.root, "t", rows.dtype, filters=Filters(5, "blosc2", 1), chunkshape=100)
    t.append(rows[:100])
    f.flush()
    before = tasks()
    peak, done = [0], threading.Event()
    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], tasks())
    w = threading.Thread(target=watch)
    w.start()
    for i in range(1, 100):
        e.append(grid.reshape(-1)[i * 100:(i + 1) * 100])
    c[8:] = grid[8:]
    t.append(rows[100:])
    f.flush()
    done.set()
    w.join()
print(before, peak[0])
"""


def test_no_thread_starts_per_chunk(tmp_path):
    # Blosc2's frame writer starts and joins threads for every frame; a watcher that lists
    # the process's threads all along sees them. The watcher itself is the one thread more.
    rc, out, err = run(f"PATH = {str(tmp_path / 'w.h5')!r}\n" + NO_THREAD_PER_CHUNK, timeout=300)
    assert rc == 0, err
    before, peak = map(int, out.split())
    assert peak == before + 1
