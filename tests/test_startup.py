"""Module start-up rules shared by every compiled module, checked in fresh interpreters."""
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES = ["_codec_blocksort", "_codec_slidewin", "nodecore"]


def run_fresh(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("mod", MODULES)
def test_second_module_object_is_refused(mod):
    out = run_fresh(f"""
        import sys, importlib
        m = importlib.import_module("arborix.{mod}")
        assert importlib.import_module("arborix.{mod}") is m
        del sys.modules["arborix.{mod}"]
        try:
            importlib.import_module("arborix.{mod}")
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip() == (f"Module '{mod}' has already been imported. "
                           "Re-initialisation is not supported.")


@pytest.mark.parametrize("mod", MODULES)
def test_second_interpreter_is_refused(mod):
    out = run_fresh(f"""
        import _xxsubinterpreters as interp
        import arborix.{mod}
        i = interp.create()
        try:
            interp.run_string(i, "import sys; sys.path.insert(0, {ROOT!r}); import arborix.{mod}")
        except Exception as e:
            print(e)
    """)
    assert ("<class 'ImportError'>: Interpreter change detected - this module can only be loaded into "
            "one interpreter per process.") in out


def test_package_import_loads_no_extension():
    out = run_fresh("""
        import sys, arborix
        print(sorted(m for m in sys.modules if m.startswith("arborix.")))
    """)
    assert out.strip() == "[]"


def test_import_prints_nothing():
    proc = subprocess.run([sys.executable, "-c",
                           "import arborix._codec_blocksort, arborix._codec_slidewin, arborix.nodecore"],
                          cwd=ROOT, capture_output=True, text=True)
    assert proc.returncode == 0 and proc.stdout == "" and proc.stderr == ""
