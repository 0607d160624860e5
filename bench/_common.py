"""What every benchmark shares: the package as built in the tree (make build) and the test
helpers (peers, makers_h5) on the import path, and the best-of timer."""
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _path in (os.path.join(ROOT, "tests"), ROOT):
    if _path not in sys.path:
        sys.path.insert(0, _path)


def best(fn, repeat=3):
    """The shortest of `repeat` timed calls of fn, in seconds."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)
