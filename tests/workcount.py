"""Counts of the work reads and writes do (workcount.c, a preload library built once per run
like failwrite's): chunk-index entries HDF5 walks to find chunks, bytes read with positional
reads, threads started and datasets' and files' creation property lists copied. For tests that compare how work grows with a count, never how long
it takes.

In the test: `run(workcount.PRELUDE + code, env=workcount.env())` (fresh.run); the child's
code then has `walked()`, `read_bytes()`, `threads()`, `creation_lists()` and `reset()`."""
import os

import failwrite

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "workcount.c")

PRELUDE = """
import ctypes as _ctypes, os as _os
_workcount = _ctypes.CDLL(_os.environ["AX_WORKCOUNT_LIB"])
_workcount.workcount_walked.restype = _ctypes.c_ulonglong
_workcount.workcount_read_bytes.restype = _ctypes.c_ulonglong
_workcount.workcount_threads.restype = _ctypes.c_ulonglong
_workcount.workcount_creation_lists.restype = _ctypes.c_ulonglong
walked, read_bytes, reset = _workcount.workcount_walked, _workcount.workcount_read_bytes, _workcount.workcount_reset
threads, creation_lists = _workcount.workcount_threads, _workcount.workcount_creation_lists
"""


def env():
    return failwrite.env(SOURCE, "AX_WORKCOUNT_LIB")
