"""Values of variable length (rows of a VLArray, strings of an attribute) are stored as heap
ids: a length, the address of a global heap collection and the index of an object in it. They
are read only through ids that name an object of their collection, of the length they ask; a
damaged file raises HDF5ExtError saying so, where HDF5 1.10 hands out zeros or other values,
or ends the process. Bytes that only begin like a collection are no collection: they read as
stored.

Files are made by the package and by h5py (in a peer), damaged here, and read in a fresh
interpreter, which a fault before the check ends."""
import json
import re
import shutil
import struct

import numpy as np
import pytest

import workcount
from fresh import run
from peers import run_peer

from arborix.array import Array, CArray
from arborix.atom import IntAtom, UIntAtom
from arborix.node import File
from arborix.vlarray import VLArray

ROWS = [np.arange(i, i + 3, dtype="i4") for i in range(40)]

H5PY_FILE = """
import h5py, numpy as np
with h5py.File(args["path"], "w") as f:
    f.attrs["names"] = np.array(["alpha%d" % i for i in range(40)], dtype=h5py.string_dtype())
    f.attrs["one"] = "one text of its own"
    rows = np.empty(40, dtype=object)
    for i in range(40):
        rows[i] = np.arange(i, i + 3, dtype="i4")
    f.create_dataset("v", data=rows, dtype=h5py.vlen_dtype("i4"), chunks=(8,), compression="gzip")
"""


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """{source: path} of intact files: VLArray rows the package wrote, and rows and string
    attributes h5py wrote."""
    where = tmp_path_factory.mktemp("heap")
    paths = {"package": str(where / "package.h5"), "h5py": str(where / "h5py.h5")}
    with File(paths["package"], "w") as f:
        v = VLArray(f.root, "v", IntAtom(4))
        for r in ROWS:
            v.append(r)
    run_peer(H5PY_FILE, path=paths["h5py"])
    return paths


# ---- damage ----------------------------------------------------------------------------------

def collections(data):
    """(offset, size) of each global heap collection among the file's bytes."""
    at = data.find(b"GCOL\x01")
    while at >= 0:
        yield at, struct.unpack_from("<Q", data, at + 8)[0]
        at = data.find(b"GCOL\x01", at + 1)


def objects(data, at, size):
    """(offset, index, size) of each object of the collection at `at`, up to its free space."""
    p = at + 16
    while at + size - p >= 16:
        index, _, _, n = struct.unpack_from("<HHIQ", data, p)
        if index == 0:
            return
        yield p, index, n
        p += 16 + (n + 7) // 8 * 8


def damage(path, content, how):
    """Damages the object holding exactly `content`, or its collection, as `how` says."""
    data = bytearray(open(path, "rb").read())
    for at, size in collections(data):
        for p, index, n in objects(data, at, size):
            if bytes(data[p + 16:p + 16 + n]) != content:
                continue
            if how == "object index changed":
                struct.pack_into("<H", data, p, 0x7FFF)  # an index no object has
            elif how == "collection cut to its header":
                struct.pack_into("<Q", data, at + 8, 16)
            elif how == "object grown past its collection":
                struct.pack_into("<Q", data, p + 8, size)
            else:  # free space that takes no room, which HDF5's walk never leaves
                struct.pack_into("<HHIQ", data, p, 0, 0, 0, 0)
            open(path, "wb").write(data)
            return
    raise AssertionError(f"no heap object holds {content!r}")


NO_OBJECT = (r"\(the file is damaged: variable-length value \d+ of the read names object \d+ of the global heap "
             r"collection at address \d+, which holds none\)")
TORN = r"\(a global heap collection of the file is damaged: the file was not written whole\)"
DAMAGES = {
    "object index changed": NO_OBJECT,
    "collection cut to its header": NO_OBJECT,
    "object grown past its collection": TORN,
    "free space of no size": TORN,
}

# What is read (`f` the file, open for writing for a replaced row), and the object damaged:
# row 18's, or the attribute's (one of its strings).
READS = {
    "row alone": ("VLArray(f.root, 'v')[18].tolist()", ROWS[18].tobytes()),
    "whole read": ("[r.tolist() for r in VLArray(f.root, 'v').read()]", ROWS[18].tobytes()),
    "row size": ("VLArray(f.root, 'v').get_row_size(18)", ROWS[18].tobytes()),
    "row replaced": ("VLArray(f.root, 'v').__setitem__(18, np.arange(5, dtype='i4'))", ROWS[18].tobytes()),
    "string attribute": ("f.root._v_attrs['one']", b"one text of its own"),
    "strings attribute": ("f.root._v_attrs['names'].tolist()", b"alpha18"),
}

CASES = [("package", r) for r in ("row alone", "whole read", "row size", "row replaced")] + \
        [("h5py", r) for r in ("row alone", "whole read", "string attribute", "strings attribute")]

READ = """
import json
import numpy as np
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.vlarray import VLArray
try:
    with File(PATH, "a" if WRITES else "r") as f:
        got = eval(READ)
    print(json.dumps(["read", repr(got)]))
except HDF5ExtError as e:
    print(json.dumps(["refused", str(e)]))
"""


@pytest.mark.parametrize("how", list(DAMAGES))
@pytest.mark.parametrize("source,read", CASES)
def test_a_damaged_heap_id_or_collection_is_refused(made, tmp_path, source, read, how):
    """The read raises HDF5ExtError saying the file is damaged: it never hands out zeros or
    another row's values, and never ends the process."""
    path = str(tmp_path / "d.h5")
    shutil.copy(made[source], path)
    code, content = READS[read]
    damage(path, content, how)
    rc, out, err = run(f"PATH = {path!r}\nREAD = {code!r}\nWRITES = {read == 'row replaced'}\n" + READ, timeout=60)
    assert rc == 0, err[-2000:]
    outcome, said = json.loads(out.strip().splitlines()[-1])
    assert outcome == "refused", said
    assert re.search(DAMAGES[how], said), said


INTACT = {
    "row alone": ROWS[18].tolist(),
    "whole read": [r.tolist() for r in ROWS],
    "row size": ROWS[18].nbytes,
    "string attribute": "one text of its own",
    "strings attribute": ["alpha%d" % i for i in range(40)],
}


@pytest.mark.parametrize("source,read", [c for c in CASES if c[1] in INTACT])
def test_intact_values_read_as_stored(made, source, read):
    with File(made[source], "r") as f:
        assert eval(READS[read][0]) == INTACT[read]


# ---- what only looks like a collection --------------------------------------------------------

def looks_like_a_collection():
    """64 bytes that begin as a collection of 64 bytes does, whose one object does not fit."""
    raw = bytearray(64)
    raw[:8] = b"GCOL\x01\0\0\0"
    struct.pack_into("<Q", raw, 8, 64)
    struct.pack_into("<HHIQ", raw, 16, 1, 0, 0, 1000)
    return np.frombuffer(bytes(raw), np.uint8)


@pytest.mark.parametrize("layout", ["contiguous", "chunked"])
def test_data_that_begins_like_a_collection_reads_as_stored(h5path, layout):
    data = looks_like_a_collection()
    with File(str(h5path), "w") as f:
        if layout == "contiguous":
            Array(f.root, "a", data)
        else:
            CArray(f.root, "a", UIntAtom(1), (64,), chunkshape=(64,))[...] = data
    with File(str(h5path), "r") as f:
        got = (Array if layout == "contiguous" else CArray)(f.root, "a")[...]
    assert got.tobytes() == data.tobytes()


# ---- rows HDF5 holds newer than the file -----------------------------------------------------

def id_of(data, content):
    """(offset, bytes) of the stored heap id naming the object that holds exactly `content`
    (of 4-byte items)."""
    for at, size in collections(data):
        for p, index, n in objects(data, at, size):
            if bytes(data[p + 16:p + 16 + n]) == content:
                stored = struct.pack("<IQI", len(content) // 4, at, index)
                found = data.find(stored)
                assert found >= 0 and data.find(stored, found + 1) < 0
                return found, stored
    raise AssertionError(f"no heap object holds {content!r}")


GIVEN_BACK = """
import json
import numpy as np
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.vlarray import VLArray
with File(PATH, "a") as f:
    v = VLArray(f.root, "v")
    v[3] = np.arange(5, dtype="i4")
    try:
        got = eval(READ)
        print(json.dumps(["read", repr(got)]))
    except HDF5ExtError as e:
        print(json.dumps(["refused", str(e)]))
"""


@pytest.mark.parametrize("read", ["v[7].tolist()", "[r.tolist() for r in v.read(4, 10)]", "v.get_row_size(7)"])
def test_an_object_given_back_is_not_read_through_another_id(made, tmp_path, read):
    """Row 7 of a damaged file names row 3's object. Row 3 replaced gives that object back in
    HDF5's cache, while the file still holds it: row 7 is refused, never read as zeros."""
    path = str(tmp_path / "d.h5")
    shutil.copy(made["package"], path)
    data = bytearray(open(path, "rb").read())
    at, _ = id_of(data, ROWS[7].tobytes())
    data[at:at + 16] = id_of(data, ROWS[3].tobytes())[1]
    open(path, "wb").write(data)
    rc, out, err = run(f"PATH = {path!r}\nREAD = {read!r}\n" + GIVEN_BACK, timeout=60)
    assert rc == 0, err[-2000:]
    outcome, said = json.loads(out.strip().splitlines()[-1])
    assert outcome == "refused", said
    assert re.search(NO_OBJECT, said), said


OVER_STALE = """
import json, struct
import numpy as np
from arborix.exceptions import HDF5ExtError
from arborix.node import File
from arborix.vlarray import VLArray
from arborix.atom import IntAtom
out = {}
with File(PATH, "w") as f:
    v = VLArray(f.root, "v", IntAtom(4))
    for i in range(10):
        v.append(np.arange(i, i + 3, dtype="i4"))
    raw = bytearray(v._g_read_chunk(np.array([0], np.uint64), None).tobytes())
    _, addr, index = struct.unpack_from("<IQI", raw, 2 * 16)  # row 2's object
    # Past the extent, where row 10 will go: an id naming that object, or none.
    struct.pack_into("<IQI", raw, 10 * 16, 3, addr, index + INDEX_MOVED)
    v._g_write_chunk(np.array([0], np.uint64), np.frombuffer(bytes(raw), np.uint8).copy(), 0)
    for what, step in [("append", "v.append(np.arange(50, 53, dtype='i4'))"), ("row 2", "v[2].tolist()"),
                       ("rows", "[r.tolist() for r in v.read()]")]:
        try:
            out[what] = ["done", repr(eval(step))]
        except HDF5ExtError as e:
            out[what] = ["refused", str(e)]
print(json.dumps(out))
"""


@pytest.mark.parametrize("index_moved", [0, 30000])
def test_an_append_over_stale_bytes_gives_back_only_what_they_name(tmp_path, index_moved):
    """HDF5 gives back the object that the id a chunk holds at a new row names (bytes a chunk
    written raw left past the extent). An id naming another row's object is given back, and
    that row is refused from then on, never read as other bytes; an id naming no object
    refuses the append, and the rows stay as they were."""
    rc, out, err = run(f"PATH = {str(tmp_path / 's.h5')!r}\nINDEX_MOVED = {index_moved}\n" + OVER_STALE, timeout=60)
    assert rc == 0, err[-2000:]
    got = json.loads(out.strip().splitlines()[-1])
    rows = [list(range(i, i + 3)) for i in range(10)]
    if index_moved == 0:
        assert got["append"][0] == "done"
        assert got["row 2"][0] == "refused" and re.search(NO_OBJECT, got["row 2"][1]), got
        assert got["rows"][0] == "refused" and re.search(NO_OBJECT, got["rows"][1]), got
    else:
        assert got["append"][0] == "refused" and re.search(NO_OBJECT, got["append"][1]), got
        assert got["row 2"] == ["done", repr(rows[2])]
        assert got["rows"] == ["done", repr(rows)]


def test_a_read_writes_nothing(h5path):
    """Rows appended and replaced, still only in HDF5's cache, read back without the read
    writing anything to the file."""
    with File(str(h5path), "w") as f:
        v = VLArray(f.root, "v", IntAtom(4))
        for r in ROWS[:5]:
            v.append(r)
        f.flush()
        for r in ROWS[5:]:
            v.append(r)
        v[2] = np.arange(9, dtype="i4")
        before = h5path.read_bytes()
        want = [r.tolist() for r in ROWS]
        want[2] = list(range(9))
        assert [r.tolist() for r in v.read()] == want
        assert [v[i].tolist() for i in (2, 3, 39)] == [want[2], want[3], want[39]]
        assert v.get_row_size(39) == ROWS[39].nbytes
        assert h5path.read_bytes() == before

def test_rows_read_back_as_they_are_written(h5file):
    """Rows appended or replaced read back at once, while the collections that hold them are
    still only in HDF5's cache, and after a flush."""
    v = VLArray(h5file.root, "v", IntAtom(4))
    for i, r in enumerate(ROWS):
        v.append(r)
        assert v[i].tolist() == r.tolist()
    v[18] = np.arange(7, dtype="i4")
    assert v[18].tolist() == list(range(7))
    want = [r.tolist() for r in ROWS]
    want[18] = list(range(7))
    assert [r.tolist() for r in v.read()] == want
    h5file.flush()
    assert [r.tolist() for r in v.read()] == want


# ---- cost ------------------------------------------------------------------------------------

COST = workcount.PRELUDE + """
import json, os
import numpy as np
from arborix.atom import IntAtom
from arborix.node import File
from arborix.vlarray import VLArray
path = os.environ["AX_PATH"]
with File(path, "w") as f:
    v = VLArray(f.root, "v", IntAtom(4))
    # Short rows share collections; each long row takes one of its own, between them.
    for i in range(N):
        v.append(np.arange(3 if i % 2 else 1100, dtype="i4"))
with File(path, "r") as f:
    v = VLArray(f.root, "v")
    v.read(0, 1)
    reset()
    rows = v.read()
    print(json.dumps([read_bytes(), os.path.getsize(path)]))
"""


def test_a_whole_read_reads_each_collection_once(tmp_path):
    """However the rows alternate between collections, a whole read reads about what the file
    holds twice (HDF5's read and the check's), never a collection once a row."""
    rc, out, err = run(f"N = 2000\n" + COST, env={**workcount.env(), "AX_PATH": str(tmp_path / "c.h5")},
                       timeout=300)
    assert rc == 0, err[-2000:]
    read, size = json.loads(out)
    assert read <= 3 * size, (read, size)
