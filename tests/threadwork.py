"""Machinery of the tests that use the package from several Python threads at once."""
import threading

import numpy as np


def run_threads(work, n=6, timeout=60):
    """Runs work(i, rng) in n threads at once; fails with the first error one of them met."""
    errors = []
    start = threading.Barrier(n)

    def body(i):
        try:
            start.wait()
            work(i, np.random.default_rng(1000 + i))
        except BaseException as e:  # noqa: B902 - handed to the test
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    if errors:
        raise errors[0]


def window(rng, shape):
    """A random window (a slice along every dimension) of an array of that shape."""
    out = []
    for n in shape:
        a = int(rng.integers(0, n))
        out.append(slice(a, int(rng.integers(a, n + 1))))
    return tuple(out)
