"""Reads that fail, on demand: a small preload library (failread.c), built once per run like
failwrite.py's, makes reads of one named file fail with EIO from the k-th on.

In the test: `run(code, env=failread.env())` (fresh.run) starts a child with both libraries
loaded; the child's code starts with `failwrite.PRELUDE + failread.PRELUDE`, which gives it
`fail_reads(path, at)` and `allow_reads()` (the count of reads that failed)."""
import os

import failwrite

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failread.c")

PRELUDE = """
import ctypes as _ctypes, os as _os
_failread = _ctypes.CDLL(_os.environ["AX_FAILREAD_LIB"])
_failread.failread_arm.argtypes = [_ctypes.c_char_p, _ctypes.c_longlong]
_failread.failread_disarm.restype = _ctypes.c_longlong
def fail_reads(path, at):
    assert _failread.failread_arm(_os.fsencode(_os.path.realpath(path)), at) == 0
def allow_reads():
    return _failread.failread_disarm()
"""


def env():
    """What a child needs to have failwrite's library and this one loaded."""
    writes = failwrite.env()
    reads = failwrite.library(SOURCE)
    return {**writes, "LD_PRELOAD": writes["LD_PRELOAD"] + " " + reads, "AX_FAILREAD_LIB": reads}
