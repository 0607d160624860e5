"""The seeded differential cases of fuzzcase.py over a short fixed slice of seeds: random
datasets (arrays, tables, arrays of variable-length rows, files another writer made) under
random filters, geometry, read paths and open modes, every answer compared with NumPy and the
files at the end with what h5py reads of them. Each batch of seeds runs in a worker process
(tools/fuzz.py), so a crash or a hang fails its seed, not the run. `make fuzz SEEDS=a:b`
runs any range at length; `python tools/fuzz.py SEED --script` replays one seed as a script."""
import os
import signal
import sys
import time

import fuzz
import pytest
from fuzz import one_line, run_seeds

SLICE = range(300)


def test_seeded_cases_agree_with_numpy_and_h5py():
    failed = run_seeds(SLICE, jobs=3, batch=50)
    assert not failed, "\n".join(one_line(seed, f) for seed, f in sorted(failed.items()))


# A stand-in worker that speaks the worker's events: it logs every seed its reader step sees,
# and misbehaves as `how` says when its job holds more than one seed (or always, for `bad`).
_STAND_IN = r"""
import json, os, subprocess, sys, time
job, log, how, bad = json.loads(sys.stdin.read()), sys.argv[1], sys.argv[2], int(sys.argv[3])
seeds = job["seeds"]
def say(**e):
    print(json.dumps(e), flush=True)
for s in seeds:
    say(event="start", seed=s)
    if how == "crash" and s == bad:
        os._exit(3)
    say(event="done", seed=s, error=None)
if job.get("peer", True):
    say(event="peer-start")
    if how == "hang" and len(seeds) > 1:
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        with open(log + ".child", "w") as f:
            f.write(str(child.pid))
        time.sleep(600)
    with open(log, "a") as f:
        f.write("".join(f"{s}\n" for s in seeds))
    for s in seeds:
        say(event="peer", seed=s, error=None)
say(event="end")
"""


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("how", ["crash", "hang"])
def test_a_seed_passes_only_once_the_reader_saw_it(tmp_path, monkeypatch, how):
    """A worker that dies in a case, or hangs in its reader step, leaves the seeds whose cases
    passed unread: they run again, and a hung worker is ended with what it started."""
    script = tmp_path / "worker.py"
    script.write_text(_STAND_IN)
    log = tmp_path / "read"
    monkeypatch.setattr(fuzz, "WORKER", [sys.executable, str(script), str(log), how, "3"])
    out = fuzz.run_batch(range(6), timeout=2.0)
    read = {int(s) for s in log.read_text().split()} if log.exists() else set()
    passed = {s for s, f in out.items() if f is None}
    assert set(out) == set(range(6)) and passed <= read, (out, read)
    if how == "crash":
        assert out[3]["kind"] == "crash" and passed == {0, 1, 2, 4, 5}
    else:
        child = int((tmp_path / "read.child").read_text())
        deadline = time.monotonic() + 10
        while not _gone(child) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = not _gone(child)
        if left:
            os.kill(child, signal.SIGKILL)
        assert not left, "the hung worker's own child was left running"
