"""Reads held up on demand (stallread.c, a preload library built once per run like
failwrite's): the next positional read of an armed file waits in its thread until it is let
go, so a test sees what other threads get done meanwhile, without timing anything.

In the test: `run(stallread.PRELUDE + code, env=stallread.env())` (fresh.run); the child's
code then has `arm(path)`, `held()` and `release()`."""
import os

import failwrite

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stallread.c")

PRELUDE = """
import ctypes as _ctypes, os as _os
_stallread = _ctypes.CDLL(_os.environ["AX_STALLREAD_LIB"])
_stallread.stallread_arm.argtypes = [_ctypes.c_char_p]
def arm(path):
    _stallread.stallread_arm(_os.fsencode(_os.path.realpath(path)))
held, release = _stallread.stallread_held, _stallread.stallread_release
"""


def env():
    return failwrite.env(SOURCE, "AX_STALLREAD_LIB")
