"""Runs the seeded differential cases of tests/fuzzcase.py at length.

    python tools/fuzz.py 0:5000            seeds 0 to 4999 (also "7", "3,9,12")
    python tools/fuzz.py 1234 --script     the calls of case 1234 as a script, with its checks
    python tools/fuzz.py 1234 --shrink     case 1234 cut down to what still fails, as a script

Seeds run in batches, each batch in a worker process that reports every case as it starts
and ends, so that a crash or a hang of the package fails the case it was in rather than the
run: a case that crashed runs again alone, and one that crashes only after others is pinned
to the shortest run of its batch that still crashes. Each failing seed is printed with the
command that replays it; the exit status is 1 when any seed failed."""
import argparse
import copy
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
for _p in (TESTS, os.path.dirname(os.path.abspath(__file__))):
    if _p not in sys.path:
        sys.path.insert(0, _p)

from fresh import CWD, IN_TREE, child_env  # noqa: E402

if IN_TREE and ROOT not in sys.path:
    sys.path.insert(0, ROOT)  # the plans are made here too

# ---- the worker: runs cases in this process and reports them as JSON lines on stdout ----------


def _say(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def _failure(case, e, kind):
    import traceback
    lines = traceback.format_exception(e)
    message = str(e).strip().splitlines()[0] if str(e).strip() else ""
    out = {"kind": kind, "type": type(e).__name__, "message": message[:600],
           "step": case.step if case else -1, "what": case.what if case else "",
           "detail": "".join(lines[-12:])[-3000:], "statement": case.last[:300] if case else "",
           "after_cut": bool(case and case.cuts)}
    m = re.search(r"\bn(\d+)b?\b", out["statement"]) or re.search(r"\bn(\d+)b?$", out["what"])
    if m:
        import fuzzcase
        node = case.plan["nodes"][int(m.group(1))]
        if node["kind"] == "foreign":
            lib = node["store"]
        else:
            lib = node["filters"][1] if node["filters"][0] else "none"
        out["node"] = fuzzcase.describe(node)
        out["layout"] = f"{node['kind']} {lib.split(':')[0]}"
    return out


def _diagnose(fuzzcase, p, directory, error):
    """Adds to a failure what h5py finds of the chunks in the case's file: chunks whose filter
    mask misdescribes their bytes, and the cause they show, where it is one seen before."""
    path = os.path.join(directory, f"case{p['seed']}.h5")
    try:
        found = fuzzcase.misfiled_chunks(path, [f"n{i}" for i in range(len(p["nodes"]))])
    except Exception as e:  # noqa: BLE001 - a file h5py cannot open: nothing more to say
        found = {"file": f"{type(e).__name__}: {str(e)[-200:]}"}
    if found:
        error["misfiled"] = str(found)[:600]
        error["cause"] = fuzzcase.misfiled_cause(found)
    return error


def _without_cuts(fuzzcase, p):
    """Whether plan `p` passes when its cuts only reopen the file: then they made it fail."""
    q = copy.deepcopy(p)
    q["settings"]["nocut"] = True
    directory = tempfile.mkdtemp(prefix="fuzz-")
    try:
        made = fuzzcase.make_foreign([q], directory).get(q["seed"])
        fuzzcase.Case(q, directory, foreign=made).run()
        return True
    except Exception:  # noqa: BLE001 - it fails without cuts too
        return False
    finally:
        import shutil
        shutil.rmtree(directory, ignore_errors=True)


def worker(job):
    """Runs the cases of `job` ({"plans": [...]} or {"seeds": [...]}, "script": a path to write
    the calls to), then shows every file to the independent reader."""
    import shutil

    import fuzzcase
    from arborix.toolbelt import silence_hdf5_messages
    silence_hdf5_messages(True)
    plans = job.get("plans") or [fuzzcase.plan(s) for s in job["seeds"]]
    directory = tempfile.mkdtemp(prefix="fuzz-")
    expected = {}
    try:
        _say(event="peer-start")
        try:
            foreign, trouble = fuzzcase.make_foreign(plans, directory), None
        except Exception as e:  # noqa: BLE001 - the other writer failed: its cases cannot run
            foreign, trouble = {}, f"{type(e).__name__}: {str(e)[-600:]}"
        for p in plans:
            seed = p["seed"]
            _say(event="start", seed=seed)
            if p["settings"].get("foreign") and not isinstance(foreign.get(seed), dict):
                why = foreign.get(seed, trouble)
                _say(event="done", seed=seed, error={"kind": "harness", "type": "writer", "step": -1, "what": "",
                                                     "message": f"h5py could not write the file: {why}",
                                                     "detail": why})
                continue
            case = None
            try:
                case = fuzzcase.Case(p, directory, trace=bool(job.get("script")), foreign=foreign.get(seed))
                if job.get("script"):
                    case.sink = open(job["script"], "w")
                expected[seed] = case.run()
                _say(event="done", seed=seed, error=None)
            except fuzzcase.Mismatch as e:
                error = _diagnose(fuzzcase, p, directory, _failure(case, e, "mismatch"))
                if error["after_cut"] and not error.get("cause") and "of a file cut short" not in error["message"]:
                    passes = _without_cuts(fuzzcase, p)
                    error["after_cut"] = "passes without the cuts" if passes else "fails without them too"
                _say(event="done", seed=seed, error=error)
            except Exception as e:  # noqa: BLE001 - any other failure of the package is a finding
                _say(event="done", seed=seed, error=_diagnose(fuzzcase, p, directory, _failure(case, e, "exception")))
            finally:
                if case is not None and case.sink is not None:
                    case.sink.close()
        if job.get("peer", True) and expected:
            _say(event="peer-start")
            flat = [(seed, e) for seed, es in expected.items() for e in es]
            try:
                seen = fuzzcase.peer_check([e for _, e in flat])
            except Exception as e:  # noqa: BLE001 - the reader itself failed: name every seed
                seen = [f"the independent reader failed: {type(e).__name__}: {str(e)[-400:]}"] * len(flat)
            errors = {}
            for (seed, _), err in zip(flat, seen):
                if err and seed not in errors:
                    errors[seed] = err
            by_seed = {p["seed"]: p for p in plans}
            for seed in expected:
                err = errors.get(seed)
                if err is not None:
                    err = _diagnose(fuzzcase, by_seed[seed], directory, {
                        "kind": "peer", "type": "h5py", "message": err[:600], "step": -1,
                        "what": "h5py reads the file", "detail": err})
                _say(event="peer", seed=seed, error=err)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    _say(event="end")


# ---- running workers ------------------------------------------------------------------------------

WORKER = [sys.executable, os.path.abspath(__file__), "--worker"]
_STOP = threading.Event()  # an interrupt: each worker is ended, and no other starts


def _end(proc):
    """Kills a worker that has not been waited for, with the processes it started (the
    writer and the reader), which share its process group."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_job(job, timeout):
    """Runs one worker over `job`. Returns (results, trouble): results maps each seed that
    finished to its failure, or to None once it passed and the independent reader (when the
    job has it) found its file right; trouble is None or (seed or None, "crash"/"hang", what
    the worker printed last)."""
    peer = job.get("peer", True)
    env = child_env()
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    with tempfile.TemporaryFile() as err:
        # Its own session, so that ending it ends what it started too.
        proc = subprocess.Popen(WORKER, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                env=env, cwd=CWD, start_new_session=True)
        proc.stdin.write(json.dumps(job).encode())
        proc.stdin.close()
        results, current, ended, hung = {}, None, False, False
        last = time.monotonic()
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        pending = b""
        while not _STOP.is_set():
            if sel.select(timeout=1.0):
                data = os.read(proc.stdout.fileno(), 1 << 16)
                if not data:
                    break
                pending += data
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    ev = json.loads(line)
                    if ev["event"] in ("start", "peer-start"):
                        current = ev.get("seed", "peer")
                        last = time.monotonic()
                    elif ev["event"] == "done":
                        if ev["error"] is not None or not peer:
                            results[ev["seed"]] = ev["error"]
                        current = None
                    elif ev["event"] == "peer":
                        results[ev["seed"]] = ev["error"]
                    elif ev["event"] == "end":
                        ended = True
            if time.monotonic() - last > timeout:
                hung = True
                break
        sel.close()
        if not ended:
            _end(proc)
        proc.wait()
        err.seek(0)
        tail = err.read().decode(errors="replace")[-2000:]
    if ended and proc.returncode == 0:
        return results, None
    return results, (current, "hang" if hung else f"crash (exit status {proc.returncode})", tail)


def _crash_failure(how, tail, alone=True, after=None):
    last = [line for line in tail.splitlines() if line.strip()][-3:]
    msg = f"the worker process died: {how}" + ("" if alone else f", only after seeds {after} in one process")
    msg += f"; it printed last: {last[-1][:300]}" if last else ""
    return {"kind": "crash", "type": how.split()[0], "message": msg, "step": -1, "what": "",
            "detail": "\n".join(last)}


def run_batch(seeds, timeout=120.0):
    """{seed: failure or None} for every seed, each run in a worker with the ones after it in
    the batch; a crash or hang is pinned to its seed."""
    seeds = list(seeds)
    out = {}
    while seeds and not _STOP.is_set():
        results, trouble = run_job({"seeds": seeds}, timeout)
        out.update(results)
        if trouble is None or _STOP.is_set():
            return out
        suspect, how, tail = trouble
        if suspect == "peer" or suspect is None:
            # The reader itself or the worker outside any case: each remaining seed alone.
            for s in seeds:
                if s not in out:
                    r, t = run_job({"seeds": [s]}, timeout)
                    out[s] = r.get(s) if t is None else _crash_failure(t[1], t[2])
            return out
        k = seeds.index(suspect)
        r, t = run_job({"seeds": [suspect]}, timeout)
        if t is not None:
            out[suspect] = _crash_failure(t[1], t[2])
        elif run_job({"seeds": seeds[:k + 1], "peer": False}, timeout)[1] is None:
            # Neither alone nor after the same seeds: a case slowed past the time limit by a
            # busy machine, say. Said, but no failure.
            out[suspect] = {"kind": "unrepeated", "type": how.split()[0], "step": -1, "what": "",
                            "message": f"the worker process died once ({how}), but not when run again",
                            "detail": tail[-800:]}
        else:
            # Fails only after others: the shortest tail of what ran before it that still does.
            lo, hi = 0, k  # seeds[hi:k + 1] passes (hi == k: alone), seeds[lo:k + 1] fails
            while hi - lo > 1:
                mid = (lo + hi) // 2
                _, t2 = run_job({"seeds": seeds[mid:k + 1], "peer": False}, timeout)
                if t2 is not None and t2[0] == suspect:
                    lo = mid
                else:
                    hi = mid
            out[suspect] = _crash_failure(how, tail, alone=False, after=seeds[lo:k])
        # The rest again, with the seeds whose cases passed but the reader never saw.
        seeds = [s for s in seeds if s not in out]
    return out


def run_seeds(seeds, jobs=3, batch=40, timeout=120.0, report=None):
    """{seed: failure} of every seed that failed, over `jobs` workers at a time; `report` is
    called with (seed, failure) as failures come in (and crashes or hangs that did not come
    again, which are no failures) and with (None, count done) after each batch."""
    seeds = list(seeds)
    batches = [seeds[i:i + batch] for i in range(0, len(seeds), batch)]
    failed, done = {}, 0
    pool = ThreadPoolExecutor(max_workers=jobs)
    try:
        for res in pool.map(lambda b: run_batch(b, timeout), batches):
            for s, f in sorted(res.items()):
                if f is not None:
                    if f["kind"] != "unrepeated":
                        failed[s] = f
                    if report:
                        report(s, f)
            done += len(res)
            if report:
                report(None, done)
    except BaseException:
        # An interrupt reaches this process only: the workers have sessions of their own.
        _STOP.set()
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()
    return failed


# ---- reporting --------------------------------------------------------------------------------


def signature(f):
    """What tells failures apart: the cause misfiled chunks show, else its kind, error type
    and message with numbers dropped."""
    if f.get("cause"):
        return f"misfiled chunks: {f['cause']}"
    if f["kind"] == "mismatch":
        expr = f["message"].split(" gives ")[0]
        how = re.findall(r"\.(\w+)\(", expr)
        if f.get("after_cut") == "passes without the cuts":
            where = "contiguous" if f.get("layout", "").startswith("array ") else "chunked"
            return f"mismatch once a file cut short is whole again: a read of it in between left wrong bytes ({where})"
        return f"mismatch: {f.get('layout', '?')}: {how[-1] if how else '[]'} differs from the model"
    msg = re.sub(r"0x[0-9a-f]+|\d+", "N", f["message"])
    return f"{f['kind']}: {f.get('layout', '')}: {f['type']}: {msg[:140]}"


def one_line(seed, f):
    where = f" step {f['step']} ({f['what']})" if f["step"] >= 0 else (f" ({f['what']})" if f["what"] else "")
    cause = f"\n     cause: {f['cause']}" if f.get("cause") else ""
    if isinstance(f.get("after_cut"), str):
        cause += f"\n     after the file was cut short and put back; the case {f['after_cut']}"
    misfiled = f"\n     chunks h5py finds misfiled: {f['misfiled'][:300]}" if f.get("misfiled") else ""
    node = f"\n     dataset: {f['node']}" if f.get("node") else ""
    node += f"\n     statement: {f['statement']}" if f.get("statement") else ""
    word = "WARN" if f["kind"] == "unrepeated" else "FAIL"
    return (f"{word} seed {seed}{where}: {f['type']}: {f['message'][:300]}{node}{misfiled}{cause}\n"
            f"     replay: python tools/fuzz.py {seed} --script    (or: make fuzz SEEDS={seed})")


def parse_seeds(text):
    out = []
    for part in text.split(","):
        if ":" in part:
            a, b = part.split(":")
            out.extend(range(int(a), int(b)))
        elif part:
            out.append(int(part))
    return out


# ---- cutting a failing case down ----------------------------------------------------------------

def _fails_like(p, sig, timeout):
    results, trouble = run_job({"plans": [p]}, timeout)
    f = results.get(p["seed"])
    if trouble is not None and trouble[0] == p["seed"]:
        f = _crash_failure(trouble[1], trouble[2])
    return f is not None and signature(f) == sig


def _without_node(p, i):
    q = copy.deepcopy(p)
    del q["nodes"][i]
    q["ops"] = [[j - (j > i), *rest] for j, *rest in q["ops"] if j != i]
    return q


def _simpler(p):
    """Plans one simplification away from `p`, the likeliest to help first."""
    for i in range(len(p["nodes"])):
        if len(p["nodes"]) > 1:
            yield _without_node(p, i)
    if any(op[3:] != [0] for op in p["ops"] if op[0] >= 0):  # every operation through the first object
        q = copy.deepcopy(p)
        q["ops"] = [op[:3] + [0] for op in q["ops"]]
        yield q
    s = p["settings"]
    for key, plain in (("driver", None), ("userblock", 0), ("cache", "default"), ("threads", 1),
                       ("pipeline", False)):
        if s[key] != plain:
            q = copy.deepcopy(p)
            q["settings"][key] = plain
            yield q
    for i, node in enumerate(p["nodes"]):
        if node["kind"] == "foreign":
            for key, plain in (("missing", 0.0), ("fill", None), ("ext", -1), ("b2filter", "none")):
                if node[key] != plain:
                    q = copy.deepcopy(p)
                    q["nodes"][i][key] = plain
                    if key == "ext":
                        q["ops"] = [op for op in q["ops"] if op[0] != i or op[1] not in ("append", "truncate")]
                    yield q
            continue
        edits = [("order", sys.byteorder), ("block", 0)] + ([("twin", "f")] if node["kind"] != "table" else [])
        for key, plain in edits:
            if node.get(key) != plain:
                q = copy.deepcopy(p)
                q["nodes"][i][key] = plain
                yield q
        f = node["filters"]
        for k, plain in ((3, False), (2, 0)):
            if f[k] != plain:
                q = copy.deepcopy(p)
                q["nodes"][i]["filters"][k] = plain
                yield q
        atom = node.get("atom")
        if atom:
            for key, plain in (("dflt", None), ("shape", [])):
                if atom[key] != plain:
                    q = copy.deepcopy(p)
                    q["nodes"][i]["atom"][key] = plain
                    yield q


def shrink(seed, timeout, say):
    """The plan of `seed` cut down to what still fails the same way."""
    import fuzzcase
    p = fuzzcase.plan(seed)
    results, trouble = run_job({"plans": [p]}, timeout)
    f = results.get(seed)
    if trouble is not None and trouble[0] == seed:
        f = _crash_failure(trouble[1], trouble[2])
    if f is None:
        say(f"seed {seed} passes: nothing to cut down")
        return None
    sig = signature(f)
    say(f"seed {seed}: {sig}")
    # Operations first, in ever smaller runs (delta debugging), then the settings.
    n = 2
    while len(p["ops"]) >= 1:
        size = max(1, len(p["ops"]) // n)
        cut = False
        for start in range(0, len(p["ops"]), size):
            q = dict(p, ops=p["ops"][:start] + p["ops"][start + size:])
            if _fails_like(q, sig, timeout):
                p, cut = q, True
                say(f"  {len(p['ops'])} operations")
                break
        if not cut:
            if size == 1:
                break
            n = min(len(p["ops"]), n * 2)
        else:
            n = max(n - 1, 2)
    changed = True
    while changed:
        changed = False
        for q in _simpler(p):
            if _fails_like(q, sig, timeout):
                p, changed = q, True
                say("  simpler: " + "; ".join(fuzzcase.describe(node) for node in p["nodes"]))
                break
    return p


def script_of(p, timeout):
    """The script of plan `p`'s calls up to where it failed (or all of them)."""
    with tempfile.NamedTemporaryFile("r", suffix=".py") as out:
        results, trouble = run_job({"plans": [p], "script": out.name}, timeout)
        text = out.read()
    return text, results.get(p["seed"]), trouble


# ---- the command line ----------------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("seeds", nargs="?", default="0:2000", help='a range "a:b", a seed, or a list "a,b,c" (default: %(default)s)')
    ap.add_argument("-j", "--jobs", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--batch", type=int, default=40, help="seeds per worker process")
    ap.add_argument("--timeout", type=float, default=120.0, help="seconds a case may take")
    ap.add_argument("--script", action="store_true", help="print the calls of one seed as a script")
    ap.add_argument("--shrink", action="store_true", help="cut one failing seed down, print its script")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.worker:
        worker(json.loads(sys.stdin.read()))
        return 0
    seeds = parse_seeds(a.seeds)
    if a.script or a.shrink:
        import fuzzcase
        if len(seeds) != 1:
            ap.error("--script and --shrink take one seed")
        p = shrink(seeds[0], a.timeout, lambda s: print(s, file=sys.stderr)) if a.shrink else fuzzcase.plan(seeds[0])
        if p is None:
            return 0
        for node in p["nodes"]:
            print("# " + fuzzcase.describe(node), file=sys.stderr)
        print(f"# settings: {p['settings']}; {len(p['ops'])} operations", file=sys.stderr)
        text, f, trouble = script_of(p, a.timeout)
        print(text)
        if trouble is not None:
            print(f"# the case ended the worker: {trouble[1]}\n# " + trouble[2][-800:].replace("\n", "\n# "))
            return 1
        if f is not None:
            print(f"# {one_line(seeds[0], f).splitlines()[0]}\n# " + f["detail"].replace("\n", "\n# "))
            return 1
        return 0

    start = time.monotonic()
    print(f"fuzz: {len(seeds)} seeds, {a.jobs} workers, batches of {a.batch}", flush=True)
    tick, unrepeated = [0], []

    def report(seed, f):
        if seed is not None:
            print(one_line(seed, f), flush=True)
            if f["kind"] == "unrepeated":
                unrepeated.append(seed)
        elif f >= tick[0] + 500 or f == len(seeds):
            tick[0] = f
            rate = f / max(1e-9, time.monotonic() - start) * 60
            print(f"fuzz: {f}/{len(seeds)} seeds run, {rate:.0f} seeds/min", flush=True)

    failed = run_seeds(seeds, a.jobs, a.batch, a.timeout, report)
    took = time.monotonic() - start
    print(f"fuzz: {len(seeds)} seeds in {took:.0f} s ({len(seeds) / max(took, 1e-9) * 60:.0f} seeds/min), "
          f"{len(failed)} failed" + (f"; crashes or hangs that did not come again: {unrepeated}" if unrepeated else ""),
          flush=True)
    if failed:
        groups = Counter(signature(f) for f in failed.values())
        print("distinct failures:")
        for sig, count in groups.most_common():
            some = [s for s, f in sorted(failed.items()) if signature(f) == sig][:8]
            print(f"  {count:5d}  {sig}\n         seeds {some}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
