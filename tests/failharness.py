"""What the tests of writes that fail share: running many cases in few children with the
failwrite library loaded (failwrite.py), telling a crash or a damaged heap at exit from a
clean end, and reading every file those cases leave independently of the package, through
h5py in a subprocess, each chunk decoded by a decoder of its own format when h5py lacks the
filter (python-blosc2, c-blosc through ctypes, Python's bz2, LZO through ctypes; rows of
variable length read from the global heap by hand).

A case is a JSON-able list naming it; a case function, `module:function` importable in the
child, runs one case and returns (None, result) when every check held, or (why, None)."""
import importlib
import json

import failwrite
from fresh import run
from peers import run_peer

# What a process that damaged its heap, or a sanitizer, prints before it dies.
CRASH_TEXT = ("double free", "corruption", "Sanitizer", "runtime error:", "Fatal Python error",
              "free(): ", "malloc(): ", "Segmentation fault", "Aborted")

_CHILD = """
import faulthandler, json, sys
import failharness
sys.exit(failharness.child_main({entry!r}, json.loads({cases!r}), {limit!r}))
"""


def child_main(entry, cases, limit):
    """In the child: runs the cases in order, printing CASE before each and DONE or FAIL
    after it; stops after the first that fails, so that no later case runs over what it left.
    A case that runs past `limit` seconds ends the process with the stacks of its threads."""
    import faulthandler
    module, name = entry.split(":")
    case_function = getattr(importlib.import_module(module), name)
    for case in cases:
        print("CASE", json.dumps(case), flush=True)
        faulthandler.dump_traceback_later(limit, exit=True)
        why, result = case_function(case)
        faulthandler.cancel_dump_traceback_later()
        if why is not None:
            print("FAIL", json.dumps([case, why]), flush=True)
            return 0
        print("DONE", json.dumps([case, result]), flush=True)
    return 0


def crash_in(stderr):
    """The first line of `stderr` that tells of a crash or a damaged heap, or None."""
    for line in stderr.splitlines():
        if any(t in line for t in CRASH_TEXT):
            return line.strip()
    return None


def run_cases(entry, cases, env=None, limit=60, timeout=900):
    """Runs the case function `entry` over `cases` in as few children as it can: a child that
    fails a case, dies or hangs is followed by a new one from the next case. Returns
    ({case: result} of the cases that held, {case: why} of those that did not). A case that
    held but whose process then died, or printed crash text, counts as failed with it. `env`
    is added to the children's environment."""
    done, failed = {}, {}
    todo = [list(c) for c in cases]
    while todo:
        rc, out, err = run(_CHILD.format(entry=entry, cases=json.dumps(todo), limit=limit),
                           env={**failwrite.env(), **(env or {})}, timeout=timeout)
        ran, last = [], None
        for line in out.splitlines():
            tag, _, rest = line.partition(" ")
            if tag == "CASE":
                last = json.loads(rest)
            elif tag in ("DONE", "FAIL"):
                case, value = json.loads(rest)
                (done if tag == "DONE" else failed)[tuple(case)] = value
                ran.append(tuple(case))
                last = None
        crash = crash_in(err)
        if last is not None:  # died inside a case
            tail = " | ".join(err.strip().splitlines()[-6:])
            failed[tuple(last)] = f"the process died in the case (exit code {rc}): {tail}"
            ran.append(tuple(last))
        elif rc != 0 or crash:
            # The process went wrong after its last case ended: the cases it ran share it.
            what = f"the process ended with code {rc}" + (f" after: {crash}" if crash else "")
            for case in ran:
                prior = failed.pop(case, None)
                done.pop(case, None)
                failed[case] = f"{prior}; {what}" if prior else what
        if not ran:  # nothing ran at all: say why once for every case left
            for case in todo:
                failed[tuple(case)] = f"no case ran (exit code {rc}): {err.strip()[-500:]}"
            break
        todo = todo[todo.index(list(ran[-1])) + 1:]
    return done, failed


# ---- the files, read independently --------------------------------------------------------

_PEER = r"""
import bz2, ctypes, ctypes.util, hashlib, json, struct
import h5py, numpy as np

NATIVE = {1, 2}  # deflate and shuffle: h5py decodes them itself
BLOSC, BLOSC2, LZO, BZIP2, DEFLATE, SHUFFLE = 32001, 32026, 305, 307, 1, 2
_blosc = ctypes.CDLL("libblosc.so.1")
_lzo = ctypes.CDLL(ctypes.util.find_library("lzo2"))


def blosc1(raw):
    nbytes, cbytes, bsize = ctypes.c_size_t(), ctypes.c_size_t(), ctypes.c_size_t()
    _blosc.blosc_cbuffer_sizes(raw, ctypes.byref(nbytes), ctypes.byref(cbytes), ctypes.byref(bsize))
    out = ctypes.create_string_buffer(nbytes.value)
    if _blosc.blosc_decompress(raw, out, ctypes.c_size_t(nbytes.value)) != nbytes.value:
        raise ValueError("a Blosc chunk does not decode")
    return out.raw


def lzo(raw, size):
    out, n = ctypes.create_string_buffer(size), ctypes.c_ulong(size)
    if _lzo.lzo1x_decompress_safe(raw, ctypes.c_ulong(len(raw)), out, ctypes.byref(n), None) != 0:
        raise ValueError("an LZO chunk does not decode")
    return out.raw[:n.value]


def blosc2(raw, chunk, itemsize):
    import blosc2
    try:
        block = blosc2.ndarray_from_cframe(raw)
    except Exception:
        frame = blosc2.schunk_from_cframe(raw)
        return b"".join(frame.decompress_chunk(i) for i in range(frame.nchunks))
    # A B2ND frame holds the chunk's block: laid into a whole chunk of the dataset's shape.
    whole = np.zeros(chunk, "V%d" % itemsize)
    data = np.ascontiguousarray(block[...]).view("V%d" % itemsize).reshape(block.shape)
    whole[tuple(slice(0, n) for n in block.shape)] = data
    return whole.tobytes()


def unshuffle(data, size):
    a = np.frombuffer(data, np.uint8)
    n = len(a) // size * size
    return np.concatenate([a[:n].reshape(size, -1).T.reshape(-1), a[n:]]).tobytes()


def decode(raw, mask, filters, chunk, itemsize):
    size = int(np.prod(chunk)) * itemsize
    data = bytes(raw)
    for i in reversed(range(len(filters))):
        if mask & (1 << i):
            continue  # the filter was skipped for this chunk
        fid = filters[i]
        if fid == DEFLATE:
            import zlib
            data = zlib.decompress(data)
        elif fid == SHUFFLE:
            data = unshuffle(data, itemsize)
        elif fid == BZIP2:
            data = bz2.decompress(data)
        elif fid == LZO:
            data = lzo(data, size)
        elif fid == BLOSC:
            data = blosc1(data)
        elif fid == BLOSC2:
            data = blosc2(data, chunk, itemsize)
        else:
            raise ValueError("filter %d" % fid)
    return data.ljust(size, b"\0")[:size]


def by_chunks(d):
    '''The dataset's elements, as bytes of its stored type, assembled from its raw chunks.'''
    plist = d.id.get_create_plist()
    filters = [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]
    itemsize = d.id.get_type().get_size()
    out = np.zeros(d.shape, "V%d" % itemsize)
    for i in range(d.id.get_num_chunks()):
        info = d.id.get_chunk_info(i)
        mask, raw = d.id.read_direct_chunk(info.chunk_offset)
        chunk = np.frombuffer(decode(raw, mask, filters, d.chunks, itemsize), "V%d" % itemsize).reshape(d.chunks)
        at = info.chunk_offset
        part = tuple(slice(o, min(o + c, n)) for o, c, n in zip(at, d.chunks, d.shape))
        out[part] = chunk[tuple(slice(0, s.stop - s.start) for s in part)]
    return out, filters


def heap_rows(path, ids, base):
    '''Rows of variable length from their stored heap ids (length, collection, index), read
    from the file's global heap collections.'''
    with open(path, "rb") as f:
        data = f.read()
    collections = {}
    rows = []
    for length, addr, index in ids:
        if length == 0:  # no heap object
            rows.append(np.zeros(0, base))
            continue
        if addr not in collections:
            assert data[addr:addr + 4] == b"GCOL", "no global heap collection at %d" % addr
            size = struct.unpack_from("<Q", data, addr + 8)[0]
            objs, p = {}, addr + 16
            while p + 16 <= addr + size:
                idx, _, _, osize = struct.unpack_from("<HHIQ", data, p)
                if idx == 0:
                    break
                objs[idx] = data[p + 16:p + 16 + osize]
                p += 16 + (osize + 7) // 8 * 8
            collections[addr] = objs
        rows.append(np.frombuffer(collections[addr][index], base)[:length])
    return rows


def read(path, name):
    with h5py.File(path, "r") as f:
        d = f[name]
        plist = d.id.get_create_plist()
        filters = [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]
        vlen = h5py.check_vlen_dtype(d.dtype)
        if set(filters) <= NATIVE:
            data = d[...]
            return d.shape[0], [r.tolist() for r in data] if vlen is not None else data.tolist()
        stored, _ = by_chunks(d)
        if vlen is not None:
            ids = np.frombuffer(stored.tobytes(), [("n", "<u4"), ("addr", "<u8"), ("index", "<u4")])
            rows = heap_rows(path, ids.tolist(), vlen)
            return d.shape[0], [r.tolist() for r in rows]
        return d.shape[0], np.frombuffer(stored.tobytes(), d.dtype).reshape(d.shape).tolist()


result = {}
for path, name in args["files"]:
    try:
        n, rows = read(path, name)
        result[path] = [n, hashlib.sha256(json.dumps(rows).encode()).hexdigest()]
    except Exception as e:
        result[path] = "%s: %s" % (type(e).__name__, e)
"""


def digest(rows):
    """What the peer gives for rows it read as `rows` (lists, as `tolist()` makes them)."""
    import hashlib
    return hashlib.sha256(json.dumps(rows).encode()).hexdigest()


def peer_read(files):
    """{path: [extent, digest of the rows] or what went wrong} of dataset `name` of each
    (path, name) in `files`, as h5py reads it."""
    return run_peer(_PEER, files=[list(f) for f in files])


def peer_view(paths, name="n"):
    """[(extent, digest)] of dataset `name` of each file, as h5py reads it."""
    seen = peer_read([(p, name) for p in paths])
    return [tuple(seen[p]) if isinstance(seen[p], list) else seen[p] for p in paths]

