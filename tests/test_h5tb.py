"""The table helpers driven through ctypes on tables made here: creation and its filter
pipeline, appends, reads and writes by range and by coordinates, removal of rows, and the
direct Blosc2 chunk paths (frames checked with python-blosc2, files read back by h5py in a
subprocess)."""
import contextlib
import ctypes as C
import os
import pathlib

import blosc2
import numpy as np
import pytest

import arborix.toolbelt  # noqa: F401  (registers the compression filters)
import h5lib
from h5lib import H5P_DEFAULT, check, dims, h5file, hid_t, hsize_t, lib as h5
from peers import h5py_raw_chunks, run_peer

_PROBE = pathlib.Path(__file__).with_name("_h5tb_probe.so")
if not _PROBE.exists():
    pytest.skip("the table helper library is not built", allow_module_level=True)
tb = C.CDLL(str(_PROBE))


class ChunkOp(C.Structure):
    _fields_ = [("typesize", C.c_int32), ("chunkshape", hsize_t), ("addrs", C.c_void_p)]


P, vp, hb = C.POINTER, C.c_void_p, C.c_bool
h5lib.declare(tb, [
    ("H5TBOmake_table", hid_t, [hid_t, C.c_char_p, C.c_char_p, hid_t, hsize_t, hsize_t, hsize_t, vp,
                                C.c_int, C.c_char_p, C.c_int, C.c_int, hb, hb, vp]),
    ("H5TBOappend_records", C.c_int, [hb, hid_t, hid_t, hsize_t, hsize_t, vp]),
    ("H5TBOread_records", C.c_int, [C.c_char_p, hb, hid_t, hid_t, hsize_t, hsize_t, ChunkOp, vp]),
    ("H5TBOwrite_records", C.c_int, [hb, hid_t, hid_t, hsize_t, hsize_t, hsize_t, vp]),
    ("H5TBOread_elements", C.c_int, [hid_t, hid_t, hsize_t, P(hsize_t), vp]),
    ("H5TBOwrite_elements", C.c_int, [hid_t, hid_t, hsize_t, P(hsize_t), vp]),
    ("H5TBOdelete_records", C.c_int, [C.c_char_p, hb, hid_t, hid_t, hsize_t, C.c_size_t, ChunkOp,
                                      hsize_t, hsize_t, hsize_t]),
    ("read_records_blosc2", C.c_int, [C.c_char_p, hid_t, hid_t, hsize_t, hsize_t, ChunkOp, vp]),
    ("write_records_blosc2", C.c_int, [hid_t, hid_t, hsize_t, hsize_t, vp]),
    ("insert_chunk_blosc2", C.c_int, [hid_t, hsize_t, hsize_t, vp]),
    ("clean_chunk_addrs", C.c_int, [P(ChunkOp)]),
])
h5lib.declare(h5, [("H5Dset_extent", C.c_int, [hid_t, P(hsize_t)]),
                   ("H5Pget_filter_by_id2", C.c_int, [hid_t, C.c_uint, P(C.c_uint), P(C.c_size_t),
                                                      P(C.c_uint), C.c_size_t, C.c_char_p, P(C.c_uint)])])

DT = np.dtype([("i", "<i4"), ("x", "<f8")])  # packed: 12 bytes
CHUNK = 10


def compound():
    t = check(h5.H5Tcreate(6, DT.itemsize), "H5Tcreate")  # H5T_COMPOUND
    h5.H5Tinsert(t, b"i", 0, h5lib.predefined("H5T_STD_I32LE"))
    h5.H5Tinsert(t, b"x", 4, h5lib.predefined("H5T_IEEE_F64LE"))
    return t


def rows(n, first=0):
    a = np.empty(n, DT)
    a["i"] = np.arange(first, first + n)
    a["x"] = a["i"] * 0.5
    return a


def nrows(d):
    space = h5.H5Dget_space(d)
    n = dims([0])
    h5.H5Sget_simple_extent_dims(space, n, None)
    h5.H5Sclose(space)
    return n[0]


class Table:
    """One table dataset in an open file, with its compound type."""

    def __init__(self, f, path, complib=b"blosc2", level=5, nrows=0, data=None, flag=True,
                 shuffle=1, fletcher=0, blocksize=0, fill=None, name=b"t", chunk=CHUNK):
        self.f, self.path, self.type = f, str(path).encode(), compound()
        buf = data.ctypes.data if data is not None else None
        fillp = fill.ctypes.data if fill is not None else None
        self.id = tb.H5TBOmake_table(f, name, b"2.7", self.type, nrows, chunk, blocksize, fillp,
                                     level, complib, shuffle, fletcher, False, flag, buf)
        self.op = ChunkOp(DT.itemsize, chunk, None)

    def read(self, start, n, flag=True):
        out = np.zeros(n, DT)
        rc = tb.H5TBOread_records(self.path, flag, self.id, self.type, start, n, self.op, out.ctypes.data)
        return rc, out

    def close(self):
        h5.H5Dclose(self.id)
        h5.H5Tclose(self.type)
        self.id = -1

    def finish(self):
        """Closes the dataset and the file, so that a peer may open it; returns the path."""
        self.close()
        h5.H5Fclose(self.f)
        self.f = -1
        return self.path.decode()


@pytest.fixture
def table(tmp_path):
    made = []

    def make(**kw):
        f = check(h5.H5Fcreate(str(tmp_path / f"t{len(made)}.h5").encode(), 2, H5P_DEFAULT, H5P_DEFAULT), "f")
        t = Table(f, tmp_path / f"t{len(made)}.h5", **kw)
        made.append((f, t))
        return t

    yield make
    for _, t in made:
        if t.id >= 0:
            t.close()
        if t.f >= 0:
            h5.H5Fclose(t.f)


def filters(d):
    """[(filter id, client values)] of a dataset's pipeline, in order."""
    dcpl = h5.H5Dget_create_plist(d)
    out = []
    for i in range(h5.H5Pget_nfilters(dcpl)):
        flags, n, cd = C.c_uint(), C.c_size_t(8), (C.c_uint * 8)()
        fid = h5.H5Pget_filter2(dcpl, i, C.byref(flags), C.byref(n), cd, 0, None, None)
        out.append((fid, list(cd[:n.value])))
    h5.H5Pclose(dcpl)
    return out


@pytest.mark.parametrize("complib, level, shuffle, fletcher, ids", [
    (b"zlib", 3, 1, 0, [2, 1]),            # HDF5 shuffle, deflate
    (b"zlib", 0, 1, 1, [3]),               # level 0: no compressor, no shuffle, checksum only
    (b"gzip", 0, 0, 0, []),                # any name is fine without compression
    (b"blosc", 5, 1, 0, [32001]),          # Blosc shuffles itself
    (b"blosc:lz4", 5, 1, 1, [32001, 3]),   # Fletcher32 always last
    (b"blosc2", 5, 1, 0, [32026]),
    (b"blosc2:zstd", 5, 2, 0, [32026]),
    (b"lzo", 1, 0, 0, [305]),
    (b"bzip2", 1, 1, 0, [2, 307]),
])
def test_pipeline(table, complib, level, shuffle, fletcher, ids):
    t = table(complib=complib, level=level, shuffle=shuffle, fletcher=fletcher)
    assert t.id >= 0
    got = filters(t.id)
    assert [fid for fid, _ in got] == ids
    for fid, cd in got:
        if fid in (32001, 32026):
            # level and shuffle travel in values 4 and 5, the codec (if named) in 6
            assert cd[4:6] == [level, shuffle]
            assert len(cd) == (7 if b":" in complib else 6)
        if fid in (305, 307):
            assert cd == [level, 27, 0]  # level, the object version times ten, kind


def test_codec_codes(table):
    assert filters(table(complib=b"blosc2:zstd").id)[0][1][6] == blosc2.Codec.ZSTD.value
    assert filters(table(complib=b"blosc:lz4").id)[0][1][6] == 1


def test_blosc2_block_size(table):
    explicit = table(complib=b"blosc2", blocksize=(1 << 32) + 4096)
    assert filters(explicit.id)[0][1][1] == 4096  # its low 32 bits
    computed = filters(table(complib=b"blosc2").id)[0][1][1]
    assert computed > 0


@pytest.mark.parametrize("complib", [b"gzip", b"blosc2:nope", b"blosc:nope", b"blosc2:"])
def test_unknown_library_creates_nothing(table, capfd, complib):
    t = table(complib=complib, level=3)
    assert t.id == -1
    assert h5.H5Lexists(t.f, b"t", H5P_DEFAULT) == 0
    assert capfd.readouterr() == ("", "")


def test_fill_record(table):
    fill = rows(1, first=-7)
    t = table(complib=b"zlib", level=0, nrows=3, fill=fill)
    assert (t.read(0, 3)[1] == np.repeat(fill, 3)).all()


def test_created_data_read_by_h5py(table):
    data = rows(25)
    t = table(complib=b"zlib", level=1, nrows=25, data=data, flag=False)
    path = t.finish()
    got = run_peer("""
        import h5py
        with h5py.File(args["p"], "r") as f:
            d = f["t"]
            result = (d.dtype.descr, d.maxshape, d.chunks, d[...].tobytes())
    """, p=path)
    assert got[1:3] == ((None,), (CHUNK,))
    assert got[3] == data.tobytes()


def decode_frame(raw):
    s = blosc2.schunk_from_cframe(raw, copy=True)
    assert s.nchunks == 1 and s.typesize == DT.itemsize
    return np.frombuffer(s.decompress_chunk(0), DT)


def test_created_blosc2_chunks_are_frames(table):
    data = rows(25)
    t = table(nrows=25, data=data)
    assert (t.read(0, 25)[1] == data).all()
    chunks = h5py_raw_chunks(t.finish(), "t")
    assert sorted(chunks) == [(0,), (10,), (20,)]
    for (off,), (mask, raw) in chunks.items():
        assert mask == 0
        part = decode_frame(raw)
        n = min(CHUNK, 25 - off)
        assert (part[:n] == data[off:off + n]).all()


@pytest.mark.parametrize("start, n", [(0, 10), (7, 10), (3, 24), (20, 5), (0, 35), (34, 1), (5, 0)])
def test_direct_read_matches(table, start, n):
    data = rows(35)
    t = table(nrows=35, data=data)
    # the frames written directly and those the filter wrote read alike both ways
    rc, direct = t.read(start, n)
    assert rc == 0 and (direct == data[start:start + n]).all()
    out = np.zeros(n, DT)
    space = h5.H5Dget_space(t.id)
    assert tb.read_records_blosc2(t.path, t.id, space, start, n, t.op, out.ctypes.data) == 0
    h5.H5Sclose(space)
    assert (out == data[start:start + n]).all()
    assert (t.read(start, n, flag=False)[1] == direct).all()


def test_direct_read_of_chunks_kept_only_in_the_frame_index(table):
    # Blosc2 stores a chunk of all-zero records only as a mark in the frame's index: such a
    # frame holds no chunk bytes after its header, and must still read as its records.
    data = rows(30)
    data[10:20] = np.zeros(10, DT)
    t = table(nrows=30, data=data)
    for start, n in ((0, 30), (10, 10), (13, 4), (8, 14)):
        out = np.ones(n, DT)
        space = h5.H5Dget_space(t.id)
        assert tb.read_records_blosc2(t.path, t.id, space, start, n, t.op, out.ctypes.data) == 0
        h5.H5Sclose(space)
        assert (out == data[start:start + n]).all()
    raw = h5py_raw_chunks(t.finish(), "t")[(10,)][1]
    assert int.from_bytes(raw[39:47], "big") == 0  # the frame stores no chunk bytes


def test_direct_read_refuses_what_it_cannot_serve(table, capfd):
    t = table(nrows=12, data=rows(12))
    space = h5.H5Dget_space(t.id)
    out = np.zeros(20, DT)
    os.environ["BLOSC_TRACE"] = ""
    try:
        # past the end, and a chunk shape other than the dataset's
        assert tb.read_records_blosc2(t.path, t.id, space, 5, 10, t.op, out.ctypes.data) == -1
        bad = ChunkOp(DT.itemsize, 4, None)
        assert tb.read_records_blosc2(t.path, t.id, space, 0, 4, bad, out.ctypes.data) == -1
    finally:
        del os.environ["BLOSC_TRACE"]
    h5.H5Sclose(space)
    assert tb.H5TBOread_records(t.path, True, t.id, t.type, 5, 10, t.op, out.ctypes.data) == -1
    z = table(complib=b"zlib", nrows=12, data=rows(12))
    space = h5.H5Dget_space(z.id)
    assert tb.read_records_blosc2(z.path, z.id, space, 0, 4, z.op, out.ctypes.data) == -1
    h5.H5Sclose(space)
    assert capfd.readouterr().err == ""  # without BLOSC_TRACE nothing is said


# Direct reads decode the stored chunks where they lie in a mapping of the file, kept while
# the dataset is open, which is only sound where the file holds the bytes HDF5 reads: chunks
# of 10000 records (120 KB) of tables in files of several layouts.
LONG = 10_000
h5lib.declare(h5, [("H5Pset_userblock", C.c_int, [hid_t, hsize_t]),
                   ("H5Pset_fapl_core", C.c_int, [hid_t, C.c_size_t, C.c_uint]),
                   ("H5Pset_fapl_stdio", C.c_int, [hid_t]), ("H5Fflush", C.c_int, [hid_t, C.c_int])])


def long_table(tmp_path, layout):
    fcpl = check(h5.H5Pcreate(h5lib.predefined("H5P_CLS_FILE_CREATE_ID")), "fcpl")
    fapl = check(h5.H5Pcreate(h5lib.predefined("H5P_CLS_FILE_ACCESS_ID")), "fapl")
    if layout == "userblock":
        h5.H5Pset_userblock(fcpl, 1024)
    elif layout == "core":  # held in memory, written to the file only when it is flushed
        h5.H5Pset_fapl_core(fapl, 1 << 20, 1)
    elif layout == "stdio":  # written through the C library's own buffers
        h5.H5Pset_fapl_stdio(fapl)
    path = tmp_path / f"{layout}.h5"
    f = check(h5.H5Fcreate(str(path).encode(), 2, fcpl, fapl), "H5Fcreate")
    h5.H5Pclose(fcpl)
    h5.H5Pclose(fapl)
    return Table(f, path, chunk=LONG)


def direct_read(t, start, n, path=None):
    out = np.zeros(n, DT)
    space = h5.H5Dget_space(t.id)
    rc = tb.read_records_blosc2(path or t.path, t.id, space, start, n, t.op, out.ctypes.data)
    h5.H5Sclose(space)
    assert rc == 0, (start, n)
    return out


SPANS = [(0, None), (LONG - 7, 3 * LONG + 130), (LONG // 2, 3 * LONG), (3 * LONG + 3, 10)]


@pytest.mark.parametrize("layout", ["sec2", "userblock", "core", "stdio", "other-name"])
def test_direct_reads_of_a_table_being_written(tmp_path, layout):
    t = long_table(tmp_path, "sec2" if layout == "other-name" else layout)
    # Named as another file: no mapping is taken, the chunks come through HDF5.
    path = str(tmp_path / "other.h5").encode() if layout == "other-name" else None
    if path:
        h5.H5Fclose(check(h5.H5Fcreate(path, 2, H5P_DEFAULT, H5P_DEFAULT), "H5Fcreate"))
    try:
        data = rows(3 * LONG + 123)
        # Whole chunks stored as frames, the last part chunk left in HDF5's chunk cache.
        assert tb.H5TBOappend_records(True, t.id, t.type, 0, len(data), data.ctypes.data) == 0
        for start, n in [(0, len(data)), (LONG - 7, 2 * LONG + 130)]:
            assert direct_read(t, start, n, path).tobytes() == data[start:start + n].tobytes()
        # The file grows past what was mapped, and rows rewritten through HDF5 (the chunk is
        # stored anew, elsewhere) read as they are now, also where the file on disk still
        # holds them as they were.
        check(h5.H5Fflush(t.f, 0), "H5Fflush")
        more = rows(LONG, first=len(data))
        assert tb.H5TBOappend_records(True, t.id, t.type, len(data), LONG, more.ctypes.data) == 0
        data = np.concatenate([data, more])
        new = rows(50, first=-1000)
        assert tb.H5TBOwrite_records(False, t.id, t.type, LONG + 5, 50, 1, new.ctypes.data) == 0
        data[LONG + 5:LONG + 55] = new
        for start, n in SPANS:
            n = n or len(data)
            assert direct_read(t, start, n, path).tobytes() == data[start:start + n].tobytes()
    finally:
        t.close()
        h5.H5Fclose(t.f)


@pytest.mark.parametrize("layout", ["sec2", "userblock"])
def test_direct_reads_of_a_table_opened_for_reading(tmp_path, layout):
    # Where nothing can change the table, where its chunks lie is kept after the first reads.
    t = long_table(tmp_path, layout)
    data = rows(4 * LONG + 123)
    assert tb.H5TBOappend_records(True, t.id, t.type, 0, len(data), data.ctypes.data) == 0
    path = t.finish()
    with h5lib.h5file(path) as f, h5lib.dataset(f, "t") as d:
        reader = Table.__new__(Table)
        reader.id, reader.path, reader.op = d, path.encode(), ChunkOp(DT.itemsize, LONG, None)
        for _ in range(2):
            for start, n in SPANS:
                n = n or len(data)
                assert direct_read(reader, start, n).tobytes() == data[start:start + n].tobytes()


FILTER_BLOCK = 48  # the filter cuts each 120-byte chunk into such blocks; Blosc2 alone would not


def direct_chunks(t):
    """Offsets of the chunks written by the direct writer rather than by the filter."""
    chunks = h5py_raw_chunks(t.finish(), "t")
    out = []
    for (off,), (_, raw) in chunks.items():
        s = blosc2.schunk_from_cframe(raw, copy=True)
        if blosc2.get_cbuffer_sizes(s.get_chunk(0))[2] != FILTER_BLOCK:
            out.append(off)
    return sorted(out)


@pytest.mark.parametrize("env, direct", [(None, True), ("0", True), ("", True), ("1", False), ("-1", False)])
def test_switch(table, monkeypatch, env, direct):
    if env is None:
        monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    else:
        monkeypatch.setenv("BLOSC2_FILTER", env)
    t = table(blocksize=FILTER_BLOCK)
    data = rows(10)
    assert tb.H5TBOappend_records(True, t.id, t.type, 0, 10, data.ctypes.data) == 0
    assert (t.read(0, 10, flag=False)[1] == data).all()
    assert direct_chunks(t) == ([0] if direct else [])


@pytest.mark.parametrize("complib", [b"blosc2", b"blosc2:lz4", b"blosc2:zstd", b"blosc2:zlib", b"blosc2:lz4hc"])
@pytest.mark.parametrize("shuffle", [0, 1, 2])
def test_direct_read_of_every_run_across_blocks(table, complib, shuffle):
    # Chunks of several blocks (48, 48 and 24 bytes): a run may begin inside a block and be
    # as long as a block it meets.
    data = rows(30)
    t = table(complib=complib, shuffle=shuffle, blocksize=FILTER_BLOCK, nrows=30, data=data, flag=False)
    wrong = []
    for start in range(30):
        for n in range(1, 31 - start):
            rc, out = t.read(start, n)
            if rc != 0 or out.tobytes() != data[start:start + n].tobytes():
                wrong.append((start, n))
    assert wrong == []


# Chunks of 6000 records (72 KB), in blocks of 400 records when the filter writes them: large
# enough that a read takes only the frame's header, the offsets of its blocks and the blocks
# its rows meet. The last chunk is partial.
BIG, BIG_BLOCK, BIG_ROWS = 6000, 400, 3 * 6000 - 17


def big_rows(content):
    rng = np.random.default_rng(7)
    data = rows(BIG_ROWS)
    if content == "random":  # compressible in part: blocks at offsets
        data["i"] = rng.integers(0, 1000, BIG_ROWS)
        data["x"] = rng.random(BIG_ROWS)
    elif content == "plain copy":  # nothing to gain: Blosc2 stores the chunk as it is
        data = np.frombuffer(rng.bytes(BIG_ROWS * DT.itemsize), DT).copy()
    elif content == "zeros":  # the middle chunk kept only as a mark in its frame's index
        data["x"] = rng.random(BIG_ROWS)
        data[BIG:2 * BIG] = np.zeros(BIG, DT)
    return data


BIG_SPANS = [(0, 1), (BIG_ROWS - 1, 1), (BIG_BLOCK - 1, 1), (BIG_BLOCK, 1), (BIG_BLOCK - 1, 2),
             (BIG_BLOCK, BIG_BLOCK), (3 * BIG_BLOCK - 5, 2 * BIG_BLOCK + 10), (BIG - 1, 2), (BIG - 3, BIG + 6),
             (BIG, BIG), (2 * BIG - 1, 1), (123, 4567), (2 * BIG + 5, BIG - 30), (0, BIG_ROWS)]


@pytest.mark.parametrize("content", ["random", "plain copy", "zeros"])
@pytest.mark.parametrize("writer", ["direct", "filter"])
def test_direct_read_of_rows_by_their_blocks(table, content, writer):
    """Rows at block boundaries, first and last rows, rows across two and three chunks, of
    chunks compressed, stored as a plain copy or as a special value: as NumPy has them, and
    as python-blosc2 decodes the stored frames."""
    data = big_rows(content)
    t = table(chunk=BIG, blocksize=BIG_BLOCK * DT.itemsize, nrows=BIG_ROWS, data=data, flag=writer == "direct")
    ours = []
    for start, n in BIG_SPANS:
        out = np.zeros(n, DT)
        space = h5.H5Dget_space(t.id)
        rc = tb.read_records_blosc2(t.path, t.id, space, start, n, t.op, out.ctypes.data)
        h5.H5Sclose(space)
        assert rc == 0 and out.tobytes() == data[start:start + n].tobytes(), (start, n)
        ours.append(out.tobytes())
    peer = run_peer("""
        import blosc2, h5py
        with h5py.File(args["path"], "r") as f:
            d = f["t"]
            frames = [d.id.read_direct_chunk((k * args["big"],))[1] for k in range(3)]
        chunks = [blosc2.schunk_from_cframe(bytes(raw), copy=True) for raw in frames]
        size, rows, got = args["size"], args["rows"], []
        for start, n in args["spans"]:
            part = b""
            for k, s in enumerate(chunks):
                lo, hi = max(start, k * args["big"]), min(start + n, (k + 1) * args["big"], rows)
                if lo < hi:
                    part += s.get_slice(lo - k * args["big"], hi - k * args["big"])
            got.append(part)
        # whether each stored chunk is a plain copy (its header's flags), or kept only in the index
        kinds = [("index" if int.from_bytes(raw[39:47], "big") == 0 else
                  "copy" if raw[int.from_bytes(raw[11:15], "big") + 2] & 2 else "blocks") for raw in frames]
        result = got, kinds
    """, path=t.finish(), big=BIG, size=DT.itemsize, rows=BIG_ROWS, spans=BIG_SPANS)
    assert peer[0] == ours
    assert peer[1][1] == {"random": "blocks", "plain copy": "copy", "zeros": "index"}[content]


@pytest.mark.parametrize("start, n, framed", [
    (0, 10, [0]), (3, 5, []), (0, 25, [0, 10]), (5, 20, [10]), (10, 0, [])])
def test_write_records_blosc2(table, start, n, framed):
    t = table(blocksize=FILTER_BLOCK)
    h5.H5Dset_extent(t.id, dims([30]))
    data = rows(n, first=100)
    assert tb.write_records_blosc2(t.id, t.type, start, n, data.ctypes.data) == 0
    assert (t.read(start, n, flag=False)[1] == data).all()
    assert (t.read(start, n, flag=True)[1] == data).all()
    assert direct_chunks(t) == framed


@pytest.mark.parametrize("flag", [True, False])
def test_whole_chunk_written_over_one_stored_unfiltered(table, flag):
    # HDF5 keeps the mask of the chunk it looked up last, and a direct write leaves the old one
    # there: the rows read next in the session must still be those of the frame written.
    t = table(blocksize=FILTER_BLOCK)
    h5.H5Dset_extent(t.id, dims([30]))
    stored = rows(CHUNK, first=10)
    check(h5.H5Dwrite_chunk(t.id, H5P_DEFAULT, 1, dims([CHUNK]), stored.nbytes, stored.ctypes.data), "raw")
    assert (t.read(0, CHUNK, flag=flag)[1] == np.zeros(CHUNK, DT)).all()  # another chunk looked up
    data = rows(CHUNK, first=100)
    assert tb.write_records_blosc2(t.id, t.type, CHUNK, CHUNK, data.ctypes.data) == 0
    assert (t.read(CHUNK, CHUNK, flag=flag)[1] == data).all()
    assert direct_chunks(t) == [CHUNK]


def test_write_records_blosc2_refuses(table):
    z = table(complib=b"zlib")
    h5.H5Dset_extent(z.id, dims([10]))
    data = rows(10)
    assert tb.write_records_blosc2(z.id, z.type, 0, 10, data.ctypes.data) == -1
    b = table()
    h5.H5Dset_extent(b.id, dims([30]))
    assert tb.insert_chunk_blosc2(b.id, 5, CHUNK, data.ctypes.data) == -1   # misaligned
    assert tb.insert_chunk_blosc2(b.id, 0, 5, data.ctypes.data) == -1       # wrong length
    # rows past the end: refused, and no chunk is stored out there
    assert tb.write_records_blosc2(b.id, b.type, 30, 10, rows(10).ctypes.data) == -1
    assert tb.H5TBOwrite_records(True, b.id, b.type, 30, 10, 1, rows(10).ctypes.data) == -1
    other = compound_be()
    assert tb.write_records_blosc2(b.id, other, 0, 10, data.ctypes.data) == -1  # a conversion
    h5.H5Tclose(other)


def compound_be():
    t = h5.H5Tcreate(6, DT.itemsize)
    h5.H5Tinsert(t, b"i", 0, h5lib.predefined("H5T_STD_I32BE"))
    h5.H5Tinsert(t, b"x", 4, h5lib.predefined("H5T_IEEE_F64BE"))
    return t


def test_append_and_write(table):
    t = table(complib=b"zlib", level=1)
    assert tb.H5TBOappend_records(False, t.id, t.type, 0, 0, None) == 0
    assert nrows(t.id) == 0
    a = rows(7)
    assert tb.H5TBOappend_records(False, t.id, t.type, 0, 7, a.ctypes.data) == 0
    b = rows(3, first=50)
    assert tb.H5TBOappend_records(False, t.id, t.type, 7, 3, b.ctypes.data) == 0
    assert nrows(t.id) == 10
    w = rows(3, first=-3)
    assert tb.H5TBOwrite_records(False, t.id, t.type, 1, 3, 3, w.ctypes.data) == 0
    expect = np.concatenate([a, b])
    expect[[1, 4, 7]] = w
    assert (t.read(0, 10)[1] == expect).all()
    # the last row touched would be 10: refused, nothing written
    assert tb.H5TBOwrite_records(False, t.id, t.type, 4, 3, 3, rows(3, 900).ctypes.data) == -1
    assert tb.H5TBOwrite_records(False, t.id, t.type, 1, 2, 0, w.ctypes.data) == -1
    assert (t.read(0, 10)[1] == expect).all()


def test_elements(table):
    t = table(complib=b"zlib", level=1, nrows=10, data=rows(10))
    coords = (hsize_t * 3)(9, 2, 5)
    out = np.zeros(3, DT)
    assert tb.H5TBOread_elements(t.id, t.type, 3, coords, out.ctypes.data) == 0
    assert (out["i"] == [9, 2, 5]).all()
    new = rows(3, first=70)
    assert tb.H5TBOwrite_elements(t.id, t.type, 3, coords, new.ctypes.data) == 0
    assert list(t.read(0, 10)[1]["i"]) == [0, 1, 71, 3, 4, 72, 6, 7, 8, 70]
    # a row past the end is refused both ways, and nothing is written
    bad = (hsize_t * 2)(1, 10)
    assert tb.H5TBOread_elements(t.id, t.type, 2, bad, out.ctypes.data) == -1
    assert tb.H5TBOwrite_elements(t.id, t.type, 2, bad, new.ctypes.data) == -1
    assert t.read(1, 1)[1]["i"] == 1


@pytest.mark.parametrize("complib, flag", [(b"zlib", False), (b"blosc2", True)])
@pytest.mark.parametrize("start, n, block", [(3, 5, 4), (0, 23, 4), (18, 5, 4), (2, 3, 8), (0, 0, 1)])
def test_delete(table, complib, flag, start, n, block):
    data = rows(23)
    t = table(complib=complib, nrows=23, data=data, flag=flag)
    rc = tb.H5TBOdelete_records(t.path, flag, t.id, t.type, 23, DT.itemsize, t.op, start, n, block)
    assert rc == 0
    assert nrows(t.id) == 23 - n
    expect = np.concatenate([data[:start], data[start + n:]])
    assert (t.read(0, 23 - n, flag=False)[1] == expect).all()


def test_delete_refuses_bad_arguments(table):
    t = table(complib=b"zlib", nrows=5, data=rows(5), flag=False)
    for start, n, block in [(3, 5, 4), (6, 0, 4), (0, 1, 0)]:
        assert tb.H5TBOdelete_records(t.path, False, t.id, t.type, 5, DT.itemsize, t.op,
                                      start, n, block) == -1
    assert nrows(t.id) == 5


def test_clean_chunk_addrs():
    op = ChunkOp(12, 10, None)
    assert tb.clean_chunk_addrs(C.byref(op)) == 0
    assert op.addrs is None


# ---- chunks that do not match the table ---------------------------------------------------------
# Frames made by python-blosc2 and written raw by h5py: shorter or longer than a chunk of
# records, every read of them fails, directly and through HDF5's pipeline.

TABLE_CD = (1, 0, DT.itemsize, DT.itemsize * 10, 5, 1, 0)   # ten records per chunk
RECORDS = rows(30)


def plain_frame(raw, typesize, chunksize=None):
    sc = blosc2.SChunk(chunksize=chunksize or len(raw), cparams={"typesize": typesize})
    sc.append_data(raw)
    return sc.to_cframe()


def short_chunk_frame(raw):
    """A frame whose super-chunk declares whole chunks but whose one chunk is shorter."""
    return plain_frame(raw, DT.itemsize, DT.itemsize * 10)


ODD_TABLE_CHUNKS = {
    "half-frame": plain_frame(RECORDS[:5].tobytes(), DT.itemsize),
    "short-chunk": short_chunk_frame(RECORDS[:5].tobytes()),
    "long-frame": plain_frame(RECORDS[:11].tobytes(), DT.itemsize),
}


# Sound frames as other Blosc2 writers make them: small blocks, other filters.
F = blosc2.Filter
FOREIGN_CPARAMS = {
    "lz4-shuffle": dict(codec=blosc2.Codec.LZ4, filters=[F.SHUFFLE], blocksize=48),
    "zstd-bitshuffle": dict(codec=blosc2.Codec.ZSTD, filters=[F.BITSHUFFLE], blocksize=48),
    "zlib-unfiltered": dict(codec=blosc2.Codec.ZLIB, filters=[], blocksize=48),
    "lz4-delta": dict(codec=blosc2.Codec.LZ4, filters=[F.DELTA, F.SHUFFLE], blocksize=24),
    "zstd-delta": dict(codec=blosc2.Codec.ZSTD, filters=[F.DELTA], blocksize=48),
}


def foreign_frame(raw, cparams):
    sc = blosc2.SChunk(chunksize=len(raw), cparams=dict(cparams, typesize=DT.itemsize, clevel=5, nthreads=1))
    sc.append_data(raw)
    return sc.to_cframe()


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    path = tmp_path_factory.mktemp("odd") / "tables.h5"
    sound = {(r,): plain_frame(RECORDS[r:r + 10].tobytes(), DT.itemsize) for r in (0, 10, 20)}
    chunks = {"sound": sound}
    for name, frame in ODD_TABLE_CHUNKS.items():
        chunks[name] = {**sound, (0,): frame}
    for name, cparams in FOREIGN_CPARAMS.items():
        chunks[name] = {(r,): foreign_frame(RECORDS[r:r + 10].tobytes(), cparams) for r in (0, 10, 20)}
    run_peer("""
        import h5py, numpy as np
        dt = np.dtype(args["dtype"])
        with h5py.File(args["path"], "w") as f:
            for name, raw in args["chunks"].items():
                d = f.create_dataset(name, shape=(30,), maxshape=(None,), dtype=dt, chunks=(10,),
                                     compression=32026, compression_opts=args["cd"], allow_unknown_filter=True)
                for off, frame in raw.items():
                    d.id.write_direct_chunk(off, frame)
    """, path=str(path), chunks=chunks, cd=TABLE_CD, dtype=DT.descr)
    return str(path)


class TableReader:
    def __init__(self, path, name):
        self.h5 = h5lib.lib
        self.path = path.encode()
        self.stack = contextlib.ExitStack()
        self.f = self.stack.enter_context(h5lib.h5file(path))
        self.d = self.stack.enter_context(h5lib.dataset(self.f, name))
        self.type = compound()
        self.op = ChunkOp(DT.itemsize, 10, None)

    def read(self, start, n, direct):
        out = np.zeros(n, DT)
        rc = tb.H5TBOread_records(self.path, direct, self.d, self.type, start, n, self.op, out.ctypes.data)
        return rc, out

    def direct(self, start, n):
        out = np.zeros(n, DT)
        space = self.h5.H5Dget_space(self.d)
        rc = tb.read_records_blosc2(self.path, self.d, space, start, n, self.op, out.ctypes.data)
        self.h5.H5Sclose(space)
        return rc

    def close(self):
        self.h5.H5Tclose(self.type)
        self.stack.close()


@pytest.fixture
def table_reader(tables):
    opened = []

    def open_(name):
        opened.append(TableReader(tables, name))
        return opened[-1]
    yield open_
    for t in opened:
        t.close()


@pytest.mark.parametrize("direct", [True, False])
def test_sound_table_chunks_read(table_reader, direct):
    t = table_reader("sound")
    for start, n in [(0, 30), (3, 4), (8, 15)]:
        rc, out = t.read(start, n, direct)
        assert rc == 0 and out.tobytes() == RECORDS[start:start + n].tobytes()
    assert t.direct(0, 30) == 0 and t.direct(2, 3) == 0


@pytest.mark.parametrize("name", list(FOREIGN_CPARAMS))
@pytest.mark.parametrize("direct", [True, False])
def test_foreign_table_chunks_read_as_stored(table_reader, name, direct):
    t = table_reader(name)
    wrong = []
    for start in range(30):
        for n in range(1, 31 - start):
            rc, out = t.read(start, n, direct)
            if rc != 0 or out.tobytes() != RECORDS[start:start + n].tobytes():
                wrong.append((start, n))
    assert wrong == []


@pytest.mark.parametrize("name", list(ODD_TABLE_CHUNKS))
@pytest.mark.parametrize("direct", [True, False])
def test_mismatched_table_chunk_fails_every_read(table_reader, name, direct):
    h5lib.silence_errors()
    t = table_reader(name)
    for start, n in [(0, 10), (2, 3), (0, 30), (8, 4)]:
        rc, _ = t.read(start, n, direct)
        assert rc < 0, (start, n)
        assert t.direct(start, n) < 0, (start, n)
    rc, out = t.read(10, 20, direct)   # the sound chunks still read
    assert rc == 0 and out.tobytes() == RECORDS[10:].tobytes()
