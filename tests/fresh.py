"""Runs code in a fresh interpreter against the checkout's built package, and the helpers
that such code uses to prepare and report a module's start-up."""
import importlib
import os
import subprocess
import sys
import textwrap
import types
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from inplace import built_in_tree  # noqa: E402

# The package the tests run against: this checkout when it is built, else an installed one.
IN_TREE = built_in_tree()


# Where a fresh interpreter starts: outside the checkout when it is not built, whose source
# folders would import as empty packages.
CWD = ROOT if IN_TREE else TESTS


def child_env(env=None):
    """The environment of a fresh interpreter: the caller's (a sanitizer run needs its preloads
    in the child too) with `env` added, the package the tests use and the tests' helpers
    importable."""
    full = {**os.environ, **(env or {})}
    first = [ROOT] if IN_TREE else []
    full["PYTHONPATH"] = os.pathsep.join(filter(None, [*first, TESTS, full.get("PYTHONPATH")]))
    return full


def run(code, *flags, env=None, timeout=120):
    """(returncode, stdout, stderr) of `python <flags> -c <code>` in a fresh interpreter
    (`child_env(env)`, started in `CWD`)."""
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], cwd=CWD,
                          capture_output=True, text=True, timeout=timeout, env=child_env(env))
    return proc.returncode, proc.stdout, proc.stderr


def run_fresh(code, *flags, **kw):
    """Standard output of code that must run to its end."""
    rc, out, err = run(code, *flags, **kw)
    assert rc == 0, err
    return out


# ---- used inside the fresh interpreter -------------------------------------------------------

def preload(*names):
    """Starts the named modules of the package (short names) before the one under test."""
    for n in names:
        importlib.import_module("arborix." + n)


def swap_module(name, drop=(), **attrs):
    """Puts a copy of module `name` in the module table, without the names in `drop` and with
    `attrs` set; returns the real module."""
    real = importlib.import_module(name)
    fake = types.ModuleType(name)
    fake.__dict__.update(vars(real))
    for n in drop:
        del fake.__dict__[n]
    fake.__dict__.update(attrs)
    sys.modules[name] = fake
    return real


def try_import(name, errors=False):
    """Imports arborix.<name> with every warning recorded (or, with `errors`, raised), then
    prints each warning as "Category: message" and either "ok" or the exception and whether
    the module stayed loaded. Returns the module or None."""
    full = "arborix." + name
    module, outcome = None, ["ok"]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("error" if errors else "always")
        try:
            module = importlib.import_module(full)
        except BaseException as e:  # noqa: B036 - a warning turned error is reported too
            outcome = [f"{type(e).__name__}: {e}", f"kept: {full in sys.modules}"]
    for w in seen:
        print(f"{w.category.__name__}: {w.message}")
    print(*outcome, sep="\n")
    return module
