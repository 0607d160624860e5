"""Which arborix a script in this checkout runs against: the modules built into the tree by
`make build`, else an installed package. An unbuilt tree must never be imported: each
module's source folder would import as an empty namespace package, and everything would
fail far from the cause. Shared by every script that runs the package from a checkout."""
import glob
import importlib.util
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMPILED = ("_codec_blocksort", "_codec_slidewin", "recency", "toolbelt", "nodecore",
            "rowengine", "rankseek", "tether")


def built_in_tree():
    """Whether every compiled module is built into this checkout."""
    return all(glob.glob(os.path.join(ROOT, "arborix", m + ".*.so")) for m in COMPILED)


def choose_package():
    """Puts the tree's package first on sys.path when it is built, else takes the tree off
    sys.path so that an installed package is found. Returns None, or the name of a compiled
    module found in neither."""
    if built_in_tree():
        sys.path.insert(0, ROOT)
        return None
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != ROOT]
    for m in COMPILED:
        try:
            found = importlib.util.find_spec("arborix." + m)
        except ImportError:
            found = None
        if found is None or not (found.origin or "").endswith(".so"):
            return m
    return None


def build_first_message(missing):
    return ("build first: make build (arborix.%s is neither built in this tree nor installed)"
            % missing)
