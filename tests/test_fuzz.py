"""The seeded differential cases of fuzzcase.py over a short fixed slice of seeds: random
datasets (arrays, tables, arrays of variable-length rows, files another writer made) under
random filters, geometry, read paths and open modes, every answer compared with NumPy and the
files at the end with what h5py reads of them. Each batch of seeds runs in a worker process
(tools/fuzz.py), so a crash or a hang fails its seed, not the run. `make fuzz SEEDS=a:b`
runs any range at length; `python tools/fuzz.py SEED --script` replays one seed as a script."""
from fuzz import one_line, run_seeds

SLICE = range(300)


def test_seeded_cases_agree_with_numpy_and_h5py():
    failed = run_seeds(SLICE, jobs=3, batch=50)
    assert not failed, "\n".join(one_line(seed, f) for seed, f in sorted(failed.items()))
