"""What a close on a full disk leaves: a file never cut shorter than the end its superblock
names, one bound on what the process keeps of failed writes, and "could not be written"
said only when the file, opened again, lacks something that was asked.

The disk is made full by the preload library of tests/failwrite.py (a byte budget, its
ftruncate let through as on a real full disk, or made to fail); each case runs in a fresh
interpreter, and the files are read again through h5py in another process."""
import errno

import pytest

from peers import run_peer
from test_lost_data import child as lost_data_child

# What a close may say when it lost data.
LOSS = ("could not be written", "data may be lost")


def child(code, **args):
    """The JSON the child printed last, the child having run `code` after test_lost_data's
    prelude (`attempt`, `arm`, ...) and `content(path)`, the bytes of a file; it must end
    cleanly."""
    rc, out, err = lost_data_child("""
def content(path):
    with open(path, "rb") as f:
        return f.read()
""" + code, **args)
    assert rc == 0, err
    return out


def peer(files):
    """{path: what h5py reads of it, or the text of its error}: the names under the root,
    and the length of node `n` when there is one."""
    return run_peer("""
        import h5py
        result = {}
        for path in args["files"]:
            try:
                with h5py.File(path, "r") as f:
                    result[path] = [sorted(f), len(f["n"]) if "n" in f else None]
            except Exception as e:
                result[path] = str(e)
    """, files=files)


# Space freed at the file's end: what builds the file (then flushed) and names the node `n`
# that frees it, what frees the space, and what h5py reads before and after the freeing.
FREEING = {
    "group removal": ("n = f.root.create_group('big')\n"
                      "CArray(n, 'c', IntAtom(4), (250000,), chunkshape=(25000,))[...] = 1",
                      "f.root.remove_child('big')",
                      [["big"], None], [[], None]),
    "table truncation": ("n = Table(f.root, 'n', DT, chunkshape=4096)\n"
                         "n.append(np.zeros(60000, DT))",
                         "n._g_truncate(10)",
                         [["n"], 60000], [["n"], 10]),
    "earray truncation": ("n = EArray(f.root, 'n', IntAtom(4), (0,), chunkshape=(4096,))\n"
                          "n.append(np.arange(250000, dtype='i4'))",
                          "n._g_truncate(10)",
                          [["n"], 250000], [["n"], 10]),
}


def freeing_code(freeing):
    """Defines make(f), which builds the file and returns the node, and free(f, n)."""
    make, free, _, _ = FREEING[freeing]
    return ("def make(f):\n" + "".join(f"    {line}\n" for line in make.splitlines()) + "    return n\n"
            + f"def free(f, n):\n    {free}\n")


# Budgets of the close: none of it reaches the disk, or some of its first writes do.
BUDGETS = [0, 100, 400, 1000, 2500, 6000]


@pytest.mark.parametrize("flushed", [True, False], ids=["flushed", "unflushed"])
@pytest.mark.parametrize("freeing", list(FREEING))
def test_a_close_on_a_full_disk_never_cuts_the_file_short_of_its_superblock(tmp_path, freeing, flushed):
    """Space freed at the file's end, then a close on a disk that fills within it (the
    shrinking ftruncate goes through, as on a real full disk). A file flushed before opens as
    flushed, and its close loses nothing; a close of which nothing reached the disk leaves
    the file byte for byte as it was; no close leaves a file h5py finds truncated."""
    _, _, before, after = FREEING[freeing]
    base = str(tmp_path / "f")
    runs = child(freeing_code(freeing) + """
runs = []
for budget in budgets:
    path = "%s%d.h5" % (base, budget)
    f = File(path, "w")
    n = make(f)
    f.flush()
    free(f, n)
    if flushed:
        f.flush()
    was = content(path)
    arm(path, budget=budget)
    said = attempt(f.close)
    disarm()
    runs.append([path, budget, said, content(path) == was, os.path.getsize(path)])
print(json.dumps(runs))
""", base=base, budgets=BUDGETS, flushed=flushed)
    seen = peer([path for path, *_ in runs])
    for path, budget, said, unchanged, size in runs:
        assert "truncated file" not in str(seen[path]), (budget, said, seen[path])
        if flushed:
            assert said == "ok" and seen[path] == after, (budget, said, seen[path])
        if budget == 0:
            assert unchanged, (budget, said, size)
            if not flushed:
                assert any(m in said for m in LOSS) and seen[path] == before, (said, seen[path])


@pytest.mark.parametrize("made", [False, True], ids=["", "group made"])
@pytest.mark.parametrize("error", ["EIO", "ENOSPC"])
@pytest.mark.parametrize("freeing", list(FREEING))
def test_a_close_whose_only_failure_is_the_shrink_loses_nothing(tmp_path, freeing, error, made):
    """Every write of the close goes through, but every ftruncate fails: the one that would
    shrink the file, and, with a group made after the freeing (its metadata, held back to
    the end of the flush, lies past the file's end until then), the one that would lengthen
    the file to that end, which the writes then reach. The close says nothing, and the file,
    only longer than it needs to be, reads as asked."""
    names, length = FREEING[freeing][3]
    path = str(tmp_path / "f.h5")
    said = child(freeing_code(freeing) + """
f = File(path, "w")
n = make(f)
f.flush()
free(f, n)
if made:
    f.root.create_group("new")._v_attrs["x"] = np.arange(500)
arm(path, truncate=truncate)
said = attempt(f.close)
print(json.dumps([said, disarm()]))
""", path=path, truncate=getattr(errno, error), made=made)
    assert said[0] == "ok" and said[1] > 0, said  # the shrink failed (each time asked), and only it
    assert peer([path])[path] == [sorted(names + ["new"] * made), length]


# Attributes of a group deleted (and, with `both`, one of the dataset beside it), then a close
# on a disk that fills at each budget. What the asked file holds: the group's and the
# dataset's attributes of `want`, and the dataset's values.
ATTRIBUTES = """
def build(path, both):
    f = File(path, "w")
    g = f.root.create_group("g")
    for i in range(6):
        g._v_attrs["a%d" % i] = np.arange(10 + i * 3)
    c = CArray(f.root, "c", IntAtom(4), (1000,))
    c[...] = np.arange(1000)
    if both:
        c._v_attrs["x"] = np.arange(40)
        c._v_attrs["y"] = np.arange(9)
    f.flush()
    for i in range(0, 6, 2):
        del g._v_attrs["a%d" % i]
    if both:
        del c._v_attrs["x"]
    return f
"""

ATTRIBUTES_PEER = """
import h5py
result = {}
for path in args["files"]:
    try:
        with h5py.File(path, "r") as f:
            # The package's own attributes (CLASS, TITLE, ...) are in capitals.
            result[path] = [{k: v.tolist() for k, v in f[n].attrs.items() if k.islower()} for n in "gc"]
            result[path].append(f["c"][...].tolist())
    except Exception as e:
        result[path] = str(e)
"""


@pytest.mark.parametrize("both", [False, True], ids=["group", "group and dataset"])
def test_a_close_says_its_data_could_not_be_written_only_when_the_file_lacks_some(tmp_path, both):
    """Whatever byte the disk fills at during the close, a close that raises left a file that
    lacks something asked (or does not open), and one that returns left the file as asked.
    Bytes a close drops where no reader looks (the freed space in an object header) are not
    said lost, nor is what a dataset closed with the file could not write when the file's
    close then writes it, or finds it held."""
    base = str(tmp_path / "a")
    budgets = list(range(0, 4000, 100))
    runs = child(ATTRIBUTES + """
runs = []
for budget in budgets:
    path = "%s%d.h5" % (base, budget)
    f = build(path, both)
    arm(path, budget=budget)
    said = attempt(f.close)
    runs.append([path, said, disarm()])
print(json.dumps(runs))
""", base=base, budgets=budgets, both=both)
    dataset = {"y": list(range(9))} if both else {}
    want = [{f"a{i}": list(range(10 + i * 3)) for i in (1, 3, 5)}, dataset, list(range(1000))]
    seen = run_peer(ATTRIBUTES_PEER, files=[path for path, *_ in runs])
    for path, said, failed in runs:
        if said == "ok":
            assert seen[path] == want, (path, said)
        else:
            assert any(m in said for m in LOSS), (path, said)
            assert seen[path] != want, (path, said)
    # Closes whose writes failed and that lost nothing: the case this guards.
    assert any(failed and said == "ok" for _, said, failed in runs), runs


def test_what_failed_writes_keep_is_bounded_for_the_process(tmp_path):
    """Four files on one full disk, each given a write of 1 MiB the disk refuses, under a
    bound of 3.5 MiB for the process: the first three are kept, and once there is room their
    flushes store them; the fourth would pass the bound, is reported, and the file says its
    data may be lost at its flush and its close."""
    folder = tmp_path / "disk"
    folder.mkdir()
    out = child("""
import ctypes
driver = next(line.split()[-1] for line in open("/proc/self/maps") if "libaxdriver" in line)
bound = ctypes.CDLL(driver).ax_set_kept_bound
bound.restype, bound.argtypes = ctypes.c_size_t, [ctypes.c_size_t]
files = []
for i in range(4):
    f = File(os.path.join(folder, "f%d.h5" % i), "w", CHUNK_CACHE_SIZE=4096)
    CArray(f.root, "c", IntAtom(4), (262144,), chunkshape=(262144,))[...] = 0
    f.flush()
    files.append(f)
bound(int(3.5 * (1 << 20)))
arm(folder + "/", budget=0)
wrote = [attempt(lambda: CArray(f.root, "c").__setitem__(slice(None), i + 1)) for i, f in enumerate(files)]
disarm()
flushed = [attempt(f.flush) for f in files]
closed = [attempt(f.close) for f in files]
print(json.dumps([wrote, flushed, closed]))
""", folder=str(folder))
    wrote, flushed, closed = out
    assert all(w != "ok" for w in wrote), wrote  # each write failed, and said so
    assert flushed[:3] == ["ok"] * 3 and closed[:3] == ["ok"] * 3, out
    assert "data may be lost" in flushed[3] and "data may be lost" in closed[3], out
    values = run_peer("""
        import h5py
        result = []
        for i in range(4):
            with h5py.File(args["folder"] + "/f%d.h5" % i, "r") as f:
                result.append(sorted(set(f["c"][...].tolist())))
    """, folder=str(folder))
    assert values[:3] == [[1], [2], [3]], values


@pytest.mark.parametrize("freeing", list(FREEING))
def test_a_close_of_a_split_file_of_which_nothing_reached_the_disk_leaves_both_files_as_they_were(tmp_path,
                                                                                                   freeing):
    """The split driver keeps raw data and metadata in files of their own. Raw data is freed
    at the end of its file, and a group made since lies past the end of the metadata file:
    a close on a full disk cuts neither file short of what the metadata on disk names, nor
    changes a byte either held (the end of one may be lengthened), and h5py reads every row
    that was flushed."""
    _, _, before, _ = FREEING[freeing]
    folder = tmp_path / "disk"
    folder.mkdir()
    path = str(folder / "f.h5")
    said, unchanged = child(freeing_code(freeing) + """
f = File(path, "w", DRIVER="H5FD_SPLIT")
n = make(f)
f.flush()
free(f, n)
f.root.create_group("new")._v_attrs["x"] = np.arange(500)
members = sorted(os.listdir(folder))
was = [content(os.path.join(folder, m)) for m in members]
arm(folder + "/", budget=0)
said = attempt(f.close)
disarm()
print(json.dumps([said, [content(os.path.join(folder, m))[:len(w)] == w for m, w in zip(members, was)]]))
""", path=path, folder=str(folder))
    assert any(m in said for m in LOSS), said
    assert unchanged == [True, True], unchanged
    seen = run_peer("""
        import h5py
        with h5py.File(args["path"], "r", driver="split") as f:
            n = f["n"][...] if "n" in f else f["big/c"][...]
            result = [sorted(f), len(n) if "n" in f else None, int((n["a"] if n.dtype.names else n).sum())]
    """, path=path)
    assert seen[:2] == before, seen
    assert seen[2] == {"group removal": 250000, "table truncation": 0, "earray truncation": sum(range(250000))}[freeing]
