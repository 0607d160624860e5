"""What every benchmark shares.

Importing it first stops at once, with "build first: make build", when the checkout is not
built (the same rule the test suite follows), and puts the package and the test helpers
(peers, makers_h5) on the import path.

Timing: each side of a comparison runs the same work on the same data, the sides take turns
(one repetition of each, again and again), and the median of each side's repetitions is
reported. Every ratio is our time over the peer's, so below 1 means we are faster. A peer
that needs h5py runs in a process of its own (h5py carries its own HDF5 library) and times
itself there, so the pipe between the processes is not counted.
"""
import os
import pickle
import statistics
import subprocess
import sys
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from inplace import build_first_message, choose_package  # noqa: E402

_missing = choose_package()
if _missing:
    sys.exit(build_first_message(_missing))
sys.path.insert(1, os.path.join(ROOT, "tests"))

REPEAT = int(os.environ.get("BENCH_REPEAT", "7"))


def timed(fn):
    """(seconds, result) of one call of fn."""
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def interleaved(sides, repeat=REPEAT, warmup=1):
    """Runs the sides in turn, `warmup` untimed rounds and then `repeat` timed ones. `sides`
    maps a name to a callable returning (seconds, result). Returns {name: (median seconds,
    result of the last round)}."""
    times = {name: [] for name in sides}
    results = {}
    for round_ in range(warmup + repeat):
        for name, run in sides.items():
            seconds, results[name] = run()
            if round_ >= warmup:
                times[name].append(seconds)
    return {name: (statistics.median(times[name]), results[name]) for name in sides}


def local(fn):
    """A side run in this process."""
    return lambda: timed(fn)


_SERVER = r"""
import pickle, sys, time
stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
env = {"args": pickle.load(stdin)}
exec(compile(env["args"].pop("__code__"), "<peer>", "exec"), env)
while True:
    try:
        name, args = pickle.load(stdin)
    except EOFError:
        break
    t0 = time.perf_counter()
    result = env[name](*args)
    elapsed = time.perf_counter() - t0
    pickle.dump((elapsed, result), stdout)
    stdout.flush()
"""


class Peer:
    """Functions defined by `code` (which sees `args`), run in a process of their own (with
    `env` added to its environment): each call returns (seconds the function took there, its
    result)."""

    def __init__(self, code, env=None, **args):
        args["__code__"] = textwrap.dedent(code)
        self.proc = subprocess.Popen([sys.executable, "-c", _SERVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env={**os.environ, **(env or {})})
        pickle.dump(args, self.proc.stdin)
        self.proc.stdin.flush()

    def call(self, name, *args):
        pickle.dump((name, args), self.proc.stdin)
        self.proc.stdin.flush()
        try:
            return pickle.load(self.proc.stdout)
        except EOFError:
            raise RuntimeError("peer process failed (see its error output above)") from None

    def side(self, name, *args):
        """A side of `interleaved` that calls `name` in the peer process."""
        return lambda: self.call(name, *args)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def same(what, ours, theirs):
    """Stops the benchmark when the two sides did not get the same answer."""
    import numpy as np
    if isinstance(ours, np.ndarray) or isinstance(theirs, np.ndarray):
        ok = np.array_equal(ours, theirs)
    else:
        try:
            ok = bool(ours == theirs)
        except ValueError:  # sequences of arrays
            ok = np.array_equal(np.asarray(ours), np.asarray(theirs))
    if not ok:
        sys.exit(f"{what}: the two sides got different answers")


def report(what, ours, peer, peer_name, goal=None):
    """One line: the two times, ours / peer, and the goal with whether it holds. `goal` is
    the largest ratio that meets it, with an optional text saying how the goal was set."""
    ratio = ours / peer
    line = (f"{what}: ours {ours * 1e3:.1f} ms, {peer_name} {peer * 1e3:.1f} ms, "
            f"ours/peer {ratio:.2f}")
    if goal is None:
        line += "  (no goal)"
    else:
        limit, text = goal if isinstance(goal, tuple) else (goal, None)
        line += f"  goal <= {limit:.2f}" + (f" ({text})" if text else "")
        line += ": holds" if ratio <= limit else ": MISSED"
    print(line, flush=True)
    return ratio
