"""What the tests of writes that fail share: running many cases in few children with the
failwrite library loaded (failwrite.py), telling a crash or a damaged heap at exit from a
clean end, and reading every file those cases leave independently of the package, through
h5py in a subprocess, each chunk decoded by fuzzcase's decoders when h5py lacks the filter
(rows of variable length then read from the file's global heap by hand).

A case is a JSON-able list naming it; a case function, `module:function` importable in the
child, runs one case and returns (None, result) when every check held, or (why, None)."""
import hashlib
import importlib
import json

import failwrite
from fresh import run
from peers import run_peer

# What a process that damaged its heap, or a sanitizer, prints before it dies.
CRASH_TEXT = ("double free", "corruption", "Sanitizer", "runtime error:", "Fatal Python error",
              "free(): ", "malloc(): ", "Segmentation fault", "Aborted")

_CHILD = """
import json, sys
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

# After fuzzcase's decoders: rows of variable length whose chunks h5py cannot decode are read
# from their stored heap ids (length, collection, index), in the file's global heap.
_PEER_READ = r"""
import hashlib, json, struct


def heap_objects(data, addr):
    if data[addr:addr + 4] != b"GCOL":
        raise ValueError(f"no global heap collection at {addr}")
    size = struct.unpack_from("<Q", data, addr + 8)[0]
    objs, p = {}, addr + 16
    while p + 16 <= addr + size:
        index, _, _, n = struct.unpack_from("<HHIQ", data, p)
        if index == 0:  # the free space
            break
        objs[index] = data[p + 16:p + 16 + n]
        p += 16 + (n + 7) // 8 * 8
    return objs


def vl_rows(path, d, base):
    ids = np.zeros(d.shape, [("n", "<u4"), ("addr", "<u8"), ("index", "<u4")])
    for (at,), _, raw in decoded_chunks(d, math.prod(d.chunks) * ids.itemsize):
        ids[at:at + d.chunks[0]] = np.frombuffer(raw, ids.dtype)[:len(ids) - at]
    with open(path, "rb") as f:
        data = f.read()
    heaps = {}
    rows = []
    for n, addr, index in ids.tolist():
        if n == 0:  # no heap object
            rows.append(np.zeros(0, base))
            continue
        if addr not in heaps:
            heaps[addr] = heap_objects(data, addr)
        rows.append(np.frombuffer(heaps[addr][index], base)[:n])
    return rows


def rows_of(path, d):
    pl = d.id.get_create_plist()
    codes = {pl.get_filter(i)[0] for i in range(pl.get_nfilters())}
    base = h5py.check_vlen_dtype(d.dtype)
    if base is None:
        data = read(d, "array")
        return (data[0] if isinstance(data, tuple) else data).tolist()
    return [r.tolist() for r in (read(d, "vlarray") if codes <= {1, 2, 3} else vl_rows(path, d, base))]


result = {}
for path, name in args["files"]:
    try:
        with h5py.File(path, "r") as f:
            d = f[name]
            result[path] = [d.shape[0], hashlib.sha256(json.dumps(rows_of(path, d)).encode()).hexdigest()]
    except Exception as e:
        result[path] = f"{type(e).__name__}: {e}"
"""


def digest(rows):
    """What the peer gives for rows it read as `rows` (lists, as `tolist()` makes them)."""
    return hashlib.sha256(json.dumps(rows).encode()).hexdigest()


def peer_read(files):
    """{path: [extent, digest of the rows] or what went wrong} of dataset `name` of each
    (path, name) in `files`, as h5py reads it."""
    import fuzzcase  # the package's modules: imported only where they are wanted
    return run_peer(fuzzcase.PEER_DECODERS + _PEER_READ, files=[list(f) for f in files])
