"""Direct reads of B2ND chunks (H5ARRAYOreadSlice and get_blosc2_slice) against NumPy
indexing of the same data, and against HDF5's own pipeline read.

The files are written by h5py in a subprocess: the pipeline declares filter 32026 with the
client values it stores, and each chunk is a B2ND frame made by python-blosc2 and written
raw, so the frames are independent of our own filter."""
import ctypes
import os
import shutil

import blosc2
import numpy as np
import pytest

import h5lib
from peers import run_peer

lib = h5lib.lib
hid_t, hsize_t = h5lib.hid_t, h5lib.hsize_t

for _name, _res, _args in [
    ("H5Dget_type", hid_t, [hid_t]),
    ("H5Tclose", ctypes.c_int, [hid_t]),
    ("H5Tcopy", hid_t, [hid_t]),
    ("H5Tset_order", ctypes.c_int, [hid_t, ctypes.c_int]),
    ("H5Pset_fapl_core", ctypes.c_int, [hid_t, ctypes.c_size_t, ctypes.c_uint]),
    ("H5Pset_fapl_stdio", ctypes.c_int, [hid_t]),
    ("H5Dget_num_chunks", ctypes.c_int, [hid_t, hid_t, ctypes.POINTER(hsize_t)]),
    ("H5Dget_chunk_info", ctypes.c_int, [hid_t, hid_t, hsize_t, ctypes.POINTER(hsize_t),
                                         ctypes.POINTER(ctypes.c_uint), ctypes.POINTER(hsize_t),
                                         ctypes.POINTER(hsize_t)]),
]:
    _f = getattr(lib, _name)
    _f.restype, _f.argtypes = _res, _args
FILE_ACCESS = hid_t.in_dll(lib, "H5P_CLS_FILE_ACCESS_ID_g").value
H5T_ORDER_BE = 1


def _reader_lib():
    """The module that carries the reader (its functions are exported from it)."""
    import arborix.nodecore as nodecore
    opt = ctypes.CDLL(nodecore.__file__)
    p = ctypes.POINTER(hsize_t)
    opt.H5ARRAYOreadSlice.restype = ctypes.c_int
    opt.H5ARRAYOreadSlice.argtypes = [ctypes.c_char_p, ctypes.c_bool, hid_t, hid_t, p, p, p,
                                      ctypes.c_void_p]
    opt.get_blosc2_slice.restype = ctypes.c_int
    opt.get_blosc2_slice.argtypes = [ctypes.c_char_p, hid_t, hid_t, ctypes.c_int, p, p,
                                     ctypes.c_void_p]
    opt.read_chunk_slice_b2nd.restype = ctypes.c_int
    opt.read_chunk_slice_b2nd.argtypes = [ctypes.c_char_p, hid_t, hid_t, hsize_t, ctypes.c_int,
                                          p, p, p, p, ctypes.c_int64, ctypes.c_void_p]
    return opt


# HDF5's own read of the same chunks runs the Blosc2 filter that toolbelt registers when
# nodecore starts.
opt = _reader_lib()


def _arr(values):
    return (hsize_t * len(values))(*values)


# ---- files ------------------------------------------------------------------------------

def client_values(itemsize, chunks, shape_in_values=None):
    cs = shape_in_values or chunks
    return [1, 0, itemsize, itemsize * int(np.prod(chunks)) % 2**32, 5, 1, 0, len(chunks), *cs]


def b2nd_chunks(data, chunks, blocks, skip=(), cparams=None):
    """{chunk offset: B2ND frame} of every chunk of data, edge chunks padded with zeros."""
    out = {}
    grid = [range(0, n, c) for n, c in zip(data.shape, chunks)]
    for off in np.ndindex(*[len(g) for g in grid]):
        off = tuple(int(i * c) for i, c in zip(off, chunks))
        if off in skip:
            continue
        part = data[tuple(slice(o, o + c) for o, c in zip(off, chunks))]
        full = np.zeros(chunks, dtype=data.dtype)
        full[tuple(slice(0, n) for n in part.shape)] = part
        kw = {"cparams": cparams} if cparams else {}
        out[off] = blosc2.asarray(full, chunks=chunks, blocks=blocks, **kw).to_cframe()
    return out


def write_file(path, datasets, userblock=0):
    run_peer("""
        import h5py, numpy as np
        kw = {"userblock_size": args["userblock"]} if args["userblock"] else {}
        with h5py.File(args["path"], "w", **kw) as f:
            for d in args["datasets"]:
                if d.get("scalar") is not None:
                    f.create_dataset(d["name"], data=d["scalar"])
                    continue
                dtype = d["dtype"]
                if d.get("named"):
                    f[d["name"] + "_type"] = np.dtype(dtype)
                    dtype = f[d["name"] + "_type"]
                ds = f.create_dataset(d["name"], shape=d["shape"], dtype=dtype,
                                      chunks=d["chunks"], compression=32026,
                                      compression_opts=tuple(d["cd"]),
                                      fletcher32=d.get("fletcher32", False),
                                      allow_unknown_filter=True)
                for off, raw in d["raw"].items():
                    ds.id.write_direct_chunk(off, raw)
    """, path=str(path), datasets=datasets, userblock=userblock)


def dataset(name, data, chunks, blocks, skip=(), cparams=None, **extra):
    d = dict(name=name, shape=data.shape, dtype=data.dtype.str if data.dtype.names is None
             else data.dtype.descr, chunks=chunks,
             cd=client_values(data.dtype.itemsize, chunks), raw=b2nd_chunks(data, chunks, blocks,
                                                                             skip, cparams))
    d.update(extra)
    return d


class H5:
    """A file opened in this process, and reads of its datasets through the reader."""

    def __init__(self, path, fapl=h5lib.H5P_DEFAULT, name=None):
        self.path = str(path)
        self.name = (name or self.path).encode()
        self.fid = h5lib._check(lib.H5Fopen(self.path.encode(), h5lib.H5F_ACC_RDONLY, fapl),
                                "H5Fopen")
        self.open = []

    def dset(self, name):
        did = h5lib._check(lib.H5Dopen2(self.fid, name.encode(), 0), "H5Dopen2")
        tid = lib.H5Dget_type(did)
        self.open.append((did, tid))
        return did, tid

    def read(self, name, start, stop, step, dtype, allow=True, mem_type=None):
        did, tid = self.dset(name)
        count = [len(range(a, b, s)) if s else 0 for a, b, s in zip(start, stop, step)]
        out = np.zeros(count, dtype=dtype)
        rc = opt.H5ARRAYOreadSlice(self.name, allow, did, mem_type or tid, _arr(start),
                                   _arr(stop), _arr(step), out.ctypes.data)
        return rc, out

    def direct(self, name, start, stop, dtype, mem_type=None):
        did, tid = self.dset(name)
        out = np.zeros([b - a for a, b in zip(start, stop)], dtype=dtype)
        rc = opt.get_blosc2_slice(self.name, did, mem_type or tid, len(start), _arr(start),
                                  _arr(stop), out.ctypes.data)
        return rc, out

    def chunk_part(self, name, index, chunks, part_start, part_stop, dtype, size=None):
        """read_chunk_slice_b2nd of HDF5's chunk `index`: (code, part, chunk offset)."""
        did, _ = self.dset(name)
        space = lib.H5Dget_space(did)
        try:
            shape = [b - a for a, b in zip(part_start, part_stop)]
            out = np.zeros([max(n, 0) for n in shape], dtype=dtype)
            rank = len(chunks)
            rc = opt.read_chunk_slice_b2nd(self.name, did, space, index, rank, _arr(chunks),
                                           _arr([max(n, 0) for n in shape]), _arr(part_start),
                                           _arr(part_stop), out.nbytes if size is None else size,
                                           out.ctypes.data)
            offset = (hsize_t * rank)()
            mask, addr, nbytes = ctypes.c_uint(), hsize_t(), hsize_t()
            if lib.H5Dget_chunk_info(did, space, index, offset, mask, addr, nbytes) < 0:
                return rc, out, None
            return rc, out, tuple(offset)
        finally:
            lib.H5Sclose(space)

    def nchunks(self, name):
        did, _ = self.dset(name)
        space = lib.H5Dget_space(did)
        n = hsize_t()
        lib.H5Dget_num_chunks(did, space, n)
        lib.H5Sclose(space)
        return n.value

    def close(self):
        for did, tid in self.open:
            lib.H5Tclose(tid)
            lib.H5Dclose(did)
        lib.H5Fclose(self.fid)


@pytest.fixture
def h5open():
    opened = []

    def opener(*a, **k):
        f = H5(*a, **k)
        opened.append(f)
        return f
    yield opener
    for f in opened:
        f.close()


RNG = np.random.default_rng(1234)
DATA2 = RNG.normal(size=(100, 100))
DATA3 = RNG.integers(-1000, 1000, size=(23, 17, 31)).astype("<i4")

def _void(size, shape):
    raw = RNG.integers(0, 256, int(np.prod(shape)) * size, dtype=np.uint8).tobytes()
    return np.frombuffer(raw, dtype=f"V{size}").reshape(shape)


ITEMS = _void(200, (37, 11))
WIDE = _void(300, (37, 11))
SPARSE = RNG.normal(size=(60, 60)).astype("<f4")
SPARSE_SKIP = {(0, 20), (40, 40)}
COUNTS = (np.arange(60 * 60).reshape(60, 60) % 97).astype("<i4")
# Chunks whose blocks are delta-coded against the chunk's first block.
DELTA_CPARAMS = {"codec": blosc2.Codec.LZ4, "clevel": 5, "filters": [blosc2.Filter.DELTA, blosc2.Filter.SHUFFLE]}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("b2nd")
    main = d / "main.h5"
    write_file(main, [
        dataset("d2", DATA2, (30, 30), (8, 8)),
        dataset("d3", DATA3, (8, 5, 10), (4, 5, 4)),
        dataset("items", ITEMS, (10, 4), (5, 2)),
        dataset("wide", WIDE, (10, 4), (5, 2)),
        dataset("sparse", SPARSE, (20, 20), (10, 10), skip=SPARSE_SKIP),
        dataset("delta", COUNTS, (20, 20), (5, 5), cparams=DELTA_CPARAMS),
        # Client values naming another chunk shape: HDF5's filter refuses these chunks,
        # while the direct path (which takes the shape from the dataset) reads them.
        dict(dataset("odd_cd", DATA2, (30, 30), (8, 8)), cd=client_values(8, (30, 30), (31, 31))),
        dataset("fletcher", DATA2, (30, 30), (8, 8), fletcher32=True),
        dict(name="scalar", scalar=3.25),
    ])
    ub = d / "userblock.h5"
    write_file(ub, [dataset("d2", DATA2, (30, 30), (8, 8))], userblock=1024)
    one = d / "rank1.h5"
    run_peer("""
        import h5py, numpy as np
        with h5py.File(args["path"], "w") as f:
            f.create_dataset("d1", data=np.arange(50.0), chunks=(7,))
    """, path=str(one))
    return dict(main=main, userblock=ub, rank1=one)


def _slices(shape, n, rng):
    out = []
    for _ in range(n):
        a = [int(rng.integers(0, s)) for s in shape]
        b = [int(rng.integers(x + 1, s + 1)) for x, s in zip(a, shape)]
        out.append((a, b))
    return out


# ---- the direct path ----------------------------------------------------------------------

@pytest.mark.parametrize("name,data", [("d2", DATA2), ("d3", DATA3), ("items", ITEMS),
                                       ("wide", WIDE)])
def test_direct_matches_numpy(files, h5open, name, data):
    f = h5open(files["main"])
    rng = np.random.default_rng(7)
    cases = _slices(data.shape, 40, rng)
    cases += [([0] * data.ndim, list(data.shape)),                 # whole, edge chunks
              ([s - 1 for s in data.shape], list(data.shape))]     # last element
    for a, b in cases:
        rc, out = f.direct(name, a, b, data.dtype)
        assert rc == 0, (a, b)
        np.testing.assert_array_equal(out, data[tuple(slice(x, y) for x, y in zip(a, b))])
        rc, out = f.read(name, a, b, [1] * data.ndim, data.dtype)
        assert rc == 0
        np.testing.assert_array_equal(out, data[tuple(slice(x, y) for x, y in zip(a, b))])


@pytest.mark.parametrize("file,start,stop", [
    ("main", (25, 25), (65, 40)),       # six chunks of a four-by-four grid
    ("userblock", (10, 50), (95, 99)),  # a file with a user block before HDF5's data
], ids=["six-chunks", "user-block"])
def test_slice_across_chunks(files, h5open, file, start, stop):
    f = h5open(files[file])
    rc, out = f.direct("d2", list(start), list(stop), "<f8")
    assert rc == 0
    np.testing.assert_array_equal(out, DATA2[start[0]:stop[0], start[1]:stop[1]])


def test_empty_slice_reads_nothing(files, h5open):
    f = h5open(files["main"])
    rc, out = f.direct("d2", [100, 3], [100, 50], "<f8")
    assert rc == 0 and out.size == 0


@pytest.mark.parametrize("name,data,chunks", [("d2", DATA2, (30, 30)), ("sparse", SPARSE, (20, 20)),
                                              ("d3", DATA3, (8, 5, 10))])
def test_chunk_part_by_index(files, h5open, name, data, chunks):
    """Each chunk HDF5 lists, by its place in HDF5's chunk index: the unwritten chunks of a
    sparse dataset are not listed, so index and grid position differ there."""
    f = h5open(files["main"])
    lo, hi = [1] * len(chunks), [min(c, 4) for c in chunks]
    n = f.nchunks(name)
    assert n == {"sparse": 9 - len(SPARSE_SKIP)}.get(name, n)
    padded = np.zeros([-(-s // c) * c for s, c in zip(data.shape, chunks)], data.dtype)
    padded[tuple(slice(0, s) for s in data.shape)] = data     # edge chunks hold zeros
    for index in range(n):
        rc, out, off = f.chunk_part(name, index, chunks, lo, hi, data.dtype)
        assert rc == 0
        np.testing.assert_array_equal(
            out, padded[tuple(slice(o + a, o + b) for o, a, b in zip(off, lo, hi))])


@pytest.mark.parametrize("case", ["index", "chunks", "empty", "beyond", "size", "rank1"])
def test_chunk_part_refusals(files, h5open, case):
    f = h5open(files["main"] if case != "rank1" else files["rank1"])
    name, index, chunks, lo, hi, size = "d2", 0, (30, 30), [0, 0], [5, 5], None
    if case == "index":
        index = 16                              # a 4 x 4 grid
    elif case == "chunks":
        chunks = (30, 20)
    elif case == "empty":
        hi = [0, 5]
    elif case == "beyond":
        hi = [31, 5]
    elif case == "size":
        size = 5 * 5 * 8 - 1
    else:
        name, chunks, lo, hi = "d1", (7,), [0], [5]
    assert f.chunk_part(name, index, chunks, lo, hi, "<f8", size)[0] == -1


def test_trace_lines_name_each_refusal(tmp_path, h5open, monkeypatch, capfd):
    """Under BLOSC_TRACE each chunk the direct path cannot use is named once."""
    data = np.arange(3600.0).reshape(60, 60)
    d = dataset("t", data, (30, 30), (10, 10), skip={(30, 30)})
    d["raw"][(0, 0)] = blosc2.asarray(np.zeros((20, 20)), chunks=(20, 20),
                                      blocks=(10, 10)).to_cframe()
    d["raw"][(0, 30)] = blosc2.asarray(np.zeros((30, 30, 1)), chunks=(30, 30, 1),
                                       blocks=(10, 10, 1)).to_cframe()
    d["raw"][(30, 0)] = bytes(200)
    write_file(tmp_path / "trace.h5", [d])
    f = h5open(tmp_path / "trace.h5")
    name = str(tmp_path / "trace.h5")
    monkeypatch.setenv("BLOSC_TRACE", "")
    capfd.readouterr()
    expect = {(0, 0): "B2ND array shape[0] (20) != chunk shape[0] (30)",
              (0, 30): "B2ND array rank (3) != chunk rank (2)",
              (30, 0): f"Cannot open B2ND array in {name}",
              (30, 30): f"Failed getting chunk info of B2ND array in {name}"}
    for (r, c), text in expect.items():
        assert f.direct("t", [r, c], [r + 30, c + 30], "<f8")[0] == -51
        ours = [ln for ln in capfd.readouterr().err.splitlines() if "src/H5ARRAY-opt" in ln]
        assert len(ours) == 1 and ours[0].startswith(f"[error] - {text} (src/H5ARRAY-opt.cpp:")


def test_what_is_kept_ends_with_the_open_dataset(tmp_path):
    """The direct path keeps facts of a dataset between calls: they hold nothing of its file
    open (here a named type, which HDF5 hands out with its file held), and a file written
    anew and opened again is read anew."""
    path = tmp_path / "named.h5"
    for data in (DATA2, np.round(DATA2[::-1] * 1000)):
        write_file(path, [dict(dataset("d2", data, (30, 30), (8, 8)), named=True)])
        f = H5(path)
        try:
            for a, b in [([0, 0], [100, 100]), ([31, 2], [95, 61]), ([0, 0], [100, 100])]:
                rc, out = f.direct("d2", a, b, "<f8")
                assert rc == 0
                np.testing.assert_array_equal(out, data[a[0]:b[0], a[1]:b[1]])
        finally:
            f.close()
        # Still open in HDF5, the file would refuse to open for writing.
        fid = lib.H5Fopen(str(path).encode(), h5lib.H5F_ACC_RDWR, h5lib.H5P_DEFAULT)
        assert fid >= 0
        lib.H5Fclose(fid)


# ---- when the direct path must not serve ------------------------------------------------------

def test_unwritten_chunk_falls_back(files, h5open):
    f = h5open(files["main"])
    rc, _ = f.direct("sparse", [15, 15], [45, 45], "<f4")
    assert rc == -51                       # touches the unwritten chunk at (0, 20)
    rc, out = f.direct("sparse", [20, 0], [40, 40], "<f4")
    assert rc == 0                         # written chunks only
    np.testing.assert_array_equal(out, SPARSE[20:40, :40])


def test_other_pipeline_or_type_refused(files, h5open):
    f = h5open(files["main"])
    assert f.direct("fletcher", [0, 0], [10, 10], "<f8")[0] == -3
    _, tid = f.dset("d2")
    be = lib.H5Tcopy(tid)
    lib.H5Tset_order(be, H5T_ORDER_BE)
    try:
        assert f.direct("d2", [0, 0], [10, 10], "<f8", mem_type=be)[0] == -7
    finally:
        lib.H5Tclose(be)


def test_rank_one_refused(files, h5open):
    f = h5open(files["rank1"])
    assert f.direct("d1", [0], [10], "<f8")[0] == -3
    rc, out = f.read("d1", [3], [40], [1], "<f8")
    assert rc == 0
    np.testing.assert_array_equal(out, np.arange(3.0, 40.0))


@pytest.mark.parametrize("driver", ["core", "stdio"])
def test_other_drivers_refused(files, h5open, driver):
    fapl = lib.H5Pcreate(FILE_ACCESS)
    if driver == "core":
        lib.H5Pset_fapl_core(fapl, 1 << 20, 0)
    else:
        lib.H5Pset_fapl_stdio(fapl)
    try:
        f = h5open(files["main"], fapl=fapl)
    finally:
        lib.H5Pclose(fapl)
    assert f.direct("d2", [0, 0], [10, 10], "<f8")[0] == -6


def test_the_file_hdf5_holds_is_read_whatever_its_name_now_leads_to(files, h5open, tmp_path):
    """The stored bytes come from the file HDF5 has open: another file put in its place under
    its name (here one whose user block shifts every address) changes nothing."""
    path = tmp_path / "moved.h5"
    shutil.copy(files["main"], path)
    f = h5open(path)
    shutil.copy(files["userblock"], tmp_path / "other.h5")
    os.replace(tmp_path / "other.h5", path)
    rc, out = f.direct("d2", [3, 5], [70, 64], "<f8")
    assert rc == 0
    np.testing.assert_array_equal(out, DATA2[3:70, 5:64])


# ---- H5ARRAYOreadSlice ------------------------------------------------------------------

@pytest.mark.parametrize("env,rc", [(None, 0), ("0", 0), ("abc", 0), ("1", -8), ("-3", -8)])
def test_blosc2_filter_switch(files, h5open, monkeypatch, env, rc):
    if env is None:
        monkeypatch.delenv("BLOSC2_FILTER", raising=False)
    else:
        monkeypatch.setenv("BLOSC2_FILTER", env)
    f = h5open(files["main"])
    got, out = f.read("odd_cd", [5, 5], [70, 70], [1, 1], "<f8")
    assert got == rc
    if rc == 0:
        np.testing.assert_array_equal(out, DATA2[5:70, 5:70])


def test_not_allowed_or_steps_use_hdf5(files, h5open):
    f = h5open(files["main"])
    assert f.read("odd_cd", [5, 5], [70, 70], [1, 1], "<f8", allow=False)[0] == -8
    assert f.read("odd_cd", [5, 5], [70, 70], [1, 2], "<f8")[0] == -8


def test_range_checks(files, h5open, capfd):
    f = h5open(files["main"])
    assert f.read("d2", [0, 0], [100, 100], [1, 1], "<f8")[0] == 0
    assert f.read("d2", [0, 0], [101, 100], [1, 1], "<f8")[0] == -4
    assert capfd.readouterr().out == "Asking for a range of rows exceeding the available ones!.\n"
    assert f.read("d2", [0, 0], [10, 10], [1, 0], "<f8")[0] == -6


def test_scalar_dataset(files, h5open):
    f = h5open(files["main"])
    rc, out = f.read("scalar", [], [], [], "<f8")
    assert rc == 0 and out[()] == 3.25


def test_direct_and_pipeline_agree(files, h5open, monkeypatch):
    f = h5open(files["main"])
    rng = np.random.default_rng(11)
    for name, data in [("d2", DATA2), ("d3", DATA3), ("items", ITEMS), ("wide", WIDE),
                       ("sparse", SPARSE)]:
        for a, b in _slices(data.shape, 25, rng):
            steps = [int(rng.integers(1, 4)) for _ in a]
            want = data[tuple(slice(x, y, s) for x, y, s in zip(a, b, steps))]
            if name == "sparse":
                want = want.copy()
                mask = np.zeros(data.shape, bool)
                for r, c in SPARSE_SKIP:
                    mask[r:r + 20, c:c + 20] = True
                want[mask[tuple(slice(x, y, s) for x, y, s in zip(a, b, steps))]] = 0
            for env in ("0", "1"):
                monkeypatch.setenv("BLOSC2_FILTER", env)
                for st in (steps, [1] * len(a)):
                    rc, out = f.read(name, a, b, st, data.dtype)
                    assert rc == 0
                    if st == steps:
                        np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("start, stop", [([0, 0], [60, 60]), ([3, 4], [17, 29]), ([6, 6], [7, 7]),
                                         ([25, 25], [40, 50])])
def test_delta_coded_chunks_read_as_numpy(files, h5open, start, stop):
    f = h5open(files["main"])
    want = COUNTS[start[0]:stop[0], start[1]:stop[1]]
    for allow in (True, False):  # the direct path or its fallback, and HDF5's pipeline
        rc, out = f.read("delta", start, stop, [1, 1], COUNTS.dtype, allow=allow)
        assert rc == 0
        np.testing.assert_array_equal(out, want)
    rc, out = f.direct("delta", start, stop, COUNTS.dtype)
    assert rc < 0 or (out == want).all()


def test_fallbacks_read_right(files, h5open):
    f = h5open(files["main"])
    _, tid = f.dset("d2")
    be = lib.H5Tcopy(tid)
    lib.H5Tset_order(be, H5T_ORDER_BE)
    try:
        rc, out = f.read("d2", [3, 4], [50, 60], [1, 1], ">f8", mem_type=be)
    finally:
        lib.H5Tclose(be)
    assert rc == 0
    np.testing.assert_array_equal(out, DATA2[3:50, 4:60])
    fapl = lib.H5Pcreate(FILE_ACCESS)
    lib.H5Pset_fapl_core(fapl, 1 << 20, 0)
    g = h5open(files["main"], fapl=fapl)
    lib.H5Pclose(fapl)
    rc, out = g.read("d2", [0, 0], [64, 64], [1, 1], "<f8")
    assert rc == 0
    np.testing.assert_array_equal(out, DATA2[:64, :64])


# ---- the filters C-Blosc2 carries ----------------------------------------------------------

F = blosc2.Filter
FLOATS = RNG.normal(size=(50, 45)).round(3)
INTS = (np.arange(50 * 45).reshape(50, 45) * 7919 % 100003).astype("<i4")
# (data, filters, their meta values): Blosc2's own filters and those it registers itself. The
# lossy ones (TRUNC_PREC, INT_TRUNC, NDMEAN) must read as python-blosc2 reads them.
LIBRARY_FILTERS = {
    "bytedelta": (FLOATS, [F.SHUFFLE, F.BYTEDELTA], [0, 0]),
    "trunc_prec": (FLOATS, [F.TRUNC_PREC, F.SHUFFLE], [20, 0]),
    "int_trunc": (INTS, [F.INT_TRUNC, F.SHUFFLE], [24, 0]),
    "delta": (INTS, [F.DELTA, F.SHUFFLE], [0, 0]),
    "shuffle": (FLOATS, [F.SHUFFLE], [0]),
    "bitshuffle": (INTS, [F.BITSHUFFLE], [0]),
    "ndcell": (FLOATS, [F.NDCELL], [4]),
    "ndmean": (FLOATS, [F.NDMEAN], [4]),
}
# Their blocks decode only with the whole chunk (delta coding against its first block) or with
# the array's metadata at hand (NDCELL, NDMEAN): the direct path may refuse them, and the
# reads fall back to HDF5's.
WHOLE_CHUNK_ONLY = {"delta", "ndcell", "ndmean"}


@pytest.fixture(scope="module")
def filtered(tmp_path_factory):
    """A file of one dataset per filter, and what python-blosc2 reads of each chunk."""
    path = tmp_path_factory.mktemp("filtered") / "f.h5"
    sets, want = [], {}
    for name, (data, flts, meta) in LIBRARY_FILTERS.items():
        cp = {"codec": blosc2.Codec.LZ4, "clevel": 5, "filters": flts, "filters_meta": meta}
        d = dataset(name, data, (20, 16), (8, 8), cparams=cp)
        padded = np.zeros((60, 48), data.dtype)
        for (i, j), raw in d["raw"].items():
            padded[i:i + 20, j:j + 16] = blosc2.ndarray_from_cframe(raw)[...]
        want[name] = padded[:data.shape[0], :data.shape[1]]
        assert not np.array_equal(want[name], np.zeros_like(data))
        sets.append(d)
    write_file(path, sets)
    return path, want


@pytest.mark.parametrize("name", list(LIBRARY_FILTERS))
def test_library_filters_read_on_every_path(filtered, h5open, name):
    path, wants = filtered
    want = wants[name]
    f = h5open(path)
    whole = ([0, 0], list(want.shape))
    windows = [whole, ([3, 4], [47, 40]), ([21, 17], [22, 18]), ([0, 30], [50, 45])]
    for a, b in windows:
        box = want[a[0]:b[0], a[1]:b[1]]
        for allow in (True, False):  # the direct path (or its fallback), and HDF5's pipeline
            rc, out = f.read(name, a, b, [1, 1], want.dtype, allow=allow)
            assert rc == 0, (a, b, allow)
            np.testing.assert_array_equal(out, box)
            rc, out = f.read(name, a, b, [2, 3], want.dtype, allow=allow)
            assert rc == 0
            np.testing.assert_array_equal(out, want[a[0]:b[0]:2, a[1]:b[1]:3])
        rc, out = f.direct(name, a, b, want.dtype)
        if name in WHOLE_CHUNK_ONLY:
            assert rc in (0, -51)
        else:
            assert rc == 0, (a, b)
        if rc == 0:
            np.testing.assert_array_equal(out, box)
    padded = np.zeros((60, 48), want.dtype)
    padded[:want.shape[0], :want.shape[1]] = want
    for index in range(f.nchunks(name)):
        rc, out, off = f.chunk_part(name, index, (20, 16), [1, 2], [19, 15], want.dtype)
        assert rc == 0 or (name in WHOLE_CHUNK_ONLY and rc < 0)
        if rc == 0:
            np.testing.assert_array_equal(out, padded[off[0] + 1:off[0] + 19, off[1] + 2:off[1] + 15])


# ---- damaged chunks -------------------------------------------------------------------------

def test_corrupted_chunks_never_crash(tmp_path, h5open):
    """Damaged frames: the direct path refuses or decodes, HDF5's read fails cleanly."""
    data = RNG.normal(size=(40, 40))
    frame = bytearray(blosc2.asarray(data[:20, :20].copy(), chunks=(20, 20),
                                     blocks=(5, 5)).to_cframe())
    rng = np.random.default_rng(3)
    raws = []
    for _ in range(24):
        bad = bytearray(frame)
        for pos in rng.integers(0, len(bad), size=int(rng.integers(1, 8))):
            bad[pos] = int(rng.integers(0, 256))
        raws.append(bytes(bad))
    raws += [frame[:len(frame) // 2], bytes(len(frame)), frame[:10]]
    sets = []
    for i, raw in enumerate(raws):
        d = dataset(f"c{i}", data, (20, 20), (5, 5))
        d["raw"][(0, 0)] = bytes(raw)
        sets.append(d)
    write_file(tmp_path / "bad.h5", sets)
    f = h5open(tmp_path / "bad.h5")
    for i in range(len(raws)):
        rc, out = f.direct(f"c{i}", [0, 0], [40, 40], "<f8")
        assert rc in (0, -51)
        rc, out = f.read(f"c{i}", [2, 2], [30, 30], [1, 1], "<f8")
        assert rc in (0, -8)


# Blosc2 decodes a chunk by what its header names: a plug-in codec or filter is loaded and run
# on the bytes, and a type or block size of 0 is divided by.
UDCODEC = 6  # the codec format of codecs that are not the library's own


def _chunk_header_patch(what, value):
    def patch(chunk):
        if what == "codec":
            chunk[2] = (chunk[2] & 0x1F) | UDCODEC << 5
            chunk[0x16] = value
        elif what == "filter":
            chunk[0x10 + 5] = value
        elif what == "typesize":
            chunk[3] = value
        else:
            chunk[8:12] = value.to_bytes(4, "little")
    return patch


# Filter 37 is the first that this C-Blosc2 neither carries nor registers itself (it registers
# 32 to BLOSC_LAST_REGISTERED_FILTER, 36): Blosc2 would look for it as a plug-in.
@pytest.mark.parametrize("what, value", [("codec", 35), ("codec", 36), ("codec", 160), ("filter", 37),
                                         ("filter", 159), ("filter", 160), ("typesize", 0), ("blocksize", 0)])
def test_chunk_headers_naming_plugins_or_zero_sizes(tmp_path, h5open, what, value):
    data = np.arange(1600.0).reshape(40, 40)
    d = dataset("x", data, (20, 20), (5, 5))
    frame = bytearray(d["raw"][(0, 0)])
    at = int.from_bytes(frame[11:15], "big")  # the data chunk follows the frame's header
    chunk = frame[at:at + 32]
    # The extended header, with a filter pipeline; compressed, so the codec is run.
    assert chunk[2] & 0x7 == 0x5
    _chunk_header_patch(what, value)(chunk)
    frame[at:at + 32] = chunk
    d["raw"][(0, 0)] = bytes(frame)
    write_file(tmp_path / "plug.h5", [d])
    f = h5open(tmp_path / "plug.h5")
    assert f.direct("x", [0, 0], [40, 40], "<f8")[0] == -51
    assert f.read("x", [2, 2], [30, 30], [1, 1], "<f8")[0] == -8   # HDF5's filter refuses it too
    rc, out = f.read("x", [20, 0], [40, 40], [1, 1], "<f8")         # the sound chunks still read
    assert rc == 0
    np.testing.assert_array_equal(out, data[20:, :])
