"""What direct reads cost as the counts grow, in counts of work rather than time (workcount.c):
the entries of HDF5's chunk index walked to find the chunks a read needs, and the bytes read.

HDF5 1.10 finds a chunk's place by its coordinates only by walking its chunk index from the
first entry. A whole read of n chunks that walked to each would walk n^2 / 2 entries, and a
window near the end of a dataset n; the direct reads find what they do not keep through
HDF5's own index lookup instead, so the entries walked must not grow faster than the chunk
count for a whole read, nor at all for a window. A table's single row reads the header of
its chunk's frame, the offsets of its blocks and the block it lies in, not the frame."""
import json

import numpy as np
import pytest

import workcount
from fresh import run
from peers import h5py_raw_chunks, run_peer

PRELUDE = workcount.PRELUDE + r'''
import json, os
import numpy as np
from arborix.array import CArray, Filters
from arborix.atom import FloatAtom
from arborix.node import File
from arborix.table import Filters as TableFilters, Table

WIDTH = 16
DTYPE = np.dtype([("a", "f8"), ("b", "i4"), ("c", "f4"), ("d", "i8")])


def records(n):
    r = np.zeros(n, DTYPE)
    r["a"] = np.sin(np.arange(n) * 0.01)
    r["b"] = np.arange(n) % 1000
    r["c"] = np.arange(n) * 0.5
    r["d"] = np.arange(n)
    return r
'''

# kind: how a dataset of n one-row chunks is made in a file at `path`, opened and read
# (`part` "whole" or "window": the last rows).
SCALE = PRELUDE + r'''
def array(path, n, filters):
    data = np.arange(n * WIDTH, dtype="f8").reshape(n, WIDTH)
    with File(path, "w") as f:
        CArray(f.root, "a", FloatAtom(8), data.shape, chunkshape=(1, WIDTH), filters=filters)[...] = data
    f = File(path, "r")
    return f, CArray(f.root, "a"), data


def table(path, n, _):
    # Only the object that made a table reads its chunks directly.
    data = records(n * 4)
    f = File(path, "w")
    t = Table(f.root, "t", DTYPE, filters=TableFilters(5, "blosc2", 1), chunkshape=4)
    t.append(data)
    return f, t, data


def read(node, data, part):
    n = len(data)
    if part == "whole":
        return node.read() if isinstance(node, Table) else node[...], data
    if isinstance(node, Table):
        return node.read(n - 10, n - 1), data[n - 10:n - 1]
    return node[n - 3:n, 4:12], data[n - 3:n, 4:12]


make = table if KIND == "table" else array
filters = Filters(5, "blosc2", 1) if KIND == "b2nd" else None
walks = {}
for n in SIZES:
    path = os.path.join(os.environ["AX_DIR"], f"{n}.h5")
    f, node, data = make(path, n, filters)
    reset()
    got, want = read(node, data, PART)
    walks[n] = walked()
    assert got.dtype == want.dtype and np.array_equal(got, want), n
    f.close()
print(json.dumps(walks))
'''


@pytest.mark.parametrize("part", ["whole", "window"])
@pytest.mark.parametrize("kind", ["b2nd", "raw", "table"])
def test_chunk_lookups_do_not_grow_with_the_chunk_count(tmp_path, kind, part):
    """A read of every chunk walks at most linearly more entries for four times the chunks, a
    read of the last few no more at all."""
    sizes = [500, 2000]
    rc, out, err = run(f"KIND = {kind!r}\nPART = {part!r}\nSIZES = {sizes!r}\n" + SCALE,
                       env={**workcount.env(), "AX_DIR": str(tmp_path)}, timeout=600)
    assert rc == 0, err[-3000:]
    walks = {int(n): w for n, w in json.loads(out).items()}
    small, big = walks[sizes[0]], walks[sizes[1]]
    if part == "whole":
        assert big <= 4 * small + 64, walks
    else:
        assert big <= small + 64, walks


ROWS = PRELUDE + r'''
path = os.path.join(os.environ["AX_DIR"], "t.h5")
data = records(NROWS)
if PLAIN:  # rows Blosc2 cannot shrink: chunks stored as a plain copy
    data["a"] = np.random.default_rng(0).random(NROWS)
    data["d"] = np.random.default_rng(1).integers(-2**62, 2**62, NROWS)
if ZEROS:  # the second chunk kept only as a mark in its frame's index
    data[NROWS // 2:] = np.zeros(NROWS - NROWS // 2, DTYPE)
f = File(path, "w")
t = Table(f.root, "t", DTYPE, filters=TableFilters(5, "blosc2", 1), chunkshape=NROWS // 2)
t.append(data)
t.read(0, 1)  # the file's metadata read once
bytes_read = {}
for i in ROWS_READ:
    reset()
    got = t.read(i, i + 1)
    bytes_read[i] = read_bytes()
    assert got.tobytes() == data[i:i + 1].tobytes(), i
f.close()
print(json.dumps(bytes_read))
'''


@pytest.mark.parametrize("plain", [False, True], ids=["compressed", "plain copy"])
def test_a_single_table_row_reads_only_its_block(tmp_path, plain):
    """One row of a table read by its maker, from chunks of 100,000 rows: its first and last
    rows, rows on either side of the middle of a chunk, the last row of the first chunk and
    the first of the second. The bytes read stay a small part of the stored frame."""
    nrows = 200_000
    rows_read = [0, 1, 49_999, 50_000, 99_999, 100_000, nrows - 1]
    rc, out, err = run(f"NROWS = {nrows}\nROWS_READ = {rows_read}\nPLAIN = {plain}\nZEROS = False\n" + ROWS,
                       env={**workcount.env(), "AX_DIR": str(tmp_path)}, timeout=300)
    assert rc == 0, err[-3000:]
    bytes_read = json.loads(out)
    frames = [raw for _, raw in h5py_raw_chunks(tmp_path / "t.h5", "t").values()]
    assert len(frames) == 2
    smallest = min(len(raw) for raw in frames)
    assert smallest > 200_000 if plain else smallest > 50_000  # frames worth reading in part
    assert max(bytes_read.values()) < smallest / 8, (bytes_read, [len(r) for r in frames])



def test_rows_of_a_chunk_of_one_repeated_value_read_its_frame_once(tmp_path):
    """Rows of an all-zero chunk, whose frame Blosc2 decodes from its index alone, read by the
    table's maker: the frame is read once, and decoded from the bytes read."""
    nrows = 20_000
    rows_read = [nrows // 2, 3 * nrows // 4, nrows - 1]
    rc, out, err = run(f"NROWS = {nrows}\nROWS_READ = {rows_read}\nPLAIN = False\nZEROS = True\n" + ROWS,
                       env={**workcount.env(), "AX_DIR": str(tmp_path)}, timeout=300)
    assert rc == 0, err[-3000:]
    bytes_read = json.loads(out)
    _, frame = h5py_raw_chunks(tmp_path / "t.h5", "t")[(nrows // 2,)]
    assert len(frame) < 1024  # the chunk is kept in the frame's index
    assert max(bytes_read.values()) < 2 * len(frame), (bytes_read, len(frame))


RAW_CHUNKS = PRELUDE + r'''
walks, lists = {}, {}
for n in SIZES:
    path = os.path.join(os.environ["AX_DIR"], f"{n}.h5")
    data = np.arange(n * WIDTH, dtype="f8").reshape(n, WIDTH)
    with File(path, "w") as f:
        CArray(f.root, "a", FloatAtom(8), data.shape, chunkshape=(1, WIDTH), filters=Filters(5, "blosc2", 1))[...] = data
    f = File(path, MODE)
    a = CArray(f.root, "a")
    a._g_chunk_info(np.array([0, 0], np.uint64))  # the file's metadata read once
    reset()
    frames = [a._g_read_chunk(np.array([i, 0], np.uint64), None) for i in range(n)]
    last, past = (a._g_chunk_info(np.array([i, 0], np.uint64)) for i in (n - 1, n))
    walks[n], lists[n] = walked(), creation_lists()
    assert last[1] is not None and last[2] == len(frames[-1]) and past == (None, None, None), (last, past)
    f.close()
print(json.dumps({"walks": walks, "lists": lists}))
'''


def raw_chunk_reads(tmp_path, mode, sizes):
    """{what: {chunks: count}} of RAW_CHUNKS: the chunk-index entries walked ("walks") and the
    creation property lists copied ("lists") reading that many chunks."""
    code = f"SIZES = {sizes!r}\nMODE = {mode!r}\n" + RAW_CHUNKS
    rc, out, err = run(code, env={**workcount.env(), "AX_DIR": str(tmp_path)}, timeout=600)
    assert rc == 0, err[-3000:]
    return {what: {int(n): c for n, c in counts.items()} for what, counts in json.loads(out).items()}


@pytest.mark.parametrize("mode", ["r", "a"])
def test_chunk_by_chunk_reads_cost_the_chunks_read(tmp_path, mode):
    """Every stored chunk read in turn through _g_read_chunk (which asks _g_chunk_info where
    each lies): the chunk-index entries walked grow at most linearly with the chunks read, not
    with the chunks stored before each one."""
    sizes = [500, 2000]
    walks = raw_chunk_reads(tmp_path, mode, sizes)["walks"]
    assert walks[sizes[1]] <= 4 * walks[sizes[0]] + 64, walks


@pytest.mark.parametrize("mode", ["r", "a"])
def test_chunk_by_chunk_reads_copy_no_creation_properties_per_chunk(tmp_path, mode):
    """The dataset's chunk shape (against which an offset is checked) and its file's user
    block (from which HDF5 1.10 counts a chunk's address) are kept while it is open: a copy of
    a creation property list per chunk cost more than the lookup and the read of a small chunk
    together."""
    sizes = [50, 200]
    lists = raw_chunk_reads(tmp_path, mode, sizes)["lists"]
    assert lists[sizes[1]] <= lists[sizes[0]] <= 4, lists

