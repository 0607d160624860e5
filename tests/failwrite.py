"""Writes that fail part-way, on demand: a small preload library (failwrite.c), built once per
run with the C compiler the build uses, makes writes to one named file fail, by a byte budget
(ENOSPC, as a full disk) or once at the k-th write (EIO), and its ftruncate fail with a
given errno; a path ending in "/" names every file under that folder.

In the test: `run(code, env=failwrite.env())` (fresh.run) starts a child with the library
loaded; the child's code starts with `failwrite.PRELUDE`, which gives it `arm(path, budget=-1,
at=0, truncate=0)`, `disarm()` (the count of writes that failed) and `counts()` (writes made to
the file, bytes written and writes failed, since the arming), and a small default chunk cache
(SMALL_CHUNK_CACHE); a child's module gets them from `controls()`."""
import hashlib
import os
import shutil
import subprocess
import tempfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failwrite.c")

# A call's writes fail while it runs only when they reach the file then, not when the chunk
# cache keeps them for a later flush: the children of these tests keep HDF5 1.10's own cache
# (1 MiB in 521 slots), smaller than what their calls write, as the default of their files.
SMALL_CHUNK_CACHE = {"CHUNK_CACHE_SIZE": 1 << 20, "CHUNK_CACHE_NELMTS": 521}
SMALL_CACHE_PRELUDE = f"""
import arborix.parameters as _parameters
_parameters.__dict__.update({SMALL_CHUNK_CACHE!r})
"""

PRELUDE = SMALL_CACHE_PRELUDE + """
import ctypes as _ctypes, os as _os
_failwrite = _ctypes.CDLL(_os.environ["AX_FAILWRITE_LIB"])
_failwrite.failwrite_arm.argtypes = [_ctypes.c_char_p, _ctypes.c_longlong, _ctypes.c_longlong, _ctypes.c_int]
_failwrite.failwrite_disarm.restype = _ctypes.c_longlong
def arm(path, budget=-1, at=0, truncate=0):
    # A path ending in "/" arms every file under that folder.
    where = _os.path.realpath(path) + ("/" if str(path).endswith("/") else "")
    assert _failwrite.failwrite_arm(_os.fsencode(where), budget, at, truncate) == 0
def disarm():
    return _failwrite.failwrite_disarm()
def counts():
    _n, _b, _f = _ctypes.c_longlong(), _ctypes.c_longlong(), _ctypes.c_longlong()
    _failwrite.failwrite_counts(_ctypes.byref(_n), _ctypes.byref(_b), _ctypes.byref(_f))
    return _n.value, _b.value, _f.value
"""

_built = {}


def controls():
    """(arm, disarm, counts) of PRELUDE, for a module imported in such a child."""
    names = {}
    exec(PRELUDE, names)
    return names["arm"], names["disarm"], names["counts"]


def library(source=SOURCE):
    """The path of the preload library built from `source` (at the first call, kept by the
    source's digest)."""
    if source not in _built:
        with open(source, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()[:16]
        name = os.path.splitext(os.path.basename(source))[0]
        path = os.path.join(tempfile.gettempdir(), f"ax-{name}-{os.getuid()}-{digest}.so")
        if not os.path.exists(path):
            cc = os.environ.get("CC") or shutil.which("cc") or "gcc"
            fd, tmp = tempfile.mkstemp(suffix=".so", dir=os.path.dirname(path))
            os.close(fd)
            subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", tmp, source, "-ldl"], check=True)
            os.replace(tmp, path)  # whole, even when two runs build it at once
        _built[source] = path
    return _built[source]


def env(source=SOURCE, var="AX_FAILWRITE_LIB"):
    """What a child needs to have the library built from `source` loaded (after any preload
    already set, such as a sanitizer's runtime, which must come first), its path in `var`."""
    lib = library(source)
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), lib]))
    return {"LD_PRELOAD": preload, var: lib}
